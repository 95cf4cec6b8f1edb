/*
 * Takes a document-agent task from preflight through start or resume to the end of one run step. A
 * preflight asks the gateway for its overview, prepares the task in memory with the store held and
 * hands back the report. A start prepares again from the confirmed id and time, compares, and only
 * then stores the task. Start, resume and the general drive entry all end in one function, which
 * opens its own store connection, enters the run, lets the model loop work and finalises a ready
 * outcome. Stages pass ids to each other and read the stored task and run again, so what is stored
 * decides how a step goes on.
 */
#include "desktop/task_runtime/document_agent_tasks.h"

#include <algorithm>
#include <limits>
#include <utility>

#include "core/agent_tools/tool_registry.h"
#include "core/id/new_id.h"
#include "core/result.h"
#include "core/text/utf8.h"
#include "desktop/agent_model/document_agent_adapter.h"
#include "desktop/client_debug/client_debug.h"
#include "desktop/document_agent_runtime/coverage_prompt_items.h"
#include "desktop/document_agent_runtime/document_agent_texts.h"
#include "desktop/document_agent_runtime/outcome_codes.h"
#include "desktop/document_agent_runtime/runner.h"
#include "desktop/state/active_profile.h"
#include "desktop/state/app_state.h"
#include "desktop/task_runtime/agent_error_mapping.h"
#include "desktop/task_runtime/document_agent_budget.h"
#include "desktop/task_runtime/document_task_plan.h"
#include "desktop/task_runtime/task_command_helpers.h"
#include "desktop/task_runtime/task_runtime_texts.h"
#include "desktop/workspace_commands/repository_access.h"
#include "storage/profile_store/profile_store.h"
#include "storage/runs/agent_run_store.h"
#include "storage/tasks/task_store.h"

