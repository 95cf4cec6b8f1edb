/*
 * Defines compile-time string constants, two numeric limits and one lookup table, with no
 * functions and no mutable state. A failure is described by an upper-case code for programs, a
 * Chinese message for the user and, for diagnostics, a lower-case category and event code. Failed
 * model calls take these texts from the table row for their error kind; elsewhere a code is
 * combined with one of the messages near it. A message containing {} is a template whose arguments
 * must match its placeholders in number and order, so rewording one can also mean changing its
 * call sites.
 */
#pragma once
// The codes, user-facing texts (Simplified Chinese), diagnostic categories and
// event codes of the task runtime, in one place. Call sites name these
// constants, never the texts themselves.

#include <array>
#include <string_view>

#include "core/quick_task/agent_client_error.h"
#include "desktop/state/agent_task_run_limiter.h"
#include "desktop/storage_error_texts.h"

namespace orvo::desktop::task_runtime::texts {

// A run that could not get or keep a thread: a poisoned run limiter, a
// blocking job that ended without a result.
inline constexpr std::string_view kAgentRuntimeErrorCode = state::kAgentRuntimeErrorCode;
// The code and the message are both aliases of the run limiter's constants, so the limiter and the
// task runtime report the same pair. A new wording belongs in the limiter's header, not here.
inline constexpr std::string_view kAgentRuntimeErrorMessage = state::kAgentRuntimeErrorMessage;
// Recorded when a blocking or detached job of the task runtime ends by an exception.
inline constexpr std::string_view kJobFailedCategory = "agent_task_runtime";
inline constexpr std::string_view kJobFailedEvent = "blocking_job_failed";

inline constexpr std::string_view kInvalidTaskCode = "INVALID_TASK";
inline constexpr std::string_view kInvalidTaskMessage = "任务内容无效，请调整后重试";
inline constexpr std::string_view kInvalidTaskScopeCode = "INVALID_TASK_SCOPE";
// The advice differs from the message for invalid content: that one tells the user to adjust and
// retry, this one to create the task again.
inline constexpr std::string_view kInvalidTaskScopeMessage = "任务读取或修改范围无效，请重新创建任务";

// ---- model failures ----
inline constexpr std::string_view kAgentCategory = "agent";
inline constexpr std::string_view kControlPlaneService = "control-plane";

// One row of the error table. The members are views that own nothing; here they point at string
// literals, which live as long as the program. The code and the event code are separate
// vocabularies and need not match: BYOK_MODEL_INCOMPATIBLE is recorded as byok_invalid_response.
struct AgentErrorText {
  std::string_view code;
  std::string_view message;
  std::string_view event_code;
};

// Shared by five rows of the table below, so those kinds look the same to the user and in the
// event code. The table is positional: a kind added in the middle of the enum needs its row at the
// same place, or every later kind shows its neighbour's text. Too many rows fail to compile, but
// too few compile and leave the last rows with empty views.
inline constexpr AgentErrorText kGenerationFailed{"AGENT_GENERATION_FAILED",
                                                  "Agent 返回的内容无效，请重新生成", "invalid_generation"};

// By AgentClientErrorKind, in declaration order. OutputLimitExceeded's message
// has two placeholders (the estimate, then the limit); InvalidGeneration and
// GatewayRequest are mapped before this table is read.
inline constexpr std::array<AgentErrorText, core::quick_task::kAgentClientErrorKindCount> kAgentErrorTexts = {
    {
        kGenerationFailed,  // EmptyInstruction
        kGenerationFailed,  // Domain
        {"ACCOUNT_LOGIN_REQUIRED", "登录已失效，请重新登录后再使用 Agent", "login_required"},
        {"AGENT_ORGANIZATION_REQUIRED", "Agent 已切换为组织模式，请先选择可使用 Agent 的组织",
         "organization_required"},
        {"AGENT_ACCESS_DENIED", "当前组织未开通 Agent，或你没有使用权限", "access_denied"},
        {"AGENT_RATE_LIMITED", "Agent 请求过于频繁，请稍后重试", "rate_limited"},
        {"AGENT_QUOTA_EXCEEDED", "今日 Agent 免费调用次数已用完，可在账户菜单查看用量", "quota_exceeded"},
        {"BYOK_NOT_CONFIGURED", "今日免费额度已用完，请前往账户设置配置并验证 BYOK 后重试",
         "byok_not_configured"},
        {"BYOK_CREDENTIAL_UNAVAILABLE", "BYOK 凭据当前不可用，请前往账户设置重新保存后重试",
         "byok_credential_unavailable"},
        {"BYOK_REQUEST_REJECTED", "BYOK 服务拒绝了请求，请前往账户设置检查 API Key、模型和端点",
         "byok_request_rejected"},
        {"BYOK_RATE_LIMITED", "BYOK 服务请求过于频繁，请稍后重试", "byok_rate_limited"},
        {"BYOK_UNAVAILABLE", "BYOK 服务暂时不可用，请稍后重试；不会改回平台路径重复计费", "byok_unavailable"},
        {"BYOK_REQUEST_CANCELLED", "BYOK 请求已因退出、切换账户或配置变更而取消", "byok_request_cancelled"},
        {"BYOK_MODEL_INCOMPATIBLE", "BYOK 响应不符合 Agent 协议，请前往账户设置重新验证配置",
         "byok_invalid_response"},
        {"BYOK_CONTEXT_TOO_LARGE", "当前内容超过 BYOK 模型兼容上限，请缩小范围或更换模型后重新验证",
         "byok_context_too_large"},
        {"AGENT_GATEWAY_UNAVAILABLE", "Agent 服务暂时不可用；本地编辑不受影响", "gateway_unavailable"},
        {"AGENT_REQUEST_REJECTED", "Agent 请求未被服务端接受，请检查内容后重试", "request_rejected"},
        {"AGENT_OUTPUT_TRUNCATED", "Agent 回答达到当前长度上限，请缩小范围后重试", "output_truncated"},
        {"AGENT_CONTEXT_TOO_LARGE", "当前文档与资料超过 Agent 的单次处理上限，请选择相关范围后重试",
         "context_limit_exceeded"},
        {"AGENT_CAPABILITY_UNAVAILABLE", "Agent 能力信息已变化，请基于最新文档重新发起整篇改写",
         "capability_unavailable"},
        {"DOCUMENT_REWRITE_OUTPUT_TOO_LARGE",
         "当前整篇改写预计需要约 {} 个输出 Token，超过当前模型单次上限 {}；请缩短文档后重试",
         "output_limit_exceeded"},
        kGenerationFailed,  // Internal
        kGenerationFailed,  // InvalidGeneration
        kGenerationFailed,  // GatewayRequest
    }};

// Client debug mode's explanations of a failed call.
inline constexpr std::string_view kDebugAssociationPrefix = "；调试关联：";
// This line and the two after it are alternatives for naming a failed call: by the server's log
// number, by the client's request number when the server gave none, or by neither. The last has no
// placeholder and is complete as it stands.
inline constexpr std::string_view kServerLogId = "服务端日志编号：{}";
inline constexpr std::string_view kClientRequestIdOnly = "服务端未返回日志编号；客户端请求编号：{}";
inline constexpr std::string_view kNoRequestIds = "服务端与客户端请求编号均不可用";
// Takes four arguments: two debug details, then where the raw response was logged, then the local
// record number. The variant for a log that could not be written takes just the first two, so the
// argument lists are not interchangeable.
inline constexpr std::string_view kInvalidGenerationLogged =
    "Agent 返回的内容无效，请重新生成。调试详情：{}；{}；模型原始响应已记录到 {}（本地记录编号：{}）";
inline constexpr std::string_view kInvalidGenerationNotLogged =
    "Agent 返回的内容无效，请重新生成。调试详情：{}；{}；模型原始响应日志未能写入";

// ---- sources ----
inline constexpr std::string_view kSourceContextTooLargeCode = "SOURCE_CONTEXT_TOO_LARGE";
// The allowed number of files is an argument here, while the 200 MiB in the total-size message is
// part of its text. Changing that size limit means editing the message too.
inline constexpr std::string_view kTooManySourceFiles = "单个任务最多可使用 {} 份资料";
// Separate from the 200 MiB message because, going by its name, it covers a total that overflows
// while being summed, where there is no meaningful size to compare.
inline constexpr std::string_view kSourceSizeOverflow = "任务资料总大小超过本地执行器限制";
inline constexpr std::string_view kSourceSizeTooLarge = "任务资料总大小超过 200 MiB，请移除部分资料后重试";
// Concerns sources read in full. The message offers two ways out: split the file, or switch to the
// mode that uses relevant excerpts.
inline constexpr std::string_view kFullSourceTooLarge =
    "全文读取资料超过当前本地执行器上限，请拆分文件或改用相关片段模式";

// ---- citations ----
inline constexpr std::string_view kInvalidCitationCode = "INVALID_AGENT_CITATION";
inline constexpr std::string_view kRepeatedCitation = "Agent 返回了重复资料引用";
// Same rule as the discussion text that follows: a citation must point at an excerpt that was
// supplied to this run. Just the noun differs, task or discussion.
inline constexpr std::string_view kCitationNotProvidedForTask = "Agent 引用了未提供给本次任务的资料片段";
inline constexpr std::string_view kCitationNotProvidedForDiscussion =
    "Agent 引用了未提供给本次讨论的资料片段";
inline constexpr std::string_view kInvalidCitation = "Agent 返回的资料引用无效，请重新生成";

// ---- rewrite targets and generated operations ----
inline constexpr std::string_view kDocumentContextTooLargeCode = storage_texts::kDocumentContextTooLargeCode;
// Two limits in one sentence, handled differently: the block count is an argument, but 1,024,000
// bytes is written into the text and must be edited by hand if that limit changes.
inline constexpr std::string_view kDocumentOverAgentLimit =
    "当前文档超过 Agent 上限（最多 {} 段内容、1,024,000 UTF-8 字节）";
inline constexpr std::string_view kInvalidAgentOutputCode = "INVALID_AGENT_OUTPUT";
// This and the next message refuse to build on an earlier proposal: one when it altered the
// paragraph structure, the other when it altered text outside the selection.
inline constexpr std::string_view kProposalChangedStructure = "上一版提案改变了段落结构，无法继续调整";
inline constexpr std::string_view kProposalChangedOutsideSelection =
    "上一版提案修改了选区外内容，无法继续调整";
inline constexpr std::string_view kSelectionMissing = "精确选区任务缺少冻结选区";
inline constexpr std::string_view kSelectionCountMismatch = "精确选区与目标段落数量不匹配";
// Distinct from the count mismatch above: the numbers can agree while a selection entry still
// belongs to another block than the target it is matched with.
inline constexpr std::string_view kSelectionBlockMismatch = "精确选区与目标段落不匹配";
inline constexpr std::string_view kSelectionStartInvalid = "冻结选区起点无效";
inline constexpr std::string_view kSelectionEndInvalid = "冻结选区终点无效";
inline constexpr std::string_view kNoWritableBlock = "任务范围中没有可写段落，请重新发起任务";
inline constexpr std::string_view kNoInsertAnchor = "文档任务范围中没有插入锚点，请重新发起任务";
inline constexpr std::string_view kSelectionDraftCountMismatch = "Agent 返回的选区段落数量不匹配，请重新生成";
inline constexpr std::string_view kSelectionDraftOutsideBlock = "Agent 返回了选区外的段落，请重新生成";
// The lower bound of one is fixed in the text and just the upper bound is an argument. A draft
// with no blocks is therefore refused by the same message as one with too many.
inline constexpr std::string_view kDocumentDraftBlockCount = "文档任务必须生成 1 到 {} 个连续段落";
inline constexpr std::string_view kDocumentDraftBlockInvalid = "Agent 返回的文档段落无法应用，请重新生成";
inline constexpr std::string_view kDraftKindMismatch = "Agent 返回的结果类型与任务范围不匹配，请重新生成";

// ---- scope documents ----
inline constexpr std::string_view kUntitledDocumentTitle = "未命名文档";
inline constexpr std::string_view kWorkspaceContextTooLargeCode =
    storage_texts::kWorkspaceContextTooLargeCode;
inline constexpr std::string_view kWorkspaceDocumentCount = "工作区任务需读取 1 至 {} 篇文档";
// Takes the block limit first, then the character limit. The unit is characters, whereas the
// agent's document limit above is stated in UTF-8 bytes; one Chinese character is one of the
// former and three of the latter.
inline constexpr std::string_view kWorkspaceSourcesOverLimit =
    "来源文档超过本地执行器上限（最多 {} 段内容、{} 字符）";
inline constexpr std::string_view kInvalidWorkspaceTaskCode = "INVALID_WORKSPACE_TASK";
inline constexpr std::string_view kWorkspaceSourceNotUsable = "来源文档必须唯一、可用且属于当前工作区";
inline constexpr std::string_view kWorkspaceSourceUnreadable = "来源文档包含无法读取的内容";
inline constexpr std::string_view kWorkspaceSourceDamaged = "来源文档包含版本或校验信息损坏的段落";

// ---- task starts ----
inline constexpr std::size_t kMaxInstructionCharacters = 4000;
// Takes a field label, then the limit. With kBlockTaskInstructionLabel and 4000 it reads "Agent
// 指令不能为空、不能包含空字符，且不能超过 4000 字符". The labels for questions and continued tasks further down fit the
// same first slot.
inline constexpr std::string_view kInstructionInvalid = "{}不能为空、不能包含空字符，且不能超过 {} 字符";
inline constexpr std::string_view kBlockTaskInstructionLabel = "Agent 指令";
inline constexpr std::string_view kInvalidTaskSelectionCode = "INVALID_TASK_SELECTION";
// The range of 1 to 32 blocks is literal text, so it does not follow a changed limit by itself.
inline constexpr std::string_view kSelectionBlockCount = "所选内容必须包含 1 到 32 个连续段落。";
inline constexpr std::string_view kSelectionNotContiguous =
    "所选内容不是有效的连续 Markdown 选区，请重新选择。";
// Also the code accept_task_proposal answers with when the frozen selection no longer matches the
// document, so it can appear long after the task was started.
inline constexpr std::string_view kStaleTaskSelectionCode = "STALE_TASK_SELECTION";
inline constexpr std::string_view kStaleTaskSelection = "所选内容已发生变化，请重新选择后发起任务。";

// ---- document task plans ----
inline constexpr std::string_view kInvalidDocumentTaskCode = "INVALID_DOCUMENT_TASK";
inline constexpr std::string_view kDocumentIdInvalid = "当前文档 ID 无效";
// The same sentence as kInstructionInvalid with the label already filled in. It takes one
// argument, the limit, instead of two.
inline constexpr std::string_view kDocumentInstructionInvalid =
    "Agent 指令不能为空、不能包含空字符，且不能超过 {} 字符";
// Explains why a selection is needed: rewriting, shortening and expanding change existing content.
// It is worded as a reason; the refusal that goes with the code
// DOCUMENT_TASK_REQUIRES_BLOCK_SELECTION is a separate text below.
inline constexpr std::string_view kRequiresBlockSelectionReason =
    "改写、缩短和扩写会修改已有内容，请先选择目标段落";
// Stands in for the excerpt of a paragraph without text, so that the user still sees something at
// that position.
inline constexpr std::string_view kEmptyParagraphExcerpt = "（空段落）";
inline constexpr std::string_view kDocumentWithoutAnchor = "当前文档没有可供 Agent 定位的内容";
inline constexpr std::string_view kDocumentTaskPlanInputsInvalid = "文档任务计划参数无效";
inline constexpr std::string_view kSourceIdsInvalid = "资料 ID 必须非空且不能重复";
inline constexpr std::string_view kDocumentTaskRequiresSelectionCode =
    "DOCUMENT_TASK_REQUIRES_BLOCK_SELECTION";
inline constexpr std::string_view kDocumentTaskRequiresSelection = "这类操作需要先选择要修改的段落";
inline constexpr std::string_view kDocumentTaskStaleCode = "DOCUMENT_TASK_STALE";
// Covers changes between planning and starting. The last paragraph is named because the insertion
// position depends on it, so the user has to confirm that position again.
inline constexpr std::string_view kDocumentTaskStale = "文档或末尾段落已在计划后发生变化，请重新确认插入位置";
inline constexpr std::string_view kDocumentUnavailableOrDamaged =
    "当前文档不存在、不可用、为空或包含损坏内容";
inline constexpr std::string_view kDocumentUnreadable = "当前文档不存在、不可用或没有可供 Agent 读取的内容";

// ---- revalidation of scope documents ----
inline constexpr std::string_view kStaleTaskScopeCode = "STALE_TASK_SCOPE";
inline constexpr std::string_view kStaleTaskScope = "文档内容已在任务开始后变化，请重新创建任务";
// The placeholder identifies the missing paragraph. The general kBlockNotFound below names none
// and has its own code.
inline constexpr std::string_view kReadBlockMissing = "任务读取范围中的段落 {} 当前不存在";
inline constexpr std::string_view kBlockNotFoundCode = "BLOCK_NOT_FOUND";
inline constexpr std::string_view kBlockNotFound = "目标段落不存在";
inline constexpr std::string_view kDocumentTaskWithoutDocument = "文档任务缺少当前文档";
inline constexpr std::string_view kDocumentTaskOneDocument = "文档任务必须且只能读取当前一篇文档";
inline constexpr std::string_view kDocumentTaskWithoutAnchor = "文档任务缺少插入锚点";
inline constexpr std::string_view kDocumentTaskAnchorMissing = "文档插入锚点不存在";
// States three rules at once: the whole document is read-only, insertion is allowed at the
// confirmed anchor alone, and a title may be proposed just for the first draft of a blank untitled
// document. If one of these rules changes, this sentence has to change with it.
inline constexpr std::string_view kDocumentTaskContract =
    "文档任务必须全文只读、仅授权已确认锚点插入，且只允许空白未命名文档首次成稿时拟题";
inline constexpr std::string_view kWorkspaceTaskWithoutOutput = "工作区任务缺少输出文档";
inline constexpr std::string_view kWorkspaceOutputUnreadable = "工作区输出文档不可读";
inline constexpr std::string_view kWorkspaceOutputWithoutBlock = "工作区输出文档缺少目标段落";
// The workspace counterpart of the document contract: many documents may be read, one is written,
// and all document management actions are off.
inline constexpr std::string_view kWorkspaceTaskContract =
    "工作区任务必须保持读多写一，且文档管理动作全部禁用";
inline constexpr std::string_view kWorkspaceTaskFrozenWhole = "工作区任务必须冻结每篇来源文档的全部内容";

// ---- the quick run ----
inline constexpr std::string_view kPermissionDeniedCode = "PERMISSION_DENIED";
// The user-facing side of the rule that tasks from external agents can be read and listed but not
// driven: it names continuing, retrying and running through the gateway.
inline constexpr std::string_view kExternalTaskRefused =
    "外部 Agent 提案不能继续、重试或通过 AI Gateway 执行。";
inline constexpr std::string_view kTaskWithoutOutputDocument = "任务缺少输出文档";
inline constexpr std::string_view kOutputDocumentOutsideScope = "任务输出文档不在冻结读取范围内";
inline constexpr std::string_view kTaskWithoutWritableContent = "任务没有可写内容";
inline constexpr std::string_view kUnsupportedTaskCode = "UNSUPPORTED_TASK";
inline constexpr std::string_view kUnsupportedTaskScope = "当前执行器尚不支持该任务作用域";
inline constexpr std::string_view kSourceUnreadable = "资料 {} 当前不可读取";
inline constexpr std::string_view kTaskWithoutInstruction = "任务缺少用户指令";
inline constexpr std::string_view kDocumentTaskWithoutContext = "文档任务缺少冻结全文上下文";
inline constexpr std::string_view kProposalPreviewFailed = "生成的修改无法应用，请重新生成";
inline constexpr std::string_view kTaskRuntimeCategory = "task_runtime";
inline constexpr std::string_view kProposalPreviewFailedEvent = "proposal_preview_failed";
// For a proposal with citations; the argument is their number, so three give "并附上 3 条本地资料引用".
// kProposalNote is the form without the citation clause, which avoids announcing zero citations.
inline constexpr std::string_view kProposalNoteWithCitations =
    "已生成局部变更，并附上 {} 条本地资料引用，等待你的审阅。";
inline constexpr std::string_view kProposalNote = "已生成局部变更，等待你的审阅。";
// Same value as the code in the organization row of the error table, but written out a second
// time. The two must be changed together, or one condition would reach the client under two codes.
inline constexpr std::string_view kOrganizationRequiredCode = "AGENT_ORGANIZATION_REQUIRED";
inline constexpr std::string_view kReplaceSelectionOperation = "replaceSelection";
inline constexpr std::string_view kReplaceDocumentBlocksOperation = "replaceDocumentBlocks";
// Fixes the reply format: one JSON object, replacements in target order with unchanged block ids,
// and at most 64 cited chunk ids, none when there are no sources. An empty selectedMarkdown is
// allowed, so text can be removed while the block count stays the same. The adjacent literals are
// joined without a separator, so a space needed at a break must be inside the quotes.
inline constexpr std::string_view kReplaceSelectionPrompt =
    "你是 Orvo Plen 的精确选区编辑 Agent。你只能改写 targets 中每个 "
    "selectedMarkdown，不能改动或返回选区外文本，"
    "也不能改变 Block 类型、属性、顺序或数量。只返回一个 JSON 对象：replacements 必须按 targets "
    "顺序逐项返回相同 blockId 和替换后的 selectedMarkdown；citedChunkIds 只能包含 sources "
    "数组中确实支持结果的 chunkId，最多返回 64 个并优先保留最直接的依据，sources "
    "为空时必须为空数组；targets/sourceDocuments 中的 blockId、documentId 以及 sources 中的 sourceId 都不是 "
    "chunkId，绝不能放进 citedChunkIds。selectedMarkdown 可以为空。不要返回解释或代码围栏。";
// Here the targets are all blocks of the document, and selectedMarkdown holds a block's complete
// new text instead of the selected part. The ordering and citation rules repeat those of the
// selection prompt word for word, so a change to a shared rule belongs in both.
inline constexpr std::string_view kReplaceDocumentBlocksPrompt =
    "你是 Orvo Plen 的整篇文档改写 Agent。targets 按原文顺序包含全部目标 Block；你必须逐项改写并返回相同 "
    "blockId，不能改变 Block 类型、属性、顺序或数量。只返回一个 JSON 对象：replacements 必须按 targets "
    "顺序逐项返回相同 blockId 和完整替换后的 selectedMarkdown；citedChunkIds 只能包含 sources "
    "数组中确实支持结果的 chunkId，最多返回 64 个并优先保留最直接的依据，sources "
    "为空时必须为空数组；targets/sourceDocuments 中的 blockId、documentId 以及 sources 中的 sourceId 都不是 "
    "chunkId，绝不能放进 citedChunkIds。selectedMarkdown 可以为空。不要返回解释或代码围栏。";

// ---- workspace discovery and workspace tasks ----
inline constexpr std::string_view kInvalidWorkspaceDiscoveryCode = "INVALID_WORKSPACE_DISCOVERY";
// The limit is in UTF-8 bytes, not characters: a query of ten Chinese characters already counts as
// 30.
inline constexpr std::string_view kDiscoveryQueryInvalid = "本地搜索词不能为空，且不能超过 {} UTF-8 字节";
inline constexpr std::string_view kWorkspaceDiscoveryTooLargeCode = "WORKSPACE_DISCOVERY_TOO_LARGE";
inline constexpr std::string_view kTooManySearches = "每个工作区任务最多执行 {} 轮本地搜索";
inline constexpr std::string_view kRepeatedQuery = "本地搜索词不能重复";
// Takes one of the two labels that follow, for example "固定来源包含无效文档 ID", so pinned sources and
// one-time expansions share a sentence.
inline constexpr std::string_view kOptionalIdsInvalid = "{}包含无效文档 ID";
inline constexpr std::string_view kPinnedLabel = "固定来源";
inline constexpr std::string_view kExpansionLabel = "一次性扩展";
// Pinned sources and one-time expansions are subsets of the final read set; an id outside that set
// is an error and does not widen it.
inline constexpr std::string_view kPinnedOutsideReadSet = "固定来源和一次性扩展必须属于最终读取集合";
inline constexpr std::string_view kInitialHitInvalid = "本地文档搜索返回了无效候选";
inline constexpr std::string_view kAdditionalHitInvalid = "追加文档搜索返回了无效候选";
inline constexpr std::string_view kCandidateCount = "本地候选总数必须在 1 至 {} 篇之间";
inline constexpr std::string_view kExpansionRequiredCode = "WORKSPACE_SCOPE_EXPANSION_REQUIRED";
// Documents found by an additional search need consent one by one, and that consent holds for this
// task alone. Hits of the first search have no such message.
inline constexpr std::string_view kExpansionRequired = "追加搜索发现的来源必须逐篇选择“仅本次允许”";
inline constexpr std::string_view kWorkspaceInputEmpty = "{}不能为空";
// Takes the field label, then the character limit. kOutputTitleLabel fits the first slot here and
// the single slot of the message above.
inline constexpr std::string_view kWorkspaceInputInvalid = "{}包含无效字符或超过 {} 字符";
inline constexpr std::string_view kOutputTitleLabel = "输出标题";
inline constexpr std::string_view kSourceDocumentIdInvalid = "来源文档 ID 无效";
inline constexpr std::string_view kNoSourceDocument = "请至少选择一篇来源文档";
inline constexpr std::string_view kTooManySourceDocuments = "工作区任务最多读取 {} 篇文档";

// ---- conversations and intent routing ----
inline constexpr std::string_view kConversationInstructionLabel = "问题";
inline constexpr std::string_view kIntentInstructionLabel = "问题或任务";
inline constexpr std::string_view kContinueInstructionLabel = "继续任务的指令";
inline constexpr std::string_view kNotConversation = "该任务不是只读讨论";
inline constexpr std::string_view kConversationWithoutDocument = "讨论缺少冻结文档";
inline constexpr std::string_view kConversationWithoutQuestion = "讨论缺少用户问题";
// Covers changed documents as well as sources, while kConversationSourcesChanged speaks of sources
// alone. Both send the user to a new discussion, because this one rests on frozen content.
inline constexpr std::string_view kConversationDocumentsChanged =
    "文档或资料已经变化，请基于最新文档新建讨论";
inline constexpr std::string_view kConversationSourcesChanged = "参考资料已经变化，请基于最新文档新建讨论";
inline constexpr std::string_view kWholeRewriteReason = "需要修改当前文档的全部段落";
inline constexpr std::string_view kRouteIntentOperation = "routeDocumentIntent";
inline constexpr std::string_view kIntentLoopVersion = "document-intent-v1";
// As worded, the estimate takes the UTF-8 byte count as an upper bound, which runs high for
// Chinese text at three bytes per character.
inline constexpr std::string_view kUtf8UpperBoundEstimation = "utf8-bytes-upper-bound-v1";

// ---- task lifecycle and scope requests ----
inline constexpr std::string_view kSelectionTaskWithoutDocument = "精确选区任务缺少目标文档";
inline constexpr std::string_view kInvalidScopeRequestCode = "INVALID_SCOPE_REQUEST";
inline constexpr std::string_view kNoPendingScopeRequest = "当前没有待确认的修改权限请求";
inline constexpr std::string_view kSessionDeleteCategory = "agent_session_delete";
inline constexpr std::string_view kPendingSourceCleanupFailedEvent = "pending_source_cleanup_failed";

// ---- answer insertion ----
inline constexpr std::string_view kAnswerInsertInstruction = "插入讨论回答";
// Says the answer was taken over unchanged, unlike kProposalNote, which announces generated
// changes. This fits the rule that no model writes an answer insertion.
inline constexpr std::string_view kAnswerInsertNote = "已按原样生成插入预览，等待你的审阅。";
inline constexpr std::string_view kInvalidConversationSeedCode = "INVALID_CONVERSATION_SEED";
inline constexpr std::string_view kInsertNotConversation = "只能插入只读讨论中的回答";
inline constexpr std::string_view kInsertAnswerMissing = "找不到要插入的回答";
inline constexpr std::string_view kInsertOtherWorkspace = "回答和目标文档不属于同一工作区";
// The first of three staleness cases, from broad to narrow: the document changed, the insertion
// position is gone, or the position exists but its content differs. Each asks for, or implies, a
// new choice of position.
inline constexpr std::string_view kInsertRevisionChanged = "文档内容已经变化，请重新选择插入位置";
inline constexpr std::string_view kInsertAnchorMissing = "插入位置已经不存在";
inline constexpr std::string_view kInsertAnchorChanged = "插入位置内容已经变化，请重新选择";
inline constexpr std::string_view kInsertAnswerUnparsable = "回答无法转换为文档段落";
inline constexpr std::string_view kAnswerInsertTooLargeCode = "ANSWER_INSERT_TOO_LARGE";
inline constexpr std::string_view kAnswerInsertTooLarge = "一次最多插入 {} 个段落";

// ---- result documents ----
inline constexpr std::string_view kInvalidTaskResultCode = "INVALID_TASK_RESULT";
// Separate from INVALID_TASK_RESULT so that a client can tell a source that moved on, which a new
// generation can cure, from a request that does not fit the task.
inline constexpr std::string_view kStaleTaskResultCode = "STALE_TASK_RESULT";
inline constexpr std::string_view kResultWithoutSource = "任务缺少来源文档";
inline constexpr std::string_view kResultSourceUnusable = "来源文档当前不可用于保存 Agent 结果";
inline constexpr std::string_view kResultProposalMissing = "找不到要保存的改写提案";
inline constexpr std::string_view kResultNotConversation = "只有讨论回答可以保存为回答文档";
inline constexpr std::string_view kResultAnswerMissing = "找不到要保存的 Agent 回答";
inline constexpr std::string_view kResultAnswerUnparsable = "Agent 回答无法转换为文档段落";
inline constexpr std::string_view kResultAnswerEmpty = "Agent 回答没有可保存的文档内容";
inline constexpr std::string_view kResultProposalNotPending = "只有待审阅的改写提案可以另存为文档";
inline constexpr std::string_view kResultProposalStale = "原文已经变化，无法保存这版改写，请重新生成";
inline constexpr std::string_view kResultProposalNotRewrite = "只有改写提案可以另存为完整文档";
inline constexpr std::string_view kAnswerResultTitle = "Agent 结果";
// The argument is the source title: "周报" becomes "周报（改写版）". The suffix adds five characters, which
// matters when a title is close to the length limit.
inline constexpr std::string_view kRewriteResultTitle = "{}（改写版）";
inline constexpr std::size_t kMaxResultTitleCharacters = 80;
// A single character that takes three bytes in UTF-8. Measured against a limit in characters it
// counts as one, so its byte size must not be used there.
inline constexpr std::string_view kTitleEllipsis = "…";

// ---- document-agent preflight ----
inline constexpr std::string_view kDocumentAgentResourceTooLargeCode = "DOCUMENT_AGENT_RESOURCE_TOO_LARGE";
inline constexpr std::string_view kDocumentAgentResourceTooLarge =
    "参考资料处理量超过本地 Agent 上限，请缩小范围。";

// ---- scheduled attempts ----
inline constexpr std::string_view kSchedulerCategory = "agent_task_scheduler";
// Recorded under the scheduler's own category, which keeps it apart from blocking_job_failed, the
// event for a runtime job that ended by an exception.
inline constexpr std::string_view kBackgroundTaskFailedEvent = "background_task_failed";

// ---- events ----
inline constexpr std::string_view kTaskProgressEvent = "agent-task-progress";
inline constexpr std::string_view kTaskUpdatedEvent = "agent-task-updated";
inline constexpr std::string_view kModelRouteChangedEvent = "agent-model-route-changed";

}  // namespace orvo::desktop::task_runtime::texts
