/*
 * Prepares a document-agent task over a document and its source files, and reports what running it
 * would cost. Preparation checks the inputs, loads the records, builds scope, task, message,
 * selection and workspace at one frozen time, then picks a strategy and derives the call estimates
 * from it. The report carries hashes of scope, selection and manifest; a later preparation with
 * the same id and frozen time can be matched against them to detect changes. Separate checks hold
 * the report against the gateway's capabilities and quota.
 */
#include "desktop/task_runtime/document_agent_resource_task.h"

#include <algorithm>
#include <limits>

#include "core/agent_tools/tool_registry.h"
#include "core/coverage_scheduler/coverage_scheduler.h"
#include "core/id/new_id.h"
#include "core/json/canonical_json.h"
#include "core/json/json_writer.h"
#include "core/quick_task/request_values.h"
#include "core/resource_workspace/resource_workspace.h"
#include "core/result.h"
#include "core/scope/scope_hash.h"
#include "core/scope/task_scope.h"
#include "desktop/agent_model/gateway_agent_client.h"
#include "desktop/document_agent_runtime/coverage_phases.h"
#include "desktop/document_agent_runtime/document_agent_texts.h"
#include "desktop/document_agent_runtime/outcome_codes.h"
#include "desktop/task_runtime/conversation_budget.h"
#include "desktop/task_runtime/document_agent_budget.h"
#include "desktop/task_runtime/source_contexts.h"
#include "desktop/task_runtime/task_command_helpers.h"
#include "desktop/task_runtime/task_runtime_texts.h"
#include "desktop/workspace_commands/repository_access.h"
#include "storage/profile_store/profile_store.h"
#include "storage/sources/source_store.h"

