/*
 * Takes a run out of its active states and reads back the outcome of a run that has left them. The
 * writing steps share one order: change a copy of the run, encode the checkpoint, then hand both
 * to the store with an event payload, so a refused transition or a failed encoding leaves the
 * store untouched. exhaust_budget first looks for a dispatched call without an outcome and, if
 * there is one, goes through persist_uncertain_model_call instead. The active time is kept in no
 * counter here but rebuilt from the journal's events.
 */
#include "desktop/document_agent_runtime/stop_steps.h"

#include <nlohmann/json.hpp>

#include <limits>

#include "storage/profile_store/profile_store.h"
#include "storage/runs/agent_run_store.h"

namespace orvo::desktop::document_agent_runtime {
namespace {

using core::agent_run::AgentRun;
using core::agent_run::AgentRunDetail;
using core::agent_run::AgentRunEventType;
using core::agent_run::AgentRunInterruptionReason;
using core::agent_run::AgentRunState;
using Json = nlohmann::json;

// A payload that is no object, such as the null from terminal_payload_for_prepared, has no members
// and answers false.
bool has_string_member(const Json& payload, const char* key) {
  if (!payload.is_object()) return false;
  const auto it = payload.find(key);
  return it != payload.end() && it->is_string();
}

// Only the boolean true counts; the number 1 or the text "true" does not. The type is tested first
// because get<bool> throws on another type.
bool is_true_member(const Json& payload, const char* key) {
  if (!payload.is_object()) return false;
  const auto it = payload.find(key);
  return it != payload.end() && it->is_boolean() && it->get<bool>();
}

// The type test is needed beside the payload test: the event persist_uncertain_model_call writes
// carries the call's identity but no "interruptionReason".
bool pauses(const core::agent_run::AgentRunEvent& event) {
  if (event.event_type == AgentRunEventType::ModelCallUncertain) return true;
  return has_string_member(event.payload.value(), "interruptionReason");
}

// An interruption reason outranks both signs of a resume, so one event never counts as pause and
// resume at once.
bool resumes(const core::agent_run::AgentRunEvent& event) {
  const Json& payload = event.payload.value();
  if (has_string_member(payload, "interruptionReason")) return false;
  if (event.event_type == AgentRunEventType::UncertainResponseAbandoned) return true;
  return is_true_member(payload, "resumed");
}

// Comparing with max - b keeps the test itself from wrapping. With a = max - 1 and b = 5, a is
// above max - 5 and the result is max.
std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) {
  return a > std::numeric_limits<std::uint64_t>::max() - b ? std::numeric_limits<std::uint64_t>::max()
                                                           : a + b;
}

// The milliseconds from `from` to `to`; 0 when `to` is not later.
std::uint64_t span_ms(core::Timestamp from, core::Timestamp to) {
  const std::int64_t a = from.unix_millis();
  const std::int64_t b = to.unix_millis();
  // A clock set back between two events thus adds nothing, instead of wrapping to a huge span.
  if (b <= a) return 0;
  // Subtracting as unsigned gives the right distance even where a signed subtraction would
  // overflow: from -5 to 10 it wraps round to 15.
  return static_cast<std::uint64_t>(b) - static_cast<std::uint64_t>(a);
}

// Finalizing still uses up active time, although outcome_for_inactive_run already has an outcome
// for it.
bool active_for_time(AgentRunState state) {
  return state == AgentRunState::Preparing || state == AgentRunState::ModelWaiting ||
         state == AgentRunState::ToolExecuting || state == AgentRunState::Finalizing;
}

// The prepared call of the stored checkpoint was dispatched and has no
// outcome yet: its sequence is not above the model turns counted.
const core::agent_run::PreparedModelCallIdentity* outstanding_dispatched_call(const AgentRunDetail& detail) {
  const auto& prepared = detail.checkpoint.prepared_model_call;
  // With 3 turns counted, a prepared call of sequence 3 is outstanding, while one of sequence 4
  // has not been sent yet and gives null.
  if (!prepared || prepared->sequence > static_cast<std::int64_t>(detail.run.model_turns)) return nullptr;
  // The pointer leads into `detail`, so a caller must copy the identity before moving the detail
  // away.
  return &*prepared;
}

RunnerResult<Json> encoded(const DocumentAgentRuntimeCheckpoint& checkpoint) {
  return checkpoint_value(checkpoint);
}

}  // namespace

nlohmann::json model_identity_payload(const core::agent_run::PreparedModelCallIdentity& identity,
                                      bool uncertain) {
  Json out = {{"modelCallId", identity.idempotency_key},
              {"modelCallSequence", identity.sequence},
              {"requestHash", identity.request_hash}};
  // The same idempotency key stands under both names, so the event's call and its uncertain call
  // cannot differ.
  if (uncertain) out["uncertainModelCallId"] = identity.idempotency_key;
  return out;
}

