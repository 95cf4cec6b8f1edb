/*
 * Decides whether a proposed next step of a document-agent run may follow from its stored detail,
 * and derives the values that step needs. The decisions rest on the stored run, its checkpoint and
 * its event history, compared with a successor run and a JSON event payload. Model calls are tied
 * together by sequence, id and request hash, so the small payload readers and identity matchers at
 * the top carry the later rules. The functions take no database connection: they return a verdict
 * or a value, and the task synchroniser changes only the task object handed to it.
 */
#include "storage/agent_run_repository/run_step_rules.h"

#include <nlohmann/json.hpp>

#include <limits>

namespace orvo::storage::agent_run_repository {
namespace {

using core::agent_run::AgentRunInterruptionReason;
using S = AgentRunState;
using T = AgentRunEventType;

StorageError invalid(std::string_view text) { return StorageError::invalid_data(std::string(text)); }

constexpr std::string_view kStepMismatch = "Document Agent Run event does not match its state-machine step";

// An integer member: a JSON number without fraction that fits i64.
std::optional<std::int64_t> integer_member(const nlohmann::json& payload, std::string_view key) {
  // A payload that is not an object counts as lacking the member, so callers see one absent result
  // for a wrong shape, a missing key and a wrong type.
  if (!payload.is_object()) return std::nullopt;
  const auto it = payload.find(key);
  if (it == payload.end()) return std::nullopt;
  if (it->is_number_integer()) return it->get<std::int64_t>();
  if (it->is_number_unsigned()) {
    const auto value = it->get<std::uint64_t>();
    if (value <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
      return static_cast<std::int64_t>(value);
    }
  }
  return std::nullopt;
}

std::optional<std::string> string_member(const nlohmann::json& payload, std::string_view key) {
  if (!payload.is_object()) return std::nullopt;
  const auto it = payload.find(key);
  if (it == payload.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

// Three outcomes matter to callers: true, false and absent. Comparing the result with `== true`
// treats an absent flag like false, while the tool-batch rule tells the two apart.
std::optional<bool> bool_member(const nlohmann::json& payload, std::string_view key) {
  if (!payload.is_object()) return std::nullopt;
  const auto it = payload.find(key);
  if (it == payload.end() || !it->is_boolean()) return std::nullopt;
  return it->get<bool>();
}

bool counters_kept(const AgentRun& a, const AgentRun& b) {
  return a.model_turns == b.model_turns && a.tool_calls == b.tool_calls;
}

// AwaitingReview, Interrupted and ScopeChangeRequired fall to the default and are not final, so
// moving to them does not require a prepared model call to be accounted for.
bool is_final(S state) {
  switch (state) {
    case S::CompletedAccepted:
    case S::CompletedNoChange:
    case S::CompletedRejected:
    case S::CompletedSuperseded:
    case S::BudgetExhausted:
    case S::ContextExhausted:
    case S::Failed:
    case S::Cancelled: return true;
    default: return false;
  }
}

}  // namespace

// Two absent optionals compare equal, so equality alone would match two payloads that both lack
// the members. The closing presence tests on the first payload rule that out, and through the
// equalities they cover the second one too.
bool model_event_identities_match(const nlohmann::json& a, const nlohmann::json& b) {
  const auto seq_a = integer_member(a, "modelCallSequence");
  const auto id_a = string_member(a, "modelCallId");
  const auto hash_a = string_member(a, "requestHash");
  return seq_a == integer_member(b, "modelCallSequence") && id_a == string_member(b, "modelCallId") &&
         hash_a == string_member(b, "requestHash") && seq_a && id_a && hash_a;
}

// Ties a payload to the call held in the checkpoint: the payload's modelCallId is compared with
// the prepared idempotency key, not with a separate id. Without a prepared call nothing matches.
bool model_event_matches_prepared(const AgentRunDetail& detail, const nlohmann::json& payload) {
  const auto& prepared = detail.checkpoint.prepared_model_call;
  if (!prepared) return false;
  const auto sequence = integer_member(payload, "modelCallSequence");
  return sequence && *sequence >= 0 && *sequence == prepared->sequence &&
         string_member(payload, "modelCallId") == prepared->idempotency_key &&
         string_member(payload, "requestHash") == prepared->request_hash;
}

// A prepared call counts as dispatched only when a dispatch event names this very call, both in
// its identity and in its idempotencyKey. Dispatch events of earlier calls are passed over rather
// than ending the search, which runs from the newest event back.
bool prepared_call_dispatched(const AgentRunDetail& detail) {
  const auto& prepared = detail.checkpoint.prepared_model_call;
  if (!prepared) return false;
  for (auto it = detail.events.rbegin(); it != detail.events.rend(); ++it) {
    if (it->event_type != T::ModelCallDispatched) continue;
    const nlohmann::json& payload = it->payload.value();
    if (model_event_matches_prepared(detail, payload) &&
        string_member(payload, "idempotencyKey") == prepared->idempotency_key) {
      return true;
    }
  }
  return false;
}

// Lets a completed response start one tool batch. The payload must name the newest completed call,
// and no prepared call may remain in the checkpoint.
bool completed_model_response_is_ready(const AgentRunDetail& detail, const nlohmann::json& payload) {
  if (detail.checkpoint.prepared_model_call) return false;
  const core::agent_run::AgentRunEvent* completed = nullptr;
  for (auto it = detail.events.rbegin(); it != detail.events.rend() && !completed; ++it) {
    if (it->event_type == T::ModelCallCompleted) completed = &*it;
  }
  if (!completed || !model_event_identities_match(completed->payload.value(), payload)) return false;
  // A later state change that already started a batch for the same call uses the response up. If
  // call 4 completed at event 10 and its batch started at event 11, a second start for call 4 is
  // refused.
  for (const auto& event : detail.events) {
    if (event.sequence <= completed->sequence || event.event_type != T::StateChanged) continue;
    if (bool_member(event.payload.value(), "toolBatchStarted") == true &&
        model_event_identities_match(completed->payload.value(), event.payload.value())) {
      return false;
    }
  }
  return true;
}

// Keeps a run from ending while a prepared call is silently left behind. States that are not
// final, and checkpoints without a prepared call, pass at once.
bool terminal_prepared_call_is_accounted_for(const AgentRunDetail& detail, AgentRunState state,
                                             const nlohmann::json& payload) {
  if (!is_final(state) || !detail.checkpoint.prepared_model_call) return true;
  // Once the call was dispatched, cancellation is the only final state allowed. Even then the
  // payload must mark the call as abandoned and identify it, as it must for a call that was never
  // dispatched.
  if (state != S::Cancelled && prepared_call_dispatched(detail)) return false;
  return bool_member(payload, "preparedCallAbandoned") == true &&
         model_event_matches_prepared(detail, payload);
}

// Checks the move from the stored run to the successor against the event type that records it.
// Types without a case of their own are refused, and every refusal carries the same message.
StorageResult<void> validate_run_step_event(const AgentRunDetail& detail, const AgentRun& successor,
                                            AgentRunEventType type, const nlohmann::json& payload) {
  const AgentRun& stored = detail.run;
  bool legal = false;
  switch (type) {
    case T::StateChanged: {
      // Moving from ModelWaiting to ToolExecuting must carry toolBatchStarted true and a ready
      // response. Any other state change may omit the flag or set it to false, but not to true.
      const bool batch = stored.state == S::ModelWaiting && successor.state == S::ToolExecuting;
      const auto started = bool_member(payload, "toolBatchStarted");
      const bool batch_ok =
          started ? (*started == batch && (!*started || completed_model_response_is_ready(detail, payload)))
                  : !batch;
      legal = counters_kept(stored, successor) && successor.state != stored.state &&
              !(prepared_call_dispatched(detail) && stored.state == S::ModelWaiting &&
                successor.state == S::Interrupted) &&
              batch_ok && terminal_prepared_call_is_accounted_for(detail, successor.state, payload);
      break;
    }
    case T::CheckpointUpdated:
    case T::UserGuidanceQueued:
      legal = counters_kept(stored, successor) && successor.state == stored.state;
      break;
    case T::ModelCallCompleted:
    case T::ModelCallUncertain: {
      // Completion leaves the run in ModelWaiting, so starting the tool batch is a separate, later
      // state change. An uncertain outcome interrupts the run instead.
      const S next = type == T::ModelCallCompleted ? S::ModelWaiting : S::Interrupted;
      legal = prepared_call_dispatched(detail) && stored.state == S::ModelWaiting &&
              successor.state == next && model_event_matches_prepared(detail, payload) &&
              counters_kept(stored, successor);
      break;
    }
    case T::ToolCallCompleted:
      // The one event accepted here that moves a counter: exactly one tool call is added, and the
      // run stays in ToolExecuting.
      legal = successor.tool_calls == stored.tool_calls + 1 && successor.model_turns == stored.model_turns &&
              stored.state == S::ToolExecuting && successor.state == S::ToolExecuting;
      break;
    default: legal = false;
  }
  if (!legal) return std::unexpected(invalid(kStepMismatch));
  return {};
}

// Derives the position of the next tool call within the current model turn for the checkpoint
// stored with the successor. The result is empty wherever no tool batch is in progress.
StorageResult<std::optional<std::uint64_t>> next_checkpoint_tool_call_index(const AgentRunDetail& detail,
                                                                            const AgentRun& successor,
                                                                            AgentRunEventType type) {
  using Index = std::optional<std::uint64_t>;
  const std::uint64_t per_turn = successor.contract.budget.max_tool_calls_per_model_turn;
  const auto within = [&](std::uint64_t index) -> StorageResult<Index> {
    // An index equal to the limit is valid and means the turn's calls are used up. With a limit of
    // 3, completing the call at index 2 gives 3, which passes; an index of 4 is refused.
    if (index > per_turn)
      return std::unexpected(invalid("Document Agent exhausted the per-turn tool-call budget"));
    return Index(index);
  };
  const Index stored_index = detail.checkpoint.next_tool_call_index;
  // An interruption must not move the position. If it resumes into ToolExecuting, its cursor has
  // to repeat the stored index exactly, including its absence; other interruptions clear the
  // index.
  if (successor.state == S::Interrupted) {
    if (!successor.interruption ||
        successor.interruption->cursor.resume_state != core::agent_run::ResumeState::ToolExecuting) {
      return Index();
    }
    const Index cursor_index = successor.interruption->cursor.next_tool_call_index;
    if (cursor_index != stored_index) {
      return std::unexpected(invalid("Document Agent interruption changed its tool checkpoint index"));
    }
    if (!cursor_index) return Index();
    return within(*cursor_index);
  }
  if (successor.state == S::ToolExecuting) {
    const S from = detail.run.state;
    // A new batch starts counting from zero, whatever index the checkpoint held before.
    if (from == S::ModelWaiting && type == T::StateChanged) return Index(0);
    if (from == S::ToolExecuting && (type == T::CheckpointUpdated || type == T::UserGuidanceQueued)) {
      if (!stored_index) return Index();
      return within(*stored_index);
    }
    if (from == S::ToolExecuting && type == T::ToolCallCompleted) {
      if (!stored_index)
        return std::unexpected(invalid("Document Agent tool checkpoint has no next-call index"));
      // The check comes before the addition because unsigned arithmetic would wrap to 0 and so
      // pass the limit, restarting the batch.
      if (*stored_index == std::numeric_limits<std::uint64_t>::max()) {
        return std::unexpected(invalid("Document Agent tool checkpoint index overflow"));
      }
      return within(*stored_index + 1);
    }
    return std::unexpected(invalid("Document Agent tool checkpoint cannot derive its next-call index"));
  }
  return Index();
}

// Returns one more than the highest sequence found in the turn counter, the prepared call and the
// model-call events, so a number already recorded is not handed out again. With 2 turns, a
// prepared call 3 and an abandonment event naming 4 as next, the result is 5.
StorageResult<std::int64_t> next_model_call_sequence(const AgentRunDetail& detail) {
  std::int64_t highest = detail.run.model_turns;
  if (const auto& prepared = detail.checkpoint.prepared_model_call;
      prepared && prepared->sequence > highest) {
    highest = prepared->sequence;
  }
  for (const auto& event : detail.events) {
    std::optional<std::int64_t> recorded;
    switch (event.event_type) {
      case T::ModelCallPrepared:
      case T::ModelCallDispatched:
      case T::ModelCallCompleted:
      case T::ModelCallUncertain:
        recorded = integer_member(event.payload.value(), "modelCallSequence");
        break;
      case T::UncertainResponseAbandoned:
        recorded = integer_member(event.payload.value(), "nextModelCallSequence");
        break;
      default: break;
    }
    // Events without a readable sequence are skipped, but one that records zero or less makes the
    // whole derivation fail.
    if (!recorded) continue;
    if (*recorded <= 0)
      return std::unexpected(invalid("Document Agent event has an invalid model call sequence"));
    highest = std::max(highest, *recorded);
  }
  if (highest == std::numeric_limits<std::int64_t>::max()) {
    return std::unexpected(invalid("Document Agent model call sequence overflow"));
  }
  return highest + 1;
}

// Picks the reason under which a run found unfinished is interrupted. A dispatched call may have
// been answered without the answer being recorded, so it is reported as uncertain together with
// its idempotency key; otherwise a restart is the reason.
StorageResult<RecoveryInterruption> recovery_interruption(const AgentRunDetail& detail) {
  if (detail.events.empty()) return std::unexpected(invalid("Document Agent Run has no creation event"));
  if (prepared_call_dispatched(detail)) {
    return RecoveryInterruption{AgentRunInterruptionReason::ModelCallUncertain,
                                detail.checkpoint.prepared_model_call->idempotency_key};
  }
  return RecoveryInterruption{AgentRunInterruptionReason::ClientRestarted, std::nullopt};
}

StorageError invalid_run_task_state(const core::task::AgentTask& task, std::string_view operation) {
  return StorageError::invalid_task_state(task.id, std::string(operation),
                                          std::string(core::task::task_status_display_name(task.status)));
}

// Brings the task in line with the successor's state, after checking that task id, execution mode
// and attempt belong to that run.
StorageResult<void> synchronize_task_for_run(core::task::AgentTask& task, const AgentRun& stored,
                                             const AgentRun& successor) {
  if (task.id != successor.contract.task_id ||
      task.execution_mode != core::task::TaskExecutionMode::DocumentLoopV1 ||
      task.attempt != successor.contract.attempt) {
    return std::unexpected(invalid_run_task_state(task, "persist a mismatched Document Agent Run"));
  }
  const core::Timestamp now = successor.updated_at;
  switch (successor.state) {
    case S::Preparing:
    case S::ModelWaiting:
    case S::ToolExecuting:
    case S::Finalizing:
      // Active run states leave the task as it is and only require that it is already running.
      if (task.status != core::task::TaskStatus::Running) {
        return std::unexpected(invalid_run_task_state(task, "persist active Document Agent work"));
      }
      break;
    case S::Interrupted:
      // Checked first because the next statement dereferences the interruption to obtain the pause
      // reason.
      if (!successor.interruption)
        return std::unexpected(invalid("interrupted Document Agent Run has no reason"));
      TRY(task.pause(std::string(core::agent_run::interruption_pause_reason(successor.interruption->reason)),
                     now));
      break;
    case S::ScopeChangeRequired: TRY(task.pause("scope_change_requested", now)); break;
    case S::BudgetExhausted: TRY(task.pause("budget_exhausted", now)); break;
    case S::ContextExhausted: TRY(task.pause("context_exhausted", now)); break;
    case S::CompletedNoChange: TRY(task.complete_without_proposal(now)); break;
    case S::Failed: TRY(task.fail("document_agent_run_failed", now)); break;
    case S::Cancelled: TRY(task.cancel(now)); break;
    // Review outcomes are refused here, even where the step rules above would accept the state
    // change itself.
    case S::AwaitingReview:
    case S::CompletedAccepted:
    case S::CompletedRejected:
    case S::CompletedSuperseded:
      return std::unexpected(invalid("review state requires the Proposal repository transaction"));
  }
  // An interrupted run cannot return to an active state by this path, even if the task is already
  // running.
  if (stored.state == S::Interrupted && core::agent_run::is_active_state(successor.state)) {
    return std::unexpected(invalid("resume must use the dedicated Document Agent command"));
  }
  return {};
}

}  // namespace orvo::storage::agent_run_repository