namespace orvo::desktop::task_runtime {
namespace {

namespace rw = core::resource_workspace;
using core::agent_run::DocumentAgentBudget;

// Serves both as the ceiling for saturated figures and as the practically unlimited call allowance
// in the coverage estimate.
constexpr std::uint32_t kMaxU32 = std::numeric_limits<std::uint32_t>::max();
// Inclusive: 16 files pass and 17 are refused.
constexpr std::size_t kMaxResourceSourceFiles = 16;

constexpr std::string_view kPreflightTooLargeCode = "DOCUMENT_AGENT_PREFLIGHT_TOO_LARGE";
constexpr std::string_view kPreflightTooLarge = "所选文档与资料超过全文检查上限，请重新选择范围。";
constexpr std::string_view kPreflightStaleCode = "DOCUMENT_AGENT_PREFLIGHT_STALE";
constexpr std::string_view kPreflightStale = "文档、参考资料或执行范围已经变化，请重新检查后开始。";
constexpr std::string_view kPreflightQuotaCode = "DOCUMENT_AGENT_QUOTA_INSUFFICIENT";
constexpr std::string_view kPreflightQuota = "当前额度不足以覆盖最坏调用数；额度可用后可继续。";
constexpr std::string_view kParseFailedCode = "DOCUMENT_AGENT_PARSE_FAILED";
constexpr std::string_view kParseFailed = "当前文档或参考资料尚未成功解析，请重新解析后重试。";
constexpr std::string_view kCoverageNeedsSchema = "全文检查必须使用 document-qa-v1 Coverage Schema。";
constexpr std::string_view kSearchFirstWithSchema = "相关性优先任务不能携带全覆盖 Schema。";
constexpr std::string_view kCoverageAnswersOnly = "全文覆盖首版仅支持只读答案，请改用答案模式。";

// Shared by the id, hash and match checks, so a malformed value and a changed one give the caller
// the same error.
CommandError stale() { return CommandError::make(kPreflightStaleCode, kPreflightStale); }

std::uint32_t saturating_u32(std::uint64_t value) {
  return static_cast<std::uint32_t>(std::min<std::uint64_t>(value, kMaxU32));
}

// True for empty text as well, since all_of holds on an empty range. Only ASCII space and the
// codes from tab to carriage return count; the bytes of a full-width space do not.
bool blank(std::string_view text) {
  return std::ranges::all_of(text, [](char c) { return c == ' ' || (c >= '\t' && c <= '\r'); });
}

// Whether the one answer call of a direct answer fits the gateway's limits.
bool direct_answer_fits(const core::model::Document& document, std::string_view instruction,
                        const std::optional<core::gateway::GatewayOverview>& overview) {
  const ConversationGatewayBudget budget = conversation_gateway_budget(overview);
  // A limit of 0 is measured as 1 and anything above 4,096 as 4,096, so an advertised 8,192 gives
  // 4,096.
  const std::uint64_t output =
      budget.answer_output_limit == 0 ? 1 : std::min<std::uint64_t>(budget.answer_output_limit, 4096);
  const auto size = agent_model::GatewayAgentClient::answer_request_size(
      instruction, {}, core::quick_task::AgentDocumentContext::from_document(document), {}, output);
  // A request whose size cannot be computed counts as not fitting, which sends the task to
  // search-first instead of failing the preparation.
  return size && fits_budget(*size, budget);
}

// The planned count feeds only the expected duration. The worst case feeds the quota check, the
// longest duration and the call maximums.
struct CallCounts {
  std::uint32_t planned = 0;
  std::uint32_t worst_case = 0;
};

// The coverage estimate: the fragment work, the run's tool set and trial
// budget, the first coverage request against that budget, then the calls.
CommandResult<CallCounts> coverage_estimate(const core::task::AgentTask& task,
                                            const core::model::Document& document,
                                            const rw::ResourceSelection& selection,
                                            const rw::ResourceWorkspace& workspace,
                                            std::string_view instruction, bool proposal,
                                            const std::optional<core::gateway::GatewayOverview>& overview,
                                            const core::UtcClock& clock) {
  // This and the later steps of the estimate all report the same too-large error, whatever made
  // them fail, so the cause is not visible to the caller.
  auto work = document_agent_runtime::coverage_fragment_work(workspace, instruction);
  if (!work) return std::unexpected(document_agent_preflight_too_large());
  // Built before the budget because the number of tools is one of the things the gateway's grant
  // depends on.
  const auto tools = core::agent_tools::DocumentAgentToolRegistry::for_resource_workspace(
      task.scope, selection,
      proposal ? core::agent_run::DocumentAgentDeliveryMode::Proposal
               : core::agent_run::DocumentAgentDeliveryMode::Answer,
      clock);
  if (!tools) return std::unexpected(document_agent_preflight_too_large());
  // Remains at the hard limits when there is no overview or it has no agent capabilities, so an
  // estimate can still be made without a gateway answer.
  DocumentAgentBudget budget = DocumentAgentBudget::hard_limits();
  if (overview && overview->agent_capabilities) {
    // A budget the gateway does not grant is refused by the start, not here.
    if (auto granted = document_agent_capability_budget(*overview->agent_capabilities, kDocumentLoopV12,
                                                        tools->tools.size(), true))
      budget = *granted;
  }
  if (!document_agent_runtime::validate_coverage_preflight_wire(task, document, selection, workspace, budget,
                                                                clock))
    return std::unexpected(document_agent_preflight_too_large());
  // The call allowance is set to the 32-bit maximum so that the estimate is not bounded by a real
  // gateway figure here. That comparison is made later, in the capability check, against the worst
  // case.
  const core::coverage_scheduler::CoverageSchedulerLimits limits{.max_wire_bytes = 10240,
                                                                 .max_fragments_per_batch = 4,
                                                                 .max_units_per_finalize = 4,
                                                                 .remaining_model_calls = kMaxU32,
                                                                 .version = 1};
  const auto estimate = core::coverage_scheduler::coverage_call_estimate(workspace.manifest, *work, limits);
  if (!estimate) return std::unexpected(document_agent_preflight_too_large());
  return CallCounts{estimate->planned_calls, estimate->worst_case_calls};
}

// Has three results: true, false, or empty when there is no overview or it is not a personal one
// with usage. With a daily limit of 100 and 90 used, 10 are left: a worst case of 8 is sufficient
// and 12 is not.
std::optional<bool> quota_sufficient(const std::optional<core::gateway::GatewayOverview>& overview,
                                     std::uint32_t worst_case) {
  if (!overview || overview->mode != "personal" || !overview->personal) return std::nullopt;
  const auto& usage = overview->personal->usage;
  // Usage at or above the limit gives 0; subtracting these unsigned numbers directly would wrap to
  // a huge allowance.
  const std::uint64_t left =
      usage.daily_request_limit > usage.request_count ? usage.daily_request_limit - usage.request_count : 0;
  return left >= worst_case;
}

// Writes the value only. The single anchor needs its key written first, while the entries of the
// list need none, and both come out in the same shape.
void write_anchor(core::json::JsonWriter& out, const DocumentAgentAnchorPreflight& anchor) {
  out.begin_object();
  out.key("blockId").string(anchor.block_id);
  out.key("version").integer(anchor.version);
  out.key("hash").string(anchor.hash);
  out.key("kind").string(core::model::block_kind_name(anchor.kind));
  out.end_object();
}

}  // namespace

std::string_view document_agent_strategy_text(DocumentAgentStrategy strategy) {
  switch (strategy) {
    case DocumentAgentStrategy::Direct: return "direct";
    case DocumentAgentStrategy::SearchFirst: return "search_first";
    case DocumentAgentStrategy::CoverageFirst: return "coverage_first";
  }
  // Reached only by a value outside the three enumerators. The switch has no default, so a
  // compiler can warn when a new strategy is left out.
  return "direct";
}

// Fills the result by position, so the order here has to follow the members of the result type.
DocumentAgentAnchorPreflight document_agent_anchor_preflight(const DocumentTaskAnchorPlan& plan) {
  return {plan.block_id, plan.version, plan.hash, plan.kind};
}

std::string document_agent_resource_preflight_json(const DocumentAgentResourcePreflight& report) {
  core::json::JsonWriter out;
  out.begin_object();
  out.key("proposedTaskId").string(report.proposed_task_id);
  out.key("frozenAt").string(report.frozen_at.to_rfc3339());
  out.key("scopeHash").string(report.scope_hash);
  out.key("selectionHash").string(report.selection_hash);
  out.key("manifestHash").string(report.manifest_hash);
  out.key("expectedRevision").integer(report.expected_revision);
  out.key("readBlockCount").integer(report.read_block_count);
  out.key("anchor");
  write_anchor(out, report.anchor);
  out.key("anchors").begin_array();
  for (const auto& anchor : report.anchors) write_anchor(out, anchor);
  out.end_array();
  out.key("operation").string("insertAfter");
  out.key("strategy").string(document_agent_strategy_text(report.strategy));
  out.key("deliveryMode").string(report.proposal ? "proposal" : "answer");
  out.key("requiresConfirmation").boolean(report.requires_confirmation());
  out.key("retrievalPolicy").string(rw::retrieval_policy_text(report.retrieval_policy));
  // The key is written before the branch, so each arm must write exactly one value. A search-first
  // report has null here.
  out.key("coverageSchema");
  if (report.coverage_schema) {
    out.begin_object();
    out.key("id").string(rw::coverage_schema_id_text(report.coverage_schema->id));
    out.key("version").unsigned_integer(report.coverage_schema->version);
    out.end_object();
  } else {
    out.null();
  }
  out.key("resources").begin_array();
  for (const auto& item : report.resources) write_document_agent_preflight_item(out, item);
  out.end_array();
  out.key("totalUnitCount").unsigned_integer(report.total_unit_count);
  out.key("totalFragmentCount").unsigned_integer(report.total_fragment_count);
  out.key("totalTextUtf8Bytes").unsigned_integer(report.total_text_utf8_bytes);
  out.key("plannedModelCalls").unsigned_integer(report.planned_model_calls);
  out.key("worstCaseModelCalls").unsigned_integer(report.worst_case_model_calls);
  out.key("estimatedDurationSeconds").unsigned_integer(report.estimated_duration_seconds);
  out.key("worstCaseDurationSeconds").unsigned_integer(report.worst_case_duration_seconds);
  // Null means the quota is unknown, which readers must keep apart from false, meaning too little
  // is left.
  out.key("quotaSufficient");
  if (report.quota_sufficient) {
    out.boolean(*report.quota_sufficient);
  } else {
    out.null();
  }
  out.key("maxModelCalls").unsigned_integer(report.max_model_calls);
  out.key("maxToolCalls").unsigned_integer(report.max_tool_calls);
  out.key("runtimeEnabled").boolean(report.runtime_enabled);
  out.end_object();
  return out.text();
}

// Derives every duration and maximum from two counts, so the figures cannot drift apart. For 3
// planned and 6 worst-case calls it sets 15 seconds expected, 60 seconds at worst, 6 model calls
// and 24 tool calls.
void set_document_agent_call_estimates(DocumentAgentResourcePreflight& report, std::uint32_t planned,
                                       std::uint32_t worst_case) {
  report.planned_model_calls = planned;
  report.worst_case_model_calls = worst_case;
  // Widened to 64 bits before multiplying: 1,000,000,000 calls times 5 saturates at 4,294,967,295,
  // where 32-bit arithmetic would wrap.
  report.estimated_duration_seconds = saturating_u32(std::uint64_t{planned} * 5);
  report.worst_case_duration_seconds = saturating_u32(std::uint64_t{worst_case} * 10);
  report.max_model_calls = worst_case;
  report.max_tool_calls = saturating_u32(std::uint64_t{worst_case} * 4);
}

// Looks only at the request and touches no store, so preparation can run it first and turn bad
// input away before loading anything.
CommandResult<void> validate_document_agent_resource_inputs(
    std::span<const std::string> source_file_ids, rw::ResourceRetrievalPolicy policy,
    const std::optional<rw::CoverageSchemaRef>& coverage_schema) {
  // Checked before the loop, which also bounds the pairwise search below to 120 comparisons for 16
  // ids.
  if (source_file_ids.size() > kMaxResourceSourceFiles) return std::unexpected(too_many_source_files());
  for (std::size_t i = 0; i < source_file_ids.size(); ++i) {
    const std::string& id = source_file_ids[i];
    // Searches only the ids before this one, so the first occurrence passes and the second is
    // caught. Without this the same file would be loaded twice.
    const bool repeated =
        std::find(source_file_ids.begin(), source_file_ids.begin() + static_cast<std::ptrdiff_t>(i), id) !=
        source_file_ids.begin() + static_cast<std::ptrdiff_t>(i);
    if (blank(id) || id.find('\0') != std::string::npos || repeated)
      return std::unexpected(CommandError::make(texts::kInvalidDocumentTaskCode, texts::kSourceIdsInvalid));
  }
  // Policy and schema must agree in both directions: full coverage needs version 1 of the one
  // accepted schema, and any other policy must carry none.
  if (policy == rw::ResourceRetrievalPolicy::CoverageFirst) {
    if (!coverage_schema || coverage_schema->id != rw::CoverageSchemaId::DocumentQaV1 ||
        coverage_schema->version != 1)
      return std::unexpected(CommandError::make(texts::kInvalidDocumentTaskCode, kCoverageNeedsSchema));
  } else if (coverage_schema) {
    return std::unexpected(CommandError::make(texts::kInvalidDocumentTaskCode, kSearchFirstWithSchema));
  }
  return {};
}

CommandError document_agent_preflight_too_large() {
  return CommandError::make(kPreflightTooLargeCode, kPreflightTooLarge);
}

// Runs in dependency order and stops at the first failure. The task, selection and message are
// handed back to the caller instead of being saved here.
CommandResult<PreparedDocumentAgentResourceTask> prepare_document_agent_resource_task(
    storage::ProfileStore& store, const DocumentAgentResourceInputs& inputs) {
  TRY(validate_document_agent_resource_inputs(inputs.request.source_file_ids, inputs.request.retrieval_policy,
                                              inputs.request.coverage_schema));
  const bool coverage = inputs.request.retrieval_policy == rw::ResourceRetrievalPolicy::CoverageFirst;
  // Refused before the document is loaded. From here on a coverage task is an answer, so the
  // proposal flag passed to the coverage estimate is false.
  if (coverage && inputs.request.proposal)
    return std::unexpected(
        CommandError::make(document_agent_runtime::texts::kCapabilityUnavailable.code, kCoverageAnswersOnly));

  const core::model::Document document = TRY(load_bounded_document(store, inputs.request.document_id));
  const DocumentTaskPlan plan = TRY(build_document_task_plan(document, inputs.request.instruction,
                                                             inputs.request.preferred_anchor_block_id));
  // Any alternative other than the ready plan has no settled anchor to work with and is refused as
  // needing a selection.
  const auto* ready = std::get_if<DocumentTaskReadyPlan>(&plan);
  if (ready == nullptr)
    return std::unexpected(
        CommandError::make(texts::kDocumentTaskRequiresSelectionCode, texts::kDocumentTaskRequiresSelection));

  // Keeps the order of the requested ids, which carries on into the loaded sources and the
  // selection references.
  std::vector<core::source::SourceFile> files;
  for (const std::string& id : inputs.request.source_file_ids)
    files.push_back(TRY(store.sources().get_source_file(id)));
  // The limits and parse states are checked on the file records alone, so no chunks are read for a
  // request that will be refused.
  TRY(validate_task_source_limits(files));
  for (const auto& file : files) {
    if (file.parse_status != core::source::SourceParseStatus::Ready)
      return std::unexpected(CommandError::make(kParseFailedCode, kParseFailed));
  }
  std::vector<rw::LoadedSource> sources;
  for (const auto& file : files) sources.push_back({file, TRY(store.sources().list_source_chunks(file.id))});

  // Every record is made as of the frozen time, so a second preparation over
  // unchanged data hashes alike.
  const core::Timestamp frozen_at = inputs.frozen_at;
  const core::UtcClock frozen = [frozen_at] { return frozen_at; };
  // A proposal gets a scope built around the insertion anchor, while an answer gets a read scope
  // that takes no anchor. Both use the proposed task id, so the hash belongs to that id.
  auto scope =
      inputs.request.proposal
          ? core::scope::TaskScope::for_document_agent_insert(
                inputs.proposed_task_id, inputs.request.instruction, document, ready->anchor.block_id, frozen)
          : core::scope::TaskScope::for_document_read(inputs.proposed_task_id, inputs.request.instruction,
                                                      document, frozen);
  if (!scope) return std::unexpected(invalid_task_scope());
  auto with_sources = std::move(*scope).with_source_files(files, frozen);
  if (!with_sources) return std::unexpected(invalid_task_scope());
  // Set after the sources are added and before validation and hashing, so the hashed scope carries
  // the requested frozen time.
  with_sources->read_scope.frozen_at = frozen_at;
  // Uses the store's own clock, unlike the construction steps around it, which use the frozen one.
  // Swapping the two would check the snapshot against its own time.
  if (!with_sources->validate_task_snapshot(store.clock()())) return std::unexpected(invalid_task_scope());
  // Taken only once the source files and frozen time are in place. Changing the scope after this
  // point would leave the reported hash describing something else.
  const auto scope_hash = core::scope::scope_hash(*with_sources);
  if (!scope_hash) return std::unexpected(invalid_task_scope());

  auto task = core::task::AgentTask::new_with_execution_mode_and_purpose(
      document.workspace_id, document.id, *with_sources, core::task::TaskExecutionMode::DocumentLoopV1,
      inputs.request.proposal ? core::task::TaskPurpose::Edit : core::task::TaskPurpose::Conversation,
      frozen);
  if (!task) return std::unexpected(invalid_task());
  // Index 0 makes the instruction the first message, and the task must exist already because the
  // message carries its id.
  auto message = core::task::TaskMessage::create(task->id, 0, core::task::TaskMessageRole::User,
                                                 inputs.request.instruction, frozen);
  if (!message) return std::unexpected(invalid_task());

  // Built from the task's scope, and the workspace below from that same scope and this selection,
  // so all three must stay in this order.
  auto selection = rw::ResourceSelection::create(
      task->scope, document.id, inputs.request.retrieval_policy, inputs.request.coverage_schema,
      source_file_references(files, inputs.request.retrieval_policy), frozen);
  if (!selection) return std::unexpected(invalid_task_scope());
  auto workspace =
      rw::ResourceWorkspace::build(task->scope, *selection, std::span(&document, 1), sources, frozen);
  if (!workspace) return std::unexpected(invalid_task_scope());

  DocumentAgentResourcePreflight report;
  report.proposed_task_id = inputs.proposed_task_id;
  report.frozen_at = frozen_at;
  report.scope_hash = *scope_hash;
  report.selection_hash = selection->selection_hash;
  report.manifest_hash = workspace->manifest.manifest_hash;
  report.expected_revision = ready->expected_revision;
  report.read_block_count = ready->read_block_count;
  report.anchor = document_agent_anchor_preflight(ready->anchor);
  for (const auto& anchor : ready->anchors) report.anchors.push_back(document_agent_anchor_preflight(anchor));
  report.proposal = inputs.request.proposal;
  report.retrieval_policy = inputs.request.retrieval_policy;
  report.coverage_schema = inputs.request.coverage_schema;
  for (const auto& item : workspace->manifest.resources)
    report.resources.push_back(document_agent_preflight_item(item));
  // Totals are counted from the built workspace: two units with 3 and 4 fragments add 2 units and
  // 7 fragments.
  for (const auto& item : workspace->items) {
    report.total_unit_count += item.units.size();
    for (const auto& unit : item.units) report.total_fragment_count += unit.fragments.size();
  }
  report.total_text_utf8_bytes = TRY(workspace_text_utf8_bytes(workspace->items));

  CallCounts calls;
  // Coverage follows from the requested policy alone. Otherwise a single direct call is chosen
  // only for an answer without files that fits the gateway's limits; one attached file, a proposal
  // or an oversized document leads to search-first.
  if (coverage) {
    report.strategy = DocumentAgentStrategy::CoverageFirst;
    calls = TRY(coverage_estimate(*task, document, *selection, *workspace, inputs.request.instruction,
                                  inputs.request.proposal, inputs.overview, frozen));
  } else if (!inputs.request.proposal && files.empty() &&
             direct_answer_fits(document, inputs.request.instruction, inputs.overview)) {
    report.strategy = DocumentAgentStrategy::Direct;
    calls = {1, 1};
  } else {
    report.strategy = DocumentAgentStrategy::SearchFirst;
    // Equal to the 8 model turns that document_agent_capability_budget gives a run without full
    // coverage; the two figures need to change together.
    calls = {8, 8};
  }
  set_document_agent_call_estimates(report, calls.planned, calls.worst_case);
  report.quota_sufficient = quota_sufficient(inputs.overview, calls.worst_case);
  report.runtime_enabled = true;

  // Moves the locals out, so everything the report takes from the task, selection or workspace has
  // to be copied before this.
  return PreparedDocumentAgentResourceTask{std::move(report), *std::move(task), *std::move(selection),
                                           *std::move(message), inputs.request.proposal};
}

CommandResult<void> validate_document_agent_preflight_capability(
    const DocumentAgentResourcePreflight& report, const core::gateway::GatewayOverview& overview) {
  using document_agent_runtime::document_agent_capability_unavailable;
  // A direct answer runs no tool loop, so it passes even when the gateway offers no agent
  // capabilities. Its quota is not checked here either.
  if (report.strategy == DocumentAgentStrategy::Direct) return {};
  if (!overview.agent_capabilities) return std::unexpected(document_agent_capability_unavailable());
  const auto& capabilities = *overview.agent_capabilities;
  const bool resource_protocol =
      capability_lists(capabilities.client_tool_loop_versions, kDocumentLoopV12) &&
      capability_lists(capabilities.resource_workspace_versions, kResourceWorkspaceV1);
  const auto quota = [&]() -> CommandResult<void> {
    // An empty optional does not equal false, so an unknown quota passes and only a known shortage
    // is refused.
    if (report.quota_sufficient == false)
      return std::unexpected(CommandError::make(kPreflightQuotaCode, kPreflightQuota));
    return {};
  };
  // Search-first ends here: it needs the protocol and the quota, but is not held to the coverage
  // size limits.
  if (report.strategy == DocumentAgentStrategy::SearchFirst) {
    if (!resource_protocol || !report.runtime_enabled)
      return std::unexpected(document_agent_capability_unavailable());
    return quota();
  }
  // Also establishes that the coverage limits exist before they are dereferenced below.
  if (!capability_lists(capabilities.coverage_execution_versions, kCoverageFirstV1) ||
      !capabilities.coverage_limits || !report.runtime_enabled || !resource_protocol)
    return std::unexpected(document_agent_capability_unavailable());
  // Comes before the size limits, so a report that breaks both is refused for its quota.
  TRY(quota());
  const auto& limits = *capabilities.coverage_limits;
  // Reaching a limit exactly is allowed: with a maximum of 40 model calls, a worst case of 40
  // passes and 41 is refused.
  if (report.resources.size() > limits.max_resources || report.total_unit_count > limits.max_units ||
      report.total_fragment_count > limits.max_fragments ||
      report.total_text_utf8_bytes > limits.max_text_utf8_bytes ||
      report.worst_case_model_calls > limits.max_model_calls)
    return std::unexpected(document_agent_preflight_too_large());
  return {};
}

CommandResult<std::string> normalize_document_agent_preflight_id(std::string proposed_task_id) {
  // is_uuid_text is the canonical form: lower-case, hyphenated, no braces.
  if (!core::is_uuid_text(proposed_task_id) || proposed_task_id[14] != '7') return std::unexpected(stale());
  return proposed_task_id;
}

CommandResult<void> validate_document_agent_preflight_hashes(std::string_view scope_hash,
                                                             std::string_view selection_hash,
                                                             std::string_view manifest_hash) {
  // The scope hash is bare lower-case hex of exactly 64 digits, while the other two must have the
  // domain-hash form, so the kinds are not interchangeable. This tests form only, not whether they
  // match a report.
  const bool scope_ok = scope_hash.size() == 64 && std::ranges::all_of(scope_hash, [](char c) {
                          return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
                        });
  if (!scope_ok || !core::canonical_json::is_domain_hash_v1(selection_hash) ||
      !core::canonical_json::is_domain_hash_v1(manifest_hash))
    return std::unexpected(stale());
  return {};
}

CommandResult<void> validate_document_agent_preflight_match(
    const DocumentAgentResourcePreflight& report, const DocumentAgentPreflightExpectations& expected) {
  // One difference is enough to call the preflight stale. The anchor is compared by block id and
  // hash; its version and kind are not compared separately.
  if (report.expected_revision != expected.revision || report.anchor.block_id != expected.anchor_block_id ||
      report.anchor.hash != expected.anchor_hash || report.scope_hash != expected.scope_hash ||
      report.selection_hash != expected.selection_hash || report.manifest_hash != expected.manifest_hash)
    return std::unexpected(stale());
  return {};
}

}  // namespace orvo::desktop::task_runtime
