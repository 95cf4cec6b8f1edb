/*
 * Pairs a machine-readable code with a Chinese sentence for the person, as neighbouring constants
 * ending in Code and Message. The two halves of a pair describe the same case, so a change to one
 * has to be weighed against the other. The constants are inline constexpr views of string
 * literals: several source files can include them, and a view stays valid for the whole run
 * without a copy.
 */
#pragma once
// The codes, user-facing messages and diagnostic names with which a store
// failure reaches the front-end, in one place (see CommandError::from).

#include <string_view>

namespace orvo::desktop::storage_texts {

inline constexpr std::string_view kCategory = "storage";

// Names no cause and offers only a retry, so it tells the person less than the specific pairs
// below.
inline constexpr std::string_view kLocalStorageErrorCode = "LOCAL_STORAGE_ERROR";
inline constexpr std::string_view kLocalStorageErrorMessage = "本地数据操作未完成，请重试。";
inline constexpr std::string_view kUnsupportedSchemaCode = "UNSUPPORTED_SCHEMA";
// Asks for an upgrade before the retry, because the same build would meet the same newer data
// again.
inline constexpr std::string_view kUnsupportedSchemaMessage =
    "本地数据由更新版本的 Orvo Plen 创建，请升级应用后重试。";
inline constexpr std::string_view kNotFoundCode = "NOT_FOUND";
inline constexpr std::string_view kNotFoundMessage = "找不到目标文档或内容，请刷新后重试。";
inline constexpr std::string_view kChangeIdCollisionCode = "CHANGE_ID_COLLISION";
inline constexpr std::string_view kChangeIdCollisionMessage = "检测到重复的本地更改，请重试。";
inline constexpr std::string_view kRevisionConflictCode = "REVISION_CONFLICT";
inline constexpr std::string_view kRevisionConflictMessage = "文档已发生变化，请刷新后重试。";
// For a change that exists but is not the most recent one; NOTHING_TO_UNDO below is for a document
// without any undoable change.
inline constexpr std::string_view kNotLatestChangeCode = "NOT_LATEST_CHANGE";
inline constexpr std::string_view kNotLatestChangeMessage = "只能撤销最近一次更改。";
inline constexpr std::string_view kNothingToUndoCode = "NOTHING_TO_UNDO";
inline constexpr std::string_view kNothingToUndoMessage = "当前文档没有可撤销的更改。";
inline constexpr std::string_view kInvalidTaskStateCode = "INVALID_TASK_STATE";
inline constexpr std::string_view kInvalidTaskStateMessage = "当前任务状态不支持这项操作。";
inline constexpr std::string_view kProposalTaskMismatchCode = "PROPOSAL_TASK_MISMATCH";
inline constexpr std::string_view kProposalTaskMismatchMessage = "这项修改不属于当前任务。";
// TaskContextTooLarge: the workspace form only for a context of exactly "workspace".
inline constexpr std::string_view kWorkspaceContext = "workspace";
inline constexpr std::string_view kWorkspaceContextTooLargeCode = "WORKSPACE_CONTEXT_TOO_LARGE";
inline constexpr std::string_view kWorkspaceContextTooLargeMessage = "工作区任务读取的内容超过本地上限。";
inline constexpr std::string_view kDocumentContextTooLargeCode = "DOCUMENT_CONTEXT_TOO_LARGE";
inline constexpr std::string_view kDocumentContextTooLargeMessage = "当前文档内容超过本地 Agent 上限。";
inline constexpr std::string_view kTaskMessageTooLargeCode = "TASK_MESSAGE_TOO_LARGE";
inline constexpr std::string_view kTaskMessageTooLargeMessage = "任务指令或历史消息超过本地上限。";
inline constexpr std::string_view kInvalidChangeCode = "INVALID_CHANGE";
inline constexpr std::string_view kInvalidChangeMessage = "文档内容已发生变化或数据无效，请刷新后重试。";
// A title a person or an agent gives that passes the bound of
// core/model/document_title.h.
inline constexpr std::string_view kDocumentTitleTooLongCode = "DOCUMENT_TITLE_TOO_LONG";
// The 1000 is written into the text and not computed from the bound in
// core/model/document_title.h, so a new bound must be repeated here by hand.
inline constexpr std::string_view kDocumentTitleTooLongMessage = "文档标题过长，请缩短到 1000 个字符以内。";

}  // namespace orvo::desktop::storage_texts
