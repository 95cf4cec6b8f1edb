/*
 * Holds the fixed codes and messages of the local-agent bridge as compile-time constants. The
 * broker pairs a code, which a program can match on, with a text for people, and one code may go
 * with several texts that tell its causes apart. Several texts spell out a limit as a number, so
 * they have to change together with the check that enforces it.
 */
#pragma once
// The codes and texts of the local-agent bridge: what an external agent is
// answered by the broker's operations, and what the person is answered by the
// integration and external-task commands. Byte-exact; the agents and the
// front-end match on them.

#include <string_view>

namespace orvo::desktop::local_agent::texts {

// --- Codes ---
inline constexpr std::string_view kInvalidRequest = "INVALID_REQUEST";
inline constexpr std::string_view kDocumentNotFound = "DOCUMENT_NOT_FOUND";
inline constexpr std::string_view kRevisionConflict = "REVISION_CONFLICT";
inline constexpr std::string_view kContentTooLarge = "CONTENT_TOO_LARGE";
inline constexpr std::string_view kLocalStorageError = "LOCAL_STORAGE_ERROR";
inline constexpr std::string_view kPermissionDenied = "PERMISSION_DENIED";
inline constexpr std::string_view kIdempotencyConflict = "IDEMPOTENCY_CONFLICT";
inline constexpr std::string_view kScopeReadRequired = "SCOPE_READ_REQUIRED";
inline constexpr std::string_view kBlockHashMismatch = "BLOCK_HASH_MISMATCH";
inline constexpr std::string_view kBlockNotFound = "BLOCK_NOT_FOUND";
inline constexpr std::string_view kInvalidMarkdown = "INVALID_MARKDOWN";
inline constexpr std::string_view kInvalidScope = "INVALID_SCOPE";
inline constexpr std::string_view kChangeRequestNotFound = "CHANGE_REQUEST_NOT_FOUND";
// The values of this code and the next start with LOCAL_AGENT_, which the constant names leave
// out.
inline constexpr std::string_view kKeychainError = "LOCAL_AGENT_KEYCHAIN_ERROR";
inline constexpr std::string_view kCommandUnavailable = "LOCAL_AGENT_COMMAND_UNAVAILABLE";
// run_request answers this both when no store is open and when the session ledgers cannot be
// locked; the text tells which.
inline constexpr std::string_view kLocalStateUnavailable = "LOCAL_STATE_UNAVAILABLE";
inline constexpr std::string_view kProtocolVersionMismatch = "PROTOCOL_VERSION_MISMATCH";
inline constexpr std::string_view kWorkspaceNotReady = "WORKSPACE_NOT_READY";
// Covers a secret of the wrong form, an unknown integration and a failed authentication. The first
// two share kBrokerIntegrationRevoked, the last has kBrokerAuthenticationFailed.
inline constexpr std::string_view kIntegrationRevoked = "INTEGRATION_REVOKED";
// Used for an integration of another profile and for a session begun under another profile or
// integration. The texts ask for different remedies: configuring the agent again, or restarting
// its session.
inline constexpr std::string_view kProfileMismatch = "PROFILE_MISMATCH";

// --- The broker socket ---
inline constexpr std::string_view kBrokerRequestInvalid = "本地 Agent 请求无效。";
inline constexpr std::string_view kBrokerVersionMismatch =
    "Orvo Plen 与 MCP bridge 版本不一致，请重启客户端。";
inline constexpr std::string_view kBrokerWorkspaceNotReady = "Orvo Plen 正在恢复工作区，请稍后重试。";
inline constexpr std::string_view kBrokerIntegrationRevoked = "本地 Agent 授权无效或已撤销。";
inline constexpr std::string_view kBrokerAuthenticationFailed =
    "本地 Agent 授权无效、已撤销或不属于当前 Profile。";
inline constexpr std::string_view kBrokerIntegrationOtherProfile =
    "Orvo Plen Profile 已切换，请重新配置本地 Agent。";
inline constexpr std::string_view kBrokerSessionOtherProfile =
    "Orvo Plen Profile 已切换，请重新启动 Agent 会话。";
inline constexpr std::string_view kBrokerSessionsUnavailable = "本地 Agent 会话不可用。";
// The event every window receives for a new external proposal: {"taskId"}.
inline constexpr std::string_view kTaskCreatedEvent = "local-agent-task-created";

// --- Dispatch and the store ---
inline constexpr std::string_view kUnknownOperation = "未知的本地 Agent 操作。";
inline constexpr std::string_view kInvalidArguments = "工具参数无效。";
inline constexpr std::string_view kUnencodable = "本地 Agent 数据无法编码。";
inline constexpr std::string_view kNotFound = "找不到目标文档或请求。";
inline constexpr std::string_view kDocumentChanged = "文档已发生变化。";
inline constexpr std::string_view kStoreTooLarge = "请求内容超过本地上限。";
inline constexpr std::string_view kStorageFailed = "本地数据操作未完成。";

// --- "workspace_status" ---
inline constexpr std::string_view kGuestDisplayName = "本地匿名空间";
inline constexpr std::string_view kAccountDisplayName = "账户空间";
// The kinds are plain identifiers, while the display names above are text for people.
inline constexpr std::string_view kGuestProfileKind = "guest";
inline constexpr std::string_view kAccountProfileKind = "account";

// --- Writes: permission and idempotency ---
inline constexpr std::string_view kReadOnlyIntegration = "该 integration 只有读取权限。";
// run_request also answers this for a malformed session or integration id, so it is not limited to
// the requestId of a write.
inline constexpr std::string_view kInvalidRequestId = "请求标识无效。";
inline constexpr std::string_view kRequestIdReused = "requestId 已被用于另一组参数。";

// --- "propose_document_patch" ---
inline constexpr std::string_view kProposalCounts = "提案操作或上下文数量无效。";
inline constexpr std::string_view kProposalTargetInactive = "本地 Agent 只能修改活动文档。";
inline constexpr std::string_view kProposalTargetChanged = "目标文档已发生变化。";
// This text and the next two tell three cases apart: the context was not read in this session, its
// hash differs from the version read, or it has changed since.
inline constexpr std::string_view kProposalContextUnread = "提案上下文必须先在同一 MCP 会话中读取。";
inline constexpr std::string_view kProposalContextHash = "提案上下文 Hash 与已读取版本不一致。";
inline constexpr std::string_view kProposalContextChanged = "提案上下文已发生变化。";
// The limit of 16 documents is written into the text.
inline constexpr std::string_view kProposalTooManyDocuments = "提案最多可读取 16 篇文档。";
inline constexpr std::string_view kProposalTargetUnread = "必须先读取目标文档。";
inline constexpr std::string_view kOperationTargetUnread = "修改目标或插入锚点必须先读取。";
inline constexpr std::string_view kOperationTargetMissing = "修改目标不存在。";
inline constexpr std::string_view kOperationTargetChanged = "修改目标 Hash 已变化。";
inline constexpr std::string_view kInsertMarkdownInvalid = "插入内容不是有效 Markdown。";
inline constexpr std::string_view kReplaceMarkdownInvalid = "替换内容不是有效 Markdown。";
// Exactly one: a replacement that yields no block fails the rule just as one that yields two.
inline constexpr std::string_view kReplaceNotOneBlock = "replaceBlock 必须恰好生成一个 Block。";
// The limit of 32 block operations is written into the text.
inline constexpr std::string_view kProposalTooManyBlocks = "提案最多生成 32 个 Block 操作。";
inline constexpr std::string_view kProposalContextBlockMissing = "提案上下文 Block 不存在。";
inline constexpr std::string_view kProposalContextTooLarge = "提案读取上下文超过 1 MiB。";
inline constexpr std::string_view kProposalScopeInvalid = "提案 Scope 无效。";
inline constexpr std::string_view kProposalInstructionInvalid = "提案指令无效。";
inline constexpr std::string_view kProposalOutsideScope = "提案超出允许的 Block 范围。";
inline constexpr std::string_view kChangeRequestMissing = "找不到该 integration 的修改请求。";
// "来自 {label} 的修改已准备好，等待审阅。"
inline constexpr std::string_view kReviewNotePrefix = "来自 ";
// The label goes between prefix and suffix, and the spaces around it belong to these two strings:
// the label "A" gives "来自 A 的修改已准备好，等待审阅。".
inline constexpr std::string_view kReviewNoteSuffix = " 的修改已准备好，等待审阅。";

// --- "create_draft" ---
inline constexpr std::string_view kDraftTooLarge = "草稿标题或正文无效，或正文超过 1 MiB。";
inline constexpr std::string_view kDraftContextRepeated = "contextBlockIds 不得重复。";
inline constexpr std::string_view kDraftContextUnread = "草稿上下文必须先在同一 MCP 会话中读取。";
inline constexpr std::string_view kDraftContextChanged = "草稿上下文已发生变化。";
// One text for three limits, 16 documents, 512 blocks and 1 MiB, so it does not say which was
// exceeded.
inline constexpr std::string_view kDraftContextTooLarge = "草稿上下文最多 16 篇文档、512 个 Block、1 MiB。";
inline constexpr std::string_view kDraftMarkdownInvalid = "Markdown 无法解析。";
// Concerns the blocks of the draft itself; the 512 in kDraftContextTooLarge counts those of its
// context.
inline constexpr std::string_view kDraftTooManyBlocks = "草稿超过 512 个 Block。";

// --- The person's commands ---
inline constexpr std::string_view kExecutableUnknown = "无法解析客户端程序路径。";
inline constexpr std::string_view kNoRandomBytes = "无法生成本地 Agent 凭据。";
// The keyring cannot be reached (no Secret Service, or it is locked).
inline constexpr std::string_view kKeyringUnreachable = "无法访问系统钥匙串。";
// Kept apart from kKeyringUnreachable: this one says that the credential was not saved, that one
// that the keyring could not be reached.
inline constexpr std::string_view kSecretNotSaved = "无法保存本地 Agent 凭据。";
inline constexpr std::string_view kNotExternalTask = "该任务不是本地外部 Agent 提案。";
// In English, unlike the other texts. run_request sends it with kLocalStateUnavailable when the
// repository lock is held but no store is behind it.
inline constexpr std::string_view kNoActiveProfile = "active workspace profile is unavailable";

}  // namespace orvo::desktop::local_agent::texts
