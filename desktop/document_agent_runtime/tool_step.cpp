// The tool steps of a run: one tool call executed and journaled per step,
// then the batch closed by its terminal action or handed back to the model.

#include <nlohmann/json.hpp>

#include <algorithm>
#include <limits>

#include "core/agent_tools/tool_registry.h"
#include "desktop/document_agent_runtime/coverage_phases.h"
#include "desktop/document_agent_runtime/coverage_submissions.h"
#include "desktop/document_agent_runtime/runner.h"
#include "desktop/document_agent_runtime/runtime_inputs.h"
#include "desktop/document_agent_runtime/source_reader.h"
#include "desktop/document_agent_runtime/stop_steps.h"
#include "desktop/document_agent_runtime/tool_state.h"
#include "storage/profile_store/profile_store.h"
#include "storage/runs/agent_run_store.h"

namespace orvo::desktop::document_agent_runtime {
namespace {

using core::agent_protocol::DocumentAgentModelMessage;
using core::agent_run::AgentRun;
using core::agent_run::AgentRunDetail;
using core::agent_run::AgentRunEventType;
using core::agent_run::AgentRunInterruptionReason;
using Json = nlohmann::json;

// The text of a call not yet run, as the checkpoint check replays it.
constexpr std::size_t kPlaceholderBytes = kMissingToolResult.size();
// The code of a coverage submission the fragments or the digests refuse.
constexpr std::string_view kCoverageRefusedCode = "TOOL_ARGUMENTS_INVALID";

// The in_place tag builds the success side of the result directly. A step yields either the saved
// detail, meaning the run can take another step, or an outcome that ends the stepping; errors
// travel apart from both.
ToolStepResult step_goes_on(AgentRunDetail detail) {
  return ToolStepResult(std::in_place, std::move(detail));
}
ToolStepResult step_stops(DocumentAgentRunOutcome outcome) {
  return ToolStepResult(std::in_place, std::move(outcome));
}

// Adapts helpers that end a run, such as cancel_run and exhaust_budget: their outcome becomes a
// stop, while their error passes through unchanged.
template <class T>
ToolStepResult step_stops_with(RunnerResult<T> result) {
  if (!result) return std::unexpected(std::move(result).error());
  return step_stops(*std::move(result));
}

// Saves one step of `next` with `type` and `payload` and the whole checkpoint.
RunnerResult<AgentRunDetail> save_tool_step(storage::ProfileStore& store, const AgentRun& next,
                                            AgentRunEventType type, const Json& payload,
                                            const DocumentAgentRuntimeCheckpoint& checkpoint) {
  // The checkpoint is encoded before the store is touched, so one that cannot be written fails the
  // step with nothing saved.
  auto value = TRY(checkpoint_value(checkpoint));
  return storage::AgentRunStore(store).save_document_agent_run_step(next, type, payload, value);
}

// A submission's step and its updated ledger in one transaction.
RunnerResult<AgentRunDetail> save_coverage_step(storage::ProfileStore& store, const AgentRun& next,
                                                const Json& payload,
                                                const DocumentAgentRuntimeCheckpoint& checkpoint,
                                                const CoveragePersistence& coverage) {
  auto value = TRY(checkpoint_value(checkpoint));
  const storage::CoverageUpdate update{.selection = coverage.selection,
                                       .workspace = coverage.workspace,
                                       .expected_ledger_hash = coverage.expected_ledger_hash,
                                       .ledger = coverage.ledger};
  return storage::AgentRunStore(store).save_document_agent_run_step_with_coverage_ledger(
      next, AgentRunEventType::ToolCallCompleted, payload, value, update);
}

// Answers "goes on" even when the new state is finalizing, completed or interrupted. The caller
// learns of the change from the run inside the returned detail, not from an outcome.
ToolStepResult saved_tool_step(storage::ProfileStore& store, const AgentRun& next, AgentRunEventType type,
                               const Json& payload, const DocumentAgentRuntimeCheckpoint& checkpoint) {
  auto saved = TRY(save_tool_step(store, next, type, payload, checkpoint));
  return step_goes_on(std::move(saved));
}

// Needs a set pending exchange with a terminal action; close_batch checks both that and that every
// call has its result. The exchange is not cleared, so the saved checkpoint still carries the
// action for whatever follows.
ToolStepResult close_with_terminal(storage::ProfileStore& store, const AgentRunDetail& detail,
                                   DocumentAgentRuntimeCheckpoint& checkpoint, std::uint64_t index,
                                   const DocumentAgentRunnerEnvironment& environment) {
  const PendingToolExchange& exchange = *checkpoint.pending_exchange;
  const DocumentAgentTerminalAction& action = *exchange.terminal;
  const core::Timestamp now = environment.now();
  // Transitions are tried on a copy. One the run refuses returns before any save, and the stored
  // run keeps its state.
  AgentRun next = detail.run;
  if (std::holds_alternative<terminal_action::SubmitProposal>(action)) {
    if (!next.start_finalizing(now)) return invalid_state();
    return saved_tool_step(store, next, AgentRunEventType::StateChanged, Json(nullptr), checkpoint);
  }
  if (std::holds_alternative<terminal_action::SubmitAnswer>(action)) {
    // An answer is accepted only in a run with a resource workspace and a stored selection;
    // without either the checkpoint contradicts itself. A proposal needs neither.
    auto provider = TRY(resource_provider_for_checkpoint(store, detail, checkpoint, environment));
    if (!provider) return invalid_checkpoint();
    auto selection = TRY(storage::AgentRunStore(store).get_resource_selection(detail.run.contract.task_id));
    if (!selection) return invalid_checkpoint();
    // Only the coverage-first policy adds conditions: the citations must pass against the
    // checkpoint and the stored ledger must be complete. Under other policies the answer goes
    // straight to finalizing.
    if (selection->retrieval_policy == core::resource_workspace::ResourceRetrievalPolicy::CoverageFirst) {
      const auto& answer = std::get<terminal_action::SubmitAnswer>(action);
      TRY(validate_coverage_answer_citations(checkpoint, answer.citations));
      auto ledger = TRY(storage::AgentRunStore(store).get_coverage_ledger(detail.run.contract.run_id,
                                                                          *selection, provider->workspace()));
      if (!ledger) return invalid_checkpoint();
      if (!ledger->is_complete())
        return std::unexpected(DocumentAgentRunnerError(runner_error::InvalidSetup{}));
    }
    if (!next.start_finalizing(now)) return invalid_state();
    return saved_tool_step(store, next, AgentRunEventType::StateChanged,
                           Json{{"terminalKind", "answer_ready"}}, checkpoint);
  }
  if (std::holds_alternative<terminal_action::CompleteNoChanges>(action)) {
    if (!next.complete_without_changes(now)) return invalid_state();
    return saved_tool_step(store, next, AgentRunEventType::StateChanged,
                           Json{{"terminalKind", "no_changes_needed"}}, checkpoint);
  }
  // Reached by elimination: the three actions above have returned, so what is left is recorded as
  // insufficient context. The run is interrupted rather than ended, and the cursor says where it
  // can resume.
  core::agent_run::ResumeCursor cursor;
  cursor.resume_state = core::agent_run::ResumeState::ToolExecuting;
  // One past the stored event, because the interruption saved below is itself the next event: with
  // 41 stored, the cursor names 42.
  cursor.checkpoint_sequence = detail.checkpoint.event_sequence + 1;
  cursor.model_call_sequence = exchange.model_call_sequence;
  // The batch is finished here, so index equals the number of calls. After three calls, numbered 0
  // to 2, the cursor holds 3 and no call is pointed at for a second run.
  cursor.next_tool_call_index = index;
  if (!next.interrupt(AgentRunInterruptionReason::InsufficientContext, std::move(cursor), now)) {
    return invalid_state();
  }
  return saved_tool_step(
      store, next, AgentRunEventType::StateChanged,
      Json{{"interruptionReason", "insufficient_context"}, {"terminalKind", "insufficient_context"}},
      checkpoint);
}

// A full-coverage run keeps no history: the answered phase is dropped and the
// next one planned from the stored ledger on top of the two opening messages.
ToolStepResult schedule_next_phase(storage::ProfileStore& store, const AgentRunDetail& detail,
                                   DocumentAgentRuntimeCheckpoint& checkpoint,
                                   const DocumentAgentRunnerEnvironment& environment) {
  // Loaded first, while the checkpoint still holds the answered phase; if loading fails, the
  // checkpoint has not been touched.
  auto stored = TRY(load_stored_coverage(store, detail, checkpoint, environment));
  checkpoint.pending_exchange.reset();
  checkpoint.coverage_runtime->scheduled.reset();
  // Cuts back to the opening messages but never pads: a shorter list stays as it is.
  if (checkpoint.messages.size() > 2) checkpoint.messages.resize(2);
  const auto registry = core::agent_tools::DocumentAgentToolRegistry::for_persisted_scope(
      checkpoint.tool_state.scope, detail.run.contract.available_tools, environment.clock);
  if (!registry) return std::unexpected(DocumentAgentRunnerError(runner_error::InvalidSetup{}));
  const auto& run = detail.run;
  const std::uint32_t turns = run.model_turns;
  // The number of the coming model turn, held at the type's maximum because adding one there would
  // wrap to 0.
  const std::uint32_t sequence = turns == std::numeric_limits<std::uint32_t>::max() ? turns : turns + 1;
  const std::uint32_t budget_turns = run.contract.budget.max_model_turns;
  // Unsigned subtraction would wrap to a huge allowance if more turns were used than budgeted, so
  // that case counts as none left. With a budget of 12, 9 used turns leave 3, and 12 or more leave
  // 0.
  const std::uint32_t left = budget_turns > turns ? budget_turns - turns : 0;
  auto scheduled = schedule_coverage_phase(checkpoint, stored.ledger, stored.provider.workspace(),
                                           checkpoint.tool_state.scope.instruction, sequence, left, *registry,
                                           run.contract.budget);
  // Three endings: incomplete coverage stores the run as failed and still returns the error; an
  // exhausted work budget is stored and returned as a normal outcome; any other error returns
  // without a save here, so the stored checkpoint still holds the finished batch.
  if (!scheduled) {
    const DocumentAgentRunnerError error = std::move(scheduled).error();
    if (std::holds_alternative<runner_error::CoverageIncomplete>(error)) {
      TRY(fail_detail_with_reason(store, detail, checkpoint, DocumentAgentFailureKind::CoverageIncomplete,
                                  environment));
      return std::unexpected(error);
    }
    if (std::holds_alternative<runner_error::WorkBudgetExhausted>(error)) {
      AgentRun next = run;
      if (!next.exhaust_budget(environment.now())) return invalid_state();
      auto saved =
          TRY(save_tool_step(store, next, AgentRunEventType::StateChanged,
                             Json{{"terminalReason", "coverage_work_budget_exhausted"}}, checkpoint));
      return step_stops(run_outcome::BudgetExhausted{saved.run.contract.run_id});
    }
    return std::unexpected(error);
  }
  AgentRun next = run;
  if (!next.enter_model_waiting(environment.now())) return invalid_state();
  return saved_tool_step(store, next, AgentRunEventType::StateChanged, Json(nullptr), checkpoint);
}

// The order of the checks matters. Every call must have a result first; a terminal action then
// wins over coverage planning, so a coverage run that has answered gets no further phase; only a
// plain run turns the batch into message history.
ToolStepResult close_batch(storage::ProfileStore& store, const AgentRunDetail& detail,
                           DocumentAgentRuntimeCheckpoint& checkpoint, std::uint64_t index,
                           const DocumentAgentRunnerEnvironment& environment) {
  const PendingToolExchange& exchange = *checkpoint.pending_exchange;
  for (const auto& result : exchange.results) {
    if (!result) return invalid_checkpoint();
  }
  if (exchange.terminal) return close_with_terminal(store, detail, checkpoint, index, environment);
  if (checkpoint.coverage_runtime) return schedule_next_phase(store, detail, checkpoint, environment);
  const PendingToolExchange finished = *std::move(checkpoint.pending_exchange);
  // Moving the content out leaves the optional engaged, so it must be reset explicitly. Otherwise
  // the saved checkpoint would hold the batch both as messages and as pending. The reference taken
  // above must not be used from here on.
  checkpoint.pending_exchange.reset();
  TRY(append_completed_exchange(checkpoint.messages, finished));
  AgentRun next = detail.run;
  if (!next.enter_model_waiting(environment.now())) return invalid_state();
  return saved_tool_step(store, next, AgentRunEventType::StateChanged, Json(nullptr), checkpoint);
}

}  // namespace

// Strict on purpose of the envelope: only a top-level boolean true under "ok" counts. Text that
// does not parse, a non-object, a missing key, or "ok" given as 1 or "true" all count as failure.
// Parsing runs with exceptions off, so bad text comes back as a discarded value.
bool tool_result_succeeded(std::string_view text) {
  const Json value = Json::parse(text, nullptr, false);
  if (value.is_discarded() || !value.is_object()) return false;
  const auto ok = value.find("ok");
  return ok != value.end() && ok->is_boolean() && ok->get<bool>();
}

// The short code for the journal. An envelope with ok true gives "ok"; one with error.code "X"
// gives "X"; an object without a string code, or an array, gives "TOOL_ERROR"; text that is not
// JSON gives "TOOL_RESULT_INVALID".
std::string tool_result_code(std::string_view text) {
  const Json value = Json::parse(text, nullptr, false);
  if (value.is_discarded()) return "TOOL_RESULT_INVALID";
  if (value.is_object()) {
    const auto ok = value.find("ok");
    if (ok != value.end() && ok->is_boolean() && ok->get<bool>()) return "ok";
  }
  const Json::json_pointer pointer("/error/code");
  // The path is tested before it is read because at() throws when a part of it is absent.
  if (value.is_object() && value.contains(pointer) && value.at(pointer).is_string()) {
    return value.at(pointer).get<std::string>();
  }
  return "TOOL_ERROR";
}

// All checks come before the first push, so the messages gain the whole exchange or nothing. Three
// calls add four messages: one assistant message with the calls, then their results in call order,
// each tied to its call by id.
RunnerResult<void> append_completed_exchange(std::vector<DocumentAgentModelMessage>& messages,
                                             const PendingToolExchange& exchange) {
  for (const auto& result : exchange.results) {
    if (!result) return invalid_checkpoint();
  }
  if (exchange.results.size() != exchange.calls.size()) return invalid_checkpoint();
  auto assistant = DocumentAgentModelMessage::assistant_tool_calls(exchange.calls);
  if (!assistant) return invalid_checkpoint();
  messages.push_back(*std::move(assistant));
  for (std::size_t i = 0; i < exchange.calls.size(); ++i) {
    messages.push_back(DocumentAgentModelMessage::tool_result(exchange.calls[i].id, *exchange.results[i]));
  }
  return {};
}

// The bytes the call at index may return. Stored results and a placeholder for each later call are
// taken off the exchange budget first, so one large result cannot use up the room of the calls
// after it. With a budget of 1000, 300 bytes stored, two later calls and a placeholder of, say,
// 50, the room is 600; a per-result limit of 400 then gives 400, one of 800 gives 600.
std::size_t tool_result_limit(const core::agent_run::DocumentAgentBudget& budget,
                              const PendingToolExchange& exchange, std::size_t index) {
  std::uint64_t used = 0;
  for (const auto& result : exchange.results) {
    if (result) used += result->size();
  }
  const std::uint64_t later = exchange.calls.size() > index + 1 ? exchange.calls.size() - index - 1 : 0;
  used += later * kPlaceholderBytes;
  // Held at 0 when the budget is already used up, since the subtraction would otherwise wrap to a
  // huge limit.
  const std::uint64_t room =
      budget.max_tool_exchange_bytes > used ? budget.max_tool_exchange_bytes - used : 0;
  const std::uint64_t limit = std::min(budget.max_tool_result_bytes, room);
  // Keeps the value in range where size_t is narrower than 64 bits.
  return static_cast<std::size_t>(std::min<std::uint64_t>(limit, std::numeric_limits<std::size_t>::max()));
}

// Does one unit of work per call: runs the tool call the stored index names, or closes the batch
// once the index has passed the last call. The in-memory checkpoint changes along the way, but the
// changes last only through the save near the end; an error before it leaves the stored run at the
// same call.
ToolStepResult run_tool_step(storage::ProfileStore& store, AgentRunDetail detail,
                             DocumentAgentRuntimeCheckpoint& checkpoint, DocumentAgentRunControl& control,
                             const DocumentAgentRunnerEnvironment& environment) {
  const auto stored_index = detail.checkpoint.next_tool_call_index;
  // An index equal to the number of calls is valid and means all have run; only a larger one is
  // refused.
  if (!stored_index || !checkpoint.pending_exchange ||
      *stored_index > checkpoint.pending_exchange->calls.size()) {
    return invalid_checkpoint();
  }
  const std::uint64_t index = *stored_index;
  // Closing comes before the cancellation and budget checks, so a batch whose last call used up
  // the final allowed tool call is still closed.
  if (index == checkpoint.pending_exchange->calls.size()) {
    return close_batch(store, detail, checkpoint, index, environment);
  }
  if (control.cancellation_requested()) {
    return step_stops_with(cancel_run(store, std::move(detail), checkpoint, environment));
  }
  const auto& budget = detail.run.contract.budget;
  // tool_calls counts calls already recorded, so with a maximum of 10 the tenth still runs and the
  // eleventh does not.
  if (detail.run.tool_calls >= budget.max_tool_calls || active_time_exhausted(detail, environment.now())) {
    return step_stops_with(exhaust_budget(store, std::move(detail), checkpoint, environment));
  }
  const auto registry = core::agent_tools::DocumentAgentToolRegistry::for_persisted_scope(
      checkpoint.tool_state.scope, detail.run.contract.available_tools, environment.clock);
  if (!registry) return std::unexpected(DocumentAgentRunnerError(runner_error::InvalidSetup{}));
  PendingToolExchange& exchange = *checkpoint.pending_exchange;
  const core::agent_tools::DocumentAgentModelToolCall call = exchange.calls[index];
  // Arguments the tool's reader refuses are not a fault of the run: the
  // executor answers the model with the reader's code, which is journaled
  // and counted like any failed tool, so the model can correct itself.
  auto provider = TRY(resource_provider_for_checkpoint(store, detail, checkpoint, environment));
  RepositoryDocumentAgentSourceReader sources(store);
  const std::size_t limit = tool_result_limit(budget, exchange, index);
  DocumentAgentToolExecution execution =
      checkpoint.tool_state.execute(*registry, call, budget.max_draft_bytes, limit, sources,
                                    provider ? &*provider : nullptr, environment.clock);
  // Each slot is filled once, and no call may follow a terminal action in the same batch. Either
  // case stops the step before its result is recorded or saved.
  if (exchange.results[index] || exchange.terminal) return invalid_checkpoint();
  std::optional<CoveragePersistence> coverage;
  if (checkpoint.coverage_runtime && tool_result_succeeded(execution.envelope)) {
    // The executor only acknowledges coverage calls; a submission the frozen
    // fragments or the stored digests refuse is the model's mistake, so the
    // call fails like any other tool and the ledger stays as it was.
    auto invocation = registry->parse_invocation(call);
    // The executor has already parsed this call with the same registry and succeeded, so a failure
    // here is a fault of the run, not the model's mistake.
    if (!invocation) return std::unexpected(DocumentAgentRunnerError(runner_error::InvalidToolState{}));
    // The submission is applied to a copy. On success only the two coverage fields are moved back;
    // on refusal the copy is dropped and the checkpoint's coverage stays as it was.
    DocumentAgentRuntimeCheckpoint candidate = checkpoint;
    std::optional<DocumentAgentResourceError> read_failure;
    auto applied =
        apply_coverage_invocation(store, detail, candidate, *invocation, environment, &read_failure);
    if (applied) {
      checkpoint.coverage_runtime = std::move(candidate.coverage_runtime);
      checkpoint.coverage_ledger_hash = std::move(candidate.coverage_ledger_hash);
      coverage = *std::move(applied);
    } else if (std::holds_alternative<runner_error::InvalidToolState>(applied.error())) {
      // A failed resource read keeps its own code, so the model can tell it from a submission that
      // was itself refused.
      const std::string_view refusal = read_failure
                                           ? tool_state_error_code(resource_error_tool_state(*read_failure))
                                           : kCoverageRefusedCode;
      // Replaces the acknowledgement, so the code, the success flag and the failure count below
      // all follow from the refusal.
      execution = error_execution(refusal, limit);
    } else {
      return std::unexpected(std::move(applied).error());
    }
  }
  // Both values are read from the envelope before it is moved into the result slot.
  const std::string code = tool_result_code(execution.envelope);
  const bool succeeded = tool_result_succeeded(execution.envelope);
  exchange.results[index] = std::move(execution.envelope);
  // A failed call never leaves a terminal action, so it cannot close the run.
  exchange.terminal = succeeded ? std::move(execution.terminal_action) : std::nullopt;
  if (succeeded) {
    // Counts failures in a row: two failures, a success and another failure leave 1. The counter
    // stops at its type's maximum instead of wrapping to 0, which would look like a success.
    checkpoint.consecutive_tool_failures = 0;
  } else if (checkpoint.consecutive_tool_failures < std::numeric_limits<std::uint8_t>::max()) {
    ++checkpoint.consecutive_tool_failures;
  }
  AgentRun next = detail.run;
  if (!next.record_tool_call(environment.now())) return invalid_state();
  // Failed calls are journaled under the same completed event type; resultCode tells them apart.
  const Json payload = {{"resultCode", code}, {"toolCallId", call.id}, {"toolName", call.name}};
  RunnerResult<AgentRunDetail> saved =
      coverage ? save_coverage_step(store, next, payload, checkpoint, *coverage)
               : save_tool_step(store, next, AgentRunEventType::ToolCallCompleted, payload, checkpoint);
  if (!saved) return std::unexpected(std::move(saved).error());
  // Reported only after the save, so progress never shows counts that were not stored.
  if (coverage) control.coverage_progress(coverage->ledger.counts());
  // Checked after the save, so the last failing call is journaled before the run is marked failed
  // on top of it.
  if (checkpoint.consecutive_tool_failures >= kMaxConsecutiveToolFailures) {
    auto failed = TRY(fail_detail_with_reason(store, *std::move(saved), checkpoint,
                                              DocumentAgentFailureKind::InvalidGeneration, environment));
    return step_stops(run_outcome::Failed{failed.run.contract.run_id});
  }
  return step_goes_on(*std::move(saved));
}

}  // namespace orvo::desktop::document_agent_runtime
