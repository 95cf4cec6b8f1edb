/*
 * Moves one agent run through its states and keeps its stored form consistent. Ordinary and ending
 * transitions share two helpers that test the current state before changing anything, while an
 * interruption stores a cursor and a resume returns to the state that cursor names. Validation
 * looks at one run by itself, and the successor check compares two snapshots of a run against a
 * table of permitted moves. The JSON readers check shape only, so a run that was read has to be
 * validated before its fields can be relied on.
 */
#include "core/agent_run/agent_run.h"

#include <array>

#include "core/json/json_reader.h"
#include "core/json/json_writer.h"
#include "core/result.h"
#include "core/text/utf8.h"

namespace orvo::core::agent_run {
namespace {

// Indexed by the enumerator's numeric value when written and handed to the enum reader when read,
// so the order must follow ResumeState. Swapping two entries would change the meaning of stored
// runs.
constexpr std::array<std::string_view, 4> kResumeStateNames = {"preparing", "modelWaiting", "toolExecuting",
                                                               "finalizing"};
constexpr std::array<std::string_view, kInterruptionReasonCount> kReasonNames = {
    "userInputRequired", "clientRestarted",   "insufficientContext",
    "manualPause",       "quotaInsufficient", "modelCallUncertain"};
// A second spelling of the reasons in the same order as kReasonNames. Both tables are indexed by
// the same enumerator, so a new reason needs an entry at the same position in each.
constexpr std::array<std::string_view, kInterruptionReasonCount> kPauseReasons = {
    "user_input_required", "client_restarted",   "insufficient_context",
    "manual_pause",        "quota_insufficient", "model_call_uncertain"};

constexpr std::string_view kInconsistent = "Document Agent Run state is inconsistent";

using S = AgentRunState;

// The target is plain text because some refusals name an operation, such as "RecordModelTurn" or
// "Resume", where there is no target state to show.
DomainError refused(AgentRunState from, std::string_view to) {
  return DomainError::invalid_task_transition(std::string(agent_run_state_display_name(from)),
                                              std::string(to));
}

bool one_of(AgentRunState state, std::initializer_list<AgentRunState> states) {
  for (AgentRunState s : states) {
    if (s == state) return true;
  }
  return false;
}

// Which states accept an interruption for a reason, and which resume states
// its cursor may name.
bool reason_allowed_in(AgentRunInterruptionReason reason, AgentRunState state) {
  using R = AgentRunInterruptionReason;
  // Pauses that need the user's input or more context arise only while tools execute, and an
  // uncertain model call only while the model is awaited. A manual pause or a lack of quota is
  // refused during Finalizing, whereas a client restart is accepted in every active state.
  switch (reason) {
    case R::UserInputRequired:
    case R::InsufficientContext: return state == S::ToolExecuting;
    case R::ClientRestarted: return is_active_state(state);
    case R::ManualPause:
    case R::QuotaInsufficient: return one_of(state, {S::Preparing, S::ModelWaiting, S::ToolExecuting});
    case R::ModelCallUncertain: return state == S::ModelWaiting;
  }
  return false;
}

// A stored interrupted run has the state Interrupted, so the state it was stopped in survives only
// in the cursor. Translating the cursor back lets validate apply the same rule that interrupt
// applied to the live state.
bool reason_fits_resume_state(AgentRunInterruptionReason reason, ResumeState resume) {
  return reason_allowed_in(reason, run_state_of(resume));
}

// Each entry: the states a stored run may be followed by (besides itself).
bool table_successor(AgentRunState from, AgentRunState to) {
  // Must agree with the transition methods below: a move they make but this table lacks would be
  // refused when the next snapshot is checked. Ended states and Interrupted reach the default and
  // have no successors here; successor_allowed deals with both before it asks the table.
  switch (from) {
    case S::Preparing:
      return one_of(to, {S::ModelWaiting, S::Interrupted, S::ContextExhausted, S::Failed, S::Cancelled});
    case S::ModelWaiting:
      return one_of(to, {S::ToolExecuting, S::Interrupted, S::BudgetExhausted, S::ContextExhausted, S::Failed,
                         S::Cancelled});
    case S::ToolExecuting:
      return one_of(to, {S::ModelWaiting, S::Interrupted, S::ScopeChangeRequired, S::Finalizing,
                         S::CompletedNoChange, S::BudgetExhausted, S::Failed, S::Cancelled});
    case S::Finalizing:
      return one_of(to, {S::Interrupted, S::AwaitingReview, S::CompletedNoChange, S::Failed, S::Cancelled});
    case S::AwaitingReview:
      return one_of(to, {S::CompletedAccepted, S::CompletedRejected, S::CompletedSuperseded, S::Cancelled});
    default: return false;
  }
}

// Reads 64 bits first and then tests the range, so 4294967296 is reported as an error and not cut
// down to 0.
json::JsonResult<std::uint32_t> read_u32_value(const json::Node& node) {
  const std::uint64_t value = TRY(json::read_u64(node));
  if (value > UINT32_MAX) return std::unexpected(json::JsonError{"integer out of range for u32"});
  return static_cast<std::uint32_t>(value);
}

// Fails when the key is missing and otherwise passes the member's node to the given reader, whose
// own error is returned unchanged.
template <class T, class Read>
json::JsonResult<T> required_value(json::ObjectReader& r, std::string_view key, Read read) {
  const json::Node* node = TRY(r.required(key));
  return read(*node);
}

json::JsonResult<ResumeState> read_resume_state(const json::Node& node) {
  return json::read_enum<ResumeState>(node, kResumeStateNames);
}
json::JsonResult<AgentRunInterruptionReason> read_reason(const json::Node& node) {
  return json::read_enum<AgentRunInterruptionReason>(node, kReasonNames);
}

// Lets the writer finish and then tests the whole text, so a bad byte in any string gives an error
// and the caller receives no partial JSON.
template <class Write>
json::JsonResult<std::string> utf8_text(Write write) {
  json::JsonWriter out;
  write(out);
  std::string text = out.take();
  if (!text::is_valid_utf8(text)) return std::unexpected(json::JsonError{"a text is not valid UTF-8"});
  return text;
}

}  // namespace

std::string_view resume_state_text(ResumeState state) {
  return kResumeStateNames[static_cast<std::size_t>(state)];
}

// Maps each resume state to the run state of the same name. The return after the switch is reached
// only by a value outside the enumerators.
AgentRunState run_state_of(ResumeState state) {
  switch (state) {
    case ResumeState::Preparing: return S::Preparing;
    case ResumeState::ModelWaiting: return S::ModelWaiting;
    case ResumeState::ToolExecuting: return S::ToolExecuting;
    case ResumeState::Finalizing: return S::Finalizing;
  }
  return S::Preparing;
}

// The inverse of run_state_of for the four states in which a run can continue. Waiting for review,
// being interrupted or having ended gives an error, because a cursor cannot name those states.
DomainResult<ResumeState> resume_state_from(AgentRunState state) {
  switch (state) {
    case S::Preparing: return ResumeState::Preparing;
    case S::ModelWaiting: return ResumeState::ModelWaiting;
    case S::ToolExecuting: return ResumeState::ToolExecuting;
    case S::Finalizing: return ResumeState::Finalizing;
    default:
      return std::unexpected(invalid_agent_run("only active Run states can be used as resume targets"));
  }
}

std::string_view interruption_reason_text(AgentRunInterruptionReason reason) {
  return kReasonNames[static_cast<std::size_t>(reason)];
}
std::string_view interruption_pause_reason(AgentRunInterruptionReason reason) {
  return kPauseReasons[static_cast<std::size_t>(reason)];
}

// Checks the cursor by itself. Whether it fits the reason and the state of a run is decided in
// interrupt and AgentRun::validate.
DomainResult<void> ResumeCursor::validate() const {
  const bool uncertain_ok = !uncertain_model_call_id || valid_id(*uncertain_model_call_id);
  if (checkpoint_sequence < 0 || model_call_sequence < 0 || !uncertain_ok) {
    return std::unexpected(invalid_agent_run("Document Agent resume cursor is invalid"));
  }
  // Compares two truth values, so the index must be present exactly when tools were executing. A
  // ToolExecuting cursor without an index fails, and so does a ModelWaiting cursor with index 0,
  // since a present 0 still counts as an index.
  if (next_tool_call_index.has_value() != (resume_state == ResumeState::ToolExecuting)) {
    return std::unexpected(invalid_agent_run("a tool-execution cursor requires exactly one next-call index"));
  }
  return {};
}

// Starts a run from a validated contract. The state and the counters keep the defaults of
// AgentRun, and both timestamps start at the same instant.
DomainResult<AgentRun> AgentRun::create(DocumentAgentRunContract contract, Timestamp now) {
  TRY(contract.validate());
  AgentRun run;
  // The hash has to be taken before the next line moves the contract away.
  run.contract_hash = TRY(contract.contract_hash());
  run.contract = std::move(contract);
  run.started_at = now;
  run.updated_at = now;
  return run;
}

namespace {

// The ordinary step: no ending, no endedAt.
DomainResult<void> step(AgentRun& run, std::initializer_list<AgentRunState> from, AgentRunState to,
                        Timestamp now) {
  // The test comes before the first assignment, so a refused step leaves the run as it was.
  if (!one_of(run.state, from) || to == S::ScopeChangeRequired || to == S::CompletedAccepted) {
    return std::unexpected(refused(run.state, agent_run_state_display_name(to)));
  }
  run.state = to;
  run.interruption.reset();
  run.updated_at = now;
  return {};
}

// The ending step: sets endedAt too.
DomainResult<void> finish_from(AgentRun& run, std::initializer_list<AgentRunState> from, AgentRunState to,
                               Timestamp now) {
  if (!one_of(run.state, from) || to == S::Finalizing || to == S::AwaitingReview) {
    return std::unexpected(refused(run.state, agent_run_state_display_name(to)));
  }
  run.state = to;
  // Needed when an interrupted run is cancelled: validate accepts an interruption only in the
  // state Interrupted, so a cursor left behind would make the ended run invalid.
  run.interruption.reset();
  run.updated_at = now;
  // Uses the same instant as updated_at, which meets validate's rule that a run does not end
  // before its last update.
  run.ended_at = now;
  return {};
}

}  // namespace

// Entered from Preparing for the first turn and from ToolExecuting for later ones. An interrupted
// run does not come through here; it goes through resume.
DomainResult<void> AgentRun::enter_model_waiting(Timestamp now) {
  return step(*this, {S::Preparing, S::ToolExecuting}, S::ModelWaiting, now);
}
DomainResult<void> AgentRun::enter_tool_executing(Timestamp now) {
  return step(*this, {S::ModelWaiting}, S::ToolExecuting, now);
}
DomainResult<void> AgentRun::start_finalizing(Timestamp now) {
  return step(*this, {S::ToolExecuting}, S::Finalizing, now);
}
DomainResult<void> AgentRun::await_review(Timestamp now) {
  return step(*this, {S::Finalizing}, S::AwaitingReview, now);
}
// Ends the run straight from tool execution, without passing through Finalizing.
DomainResult<void> AgentRun::complete_without_changes(Timestamp now) {
  return finish_from(*this, {S::ToolExecuting}, S::CompletedNoChange, now);
}
// Ends in the same state as complete_without_changes but comes from Finalizing, and only for a
// contract whose delivery mode is Answer. Other contracts are refused before the state is looked
// at, and the refusal names the operation.
DomainResult<void> AgentRun::complete_answer(Timestamp now) {
  if (contract.delivery_mode != DocumentAgentDeliveryMode::Answer) {
    return std::unexpected(refused(state, "CompleteAnswer"));
  }
  return finish_from(*this, {S::Finalizing}, S::CompletedNoChange, now);
}
DomainResult<void> AgentRun::exhaust_budget(Timestamp now) {
  return finish_from(*this, {S::ModelWaiting, S::ToolExecuting}, S::BudgetExhausted, now);
}
// Accepted while preparing or waiting for the model, but not while tools execute. Running out of
// budget differs: it is accepted during tool execution and not during Preparing.
DomainResult<void> AgentRun::exhaust_context(Timestamp now) {
  return finish_from(*this, {S::Preparing, S::ModelWaiting}, S::ContextExhausted, now);
}
// Covers the four working states. An interrupted run or one awaiting review cannot fail, but both
// can still be cancelled.
DomainResult<void> AgentRun::fail(Timestamp now) {
  return finish_from(*this, {S::Preparing, S::ModelWaiting, S::ToolExecuting, S::Finalizing}, S::Failed, now);
}
// Cancelling twice succeeds, and the second call changes nothing, so endedAt keeps the time of the
// first. A run that ended in another way is refused.
DomainResult<void> AgentRun::cancel(Timestamp now) {
  if (state == S::Cancelled) return {};
  return finish_from(
      *this,
      {S::Preparing, S::ModelWaiting, S::ToolExecuting, S::Interrupted, S::Finalizing, S::AwaitingReview},
      S::Cancelled, now);
}
DomainResult<void> AgentRun::complete_accepted(Timestamp now) {
  return finish_from(*this, {S::AwaitingReview}, S::CompletedAccepted, now);
}
DomainResult<void> AgentRun::complete_rejected(Timestamp now) {
  return finish_from(*this, {S::AwaitingReview}, S::CompletedRejected, now);
}
DomainResult<void> AgentRun::complete_superseded(Timestamp now) {
  return finish_from(*this, {S::AwaitingReview}, S::CompletedSuperseded, now);
}

// Counts a turn without changing the state. The limit is tested before the increment, so with a
// maximum of 3 the counts 0, 1 and 2 are accepted and a fourth turn is refused. The counter
// therefore never passes the bound that validate checks.
DomainResult<void> AgentRun::record_model_turn(Timestamp now) {
  if (state != S::ModelWaiting || model_turns >= contract.budget.max_model_turns) {
    return std::unexpected(refused(state, "RecordModelTurn"));
  }
  ++model_turns;
  updated_at = now;
  return {};
}

// Works like record_model_turn, but in ToolExecuting and against the limit for the whole run. The
// limit per model turn is not tested here.
DomainResult<void> AgentRun::record_tool_call(Timestamp now) {
  if (state != S::ToolExecuting || tool_calls >= contract.budget.max_tool_calls) {
    return std::unexpected(refused(state, "RecordToolCall"));
  }
  ++tool_calls;
  updated_at = now;
  return {};
}

// Stops an active run and stores where it has to continue. The cursor must name the state the run
// is in now, so a run in ToolExecuting cannot be stopped with a ModelWaiting cursor.
DomainResult<void> AgentRun::interrupt(AgentRunInterruptionReason reason, ResumeCursor cursor,
                                       Timestamp now) {
  TRY(cursor.validate());
  const bool names_current = is_active_state(state) && run_state_of(cursor.resume_state) == state;
  const bool uncertain = reason == AgentRunInterruptionReason::ModelCallUncertain;
  if (!names_current || !reason_allowed_in(reason, state) ||
      cursor.uncertain_model_call_id.has_value() != uncertain) {
    return std::unexpected(refused(state, "Interrupted"));
  }
  state = S::Interrupted;
  interruption = AgentRunInterruption{reason, std::move(cursor)};
  updated_at = now;
  return {};
}

// Puts the run back into the state the cursor names and leaves both counters as they were. The
// cursor is gone afterwards, so a caller that needs its sequences or its next-call index must read
// them first.
DomainResult<void> AgentRun::resume(Timestamp now) {
  if (!interruption) return std::unexpected(refused(state, "Resume"));
  // Reads the cursor before the next line destroys it.
  state = run_state_of(interruption->cursor.resume_state);
  interruption.reset();
  updated_at = now;
  return {};
}

// Recomputes the contract hash, so a contract changed after creation is noticed even when the
// stored hash was kept.
DomainResult<void> AgentRun::validate() const {
  TRY(contract.validate());
  const std::string hash = TRY(contract.contract_hash());
  // The two equalities of truth values work in both directions. A Failed run without endedAt is
  // inconsistent, and so is a ModelWaiting run with endedAt or with an interruption.
  const bool consistent = hash == contract_hash && model_turns <= contract.budget.max_model_turns &&
                          tool_calls <= contract.budget.max_tool_calls && updated_at >= started_at &&
                          (!ended_at || *ended_at >= updated_at) &&
                          ended_at.has_value() == is_ended_state(state) &&
                          interruption.has_value() == (state == S::Interrupted);
  if (!consistent) return std::unexpected(invalid_agent_run(kInconsistent));
  if (interruption) {
    // Repeats on stored data the rules interrupt applies to a live run, because a run read from
    // JSON has not passed through that method.
    const ResumeCursor& cursor = interruption->cursor;
    TRY(cursor.validate());
    const bool uncertain = interruption->reason == AgentRunInterruptionReason::ModelCallUncertain;
    if (cursor.uncertain_model_call_id.has_value() != uncertain) {
      return std::unexpected(
          invalid_agent_run("uncertain model interruptions require exactly one model call identity"));
    }
    if (!reason_fits_resume_state(interruption->reason, cursor.resume_state)) {
      return std::unexpected(
          invalid_agent_run("Document Agent interruption reason and resume state disagree"));
    }
  }
  return {};
}

// An interrupted run may stay as it is, be cancelled or go to the state its cursor names; without
// resume_to the last choice is closed. An ended run has no successor, not even an equal one, while
// other states may repeat, which allows snapshots that change only a counter or a time.
bool AgentRun::successor_allowed(AgentRunState from, AgentRunState to,
                                 std::optional<AgentRunState> resume_to) {
  if (from == S::Interrupted)
    return to == S::Interrupted || to == S::Cancelled || (resume_to && to == *resume_to);
  if (is_ended_state(from)) return false;
  return from == to || table_successor(from, to);
}

// Both snapshots must be valid by themselves before they are compared. Errors therefore separate a
// broken snapshot from a move that is not permitted.
DomainResult<void> AgentRun::validate_successor(const AgentRun& previous, const AgentRun& next) {
  TRY(previous.validate());
  TRY(next.validate());
  // Each counter may grow by at most one between snapshots: from 4 turns to 5 passes, from 4 to 6
  // does not. So a snapshot has to be checked after every recorded turn or call. The tests for not
  // shrinking come before the subtractions, and the short circuit keeps a smaller counter from
  // being subtracted from.
  const bool monotonic = previous.contract == next.contract && previous.contract_hash == next.contract_hash &&
                         previous.started_at == next.started_at && next.updated_at >= previous.updated_at &&
                         next.model_turns >= previous.model_turns && next.tool_calls >= previous.tool_calls &&
                         next.model_turns - previous.model_turns <= 1 &&
                         next.tool_calls - previous.tool_calls <= 1;
  if (!monotonic) {
    return std::unexpected(
        invalid_agent_run("Document Agent Run successor changes immutable or monotonic state"));
  }
  std::optional<AgentRunState> resume_to;
  // The resume target is taken from the previous snapshot, since a resumed run no longer carries
  // its cursor.
  if (previous.interruption) resume_to = run_state_of(previous.interruption->cursor.resume_state);
  if (!successor_allowed(previous.state, next.state, resume_to)) {
    return std::unexpected(invalid_agent_run("Document Agent Run cannot advance from " +
                                             std::string(agent_run_state_display_name(previous.state)) +
                                             " to " + std::string(agent_run_state_display_name(next.state))));
  }
  return {};
}

// Unset optional members are left out and not written as null, and the order of the calls is the
// order of the members in the text.
void write_resume_cursor(json::JsonWriter& out, const ResumeCursor& cursor) {
  out.begin_object();
  out.key("resumeState").string(resume_state_text(cursor.resume_state));
  out.key("checkpointSequence").integer(cursor.checkpoint_sequence);
  out.key("modelCallSequence").integer(cursor.model_call_sequence);
  if (cursor.next_tool_call_index)
    out.key("nextToolCallIndex").unsigned_integer(*cursor.next_tool_call_index);
  if (cursor.uncertain_model_call_id) out.key("uncertainModelCallId").string(*cursor.uncertain_model_call_id);
  out.end_object();
}

void write_interruption(json::JsonWriter& out, const AgentRunInterruption& interruption) {
  out.begin_object();
  out.key("reason").string(interruption_reason_text(interruption.reason));
  out.key("cursor");
  write_resume_cursor(out, interruption.cursor);
  out.end_object();
}

void write_run(json::JsonWriter& out, const AgentRun& run) {
  out.begin_object();
  out.key("contract");
  write_contract(out, run.contract);
  out.key("contractHash").string(run.contract_hash);
  out.key("state").string(agent_run_state_text(run.state));
  out.key("modelTurns").unsigned_integer(run.model_turns);
  out.key("toolCalls").unsigned_integer(run.tool_calls);
  if (run.interruption) {
    out.key("interruption");
    write_interruption(out, *run.interruption);
  }
  out.key("startedAt").string(run.started_at.to_rfc3339());
  out.key("updatedAt").string(run.updated_at.to_rfc3339());
  if (run.ended_at) out.key("endedAt").string(run.ended_at->to_rfc3339());
  out.end_object();
}

json::JsonResult<std::string> interruption_text(const AgentRunInterruption& interruption) {
  return utf8_text([&](json::JsonWriter& out) { write_interruption(out, interruption); });
}

json::JsonResult<std::string> run_text(const AgentRun& run) {
  return utf8_text([&](json::JsonWriter& out) { write_run(out, run); });
}

// Unknown members are ignored and the two optional members may be missing. Negative sequences or
// an index in the wrong state pass here and are refused only by ResumeCursor::validate.
json::JsonResult<ResumeCursor> read_resume_cursor(const json::Node& node) {
  auto r = TRY(json::ObjectReader::open(node, "struct ResumeCursor", json::UnknownKeys::Ignore));
  ResumeCursor cursor;
  cursor.resume_state = TRY(required_value<ResumeState>(r, "resumeState", read_resume_state));
  cursor.checkpoint_sequence = TRY(r.required_i64("checkpointSequence"));
  cursor.model_call_sequence = TRY(r.required_i64("modelCallSequence"));
  if (const json::Node* index = TRY(r.optional("nextToolCallIndex"))) {
    cursor.next_tool_call_index = TRY(json::read_u64(*index));
  }
  cursor.uncertain_model_call_id = TRY(r.optional_string("uncertainModelCallId"));
  TRY(r.finish());
  return cursor;
}

json::JsonResult<AgentRunInterruption> read_interruption(const json::Node& node) {
  auto r = TRY(json::ObjectReader::open(node, "struct AgentRunInterruption", json::UnknownKeys::Ignore));
  AgentRunInterruption interruption;
  interruption.reason = TRY(required_value<AgentRunInterruptionReason>(r, "reason", read_reason));
  interruption.cursor = TRY(required_value<ResumeCursor>(r, "cursor", read_resume_cursor));
  TRY(r.finish());
  return interruption;
}

// Fills the run member by member without comparing them. A text with a wrong contract hash, or an
// ended state without endedAt, is still read successfully, and AgentRun::validate is what refuses
// it.
json::JsonResult<AgentRun> read_run(const json::Node& node) {
  auto r = TRY(json::ObjectReader::open(node, "struct AgentRun", json::UnknownKeys::Ignore));
  AgentRun run;
  run.contract = TRY(required_value<DocumentAgentRunContract>(r, "contract", read_contract));
  run.contract_hash = TRY(r.required_string("contractHash"));
  run.state = TRY(required_value<AgentRunState>(r, "state", read_agent_run_state));
  run.model_turns = TRY(required_value<std::uint32_t>(r, "modelTurns", read_u32_value));
  run.tool_calls = TRY(required_value<std::uint32_t>(r, "toolCalls", read_u32_value));
  if (const json::Node* interruption = TRY(r.optional("interruption"))) {
    run.interruption = TRY(read_interruption(*interruption));
  }
  run.started_at = TRY(r.required_timestamp("startedAt"));
  run.updated_at = TRY(r.required_timestamp("updatedAt"));
  run.ended_at = TRY(r.optional_timestamp("endedAt"));
  TRY(r.finish());
  return run;
}

json::JsonResult<AgentRunInterruption> parse_interruption(std::string_view text) {
  const json::Node node = TRY(json::parse(text));
  return read_interruption(node);
}

// Returns either a parse error or a shape error through the same result type. Success says nothing
// about consistency, so callers still need validate.
json::JsonResult<AgentRun> parse_run(std::string_view text) {
  const json::Node node = TRY(json::parse(text));
  return read_run(node);
}

}  // namespace orvo::core::agent_run