// From exhaust_budget this sees only a prepared call that was never dispatched. Failing and
// cancelling make no such test, so there the abandoned call may already have been sent.
nlohmann::json terminal_payload_for_prepared(const AgentRunDetail& detail) {
  const auto& prepared = detail.checkpoint.prepared_model_call;
  if (!prepared) return Json(nullptr);
  Json out = model_identity_payload(*prepared, false);
  out["preparedCallAbandoned"] = true;
  return out;
}

// Walks the journal, which must be in time order, with `open` holding the start of the running
// segment. Started at 1000, paused at 4000, resumed at 10000 and asked at 12000 while model
// waiting, the run has used 3000 + 2000 = 5000 ms.
std::uint64_t active_time_ms(const AgentRunDetail& detail, core::Timestamp now) {
  std::uint64_t total = 0;
  std::optional<core::Timestamp> open = detail.run.started_at;
  for (const auto& event : detail.events) {
    if (pauses(event)) {
      if (open) total = saturating_add(total, span_ms(*open, event.created_at));
      // With the segment closed, a second pause before the next resume adds nothing.
      open.reset();
    } else if (resumes(event)) {
      // A resume inside an open segment keeps the earlier start; taking the later one would drop
      // time already spent.
      if (!open) open = event.created_at;
    }
  }
  // In any other state the open segment is left out, so a run that has ended does not go on
  // gaining time.
  if (open && active_for_time(detail.run.state)) total = saturating_add(total, span_ms(*open, now));
  return total;
}

// Reaching the limit is enough: 60000 ms used of 60000 is exhausted, and a limit of 0 is exhausted
// from the start.
bool active_time_exhausted(const AgentRunDetail& detail, core::Timestamp now) {
  return active_time_ms(detail, now) >= detail.run.contract.budget.max_active_ms;
}

RunnerResult<AgentRunDetail> persist_uncertain_model_call(
    storage::ProfileStore& store, AgentRunDetail detail, const DocumentAgentRuntimeCheckpoint& checkpoint,
    const core::agent_run::PreparedModelCallIdentity& identity,
    const DocumentAgentRunnerEnvironment& environment) {
  AgentRun next = detail.run;
  core::agent_run::ResumeCursor cursor;
  cursor.resume_state = core::agent_run::ResumeState::ModelWaiting;
  // The cursor names the checkpoint this very step saves, one event after the stored one: with 7
  // stored it says 8.
  cursor.checkpoint_sequence = detail.checkpoint.event_sequence + 1;
  cursor.model_call_sequence = identity.sequence;
  cursor.uncertain_model_call_id = identity.idempotency_key;
  if (!next.interrupt(AgentRunInterruptionReason::ModelCallUncertain, std::move(cursor), environment.now())) {
    return invalid_state();
  }
  auto payload = TRY(encoded(checkpoint));
  return storage::AgentRunStore(store).save_document_agent_run_step(
      next, AgentRunEventType::ModelCallUncertain, model_identity_payload(identity, true), payload);
}

RunnerResult<DocumentAgentRunOutcome> exhaust_budget(storage::ProfileStore& store, AgentRunDetail detail,
                                                     const DocumentAgentRuntimeCheckpoint& checkpoint,
                                                     const DocumentAgentRunnerEnvironment& environment) {
  if (const auto* outstanding = outstanding_dispatched_call(detail)) {
    // Copied because the next statement moves `detail`, into which `outstanding` points.
    const core::agent_run::PreparedModelCallIdentity identity = *outstanding;
    auto interrupted =
        TRY(persist_uncertain_model_call(store, std::move(detail), checkpoint, identity, environment));
    return DocumentAgentRunOutcome(run_outcome::Interrupted{interrupted.run.contract.run_id,
                                                            AgentRunInterruptionReason::ModelCallUncertain});
  }
  // From here on a prepared call, if there is one, was never sent, so ending the run loses no
  // answer. `detail` stays unchanged because the event payload is still read from it.
  AgentRun next = detail.run;
  if (!next.exhaust_budget(environment.now())) return invalid_state();
  auto payload = TRY(encoded(checkpoint));
  auto saved = TRY(storage::AgentRunStore(store).save_document_agent_run_step(
      next, AgentRunEventType::StateChanged, terminal_payload_for_prepared(detail), payload));
  return DocumentAgentRunOutcome(run_outcome::BudgetExhausted{saved.run.contract.run_id});
}

