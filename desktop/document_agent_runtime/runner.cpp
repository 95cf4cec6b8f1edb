/*
 * Moves a document-agent run forward one saved step at a time, and starts, continues, resumes or
 * abandons runs. The loop loads the run and its checkpoint, then on each pass validates both,
 * checks that the run's inputs still hold, and takes one turn, until a state gives an outcome. A
 * model turn prepares a call, records it as dispatched, sends it and stores the reply as a pending
 * exchange; later turns open the tool batch and run it. The run detail and the checkpoint are
 * shared by reference between these steps and must be replaced by what the store returns after
 * each save. The starting and resuming methods only bring the stored run into a state from which
 * the loop can go on; they send nothing to the model.
 */
#include "desktop/document_agent_runtime/runner.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <limits>

#include "core/agent_protocol/model_reply.h"
#include "core/agent_protocol/opening_messages.h"
#include "core/agent_tools/tool_registry.h"
#include "desktop/document_agent_runtime/coverage_phases.h"
#include "desktop/document_agent_runtime/resource_provider.h"
#include "desktop/document_agent_runtime/runtime_inputs.h"
#include "desktop/document_agent_runtime/stop_steps.h"
#include "storage/agent_run_repository/agent_run_repository.h"
#include "storage/profile_store/profile_store.h"
#include "storage/runs/agent_run_store.h"
#include "storage/tasks/task_store.h"

namespace orvo::desktop::document_agent_runtime {
namespace {

using core::agent_protocol::DocumentAgentGatewayResponse;
using core::agent_protocol::DocumentAgentModelFailure;
using core::agent_protocol::DocumentAgentModelMessage;
using core::agent_protocol::DocumentAgentModelRequest;
using core::agent_protocol::DocumentAgentProtocolError;
using core::agent_run::AgentRun;
using core::agent_run::AgentRunDetail;
using core::agent_run::AgentRunEventType;
using core::agent_run::AgentRunInterruptionReason;
using core::agent_run::AgentRunState;
using core::agent_run::PreparedModelCallIdentity;
using core::agent_tools::DocumentAgentToolRegistry;
using Json = nlohmann::json;

std::unexpected<DocumentAgentRunnerError> invalid_setup_error() {
  return std::unexpected(DocumentAgentRunnerError(runner_error::InvalidSetup{}));
}

// False when the selection has no coverage schema; the id and version 1 must both match.
bool is_document_qa_schema(const core::resource_workspace::ResourceSelection& selection) {
  return selection.coverage_schema &&
         selection.coverage_schema->id == core::resource_workspace::CoverageSchemaId::DocumentQaV1 &&
         selection.coverage_schema->version == 1;
}

// Finalizing counts as active here although run_turn has no case for it. That way its inputs are
// checked again before run_with asks outcome_for_inactive_run for the outcome; if none came back,
// run_turn would answer with an invalid state.
bool drives_loop(AgentRunState state) {
  return state == AgentRunState::Preparing || state == AgentRunState::ModelWaiting ||
         state == AgentRunState::ToolExecuting || state == AgentRunState::Finalizing;
}

// A store refusal because the journal's room for steps that keep the run
// active is used up: every later call would be refused alike.
bool ledger_exhausted(const DocumentAgentRunnerError& error) {
  const auto* storage = std::get_if<runner_error::Storage>(&error);
  return storage != nullptr && storage::agent_run_repository::is_active_ledger_exhausted(storage->error);
}

// The last event is the person's retry of the uncertain call `key`.
bool retry_marker_for(const AgentRunDetail& detail, std::string_view key) {
  // Only the very last event counts. Once another step is saved after the marker it no longer
  // permits a re-send, so one decision by the person covers one attempt. The type checks come
  // before the reads because nlohmann::json throws when a value is fetched as the wrong type.
  if (detail.events.empty()) return false;
  const auto& last = detail.events.back();
  if (last.event_type != AgentRunEventType::StateChanged) return false;
  const Json& payload = last.payload.value();
  if (!payload.is_object()) return false;
  const auto retry = payload.find("retryUncertainModelCall");
  const auto id = payload.find("modelCallId");
  return retry != payload.end() && retry->is_boolean() && retry->get<bool>() && id != payload.end() &&
         id->is_string() && id->get<std::string>() == key;
}

RunnerResult<Json> runner_checkpoint_json(const DocumentAgentRuntimeCheckpoint& checkpoint) {
  return checkpoint_value(checkpoint);
}

RunnerResult<DocumentAgentToolRegistry> registry_of(const AgentRunDetail& detail,
                                                    const DocumentAgentRuntimeCheckpoint& checkpoint,
                                                    const DocumentAgentRunnerEnvironment& environment) {
  // Uses the scope kept in the checkpoint and the tool names fixed in the contract, not the task
  // as it stands now, so the run offers the model the tools it was begun with.
  auto registry = DocumentAgentToolRegistry::for_persisted_scope(
      checkpoint.tool_state.scope, detail.run.contract.available_tools, environment.clock);
  if (!registry) return invalid_setup_error();
  return *std::move(registry);
}

// The request the next model turn sends from `messages`.
RunnerResult<DocumentAgentModelRequest> next_request(const AgentRunDetail& detail,
                                                     const DocumentAgentRuntimeCheckpoint& checkpoint,
                                                     std::vector<DocumentAgentModelMessage> messages,
                                                     const DocumentAgentRunnerEnvironment& environment) {
  auto registry = TRY(registry_of(detail, checkpoint, environment));
  auto request = DocumentAgentModelRequest::create(std::move(messages), registry, detail.run.contract.budget);
  if (!request) return invalid_setup_error();
  return *std::move(request);
}

// Hands the event and the checkpoint to the store in one call. The returned detail describes the
// run after the step, and callers must go on from it: a further step built on the old detail would
// start from an outdated run and event sequence.
RunnerResult<AgentRunDetail> save_runner_step(storage::ProfileStore& store, const AgentRun& next,
                                              AgentRunEventType type, const Json& payload,
                                              const DocumentAgentRuntimeCheckpoint& checkpoint) {
  auto value = TRY(runner_checkpoint_json(checkpoint));
  return storage::AgentRunStore(store).save_document_agent_run_step(next, type, payload, value);
}

// What a step of the loop leaves: nothing (the next turn goes on from the
// updated detail) or the outcome to return.
using TurnResult = RunnerResult<std::optional<DocumentAgentRunOutcome>>;

// A success that holds an empty optional, which run_with reads as "take another pass"; an error
// would end the loop.
TurnResult turn_goes_on() { return std::optional<DocumentAgentRunOutcome>(); }

// If the save failed, TRY returns before the assignment, so the caller's detail still describes
// the last step that was stored.
TurnResult replaced(AgentRunDetail& detail, RunnerResult<AgentRunDetail> saved) {
  detail = TRY(std::move(saved));
  return turn_goes_on();
}

TurnResult finished(RunnerResult<DocumentAgentRunOutcome> outcome) {
  return std::optional<DocumentAgentRunOutcome>(TRY(std::move(outcome)));
}

// One turn of a run that waits for the model. It lives for a single call of run and holds
// references only; its changes to the detail and the checkpoint are made directly on run_with's
// own objects. Its private methods each end the turn in one way: open the tool batch, record an
// uncertain call, pause, end the run, or keep the reply.
class ModelStep {
 public:
  ModelStep(storage::ProfileStore& store, AgentRunDetail& detail, DocumentAgentRuntimeCheckpoint& checkpoint,
            const DocumentAgentModelCalls& model, const DocumentAgentRunnerEnvironment& environment)
      : m_store(store),
        m_detail(detail),
        m_checkpoint(checkpoint),
        m_model(model),
        m_environment(environment) {}