namespace orvo::desktop::task_runtime {
namespace {

namespace dar = document_agent_runtime;
namespace rw = core::resource_workspace;
using core::agent_run::AgentRunDetail;
using core::task::AgentTaskDetail;
using workspace_commands::with_repository;

constexpr std::string_view kNotReCheckable = "当前任务不能基于最新内容重新检查。";
// Details for the internal errors answered when a stored record that the path relies on is absent:
// a task's selection, its latest run, or the run a resume would continue.
constexpr std::string_view kResourceSelectionMissing = "resource_selection_missing";
constexpr std::string_view kDocumentAgentRunMissing = "document_agent_run_missing";
constexpr std::string_view kRecoverableRunMissing = "recoverable_run_missing";

// Callers do this before entering with_repository, so the store is not held while the gateway is
// asked. Keep that order when adding a caller.
CommandResult<core::gateway::GatewayOverview> fetch_overview(account_runtime::GatewayContext& gateway) {
  auto overview = gateway.overview();
  if (!overview) return std::unexpected(account::account_error(overview.error()));
  return *std::move(overview);
}

// Takes the overview by value so the capabilities can be moved out of it. An overview without
// capabilities is refused, not read as an empty set. The start checks for itself instead, because
// it still needs the whole overview for its preparation.
CommandResult<core::gateway::GatewayAgentCapabilities> capabilities_of(
    core::gateway::GatewayOverview overview) {
  if (!overview.agent_capabilities) return std::unexpected(dar::document_agent_capability_unavailable());
  return *std::move(overview.agent_capabilities);
}

// The time is a parameter because the two uses differ: a preflight passes the store clock's
// present time, the start passes the time that was confirmed. The request is copied, so the
// caller's own stays usable.
DocumentAgentResourceInputs inputs_of(const DocumentAgentTaskRequest& request, std::string task_id,
                                      core::Timestamp frozen_at, core::gateway::GatewayOverview overview) {
  return DocumentAgentResourceInputs{.request = request,
                                     .proposed_task_id = std::move(task_id),
                                     .frozen_at = frozen_at,
                                     .overview = std::move(overview)};
}

// The preparation and its capability check under the store mutex, frozen as
// of the store clock's now.
CommandResult<PreparedDocumentAgentResourceTask> prepare_checked(
    state::AppState& state, const DocumentAgentTaskRequest& request, std::string task_id,
    const core::gateway::GatewayOverview& overview) {
  return with_repository(
      state, [&](storage::ProfileStore& store) -> CommandResult<PreparedDocumentAgentResourceTask> {
        // The id is moved out of the captured parameter, so this callable is good for one run
        // only; a second would prepare with a moved-from string.
        const auto inputs =
            inputs_of(request, std::move(task_id), document_agent_frozen_at(store.clock()()), overview);
        PreparedDocumentAgentResourceTask prepared = TRY(prepare_document_agent_resource_task(store, inputs));
        TRY(validate_document_agent_preflight_capability(prepared.report, overview));
        return prepared;
      });
}

// Whether a stopped document-agent task is started again from a fresh
// preflight: one paused or failed because its resources changed or its
// coverage could not close, and any failed one (a rejected key replaced in
// the settings, a model reply that could not be used, a refused call): a
// failed run cannot be resumed, and starting over from the same document,
// instruction and files is its retry. A paused run is resumed instead, and a
// spent work budget is continued by confirming more, never started over.
bool preflights_again(const core::task::AgentTask& task) {
  // Tasks of any other execution mode are refused whatever their status or last error.
  if (task.execution_mode != core::task::TaskExecutionMode::DocumentLoopV1) return false;
  const bool stopped_by_resources = task.last_error == dar::texts::kCoverageIncomplete.code ||
                                    task.last_error == dar::texts::kResourceStale.code;
  // A failed task without a last error qualifies too, since an empty optional compares unequal to
  // the budget code. For a paused task the test is the reverse: it needs one of the two resource
  // codes, so a pause with no error or another one answers false.
  if (task.status == core::task::TaskStatus::Failed)
    return task.last_error != dar::texts::kRunBudgetExhausted.code;
  return task.status == core::task::TaskStatus::Paused && stopped_by_resources;
}

// The document id and instruction as the preparation takes them.
CommandResult<void> normalize_request(DocumentAgentTaskRequest& request) {
  // Rewrites the request in place. Preflight and start both pass through here, so the same raw
  // input reaches the hashes as the same text. If a step fails, the request may be left half moved
  // from and must not be used further; the callers return at once.
  request.document_id = TRY(normalize_document_id(std::move(request.document_id)));
  request.instruction = TRY(normalize_document_instruction(std::move(request.instruction)));
  return {};
}

// ---- one step ----

// The step's own connection: the active profile's database, opened durable
// without start-up recovery (that is the application's, once).
CommandResult<storage::ProfileStore> open_step_store(state::AppState& state) {
  const workspace_profiles::WorkspaceProfile profile = TRY(state::active_profile(state));
  return storage::ProfileStore::open_existing(profile.database_path, storage::RecoverInterruptedWork::No);
}

// enter_run needs this registry for its tool count, which goes into the budget. With a selection
// the tools follow the resource workspace and the delivery, where an Edit task means a proposal
// and any other purpose an answer; without one they follow the scope alone.
CommandResult<core::agent_tools::DocumentAgentToolRegistry> begin_tools(
    const AgentTaskDetail& detail, const std::optional<rw::ResourceSelection>& selection) {
  const auto& task = detail.task;
  auto tools = selection ? core::agent_tools::DocumentAgentToolRegistry::for_resource_workspace(
                               task.scope, *selection,
                               task.task_purpose == core::task::TaskPurpose::Edit
                                   ? core::agent_run::DocumentAgentDeliveryMode::Proposal
                                   : core::agent_run::DocumentAgentDeliveryMode::Answer)
                         : core::agent_tools::DocumentAgentToolRegistry::for_scope(task.scope);
  // The registry's own error is not passed on; the caller gets the untyped runtime error whatever
  // the cause.
  if (!tools) return std::unexpected(dar::document_agent_runtime_error_untyped());
  return *std::move(tools);
}

// Bridges the runner's result type to the command's, so that runner calls can stand inside TRY.
// The void case needs its own branch because there is no value to move out; the other return would
// not compile for it.
template <class T>
CommandResult<T> runner_answer(dar::RunnerResult<T> result) {
  if (!result) return std::unexpected(dar::document_agent_runtime_error(result.error()));
  if constexpr (std::is_void_v<T>)
    return {};
  else
    return *std::move(result);
}

// The action's runner entry; the run the step goes on with.
CommandResult<std::string> enter_run(storage::ProfileStore& store, const dar::DocumentAgentRunner& runner,
                                     const core::gateway::GatewayAgentCapabilities& capabilities,
                                     const DocumentAgentLoopAction& action) {
  storage::AgentRunStore runs(store);
  if (const auto* begin = std::get_if<loop_action::Begin>(&action)) {
    // Begin carries only a task id, so the task and its selection are read from the store here,
    // including those the start has just created.
    const AgentTaskDetail detail = TRY(store.tasks().get_task(begin->task_id));
    const auto selection = TRY(runs.get_resource_selection(begin->task_id));
    const auto tools = TRY(begin_tools(detail, selection));
    const bool coverage =
        selection && selection->retrieval_policy == rw::ResourceRetrievalPolicy::CoverageFirst;
    // The selection decides both protocol and coverage. A task with a search-first selection gets
    // kDocumentLoopV12 without coverage, one with a coverage-first selection gets the same
    // protocol with coverage, and one with no selection gets kDocumentLoopV1 without coverage.
    const auto budget = TRY(document_agent_capability_budget(
        capabilities, selection ? kDocumentLoopV12 : kDocumentLoopV1, tools.tools.size(), coverage));
    return runner_answer(runner.begin(store, begin->task_id, budget));
  }
  // Begin has returned above, yet the visitor must compile for it as well, hence the branch that
  // gives its task id. The explicit reference return type avoids a copy: run_id refers into the
  // action, which the caller keeps alive for the whole call.
  const std::string& run_id = std::visit(
      [](const auto& entry) -> const std::string& {
        if constexpr (std::is_same_v<std::decay_t<decltype(entry)>, loop_action::Begin>)
          return entry.task_id;
        else
          return entry.run_id;
      },
      action);
  const AgentRunDetail detail = TRY(runs.get_document_agent_run(run_id));
  const auto& contract = detail.run.contract;
  // An existing run is held to the contract it was created with, not to a newly worked out one.
  // The check stands before the runner entries below, so a refusal here comes before any of them
  // has touched the run.
  TRY(validate_document_agent_resume_capability(capabilities, contract));
  if (std::holds_alternative<loop_action::Resume>(action)) {
    // The state is looked at before the interruption, so an exhausted run takes this way even if
    // it also has an interruption recorded. The new budget uses the protocol and tool count of the
    // run's own contract. The step goes on with the id the runner answers, so later code must not
    // assume it is still the entry's run_id.
    if (detail.run.state == core::agent_run::AgentRunState::BudgetExhausted) {
      const auto budget = TRY(document_agent_capability_budget(capabilities, contract.protocol_version,
                                                               contract.available_tools.size(), true));
      return runner_answer(runner.continue_after_budget(store, run_id, budget));
    }
    // Only an uncertain model call needs the special entry. A run interrupted for another reason,
    // or with no interruption recorded, takes the ordinary resume after a pause.
    if (detail.run.interruption &&
        detail.run.interruption->reason == core::agent_run::AgentRunInterruptionReason::ModelCallUncertain) {
      TRY(runner_answer(runner.resume_uncertain_response(store, run_id)));
    } else {
      TRY(runner_answer(runner.resume_after_pause(store, run_id)));
    }
  } else if (const auto* guided = std::get_if<loop_action::ResumeWithGuidance>(&action)) {
    TRY(runner_answer(runner.resume_with_guidance(store, run_id, guided->guidance)));
  } else {
    // Reached by whatever is not Begin, Resume or ResumeWithGuidance. An alternative with a run_id
    // added to the action would compile and land here, abandoning the response, so give it a
    // branch of its own above.
    TRY(runner_answer(runner.abandon_uncertain_response(store, run_id)));
  }
  return run_id;
}

// One "analyzing" event with the stored coverage of a full-coverage run.
CommandResult<void> announce_coverage(storage::ProfileStore& store, TaskEventSink& events,
                                      const AgentRunDetail& run, const AgentTaskDetail& task) {
  // Success without an event is the normal answer for a run with no selection, another retrieval
  // policy or no manifest. The counts come from the store, so a resumed run with 12 of 40 units
  // covered announces 12 of 40 before its loop goes on. If they cannot be worked out, the step
  // ends before the loop starts.
  storage::AgentRunStore runs(store);
  const std::string& task_id = run.run.contract.task_id;
  const auto selection = TRY(runs.get_resource_selection(task_id));
  if (!selection || selection->retrieval_policy != rw::ResourceRetrievalPolicy::CoverageFirst) return {};
  const auto manifest = TRY(runs.get_resource_manifest(run.run.contract.run_id));
  if (!manifest) return {};
  const auto counts =
      dar::persisted_coverage_counts(store, task_id, run.run.contract.run_id, *selection, *manifest);
  if (!counts) return std::unexpected(dar::document_agent_runtime_error_untyped());
  emit_task_coverage_progress(events, task_id, task.task.entry_point, run.run.contract.attempt,
                              counts->total_units, counts->covered_units);
  return {};
}

// The run loop under the attempt's model access.
CommandResult<dar::DocumentAgentRunOutcome> run_loop(
    state::AppState& state, const account_runtime::GatewayContext& gateway, const QuickRunEnvironment& env,
    storage::ProfileStore& store, const dar::DocumentAgentRunner& runner, const std::string& run_id,
    const AgentTaskDetail& task, std::int64_t attempt) {
  const std::string& task_id = task.task.id;
  // Declared before the model that is built on it, so it is destroyed after it. Keep this order.
  std::unique_ptr<agent_model::AgentModelContext> access =
      TRY(attempt_model_access(state, gateway, env, task_id, attempt));
  // The result of the debug record is dropped on purpose: failing to record a reply must not fail
  // the run.
  agent_model::GatewayDocumentAgentModel model(
      *access, [](std::string_view operation, std::string_view client_id,
                  const std::optional<std::string>& server_id, std::string_view body) {
        (void)client_debug::record_model_response(operation, client_id, server_id, body);
      });
  // Carries the same attempt number as the model access, so coverage events sent during the loop
  // are labelled with the attempt that is running.
  EmittingDocumentAgentRunControl control(env.events, task_id, attempt, task.task.entry_point);
  return runner_answer(runner.run(store, run_id, model, control));
}

// A run that failed for a reason it kept answers that reason: the model
// error's own code, message and diagnostic, as its task shows it. Only a run
// failed without one is the internal error (answered by the outcome rule).
CommandResult<void> failed_run_answer(storage::ProfileStore& store, const std::string& run_id) {
  // Success here means that no stored reason was found, not that the run went well; the caller
  // then goes on to the outcome rule. The run is read first because it names the task, and the
  // last error is kept on the task.
  const AgentRunDetail ended = TRY(storage::AgentRunStore(store).get_document_agent_run(run_id));
  const AgentTaskDetail failed = TRY(store.tasks().get_task(ended.run.contract.task_id));
  if (!failed.task.last_error) return {};
  // A last error that maps to no known failure reason is treated like a missing one.
  const auto reason = core::agent_run::failure_reason_of_last_error(*failed.task.last_error);
  if (!reason) return {};
  return std::unexpected(document_agent_failure_error(*reason));
}

}  // namespace

void EmittingDocumentAgentRunControl::coverage_progress(const core::coverage::CoverageCounts& counts) {
  emit_task_coverage_progress(*m_events, m_task_id, m_entry_point, m_attempt, counts.total_units,
                              counts.covered_units);
}

// Both counts are unsigned 64-bit integers with the total first, so swapped arguments would
// compile and report, say, 40 of 12 instead of 12 of 40. The time is the sink's own, taken when
// the event is built. Used for the announcement before the loop as well as for progress during it.
void emit_task_coverage_progress(TaskEventSink& events, std::string_view task_id,
                                 core::task::TaskEntryPoint entry_point, std::int64_t attempt,
                                 std::uint64_t total_units, std::uint64_t covered_units) {
  TaskProgressEvent event;
  event.task_id = std::string(task_id);
  event.entry_point = entry_point;
  event.attempt = attempt;
  event.stage = TaskProgressStage::Analyzing;
  event.completed_units = covered_units;
  event.total_units = total_units;
  event.occurred_at = events.now();
  events.emit(texts::kTaskProgressEvent, task_progress_payload(event));
}

// Sends the time through its text form and back, so that the frozen time is one the text can carry
// exactly. Were the text to keep milliseconds, 12:00:00.123456 would become 12:00:00.123. Without
// this, a time returned as text by the confirmation could differ from the one that was hashed, and
// the start would refuse it. If the text does not parse, the time is used unchanged.
core::Timestamp document_agent_frozen_at(core::Timestamp now) {
  return core::Timestamp::parse_rfc3339(now.to_rfc3339()).value_or(now);
}

CommandResult<DocumentAgentResourcePreflight> preflight_document_agent_task(
    state::AppState& state, account_runtime::GatewayContext& gateway, DocumentAgentTaskRequest request) {
  // The request is normalised and validated before the gateway is asked, so a malformed one is
  // refused without that call.
  TRY(normalize_request(request));
  TRY(validate_document_agent_resource_inputs(request.source_file_ids, request.retrieval_policy,
                                              request.coverage_schema));
  // Each preflight proposes a new id, so two preflights of the same request are distinct
  // proposals. The start has to repeat the id and frozen time of the report that was confirmed.
  std::string task_id = core::new_id();
  core::gateway::GatewayOverview overview = TRY(fetch_overview(gateway));
  PreparedDocumentAgentResourceTask prepared =
      TRY(prepare_checked(state, request, std::move(task_id), overview));
  // Only the report leaves; the prepared task, selection and first message are dropped, and the
  // start builds them again.
  return std::move(prepared.report);
}

// Rebuilds the request from what the stopped task stored and prepares it against the present
// content. The report proposes a new id, so confirming it starts a separate task and does not
// revive this one.
CommandResult<DocumentAgentResourcePreflight> preflight_failed_document_agent_task(
    state::AppState& state, account_runtime::GatewayContext& gateway, std::string task_id) {
  const std::string trimmed(core::text::trim_unicode_whitespace(task_id));
  if (trimmed.empty()) return std::unexpected(invalid_task());
  core::gateway::GatewayOverview overview = TRY(fetch_overview(gateway));
  return with_repository(
      state, [&](storage::ProfileStore& store) -> CommandResult<DocumentAgentResourcePreflight> {
        const AgentTaskDetail detail = TRY(store.tasks().get_task(trimmed));
        if (!preflights_again(detail.task))
          return std::unexpected(CommandError::make(texts::kInvalidDocumentTaskCode, kNotReCheckable));
        const auto& task = detail.task;
        if (!task.primary_document_id) return std::unexpected(invalid_task());
        storage::AgentRunStore runs(store);
        const auto selection = TRY(runs.get_resource_selection(trimmed));
        if (!selection) return std::unexpected(dar::document_agent_internal_error(kResourceSelectionMissing));
        // The latest run is needed for its delivery mode, which decides whether the new request
        // asks for a proposal or an answer. A task that has no run is therefore refused, even if
        // its selection is present.
        const auto run = TRY(runs.get_latest_document_agent_run_for_task(trimmed));
        if (!run) return std::unexpected(dar::document_agent_internal_error(kDocumentAgentRunMissing));
        // Instruction, source files, retrieval policy and coverage schema are taken over from the
        // stored task. The earlier anchor is not: no preferred block is set, so the preparation is
        // not tied to one that the document may have lost.
        DocumentAgentTaskRequest request{.document_id = *task.primary_document_id,
                                         .instruction = task.scope.instruction,
                                         .preferred_anchor_block_id = std::nullopt,
                                         .source_file_ids = failed_task_source_file_ids(detail.source_files),
                                         .retrieval_policy = selection->retrieval_policy,
                                         .coverage_schema = selection->coverage_schema,
                                         .proposal = run->run.contract.delivery_mode ==
                                                     core::agent_run::DocumentAgentDeliveryMode::Proposal};
        const auto inputs =
            inputs_of(request, core::new_id(), document_agent_frozen_at(store.clock()()), overview);
        PreparedDocumentAgentResourceTask prepared = TRY(prepare_document_agent_resource_task(store, inputs));
        TRY(validate_document_agent_preflight_capability(prepared.report, overview));
        return std::move(prepared.report);
      });
}

CommandResult<DocumentAgentLoopResult> start_document_agent_resource_task(
    state::AppState& state, account_runtime::GatewayContext& gateway, const QuickRunEnvironment& env,
    DocumentAgentStartRequest start) {
  // The id, request and hashes are checked for form before the gateway is asked or the store is
  // held.
  start.proposed_task_id = TRY(normalize_document_agent_preflight_id(std::move(start.proposed_task_id)));
  TRY(normalize_request(start.request));
  TRY(validate_document_agent_resource_inputs(start.request.source_file_ids, start.request.retrieval_policy,
                                              start.request.coverage_schema));
  TRY(validate_document_agent_preflight_hashes(start.expected_scope_hash, start.expected_selection_hash,
                                               start.expected_manifest_hash));
  core::gateway::GatewayOverview overview = TRY(fetch_overview(gateway));
  if (!overview.agent_capabilities) return std::unexpected(dar::document_agent_capability_unavailable());
  // Copied out because the overview is moved into the inputs below, while the capabilities are
  // still needed for the budget and the loop.
  const core::gateway::GatewayAgentCapabilities capabilities = *overview.agent_capabilities;
  const DocumentAgentPreflightExpectations expected{
      .revision = start.expected_revision,
      .anchor_block_id = start.request.preferred_anchor_block_id.value_or(""),
      .anchor_hash = start.expected_anchor_hash,
      .scope_hash = start.expected_scope_hash,
      .selection_hash = start.expected_selection_hash,
      .manifest_hash = start.expected_manifest_hash};
  // Uses the confirmed time, not the clock. A fresh time would change the hashes, and the match
  // below would refuse even unchanged content as stale.
  const auto inputs = inputs_of(start.request, start.proposed_task_id, start.frozen_at, std::move(overview));
  // Preparation, match and creation share one hold of the store, so no other user of
  // with_repository can change the content between the comparison and the insert. Splitting this
  // into two calls would allow a task to be stored from content that nobody confirmed.
  TRY(with_repository(state, [&](storage::ProfileStore& store) -> CommandResult<void> {
    PreparedDocumentAgentResourceTask prepared = TRY(prepare_document_agent_resource_task(store, inputs));
    TRY(validate_document_agent_preflight_capability(prepared.report, *inputs.overview));
    TRY(validate_document_agent_preflight_match(prepared.report, expected));
    const auto tools = core::agent_tools::DocumentAgentToolRegistry::for_resource_workspace(
        prepared.task.scope, prepared.selection,
        prepared.proposal ? core::agent_run::DocumentAgentDeliveryMode::Proposal
                          : core::agent_run::DocumentAgentDeliveryMode::Answer);
    if (!tools) return std::unexpected(dar::document_agent_runtime_error_untyped());
    // The budget itself is discarded; enter_run works it out again from the stored task. It is
    // tried here so that capabilities which cannot carry the run refuse the start before a task
    // exists. The protocol is fixed because a prepared task has a selection.
    TRY(document_agent_capability_budget(capabilities, kDocumentLoopV12, tools->tools.size(),
                                         prepared.report.strategy == DocumentAgentStrategy::CoverageFirst));
    // Must stay last: a refusal by any check above then leaves no task behind.
    TRY(store.tasks().create_document_agent_task(prepared.task, prepared.first_message, prepared.selection));
    return {};
  }));
  // The store is released by now, and the loop opens its own connection. An error from here on
  // does not undo the creation, so the task stays stored and can be dealt with by its id.
  return drive_document_agent_loop_with_capabilities(state, gateway, env, capabilities,
                                                     loop_action::Begin{start.proposed_task_id});
}

// Finds the task's latest run and passes it on as a plain Resume. Which kind of continuation it
// gets, after a pause, an uncertain reply or a spent budget, is decided in enter_run from the
// stored run.
CommandResult<DocumentAgentLoopResult> resume_document_agent_task(state::AppState& state,
                                                                  account_runtime::GatewayContext& gateway,
                                                                  const QuickRunEnvironment& env,
                                                                  std::string task_id) {
  core::gateway::GatewayOverview overview = TRY(fetch_overview(gateway));
  const core::gateway::GatewayAgentCapabilities capabilities = TRY(capabilities_of(std::move(overview)));
  const std::string trimmed(core::text::trim_unicode_whitespace(task_id));
  const std::string run_id =
      TRY(with_repository(state, [&](storage::ProfileStore& store) -> CommandResult<std::string> {
        const auto run = TRY(storage::AgentRunStore(store).get_latest_document_agent_run_for_task(trimmed));
        if (!run || run->run.contract.task_id != trimmed)
          return std::unexpected(dar::document_agent_internal_error(kRecoverableRunMissing));
        return run->run.contract.run_id;
      }));
  return drive_document_agent_loop_with_capabilities(state, gateway, env, capabilities,
                                                     loop_action::Resume{run_id});
}

// For callers that have an action but no capabilities yet. Start and resume skip this and call the
// next function directly, since they have already fetched the overview and need not ask twice.
CommandResult<DocumentAgentLoopResult> drive_document_agent_loop_inner(
    state::AppState& state, account_runtime::GatewayContext& gateway, const QuickRunEnvironment& env,
    const DocumentAgentLoopAction& action) {
  core::gateway::GatewayOverview overview = TRY(fetch_overview(gateway));
  const core::gateway::GatewayAgentCapabilities capabilities = TRY(capabilities_of(std::move(overview)));
  return drive_document_agent_loop_with_capabilities(state, gateway, env, capabilities, action);
}

CommandResult<DocumentAgentLoopResult> drive_document_agent_loop_with_capabilities(
    state::AppState& state, const account_runtime::GatewayContext& gateway, const QuickRunEnvironment& env,
    const core::gateway::GatewayAgentCapabilities& capabilities, const DocumentAgentLoopAction& action) {
  // A separate connection, not with_repository, so other commands can use the shared store while
  // this step waits for the model. It lives until the function returns and serves the runner, the
  // loop and the final reads.
  storage::ProfileStore store = TRY(open_step_store(state));
  const dar::DocumentAgentRunner runner;
  const std::string run_id = TRY(enter_run(store, runner, capabilities, action));

  storage::AgentRunStore runs(store);
  // Read after entering, since entry may have created or changed the run. The attempt found here
  // labels the events and the model access of this step.
  const AgentRunDetail entered = TRY(runs.get_document_agent_run(run_id));
  const AgentTaskDetail task = TRY(store.tasks().get_task(entered.run.contract.task_id));
  TRY(announce_coverage(store, env.events, entered, task));

  const dar::DocumentAgentRunOutcome outcome =
      TRY(run_loop(state, gateway, env, store, runner, run_id, task, entered.run.contract.attempt));
  // Must come before the outcome rule, which would answer a failed run with the general internal
  // error and hide the stored reason.
  if (std::holds_alternative<dar::run_outcome::Failed>(outcome)) TRY(failed_run_answer(store, run_id));
  // An outcome that this rule answers with an error ends the step here, before anything is
  // finalised.
  const std::string_view code = TRY(dar::document_agent_outcome_answer(outcome));
  // The loop only reports that a result is ready; delivering it is this separate call, chosen by
  // the kind of outcome. Other outcomes that carry a code finalise nothing and go straight to the
  // result.
  if (std::holds_alternative<dar::run_outcome::ProposalReady>(outcome)) {
    TRY(runner_answer(runner.finalize_proposal(store, run_id)));
  } else if (std::holds_alternative<dar::run_outcome::AnswerReady>(outcome)) {
    TRY(runner_answer(runner.finalize_answer(store, run_id)));
  }
  // Run and task are read once more because the loop and the finalising change what is stored; the
  // copies from before the loop would give an outdated state and outdated call counts.
  const AgentRunDetail ended = TRY(runs.get_document_agent_run(run_id));
  AgentTaskDetail final_task = TRY(store.tasks().get_task(ended.run.contract.task_id));
  return DocumentAgentLoopResult{.task = std::move(final_task),
                                 .run_id = run_id,
                                 .run_state = ended.run.state,
                                 .model_calls = ended.run.model_turns,
                                 .tool_calls = ended.run.tool_calls,
                                 .outcome = std::string(code)};
}

}  // namespace orvo::desktop::task_runtime