RunnerResult<AgentRunDetail> fail_detail_with_reason(storage::ProfileStore& store, AgentRunDetail detail,
                                                     const DocumentAgentRuntimeCheckpoint& checkpoint,
                                                     std::optional<DocumentAgentFailureKind> kind,
                                                     const DocumentAgentRunnerEnvironment& environment) {
  AgentRun next = detail.run;
  if (!next.fail(environment.now())) return invalid_state();
  auto payload = TRY(encoded(checkpoint));
  storage::AgentRunStore runs(store);
  // Built before the branch so that both kinds of failure journal the same payload.
  const Json event = terminal_payload_for_prepared(detail);
  if (kind) return runs.save_document_agent_run_failure_step(next, event, payload, *kind);
  return runs.save_document_agent_run_step(next, AgentRunEventType::StateChanged, event, payload);
}

// Unlike exhaust_budget, this does not hold back for a dispatched call: the run ends at once and
// the event marks the call abandoned.
RunnerResult<DocumentAgentRunOutcome> cancel_run(storage::ProfileStore& store, AgentRunDetail detail,
                                                 const DocumentAgentRuntimeCheckpoint& checkpoint,
                                                 const DocumentAgentRunnerEnvironment& environment) {
  AgentRun next = detail.run;
  if (!next.cancel(environment.now())) return invalid_state();
  auto payload = TRY(encoded(checkpoint));
  auto saved = TRY(storage::AgentRunStore(store).save_document_agent_run_step(
      next, AgentRunEventType::StateChanged, terminal_payload_for_prepared(detail), payload));
  return DocumentAgentRunOutcome(run_outcome::Cancelled{saved.run.contract.run_id});
}

RunnerResult<std::optional<DocumentAgentRunOutcome>> outcome_for_inactive_run(
    const AgentRunDetail& detail, const DocumentAgentRuntimeCheckpoint& checkpoint) {
  using Outcome = std::optional<DocumentAgentRunOutcome>;
  const std::string& run_id = detail.run.contract.run_id;
  // Null when no exchange is pending or the pending one holds no terminal action; the three typed
  // pointers below are then null as well.
  const DocumentAgentTerminalAction* terminal =
      checkpoint.pending_exchange && checkpoint.pending_exchange->terminal
          ? &*checkpoint.pending_exchange->terminal
          : nullptr;
  const auto* proposal = terminal ? std::get_if<terminal_action::SubmitProposal>(terminal) : nullptr;
  const auto* answer = terminal ? std::get_if<terminal_action::SubmitAnswer>(terminal) : nullptr;
  const auto* no_changes = terminal ? std::get_if<terminal_action::CompleteNoChanges>(terminal) : nullptr;
  // Dereferences `answer`, so it may be called only after that pointer was tested.
  const auto answer_ready = [&] {
    return Outcome(run_outcome::AnswerReady{run_id, answer->answer, answer->citations});
  };
  switch (detail.run.state) {
    case AgentRunState::Preparing:
    case AgentRunState::ModelWaiting:
    case AgentRunState::ToolExecuting: return Outcome();
    case AgentRunState::Interrupted:
      // An interrupted run must carry its interruption record, since the reason comes from nowhere
      // else.
      if (!detail.run.interruption) return invalid_checkpoint();
      return Outcome(run_outcome::Interrupted{run_id, detail.run.interruption->reason});
    case AgentRunState::Finalizing:
    case AgentRunState::AwaitingReview:
      // Only a proposal or an answer fits these two states; a stored completion without changes,
      // or no action at all, contradicts them.
      if (proposal) {
        return Outcome(run_outcome::ProposalReady{run_id, proposal->proposal_id, proposal->summary,
                                                  proposal->citation_ids, proposal->operations});
      }
      if (answer) return answer_ready();
      return invalid_checkpoint();
    case AgentRunState::CompletedNoChange:
      // A run that delivered an answer may also be stored as completed without change, so the
      // answer is tried before the plain completion. A proposal here is refused.
      if (answer) return answer_ready();
      if (no_changes) return Outcome(run_outcome::CompletedNoChanges{run_id, no_changes->reason});
      return invalid_checkpoint();
    case AgentRunState::BudgetExhausted: return Outcome(run_outcome::BudgetExhausted{run_id});
    case AgentRunState::ContextExhausted: return Outcome(run_outcome::ContextExhausted{run_id});
    case AgentRunState::Failed: return Outcome(run_outcome::Failed{run_id});
    case AgentRunState::Cancelled: return Outcome(run_outcome::Cancelled{run_id});
    // These states have no outcome to report, whatever the checkpoint holds.
    case AgentRunState::ScopeChangeRequired:
    case AgentRunState::CompletedAccepted:
    case AgentRunState::CompletedRejected:
    case AgentRunState::CompletedSuperseded: return invalid_state();
  }
  // Reached only by a value that is none of the enumerators. Without a default label, a compiler
  // can warn when a new state is not handled above.
  return invalid_state();
}

}  // namespace orvo::desktop::document_agent_runtime