  TurnResult run() {
    // A pending exchange means that an earlier turn has already accepted a reply. Its tools come
    // first; asking the model again now would leave those calls unanswered.
    if (m_checkpoint.pending_exchange) return start_batch();
    const auto& run = m_detail.run;
    const auto& budget = run.contract.budget;
    // A copy, because m_detail is replaced further down and in the helpers this value is passed
    // to.
    const std::optional<PreparedModelCallIdentity> prepared = m_detail.checkpoint.prepared_model_call;
    // Sending a call counts its turn, so comparing the numbers tells where the call stands. With
    // model_turns at 3, a prepared sequence of 3 has been sent and one of 4 has not.
    const bool dispatched = prepared && prepared->sequence == static_cast<std::int64_t>(run.model_turns);
    // A call already sent is settled before anything else: retried under
    // the person's marker (its turn is already counted, so even the last
    // turn may be re-sent), otherwise recorded as uncertain.
    if (dispatched && !retry_marker_for(m_detail, prepared->idempotency_key)) return uncertain(*prepared);
    // The limits stop new calls only. Reaching either maximum is enough, and a call that was
    // prepared but not sent is given up with the run.
    if (!dispatched &&
        (run.model_turns >= budget.max_model_turns || run.tool_calls >= budget.max_tool_calls)) {
      return finished(exhaust_budget(m_store, m_detail, m_checkpoint, m_environment));
    }
    auto registry = TRY(registry_of(m_detail, m_checkpoint, m_environment));
    auto request = DocumentAgentModelRequest::create(m_checkpoint.messages, registry, budget);
    if (!request) {
      // Only a request that has grown too large ends the run as context exhausted; another refusal
      // means the setup itself is wrong. With a call already prepared, a too large request
      // contradicts the checkpoint, since a request was built from these messages when the call
      // was prepared.
      if (request.error() != DocumentAgentProtocolError::RequestTooLarge) return invalid_setup_error();
      if (prepared) return invalid_state();
      // The transition is tried on a copy of the run. If it is refused or the save fails, m_detail
      // still matches what is stored; the other transitions here follow the same pattern.
      AgentRun next = m_detail.run;
      if (!next.exhaust_context(m_environment.now())) return invalid_state();
      return replaced(m_detail, save_runner_step(m_store, next, AgentRunEventType::StateChanged,
                                                 Json(nullptr), m_checkpoint));
    }
    const auto hash = request->request_hash();
    if (!hash) return invalid_setup_error();

    PreparedModelCallIdentity identity;
    // Whether the call still has to be recorded as dispatched. It becomes false only for a retry
    // of a call that was recorded before.
    bool mark = true;
    if (prepared) {
      if (dispatched) {
        // The idempotency key belongs to one exact request. If the rebuilt request has another
        // hash, sending it under the old key would no longer be a repeat, so the call stays
        // uncertain.
        if (prepared->request_hash != *hash) return uncertain(*prepared);
        identity = *prepared;
        mark = false;
      } else if (prepared->sequence == static_cast<std::int64_t>(run.model_turns) + 1 &&
                 prepared->request_hash == *hash) {
        // Prepared but never sent: the stored identity is used again, so an interruption between
        // preparing and sending does not leave a second identity behind. A prepared call with any
        // other sequence or hash does not belong to this checkpoint.
        identity = *prepared;
      } else {
        return invalid_checkpoint();
      }
    } else {
      // The store issues the identity, sequence and key included, and saves it before anything
      // leaves the process.
      auto value = TRY(runner_checkpoint_json(m_checkpoint));
      auto saved = TRY(storage::AgentRunStore(m_store).prepare_document_agent_model_call(run.contract.run_id,
                                                                                         *hash, value));
      m_detail = std::move(saved);
      if (!m_detail.checkpoint.prepared_model_call) return invalid_checkpoint();
      identity = *m_detail.checkpoint.prepared_model_call;
    }

    // Preparation comes before the dispatch is recorded. A call that cannot be prepared has then
    // not used up a turn and can be paused as unsent; recorded first, it would look like a sent
    // call with an unknown result.
    auto ready = m_model.prepare(identity.idempotency_key, *request);
    if (!ready) {
      // A call already sent cannot be paused as unsent.
      if (!mark) return uncertain(identity);
      return interrupt(AgentRunInterruptionReason::ManualPause, identity.sequence, "manual_pause");
    }
    // The record has to be stored before the dispatch. If the process stops between the two, the
    // next load finds a call whose sequence equals model_turns and treats it as uncertain, instead
    // of sending it a second time unasked. A retry skips this, since its turn is already counted.
    if (mark) {
      auto value = TRY(runner_checkpoint_json(m_checkpoint));
      auto saved = TRY(storage::AgentRunStore(m_store).mark_document_agent_model_call_dispatched(
          m_detail.run.contract.run_id, identity.sequence, identity.idempotency_key, identity.request_hash,
          value));
      m_detail = std::move(saved);
    }
    auto body = m_model.dispatch(*std::move(ready));
    if (!body) return failed_call(body.error(), identity);
    return accept_reply(*body, registry, identity);
  }

