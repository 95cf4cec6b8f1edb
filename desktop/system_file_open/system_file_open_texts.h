/*
 * Constants only, each inline constexpr so that the sources including this header share one
 * definition. PendingMarkdownOpenState passes the queue lock name to state::lock and pairs the
 * state-changed code with its message.
 */
#pragma once
// The codes, lock names and user-facing messages of the files opened from
// the operating system, in one place.

#include <string_view>

namespace orvo::desktop::system_file_open {

inline constexpr std::string_view kFileUnreadableMessage = "文件已移动、删除或无法读取。";
inline constexpr std::string_view kFileMetadataMessage = "无法读取文件信息，请检查文件权限。";
inline constexpr std::string_view kNotRegularFileMessage = "只能打开普通 Markdown 文件。";
// The 50 MB here and the 64 MB below are plain text, not formatted from a constant, so changing a
// limit elsewhere does not change the message.
inline constexpr std::string_view kFileTooLargeMessage = "Markdown 文件超过 50 MB，无法导入。";
inline constexpr std::string_view kImportBudgetMessage =
    "本次打开的 Markdown 文件总计超过 64 MB，已跳过此文件。";
inline constexpr std::string_view kFileReadFailedMessage = "Markdown 文件读取失败，请重试。";
inline constexpr std::string_view kNotUtf8Message = "Markdown 文件必须使用 UTF-8 编码。";
inline constexpr std::string_view kSkippedFilesName = "其余 Markdown 文件";
inline constexpr std::string_view kDefaultImportTitle = "导入文档";
inline constexpr std::string_view kDefaultFileName = "Markdown 文件";
inline constexpr std::string_view kOpenQueueLockName = "pending Markdown file opens";
inline constexpr std::string_view kImportOperationLockName = "pending Markdown import operation";
inline constexpr std::string_view kOpenStateChangedCode = "MARKDOWN_OPEN_STATE_CHANGED";
inline constexpr std::string_view kOpenStateChangedMessage = "Markdown 文件打开状态已发生变化，请重试。";

}  // namespace orvo::desktop::system_file_open
