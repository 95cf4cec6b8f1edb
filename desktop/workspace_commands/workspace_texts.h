#pragma once
// The codes and user-facing messages of the workspace command bodies, in
// one place (store failures take theirs from desktop/storage_error_texts.h).

#include <string_view>

namespace orvo::desktop::workspace_commands {

inline constexpr std::string_view kMarkdownImportFailedCode = "MARKDOWN_IMPORT_FAILED";
// Without a closing full stop.
inline constexpr std::string_view kMarkdownImportFailedMessage = "Markdown 内容无法导入，请检查格式后重试";
// A store failure of an import that the person can act on, said as such
// instead of the general storage error (each still carries its diagnostic).
// A full disk has the one code wherever a command meets it.
inline constexpr std::string_view kStorageFullCode = "LOCAL_STORAGE_FULL";
inline constexpr std::string_view kImportStorageFullMessage =
    "磁盘空间不足，Markdown 未能导入。请释放磁盘空间后重试。";
inline constexpr std::string_view kPurgeStorageFullMessage =
    "磁盘空间不足，文档未能彻底删除。请释放磁盘空间后重试。";
inline constexpr std::string_view kImportStorageBusyCode = "LOCAL_STORAGE_BUSY";
inline constexpr std::string_view kImportStorageBusyMessage =
    "本地数据正被其他写入占用，Markdown 未能导入。请稍后重试。";
inline constexpr std::string_view kImportTooLargeCode = "MARKDOWN_IMPORT_TOO_LARGE";
inline constexpr std::string_view kImportTooLargeMessage =
    "Markdown 文件超出本机可用的内存，未能导入。请拆分文件后重试。";
inline constexpr std::string_view kBlockNotFoundCode = "BLOCK_NOT_FOUND";
inline constexpr std::string_view kBlockNotFoundMessage = "目标段落不存在";
inline constexpr std::string_view kInvalidMarkdownTableCode = "INVALID_MARKDOWN_TABLE";
inline constexpr std::string_view kInvalidMarkdownTableMessage = "表格结构不完整，请检查分隔行和列数";

}  // namespace orvo::desktop::workspace_commands