 private:
  TurnResult start_batch() {
    const PendingToolExchange& exchange = *m_checkpoint.pending_exchange;
    // No tool may have a result before the run has entered ToolExecuting, so a filled slot here
    // means that the checkpoint and the state disagree.
    for (const auto& result : exchange.results) {
      if (result) return invalid_checkpoint();
    }
    AgentRun next = m_detail.run;
    if (!next.enter_tool_executing(m_environment.now())) return invalid_state();
    // The step records which call the batch belongs to but runs no tool; the next turn finds the
    // run in ToolExecuting and goes to run_tool_step.
    const Json payload = {{"modelCallId", exchange.model_call_id},
                          {"modelCallSequence", exchange.model_call_sequence},
                          {"requestHash", exchange.request_hash},
                          {"toolBatchStarted", true}};
    return replaced(m_detail,
                    save_runner_step(m_store, next, AgentRunEventType::StateChanged, payload, m_checkpoint));
  }

  // Returns no outcome itself. run_with goes round once more and takes it from the saved state.
  TurnResult uncertain(const PreparedModelCallIdentity& identity) {
    return replaced(m_detail,
                    persist_uncertain_model_call(m_store, m_detail, m_checkpoint, identity, m_environment));
  }

  TurnResult interrupt(AgentRunInterruptionReason reason, std::int64_t sequence, std::string_view text) {
    AgentRun next = m_detail.run;
    core::agent_run::ResumeCursor cursor;
    cursor.resume_state = core::agent_run::ResumeState::ModelWaiting;
    // Names the event that the save below adds, one after the current checkpoint's: with the
    // checkpoint at 12 the cursor holds 13. It must therefore be computed from an up-to-date
    // m_detail.
    cursor.checkpoint_sequence = m_detail.checkpoint.event_sequence + 1;
    cursor.model_call_sequence = sequence;
    if (!next.interrupt(reason, std::move(cursor), m_environment.now())) return invalid_state();
    return replaced(m_detail, save_runner_step(m_store, next, AgentRunEventType::StateChanged,
                                               Json{{"interruptionReason", text}}, m_checkpoint));
  }

  // The run ends with the call recorded: without a kind, or failing the task with it.
  TurnResult terminate(AgentRun next, std::optional<DocumentAgentFailureKind> kind) {
    // An ended run answers no phase any more.
    if (m_checkpoint.coverage_runtime) m_checkpoint.coverage_runtime->scheduled.reset();
    // Serialized only now, after the scheduled phase was cleared, so that the stored checkpoint no
    // longer carries it.
    auto value = TRY(runner_checkpoint_json(m_checkpoint));
    storage::AgentRunStore runs(m_store);
    if (kind) {
      return replaced(m_detail, runs.complete_document_agent_model_call_with_failure(next, value, *kind));
    }
    return replaced(m_detail, runs.complete_document_agent_model_call_and_terminate(next, value));
  }

  // Sorts a failed call three ways: failures that end the run fail it with their kind,
  // insufficient quota pauses it, and the rest leave the call uncertain, for the person to retry
  // or abandon.
  TurnResult failed_call(DocumentAgentModelFailure failure, const PreparedModelCallIdentity& identity) {
    if (core::agent_protocol::fails_run(failure)) {
      AgentRun next = m_detail.run;
      if (!next.fail(m_environment.now())) return invalid_state();
      return terminate(std::move(next), failure_kind_of(failure));
    }
    if (failure != DocumentAgentModelFailure::QuotaInsufficient) return uncertain(identity);
    if (m_checkpoint.coverage_runtime) {
      auto& scheduled = m_checkpoint.coverage_runtime->scheduled;
      // The range is tested before the sequence is narrowed to 32 bits. Without that, 4294967299
      // would become 3 and could match a phase scheduled for call 3.
      if (identity.sequence < 0 || identity.sequence > std::numeric_limits<std::uint32_t>::max() ||
          !scheduled || scheduled->model_call_sequence != static_cast<std::uint32_t>(identity.sequence)) {
        return invalid_checkpoint();
      }
      // The refused call has used its number, so the same phase is moved to the next one: if call
      // 3 was refused with model_turns at 3, the phase now waits for call 4. At the largest value
      // it stays put instead of wrapping to 0.
      const std::uint32_t turns = m_detail.run.model_turns;
      scheduled->model_call_sequence = turns == std::numeric_limits<std::uint32_t>::max() ? turns : turns + 1;
    }
    // The call is closed in its own step before the run is interrupted. m_detail has to be
    // replaced in between, because interrupt derives its resume cursor from the current event
    // sequence.
    auto completed = TRY(save_runner_step(m_store, m_detail.run, AgentRunEventType::ModelCallCompleted,
                                          model_identity_payload(identity, false), m_checkpoint));
    m_detail = std::move(completed);
    return interrupt(AgentRunInterruptionReason::QuotaInsufficient, identity.sequence, "quota_insufficient");
  }

