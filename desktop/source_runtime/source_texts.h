/*
 * Holds fixed strings as inline constexpr views over literals, so the files that include it share
 * one definition and the views stay valid for the whole run. Codes are ASCII identifiers to be
 * matched on, while the messages are sentences to be shown. Most entries stand whole, but the
 * names ending in Prefix or Suffix are fragments to be joined to a detail, and one message has two
 * {} places to fill.
 */
#pragma once
// The codes and user-facing messages of the source commands, in one place
// (store failures take theirs from desktop/storage_error_texts.h, extraction
// failures from SourceIngestError::display_text).

#include <string_view>

namespace orvo::desktop::source_runtime::texts {

inline constexpr std::string_view kInvalidEnvelopeCode = "INVALID_SOURCE_ENVELOPE";
inline constexpr std::string_view kSourceTooLargeCode = "SOURCE_TOO_LARGE";
inline constexpr std::string_view kInvalidSourceFileCode = "INVALID_SOURCE_FILE";
inline constexpr std::string_view kUnsupportedFormatCode = "UNSUPPORTED_SOURCE_FORMAT";
inline constexpr std::string_view kParseFailedCode = "SOURCE_PARSE_FAILED";
inline constexpr std::string_view kLocalIoErrorCode = "LOCAL_SOURCE_IO_ERROR";
inline constexpr std::string_view kInvalidPathCode = "INVALID_SOURCE_PATH";
inline constexpr std::string_view kProfileChangedCode = "PROFILE_CHANGED";
inline constexpr std::string_view kOutOfScopeCode = "SOURCE_OUT_OF_SCOPE";

inline constexpr std::string_view kJsonBodyMessage = "创建资料必须使用二进制 IPC payload";
inline constexpr std::string_view kMissingLengthMessage = "资料 envelope 缺少 metadata 长度";
// The text spells out both bounds (16384 bytes is 16 KiB, and a length of 0 is outside them), so
// it must agree with the limit the length check uses.
inline constexpr std::string_view kMetadataLengthMessage = "资料 metadata 长度必须在 1 到 16384 字节之间";
inline constexpr std::string_view kIncompleteMetadataMessage = "资料 envelope 中的 metadata 不完整";
// Ends in a full-width colon, so the detail can follow directly without a space.
inline constexpr std::string_view kInvalidMetadataPrefix = "资料 metadata JSON 无效：";
inline constexpr std::string_view kFileTooLargeMessage = "文件超过 50 MiB 限制";
// The limit counts bytes, not characters: at three UTF-8 bytes for a common Chinese character, 341
// of them take 1023 and fit, while 342 take 1026.
inline constexpr std::string_view kFileNameMessage = "资料文件名不能为空且不得超过 1024 字节";
inline constexpr std::string_view kMediaTypeMessage = "资料媒体类型不得超过 255 字节";
inline constexpr std::string_view kModifiedAtMessage = "资料文件修改时间无效";
inline constexpr std::string_view kInvalidPathMessage =
    "资料文件路径不在本地资料目录中，或文件名不是应用生成的 UUID";
// Begins with a space because it follows the text that names the file.
inline constexpr std::string_view kNotRegularSuffix = " is not a regular source file";

inline constexpr std::string_view kFileChangedMessage = "资料原文件已变化，请移除后重新添加";
// The two profile-change messages give different advice: this one says to add the source again in
// the current workspace, the next one to go back to the original workspace and retry.
inline constexpr std::string_view kProfileChangedReadyMessage =
    "解析期间工作区已切换，请在当前工作区重新添加资料";
inline constexpr std::string_view kProfileChangedFailedMessage = "解析期间工作区已切换，请返回原工作区后重试";
inline constexpr std::string_view kOutOfScopeMessage = "资料不属于当前工作区";
inline constexpr std::string_view kNotWorkspaceKnowledgeCode = "SOURCE_NOT_WORKSPACE_KNOWLEDGE";
inline constexpr std::string_view kNotWorkspaceKnowledgeMessage = "资料已不在当前工作区资料库中";
inline constexpr std::string_view kChunkNotFoundCode = "SOURCE_CHUNK_NOT_FOUND";
inline constexpr std::string_view kChunkNotFoundMessage = "引用的资料片段已不存在，未跳转到其他位置";

inline constexpr std::string_view kBadDeletionIdMessage = "资料 ID 无效，无法创建安全删除隔离区";
inline constexpr std::string_view kDeleteConflictCode = "SOURCE_DELETE_CONFLICT";
inline constexpr std::string_view kDeleteConflictMessage =
    "资料原文件和删除隔离文件同时存在，请重启应用完成安全恢复";
// Stands for two failures in a row: the row could not be deleted, and the rename that brings the
// file back failed as well.
inline constexpr std::string_view kDeleteRollbackFailedCode = "SOURCE_DELETE_ROLLBACK_FAILED";
// Filled with the row deletion's message and the rename's error text.
inline constexpr std::string_view kDeleteRollbackFailedMessage =
    "资料 metadata 删除失败（{}），且原文件回滚失败：{}";
inline constexpr std::string_view kProfileRecoveryFailedCode = "PROFILE_SOURCE_RECOVERY_FAILED";
inline constexpr std::string_view kProfileRecoveryFailedMessage = "工作区资料恢复失败";
inline constexpr std::string_view kProfileCleanupFailedCode = "PROFILE_REMOVED_SOURCE_CLEANUP_FAILED";
inline constexpr std::string_view kProfileCleanupFailedMessage = "已移除资料清理失败";

// The parse error of an extraction job that ended by throwing.
inline constexpr std::string_view kJobFailedPrefix = "资料解析任务异常结束：";

}  // namespace orvo::desktop::source_runtime::texts