  TurnResult accept_reply(std::string_view body, const DocumentAgentToolRegistry& registry,
                          const PreparedModelCallIdentity& identity) {
    const auto& run = m_detail.run;
    const auto& budget = run.contract.budget;
    // Both counts are unsigned, so the comparison keeps an overspent budget from wrapping to a
    // huge allowance. With a maximum of 40, 38 used and 8 allowed per turn, 2 are left and the
    // reply may hold at most 2 calls.
    const std::uint32_t left =
        budget.max_tool_calls > run.tool_calls ? budget.max_tool_calls - run.tool_calls : 0;
    const std::uint32_t allowed = std::min(budget.max_tool_calls_per_model_turn, left);
    auto reply = DocumentAgentGatewayResponse::parse(body, registry, allowed);
    // A reply that cannot be parsed, or that holds more calls than allowed, is treated like one
    // that never arrived: nothing in it is run.
    if (!reply) return uncertain(identity);
    // Usage equal to a limit passes. Above it the run ends as context exhausted and the reply's
    // calls are not run; the missing failure kind tells terminate that this is not a failure of
    // the task.
    if (reply->usage.input_tokens > budget.max_model_input_tokens ||
        reply->usage.output_tokens > budget.max_model_output_tokens) {
      AgentRun next = m_detail.run;
      if (!next.exhaust_context(m_environment.now())) return invalid_state();
      return terminate(std::move(next), std::nullopt);
    }
    // A full-coverage call answers exactly its scheduled phase; any other
    // reply is never executed.
    if (!coverage_response_matches_scheduled_phase(m_checkpoint, registry, reply->calls)) {
      AgentRun next = m_detail.run;
      if (!next.fail(m_environment.now())) return invalid_state();
      return terminate(std::move(next), DocumentAgentFailureKind::InvalidGeneration);
    }
    // The exchange is added to a copy, which is validated and saved before it replaces
    // m_checkpoint. If validation refuses it, uncertain stores the checkpoint as it was before the
    // reply.
    DocumentAgentRuntimeCheckpoint candidate = m_checkpoint;
    PendingToolExchange exchange;
    exchange.model_call_sequence = identity.sequence;
    exchange.model_call_id = identity.idempotency_key;
    exchange.request_hash = identity.request_hash;
    exchange.gateway_request_id = reply->request_id;
    exchange.model = reply->model;
    exchange.calls = std::move(reply->calls);
    // One empty slot per call, in call order; an empty slot means the tool has not run yet. The
    // size is taken from exchange.calls because the reply's own list has just been moved away.
    exchange.results.assign(exchange.calls.size(), std::nullopt);
    candidate.pending_exchange = std::move(exchange);
    if (!validate_checkpoint(candidate, m_detail, m_environment.clock)) return uncertain(identity);
    auto saved = TRY(save_runner_step(m_store, m_detail.run, AgentRunEventType::ModelCallCompleted,
                                      model_identity_payload(identity, false), candidate));
    // Assigned only after the save succeeded, so memory does not get ahead of the store.
    m_checkpoint = std::move(candidate);
    m_detail = std::move(saved);
    return turn_goes_on();
  }

  storage::ProfileStore& m_store;
  // This and the checkpoint below are changed in place and outlive the step, unlike the copies of
  // the run made for transitions.
  AgentRunDetail& m_detail;
  DocumentAgentRuntimeCheckpoint& m_checkpoint;
  const DocumentAgentModelCalls& m_model;
  const DocumentAgentRunnerEnvironment& m_environment;
};

// One turn of an active run; `detail` follows every saved step.
TurnResult run_turn(storage::ProfileStore& store, AgentRunDetail& detail,
                    DocumentAgentRuntimeCheckpoint& checkpoint, const DocumentAgentModelCalls& model,
                    DocumentAgentRunControl& control, const DocumentAgentRunnerEnvironment& environment) {
  // The order decides which ending wins: a run that was cancelled and is also out of time ends as
  // cancelled, and too many failed tools in a row count before the time limit. Cancellation is
  // looked at before each turn, so no new model call starts after it is seen here.
  if (control.cancellation_requested()) return finished(cancel_run(store, detail, checkpoint, environment));
  if (checkpoint.consecutive_tool_failures >= kMaxConsecutiveToolFailures) {
    // Ends the run and builds the outcome at once, without another pass through the loop.
    auto failed = TRY(fail_detail_with_reason(store, detail, checkpoint,
                                              DocumentAgentFailureKind::InvalidGeneration, environment));
    return std::optional<DocumentAgentRunOutcome>(run_outcome::Failed{failed.run.contract.run_id});
  }
  if (active_time_exhausted(detail, environment.now())) {
    return finished(exhaust_budget(store, detail, checkpoint, environment));
  }
  switch (detail.run.state) {
    case AgentRunState::Preparing: {
      AgentRun next = detail.run;
      if (!next.enter_model_waiting(environment.now())) return invalid_state();
      return replaced(
          detail, save_runner_step(store, next, AgentRunEventType::StateChanged, Json(nullptr), checkpoint));
    }
    case AgentRunState::ModelWaiting: return ModelStep(store, detail, checkpoint, model, environment).run();
    case AgentRunState::ToolExecuting: {
      // A tool step gives either the final outcome or the run's new detail; the checkpoint is
      // passed by reference.
      auto step = TRY(run_tool_step(store, detail, checkpoint, control, environment));
      if (auto* outcome = std::get_if<DocumentAgentRunOutcome>(&step)) {
        return std::optional<DocumentAgentRunOutcome>(std::move(*outcome));
      }
      detail = std::get<AgentRunDetail>(std::move(step));
      return turn_goes_on();
    }
    default: return invalid_state();
  }
}

// Load, state check, checkpoint decoded and validated.
struct LoadedRun {
  AgentRunDetail detail;
  DocumentAgentRuntimeCheckpoint checkpoint;
};

RunnerResult<LoadedRun> load_interrupted(storage::ProfileStore& store, std::string_view run_id,
                                         std::initializer_list<AgentRunInterruptionReason> reasons,
                                         const DocumentAgentRunnerEnvironment& environment) {
  auto detail = TRY(storage::AgentRunStore(store).get_document_agent_run(run_id));
  // Each resuming method names the reasons it can handle, so a run paused for another reason is
  // refused instead of being resumed the wrong way. The interruption is tested for presence before
  // its reason is read.
  if (detail.run.state != AgentRunState::Interrupted || !detail.run.interruption ||
      std::find(reasons.begin(), reasons.end(), detail.run.interruption->reason) == reasons.end()) {
    return invalid_state();
  }
  auto checkpoint = TRY(decode_checkpoint(detail));
  TRY(validate_checkpoint(checkpoint, detail, environment.clock));
  return LoadedRun{std::move(detail), std::move(checkpoint)};
}

// After the store resumed the run: its inputs re-checked, its checkpoint validated.
RunnerResult<AgentRunDetail> finish_resume(storage::ProfileStore& store, RunnerResult<AgentRunDetail> resumed,
                                           const DocumentAgentRunnerEnvironment& environment) {
  if (!resumed) return resumed;
  // The checkpoint is decoded from the resumed detail, not taken from before the resume, and this
  // has to happen before the detail is moved into the check below.
  auto checkpoint = TRY(decode_checkpoint(*resumed));
  auto checked =
      validate_transitioned_runtime_inputs_or_settle(store, *std::move(resumed), checkpoint, environment);
  if (!checked) return checked;
  TRY(validate_checkpoint(checkpoint, *checked, environment.clock));
  return checked;
}

// Stale inputs are kept apart from other errors because callers settle the run for them, while
// other errors are simply passed on.
bool is_stale(const RunnerResult<void>& result) {
  return !result && std::holds_alternative<runner_error::StaleRuntimeInputs>(result.error());
}

}  // namespace

// Drives a stored run until it has an outcome. Nothing is kept between calls except in the store,
// so calling it again with the same id picks up from the last saved step.
RunnerResult<DocumentAgentRunOutcome> DocumentAgentRunner::run_with(storage::ProfileStore& store,
                                                                    std::string_view run_id,
                                                                    const DocumentAgentModelCalls& model,
                                                                    DocumentAgentRunControl& control) const {
  const DocumentAgentRunnerEnvironment& environment = m_environment;
  auto loaded = TRY(storage::AgentRunStore(store).get_document_agent_run(run_id));
  AgentRunDetail detail = std::move(loaded);
  auto decoded = TRY(decode_checkpoint(detail));
  DocumentAgentRuntimeCheckpoint checkpoint = std::move(decoded);
  for (;;) {
    // Repeated on each pass, because the previous turn may have changed both the detail and the
    // checkpoint. Later code relies on the two fitting together.
    TRY(validate_checkpoint(checkpoint, detail, environment.clock));
    if (!drives_loop(detail.run.state)) {
      auto outcome = TRY(outcome_for_inactive_run(detail, checkpoint));
      if (!outcome) return invalid_state();
      return *std::move(outcome);
    }
    // Checked before each turn, so that no model call or tool runs on inputs that have changed
    // since the run began. Stale inputs end in a settled outcome, not in an error.
    auto inputs = validate_runtime_inputs(store, detail, checkpoint, environment);
    if (is_stale(inputs)) return settle_stale_runtime_inputs(store, detail, checkpoint, environment);
    if (!inputs) return std::unexpected(std::move(inputs).error());
    // Asked again for a run in an active state, now that its inputs are known to hold: such a run
    // may already have its result waiting.
    auto ready = TRY(outcome_for_inactive_run(detail, checkpoint));
    if (ready) return *std::move(ready);

    AgentRunDetail before = detail;
    auto turn = run_turn(store, detail, checkpoint, model, control, environment);
    if (!turn) {
      // Other errors go back to the caller unchanged, and the run stays as last stored.
      if (!ledger_exhausted(turn.error())) return std::unexpected(std::move(turn).error());
      // Steps that keep the run active no longer fit in its journal; the
      // room kept for closing steps ends it instead of refusing every call.
      auto stored = TRY(storage::AgentRunStore(store).get_document_agent_run(run_id));
      // The checkpoint too is read back from the store. The one in memory may hold a change whose
      // save was refused, such as the phase that failed_call moves to the next call.
      auto stored_checkpoint = TRY(decode_checkpoint(stored));
      return exhaust_budget(store, std::move(stored), stored_checkpoint, environment);
    }
    // An empty optional means the turn was saved and the loop goes on.
    if (*turn) return **std::move(turn);
  }
}

// Builds the contract, tool state, opening messages and first checkpoint in memory and stores the
// attempt only once all of them have succeeded, so a setup error leaves no run behind. The
// returned id is then passed to run_with.
RunnerResult<std::string> DocumentAgentRunner::begin(
    storage::ProfileStore& store, std::string_view task_id,
    const core::agent_run::DocumentAgentBudget& budget) const {
  const DocumentAgentRunnerEnvironment& environment = m_environment;
  auto task_detail = TRY(store.tasks().get_task(task_id));
  const core::task::AgentTask& task = task_detail.task;
  if (task.execution_mode != core::task::TaskExecutionMode::DocumentLoopV1 || !task.primary_document_id) {
    return invalid_state();
  }
  auto document = TRY(store.get_document(*task.primary_document_id));
  storage::AgentRunStore runs(store);
  auto selection = TRY(runs.get_resource_selection(task_id));

  std::optional<storage::RunResources> resources;
  std::optional<DocumentAgentToolRegistry> registry;
  const bool answer = task.task_purpose == core::task::TaskPurpose::Conversation;
  // Without a resource selection the run delivers a proposal, even for a conversation task.
  const auto delivery = selection && answer ? core::agent_run::DocumentAgentDeliveryMode::Answer
                                            : core::agent_run::DocumentAgentDeliveryMode::Proposal;
  if (selection) {
    // No manifest is expected yet: the one built here is the manifest the run freezes. The
    // provider is gone after this block, so its workspace is copied into the resources.
    auto provider = RepositoryDocumentAgentResourceProvider::create(store, std::string(task_id), *selection,
                                                                    std::nullopt, environment.clock);
    if (!provider) return invalid_setup_error();
    resources = storage::RunResources{*selection, provider->workspace(), std::nullopt};
    const bool coverage_first =
        selection->retrieval_policy == core::resource_workspace::ResourceRetrievalPolicy::CoverageFirst;
    // Coverage-first reading is accepted only for answers under version 1 of the document question
    // schema. A ledger is also made for a selection that names a schema without reading coverage
    // first.
    if (coverage_first && (!answer || !is_document_qa_schema(*selection))) return invalid_setup_error();
    if (coverage_first || selection->coverage_schema) {
      auto ledger = core::coverage::CoverageLedger::new_v2(resources->workspace, resources->selection,
                                                           task.scope.instruction);
      if (!ledger) return invalid_setup_error();
      resources->coverage_ledger = *std::move(ledger);
    }
    auto tools = DocumentAgentToolRegistry::for_resource_workspace(task.scope, *selection, delivery,
                                                                   environment.clock);
    if (!tools) return invalid_setup_error();
    registry = *std::move(tools);
  } else {
    auto tools = DocumentAgentToolRegistry::for_scope(task.scope, environment.clock);
    if (!tools) return invalid_setup_error();
    registry = *std::move(tools);
  }
  const std::vector<std::string> tool_names = registry->names();

  std::string run_id = environment.new_id();
  // Tested before the addition, because overflowing a signed integer is undefined.
  if (task.attempt == std::numeric_limits<std::int64_t>::max()) return invalid_state();
  const std::int64_t attempt = task.attempt + 1;
  // The document is pinned by id and revision. The protocol version follows from whether there are
  // resources: V1_2 with them, V1 without.
  auto contract = core::agent_run::DocumentAgentRunContract::new_for_protocol(
      std::string(resources ? core::agent_run::kDocumentLoopV1_2 : core::agent_run::kDocumentLoopV1), run_id,
      std::string(task_id), attempt, task.scope, {document.id, document.revision}, tool_names, budget,
      delivery, environment.clock);
  if (!contract) return invalid_setup_error();
  auto tool_state = DocumentAgentToolState::from_frozen_document(std::string(task_id), task.scope, document,
                                                                 budget.max_draft_bytes, environment.clock);
  if (!tool_state) return std::unexpected(DocumentAgentRunnerError(runner_error::InvalidToolState{}));
  auto contract_hash = contract->contract_hash();
  if (!contract_hash) return invalid_setup_error();
  // A reading that keeps a coverage ledger tells the model from its first message what is to be read.
  const core::coverage::CoverageLedger* ledger =
      resources && resources->coverage_ledger ? &*resources->coverage_ledger : nullptr;
  // The ledger pointer refers into `resources`, which must therefore not be reassigned from here
  // on.
  auto messages = resources ? core::agent_protocol::context::initial_resource_messages(
                                  *contract, task.scope, resources->selection, resources->workspace.manifest,
                                  ledger, environment.clock)
                            : core::agent_protocol::context::initial_messages(*contract, task.scope);
  if (!messages) return invalid_setup_error();

  DocumentAgentRuntimeCheckpoint checkpoint;
  // The hashes tie the checkpoint to this contract, selection and manifest.
  checkpoint.contract_hash = *contract_hash;
  if (resources) {
    checkpoint.resource_selection_hash = resources->selection.selection_hash;
    checkpoint.resource_manifest_hash = resources->workspace.manifest.manifest_hash;
  }
  checkpoint.messages = *std::move(messages);
  checkpoint.tool_state = *std::move(tool_state);
  if (ledger != nullptr) {
    checkpoint.coverage_ledger_hash = ledger->hash;
    // The estimate gets the largest possible number of remaining calls, so the planned and
    // worst-case figures do not depend on this run's turn budget.
    auto work = TRY(coverage_fragment_work(resources->workspace, task.scope.instruction));
    auto estimate = core::coverage_scheduler::coverage_call_estimate(
        resources->workspace.manifest, work,
        {.remaining_model_calls = std::numeric_limits<std::uint32_t>::max(), .version = 1});
    if (!estimate) return invalid_setup_error();
    CoverageRuntimeCheckpoint runtime;
    runtime.planned_model_calls = estimate->planned_calls;
    runtime.worst_case_model_calls = estimate->worst_case_calls;
    checkpoint.coverage_runtime = std::move(runtime);
    // The first phase is scheduled for call 1 before the checkpoint is serialized; accept_reply
    // later holds the model's reply against the scheduled phase.
    TRY(schedule_coverage_phase(checkpoint, *ledger, resources->workspace, task.scope.instruction, 1,
                                budget.max_model_turns, *registry, budget));
  }
  auto value = TRY(runner_checkpoint_json(checkpoint));
  auto begun = TRY(resources ? runs.begin_document_agent_attempt_with_resource_workspace(
                                   task_id, run_id, tool_names, budget, value, *resources)
                             : runs.begin_document_agent_attempt(task_id, run_id, tool_names, budget, value));
  // Checks the checkpoint against the run as the store returned it, before the first step is built
  // on it.
  TRY(validate_checkpoint(checkpoint, begun, environment.clock));
  // If this step fails, the attempt is already stored. run_with makes the same transition for a
  // run it finds in Preparing.
  AgentRun next = begun.run;
  if (!next.enter_model_waiting(environment.now())) return invalid_state();
  TRY(save_runner_step(store, next, AgentRunEventType::StateChanged, Json(nullptr), checkpoint));
  return run_id;
}

// Starts a new run from one that used up its budget, taking over its coverage ledger and tool
// state but not its conversation. The old run keeps its state; the new one gets its own id,
// contract, attempt number and budget.
RunnerResult<std::string> DocumentAgentRunner::continue_after_budget(
    storage::ProfileStore& store, std::string_view run_id,
    const core::agent_run::DocumentAgentBudget& budget) const {
  const DocumentAgentRunnerEnvironment& environment = m_environment;
  auto detail = TRY(storage::AgentRunStore(store).get_document_agent_run(run_id));
  const auto& contract = detail.run.contract;
  // Only answer runs of the V1_2 protocol can be continued this way.
  if (detail.run.state != AgentRunState::BudgetExhausted ||
      contract.protocol_version != core::agent_run::kDocumentLoopV1_2 ||
      contract.delivery_mode != core::agent_run::DocumentAgentDeliveryMode::Answer) {
    return invalid_state();
  }
  auto checkpoint = TRY(decode_checkpoint(detail));
  TRY(validate_checkpoint(checkpoint, detail, environment.clock));
  auto inputs = validate_runtime_inputs(store, detail, checkpoint, environment);
  if (is_stale(inputs)) {
    // The run is settled in the store first and the caller still gets StaleRuntimeInputs. If
    // settling fails, that error is returned instead.
    auto value = TRY(runner_checkpoint_json(checkpoint));
    TRY(storage::AgentRunStore(store).settle_stale_document_agent_recovery(run_id, value));
    return stale_runtime_inputs();
  }
  if (!inputs) return std::unexpected(std::move(inputs).error());
  storage::AgentRunStore runs(store);
  auto selection = TRY(runs.get_resource_selection(contract.task_id));
  if (!selection ||
      selection->retrieval_policy != core::resource_workspace::ResourceRetrievalPolicy::CoverageFirst ||
      !is_document_qa_schema(*selection)) {
    return invalid_checkpoint();
  }
  auto provider = TRY(resource_provider_for_checkpoint(store, detail, checkpoint, environment));
  if (!provider) return invalid_checkpoint();
  const core::resource_workspace::ResourceWorkspace& workspace = provider->workspace();
  // The ledger is loaded for the old run and shows what has been read so far. Together with the
  // check against the question below, this ensures that the progress taken over belongs to the
  // same question.
  auto ledger = TRY(runs.get_coverage_ledger(run_id, *selection, workspace));
  if (!ledger) return invalid_checkpoint();
  // A copy: the checkpoint is moved into the next attempt's before the question schedules its phase.
  const std::string question = checkpoint.tool_state.scope.instruction;
  auto validates = ledger->validates_question(question);
  // Two tests: the check itself can fail, and it can succeed with the answer no.
  if (!validates || !*validates) return invalid_checkpoint();
  auto task_detail = TRY(store.tasks().get_task(contract.task_id));
  const core::task::AgentTask& task = task_detail.task;
  if (!task.primary_document_id) return invalid_state();
  auto document = TRY(store.get_document(*task.primary_document_id));
  std::string new_run_id = environment.new_id();
  // The attempt number comes from the task as read just now, not from the old contract, and is
  // guarded against overflow before 1 is added.
  if (task.attempt == std::numeric_limits<std::int64_t>::max()) return invalid_state();
  auto next_contract = core::agent_run::DocumentAgentRunContract::new_for_protocol(
      std::string(core::agent_run::kDocumentLoopV1_2), new_run_id, contract.task_id, task.attempt + 1,
      task.scope, {document.id, document.revision}, contract.available_tools, budget,
      core::agent_run::DocumentAgentDeliveryMode::Answer, environment.clock);
  if (!next_contract) return invalid_setup_error();
  auto contract_hash = next_contract->contract_hash();
  if (!contract_hash) return invalid_setup_error();
  auto messages = core::agent_protocol::context::initial_resource_messages(
      *next_contract, task.scope, *selection, workspace.manifest, &*ledger, environment.clock);
  if (!messages) return invalid_setup_error();
  // Must come before the move and before `runtime` is bound below, which dereferences this
  // optional.
  if (!checkpoint.coverage_runtime) return invalid_checkpoint();
  // Moving keeps the tool state and the planned call figures; what belonged to the old run alone
  // is overwritten below. `checkpoint` must not be read after this.
  DocumentAgentRuntimeCheckpoint next_checkpoint = std::move(checkpoint);
  next_checkpoint.contract_hash = *contract_hash;
  next_checkpoint.coverage_ledger_hash = ledger->hash;
  next_checkpoint.messages = *std::move(messages);
  // The messages start afresh, so a leftover exchange would answer a conversation that is no
  // longer there. The failure count is cleared as well, or the new run could be failed on its
  // first turn.
  next_checkpoint.pending_exchange.reset();
  next_checkpoint.consecutive_tool_failures = 0;
  auto& runtime = *next_checkpoint.coverage_runtime;
  // Added in 64 bits and then capped, since two 32-bit counts could wrap. Over several
  // continuations the calls add up: 24 earlier calls and 16 turns in this run give 40.
  const std::uint64_t prior = std::uint64_t{runtime.prior_model_calls} + detail.run.model_turns;
  runtime.prior_model_calls =
      static_cast<std::uint32_t>(std::min<std::uint64_t>(prior, std::numeric_limits<std::uint32_t>::max()));
  // The old schedule names a call number of the old run. The new run counts from 1, and its first
  // phase is chosen below from what the ledger still leaves to read.
  runtime.scheduled.reset();
  auto registry = DocumentAgentToolRegistry::for_resource_workspace(
      task.scope, *selection, core::agent_run::DocumentAgentDeliveryMode::Answer, environment.clock);
  if (!registry) return invalid_setup_error();
  TRY(schedule_coverage_phase(next_checkpoint, *ledger, workspace, question, 1, budget.max_model_turns,
                              *registry, budget));
  auto value = TRY(runner_checkpoint_json(next_checkpoint));
  // Carries the ledger with its progress, so the new attempt does not begin the reading again.
  const storage::RunResources resources{*selection, workspace, *ledger};
  auto begun = TRY(runs.begin_document_agent_attempt_with_resource_workspace(
      contract.task_id, new_run_id, contract.available_tools, budget, value, resources));
  TRY(validate_checkpoint(next_checkpoint, begun, environment.clock));
  AgentRun next = begun.run;
  if (!next.enter_model_waiting(environment.now())) return invalid_state();
  // The payload names the run this one continues.
  auto saved = TRY(save_runner_step(
      store, next, AgentRunEventType::StateChanged,
      Json{{"continuedFromRunId", std::string(run_id)}, {"reason", "budget_extension_confirmed"}},
      next_checkpoint));
  // What was actually saved is decoded and its inputs are checked once more, because they may have
  // changed while the new attempt was being set up.
  auto saved_checkpoint = TRY(decode_checkpoint(saved));
  auto settled =
      TRY(validate_transitioned_runtime_inputs_or_settle(store, saved, saved_checkpoint, environment));
  TRY(validate_checkpoint(saved_checkpoint, settled, environment.clock));
  return new_run_id;
}

namespace {

// Resumes an interrupted run as it stands, its conversation unchanged: the run's inputs are checked
// first, and stale ones settle the run through `settle_stale` and answer StaleRuntimeInputs.
template <class SettleStale>
RunnerResult<AgentRunDetail> resume_unchanged(storage::ProfileStore& store, std::string_view run_id,
                                              std::initializer_list<AgentRunInterruptionReason> reasons,
                                              SettleStale settle_stale,
                                              const DocumentAgentRunnerEnvironment& environment) {
  // The checkpoint is serialized before the inputs are checked, since both ways on need it:
  // settling a stale run and resuming a sound one.
  auto loaded = TRY(load_interrupted(store, run_id, reasons, environment));
  auto value = TRY(runner_checkpoint_json(loaded.checkpoint));
  storage::AgentRunStore runs(store);
  auto inputs = validate_runtime_inputs(store, loaded.detail, loaded.checkpoint, environment);
  if (is_stale(inputs)) {
    // A failure to settle is returned in place of StaleRuntimeInputs, so the caller sees that
    // answer only when the run has really been settled.
    TRY(settle_stale(runs, value));
    return stale_runtime_inputs();
  }
  if (!inputs) return std::unexpected(std::move(inputs).error());
  // The false and the missing hash say that no call is given up; abandon_uncertain_response passes
  // true.
  return finish_resume(store, runs.resume_document_agent_run(run_id, false, std::nullopt, value),
                       environment);
}

}  // namespace

RunnerResult<AgentRunDetail> DocumentAgentRunner::resume_after_pause(storage::ProfileStore& store,
                                                                     std::string_view run_id) const {
  // A run paused by an uncertain call or waiting for guidance is refused here with an invalid
  // state, as those pauses need a decision this method does not ask for.
  return resume_unchanged(
      store, run_id,
      {AgentRunInterruptionReason::ClientRestarted, AgentRunInterruptionReason::ManualPause,
       AgentRunInterruptionReason::QuotaInsufficient},
      [run_id](storage::AgentRunStore& runs, const Json& value) {
        return runs.settle_stale_document_agent_recovery(run_id, value);
      },
      m_environment);
}

RunnerResult<AgentRunDetail> DocumentAgentRunner::resume_uncertain_response(storage::ProfileStore& store,
                                                                            std::string_view run_id) const {
  // On success the call is not sent yet. The next model turn looks for the retry marker as the
  // last event and sends the call again under its old key; without the marker it would be recorded
  // as uncertain once more.
  auto resumed = resume_unchanged(
      store, run_id, {AgentRunInterruptionReason::ModelCallUncertain},
      [run_id](storage::AgentRunStore& runs, const Json& value) {
        return runs.abandon_stale_document_agent_uncertain_response(run_id, value);
      },
      m_environment);
  // With the journal's room for active steps used up every retry would be
  // refused alike: the call is abandoned instead, which ends the run.
  if (!resumed && ledger_exhausted(resumed.error())) return abandon_uncertain_response(store, run_id);
  return resumed;
}

RunnerResult<AgentRunDetail> DocumentAgentRunner::resume_with_guidance(storage::ProfileStore& store,
                                                                       std::string_view run_id,
                                                                       std::string guidance) const {
  const DocumentAgentRunnerEnvironment& environment = m_environment;
  // Works on a copy of the checkpoint, so the loaded one stays as stored until the guidance has
  // proved usable.
  auto loaded = TRY(load_interrupted(
      store, run_id,
      {AgentRunInterruptionReason::UserInputRequired, AgentRunInterruptionReason::InsufficientContext},
      environment));
  TRY(validate_runtime_inputs(store, loaded.detail, loaded.checkpoint, environment));
  DocumentAgentRuntimeCheckpoint checkpoint = loaded.checkpoint;
  // Of the runs with these reasons, only those whose exchange ended in a pause for insufficient
  // context can take guidance. Each test must hold before the next one dereferences.
  if (!checkpoint.pending_exchange || !checkpoint.pending_exchange->terminal ||
      !std::holds_alternative<terminal_action::PauseInsufficientContext>(
          *checkpoint.pending_exchange->terminal)) {
    return invalid_checkpoint();
  }
  const PendingToolExchange exchange = *std::move(checkpoint.pending_exchange);
  // Needed after the move: an optional whose value was moved away still counts as holding one, and
  // the next model turn would take it for a batch to start.
  checkpoint.pending_exchange.reset();
  // The finished exchange goes into the conversation before the guidance, so the model sees its
  // calls and their results first and the person's words as the latest message.
  TRY(append_completed_exchange(checkpoint.messages, exchange));
  checkpoint.messages.push_back(DocumentAgentModelMessage::user(guidance));
  // The person has stepped in, so earlier tool failures no longer count; left at the maximum, they
  // would end the run on its next turn.
  checkpoint.consecutive_tool_failures = 0;
  // The request the next turn sends is built before anything is stored:
  // guidance it refuses (blank, NUL, too large) would stop every later turn.
  TRY(next_request(loaded.detail, checkpoint, checkpoint.messages, environment));
  auto value = TRY(runner_checkpoint_json(checkpoint));
  // The guidance is moved only here, after the message above was made from it.
  return finish_resume(store,
                       storage::AgentRunStore(store).resume_document_agent_run_with_guidance(
                           run_id, std::move(guidance), value),
                       environment);
}

// Gives up a sent call whose result is unknown. The run then goes on with a new call if it has a
// turn left.
RunnerResult<AgentRunDetail> DocumentAgentRunner::abandon_uncertain_response(storage::ProfileStore& store,
                                                                             std::string_view run_id) const {
  const DocumentAgentRunnerEnvironment& environment = m_environment;
  auto loaded =
      TRY(load_interrupted(store, run_id, {AgentRunInterruptionReason::ModelCallUncertain}, environment));
  auto value = TRY(runner_checkpoint_json(loaded.checkpoint));
  storage::AgentRunStore runs(store);
  auto inputs = validate_runtime_inputs(store, loaded.detail, loaded.checkpoint, environment);
  // Here stale inputs are not an error: the caller gets the detail of the abandoned run, while
  // resuming answers StaleRuntimeInputs.
  if (is_stale(inputs)) return runs.abandon_stale_document_agent_uncertain_response(run_id, value);
  if (!inputs) return std::unexpected(std::move(inputs).error());
  std::optional<std::string> replacement;
  const auto& run = loaded.detail.run;
  // The hash of the next request is needed only if another call is possible. At 15 of 16 turns it
  // is built from the unchanged messages; at 16 of 16 no replacement is passed.
  if (run.model_turns < run.contract.budget.max_model_turns) {
    auto request =
        TRY(next_request(loaded.detail, loaded.checkpoint, loaded.checkpoint.messages, environment));
    auto hash = request.request_hash();
    if (!hash) return invalid_setup_error();
    replacement = *std::move(hash);
  }
  return finish_resume(store, runs.resume_document_agent_run(run_id, true, std::move(replacement), value),
                       environment);
}

}  // namespace orvo::desktop::document_agent_runtime
