// The moves of a running document-agent run: its model calls (prepare,
// dispatch, terminal completion), its ordinary steps and the start-up
// recovery of runs a stopped process left active.

#include <nlohmann/json.hpp>

#include <algorithm>

#include "core/id/new_id.h"
#include "core/tasks/agent_task.h"
#include "core/tasks/task_detail.h"
#include "core/text/utf8.h"
#include "storage/agent_run_repository/agent_run_repository.h"
#include "storage/agent_run_repository/resource_workspace_repository.h"
#include "storage/agent_run_repository/run_step_rules.h"
#include "storage/repository/document_rows.h"
#include "storage/repository/stored_timestamp.h"
#include "storage/runs/agent_run_store.h"
#include "storage/store_handle/store_handle_internal.h"
#include "storage/tasks/task_proposals.h"
#include "storage/tasks/task_repository.h"
#include "storage/tasks/task_scope_checks.h"
#include "storage/tasks/task_source_links.h"

namespace orvo::storage {
namespace {

namespace repo = agent_run_repository;
using core::agent_run::AgentRun;
using core::agent_run::AgentRunCheckpoint;
using core::agent_run::AgentRunDetail;
using core::agent_run::AgentRunEvent;
using core::agent_run::AgentRunEventType;
using core::agent_run::AgentRunInterruptionReason;
using core::agent_run::AgentRunState;
using core::agent_run::JsonPayload;
using core::agent_run::PreparedModelCallIdentity;

StorageError move_invalid(std::string_view text) { return StorageError::invalid_data(std::string(text)); }

// Whether write_move updates the run row. Keep serves the settlement of a run whose budget is
// already exhausted, where the task, the journal and the checkpoint change but the run does not.
enum class RunRow { Update, Keep };

// The writes that end every move, in the journal's order: the task, the run row
// (kept as stored when the move leaves the run's state alone), the move's
// events, then the checkpoint that names the last of them.
StorageResult<void> write_move(Database& db, const core::task::AgentTask& task, const AgentRun& run,
                               std::initializer_list<const AgentRunEvent*> events,
                               const AgentRunCheckpoint& checkpoint, RunRow run_row = RunRow::Update) {
  TRY(persist_task(db, task));
  if (run_row == RunRow::Update) TRY(repo::update_run(db, run));
  // The events go in as listed, so callers list them by rising sequence. The pointers are borrowed
  // from the caller's locals. Each insert is given the run's state after the move, even for an
  // event that comes before the change of state.
  for (const AgentRunEvent* event : events) TRY(repo::insert_event(db, *event, run.state));
  return repo::upsert_checkpoint(db, checkpoint);
}

constexpr std::string_view kEventsExhausted = "Document Agent Run event count is exhausted";
// Moves that write two events take n and n + 1 and refuse n >= 511: with n = 510 the pair is 510
// and 511, while n = 511 would need 512.
constexpr std::int64_t kLastEventSequence = 511;

// Exactly 64 ASCII hex digits, either case.
bool is_request_hash(std::string_view text) {
  return text.size() == 64 && std::all_of(text.begin(), text.end(), [](unsigned char c) {
           return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
         });
}

// A time for a move that does not change the run row: never before the run's
// last change, so that a clock stepped back cannot order an event before it.
core::Timestamp move_time(const core::UtcClock& clock, const AgentRun& run) {
  // With a last change at 10:00:05 and a clock reading 10:00:03, the move is stamped 10:00:05.
  return std::max(clock(), run.updated_at);
}

// The payload that names a prepared call when it completes or when recovery finds it uncertain.
// The idempotency key doubles as the call's id.
nlohmann::json prepared_payload(const PreparedModelCallIdentity& prepared) {
  return {{"modelCallId", prepared.idempotency_key},
          {"modelCallSequence", prepared.sequence},
          {"requestHash", prepared.request_hash}};
}

// Tells save_step_inner whether the open call's identity goes into the next checkpoint. A
// completed call is settled, so its identity is dropped whatever the state; otherwise it is kept
// while the run is active or interrupted, and dropped in the remaining states, where no call will
// follow.
bool leaves_prepared_call(AgentRunEventType type, AgentRunState state) {
  if (type == AgentRunEventType::ModelCallCompleted) return false;
  switch (state) {
    case AgentRunState::Preparing:
    case AgentRunState::ModelWaiting:
    case AgentRunState::ToolExecuting:
    case AgentRunState::Interrupted:
    case AgentRunState::Finalizing: return true;
    default: return false;
  }
}

// The states that save_step_inner refuses as a target, because they belong together with a change
// to a proposal. CompletedNoChange, the end of an answer, is not one of them.
bool is_review_state(AgentRunState state) {
  return state == AgentRunState::AwaitingReview || state == AgentRunState::CompletedAccepted ||
         state == AgentRunState::CompletedRejected || state == AgentRunState::CompletedSuperseded;
}

}  // namespace

// First half of sending a model call: gives the call an idempotency key and stores it with the
// request hash in an event and the checkpoint. The turn is not counted yet;
// mark_document_agent_model_call_dispatched does that. The run row and the task therefore stay as
// they are, and write_move is not used.
StorageResult<AgentRunDetail> AgentRunStore::prepare_document_agent_model_call(
    std::string_view run_id, std::string request_hash, const nlohmann::json& checkpoint_payload) {
  if (!is_request_hash(request_hash)) {
    return std::unexpected(move_invalid("Document Agent model request Hash is invalid"));
  }
  const core::UtcClock clock = m_store->clock();
  return store_write_transaction(*m_store, [&](Database& db) -> StorageResult<AgentRunDetail> {
    const AgentRunDetail detail = TRY(repo::load_run_detail(db, run_id));
    const AgentRun& run = detail.run;
    // An open prepared call must be settled before the next one. With a budget of 8 turns, a run
    // that has used 7 may prepare its last call, and one that has used 8 may not.
    if (run.state != AgentRunState::ModelWaiting || detail.checkpoint.prepared_model_call ||
        run.model_turns >= run.contract.budget.max_model_turns) {
      return std::unexpected(
          move_invalid("Document Agent can prepare only one model call at a model boundary"));
    }
    // The number comes from the journal and is checked against the run's own counter: after 2
    // counted turns the next call must be number 3. A disagreement stops the move before anything
    // is written.
    const std::int64_t sequence = TRY(repo::next_model_call_sequence(detail));
    if (sequence != static_cast<std::int64_t>(run.model_turns) + 1) {
      return std::unexpected(
          move_invalid("Document Agent model call ledger disagrees with its budget counter"));
    }
    std::string key = core::new_id();
    const std::int64_t n = TRY(repo::next_event_sequence(db, run.contract.run_id, run.state));
    const nlohmann::json payload = {
        {"idempotencyKey", key}, {"modelCallSequence", sequence}, {"requestHash", request_hash}};
    const auto event = TRY(AgentRunEvent::create(run.contract.run_id, n, AgentRunEventType::ModelCallPrepared,
                                                 JsonPayload(payload), move_time(clock, run)));
    auto checkpoint = TRY(AgentRunCheckpoint::create(run, n, JsonPayload(checkpoint_payload)));
    // A checkpoint from create() starts without a prepared call, so it is set here. This line
    // moves the key and the hash away, which is why the event that copies both is built above.
    TRY(checkpoint.prepare_model_call(sequence, std::move(key), std::move(request_hash)));
    // The event goes in before the checkpoint that names its sequence.
    TRY(repo::insert_event(db, event, run.state));
    TRY(repo::upsert_checkpoint(db, checkpoint));
    return repo::load_run_detail(db, run.contract.run_id);
  });
}

// Second half of sending a model call: the caller repeats the identity it was given, and the turn
// is counted against the budget. From here on a stopped process leaves the call's outcome unknown,
// which recovery tells apart from a call that was only prepared.
StorageResult<AgentRunDetail> AgentRunStore::mark_document_agent_model_call_dispatched(
    std::string_view run_id, std::int64_t sequence, std::string_view idempotency_key,
    std::string_view request_hash, const nlohmann::json& checkpoint_payload) {
  if (!is_request_hash(request_hash)) {
    return std::unexpected(move_invalid("Document Agent model request Hash is invalid"));
  }
  const core::UtcClock clock = m_store->clock();
  return store_write_transaction(*m_store, [&](Database& db) -> StorageResult<AgentRunDetail> {
    const AgentRunDetail detail = TRY(repo::load_run_detail(db, run_id));
    const AgentRun& run = detail.run;
    const auto& prepared = detail.checkpoint.prepared_model_call;
    if (!prepared) return std::unexpected(move_invalid("Document Agent model call was not prepared"));
    // The last comparison also refuses a second dispatch of the same call. Call 3 is dispatched
    // while the counter reads 2; afterwards the counter reads 3 and a dispatch would have to be
    // number 4.
    if (run.state != AgentRunState::ModelWaiting || sequence != prepared->sequence ||
        idempotency_key != prepared->idempotency_key || request_hash != prepared->request_hash ||
        sequence != static_cast<std::int64_t>(run.model_turns) + 1) {
      return std::unexpected(
          move_invalid("Document Agent dispatched model identity does not match its checkpoint"));
    }
    const std::int64_t n = TRY(repo::next_event_sequence(db, run.contract.run_id, run.state));
    AgentRun successor = run;
    TRY(successor.record_model_turn(move_time(clock, run)));
    TRY(AgentRun::validate_successor(run, successor));
    // The same key is stored under two names. abandon_stale_document_agent_uncertain_response
    // later searches the journal for this event as proof that the prepared call was dispatched.
    const nlohmann::json payload = {{"idempotencyKey", prepared->idempotency_key},
                                    {"modelCallId", prepared->idempotency_key},
                                    {"modelCallSequence", prepared->sequence},
                                    {"requestHash", prepared->request_hash}};
    const auto event =
        TRY(AgentRunEvent::create(run.contract.run_id, n, AgentRunEventType::ModelCallDispatched,
                                  JsonPayload(payload), successor.updated_at));
    auto checkpoint = TRY(AgentRunCheckpoint::create(successor, n, JsonPayload(checkpoint_payload)));
    // The identity stays in the checkpoint after dispatch, because completing the call and
    // recovering from a stop both need to name it.
    TRY(checkpoint.prepare_model_call(prepared->sequence, prepared->idempotency_key, prepared->request_hash));
    TRY(repo::update_run(db, successor));
    TRY(repo::insert_event(db, event, successor.state));
    TRY(repo::upsert_checkpoint(db, checkpoint));
    return repo::load_run_detail(db, run.contract.run_id);
  });
}

// Ends the run as failed in the same move that completes its model call, and gives the task the
// error text of the reason.
StorageResult<AgentRunDetail> AgentRunStore::complete_document_agent_model_call_with_failure(
    const AgentRun& successor, const nlohmann::json& checkpoint_payload,
    core::agent_run::DocumentAgentTaskFailureReason reason) {
  return complete_model_call_inner(successor, checkpoint_payload, reason);
}

// Ends the run without a separate reason; the terminal code then comes from the successor's state.
StorageResult<AgentRunDetail> AgentRunStore::complete_document_agent_model_call_and_terminate(
    const AgentRun& successor, const nlohmann::json& checkpoint_payload) {
  return complete_model_call_inner(successor, checkpoint_payload, std::nullopt);
}

// Writes two events in one transaction, the completion of the call and then the change to a
// terminal state, so the journal does not show a finished call on a run still waiting for it. The
// successor is built by the caller and checked against the run as stored now.
StorageResult<AgentRunDetail> AgentRunStore::complete_model_call_inner(
    const AgentRun& successor, const nlohmann::json& checkpoint_payload,
    std::optional<core::agent_run::DocumentAgentTaskFailureReason> reason) {
  return store_write_transaction(*m_store, [&](Database& db) -> StorageResult<AgentRunDetail> {
    const AgentRunDetail detail = TRY(repo::load_run_detail(db, successor.contract.run_id));
    const AgentRun& stored = detail.run;
    TRY(AgentRun::validate_successor(stored, successor));
    if (stored.state != AgentRunState::ModelWaiting ||
        (successor.state != AgentRunState::ContextExhausted && successor.state != AgentRunState::Failed)) {
      return std::unexpected(
          move_invalid("a completed Document Agent model call can terminate only from model waiting"));
    }
    // A run that ran out of context therefore cannot carry a task failure reason.
    if (reason && successor.state != AgentRunState::Failed) {
      return std::unexpected(move_invalid("a Document Agent task failure reason requires a failed Run"));
    }
    const auto& prepared = detail.checkpoint.prepared_model_call;
    if (!prepared) {
      return std::unexpected(
          move_invalid("terminal Document Agent model completion has no prepared identity"));
    }
    const nlohmann::json completion = prepared_payload(*prepared);
    TRY(repo::validate_run_step_event(detail, stored, AgentRunEventType::ModelCallCompleted, completion));
    const std::int64_t n = TRY(repo::next_event_sequence(db, stored.contract.run_id, successor.state));
    // Two events follow, so there must be room for n + 1 as well.
    if (n >= kLastEventSequence) return std::unexpected(move_invalid(kEventsExhausted));
    auto completed =
        TRY(AgentRunEvent::create(stored.contract.run_id, n, AgentRunEventType::ModelCallCompleted,
                                  JsonPayload(completion), successor.updated_at));
    const std::string_view terminal = reason ? core::agent_run::terminal_reason_code(*reason)
                                             : core::agent_run::terminal_reason_for_state(successor.state);
    const nlohmann::json state_payload = {{"terminalReason", terminal}};

    // The second event has to be judged against the journal as it stands after the first. This
    // copy in memory plays that part: it holds the completion event and a checkpoint without the
    // prepared call, still built from the waiting run. It is not stored; the checkpoint written
    // below names event n + 1.
    AgentRunDetail after_completion = detail;
    after_completion.events.push_back(completed);
    after_completion.checkpoint = TRY(AgentRunCheckpoint::create(stored, n, JsonPayload(checkpoint_payload)));
    TRY(repo::validate_run_step_event(after_completion, successor, AgentRunEventType::StateChanged,
                                      state_payload));
    const auto state_event =
        TRY(AgentRunEvent::create(stored.contract.run_id, n + 1, AgentRunEventType::StateChanged,
                                  JsonPayload(state_payload), successor.updated_at));
    const auto checkpoint =
        TRY(AgentRunCheckpoint::create(successor, n + 1, JsonPayload(checkpoint_payload)));

    core::task::AgentTask task = TRY(required_task(db, successor.contract.task_id, successor.updated_at));
    TRY(repo::synchronize_task_for_run(task, stored, successor));
    // Set after the synchronization, so that this text is the one persisted.
    if (reason) task.last_error = std::string(core::agent_run::task_last_error(*reason));

    TRY(write_move(db, task, successor, {&completed, &state_event}, checkpoint));
    return repo::load_run_detail(db, stored.contract.run_id);
  });
}

// An ordinary step with neither a failure reason nor a coverage update. The three public step
// methods share save_step_inner, so the same checks hold for them.
StorageResult<AgentRunDetail> AgentRunStore::save_document_agent_run_step(
    const AgentRun& successor, AgentRunEventType type, const nlohmann::json& event_payload,
    const nlohmann::json& checkpoint_payload) {
  return save_step_inner(successor, type, event_payload, checkpoint_payload, std::nullopt, nullptr);
}

// Fixes the event type to StateChanged, since a failure is a change of state; the shared method
// refuses the reason unless the successor is failed.
StorageResult<AgentRunDetail> AgentRunStore::save_document_agent_run_failure_step(
    const AgentRun& successor, const nlohmann::json& event_payload, const nlohmann::json& checkpoint_payload,
    core::agent_run::DocumentAgentTaskFailureReason reason) {
  return save_step_inner(successor, AgentRunEventType::StateChanged, event_payload, checkpoint_payload,
                         reason, nullptr);
}

// Stores the coverage ledger in the transaction of the step it belongs to, so a refused ledger
// update also stops the step.
StorageResult<AgentRunDetail> AgentRunStore::save_document_agent_run_step_with_coverage_ledger(
    const AgentRun& successor, AgentRunEventType type, const nlohmann::json& event_payload,
    const nlohmann::json& checkpoint_payload, const CoverageUpdate& coverage) {
  return save_step_inner(successor, type, event_payload, checkpoint_payload, std::nullopt, &coverage);
}

// Records one step as one event, a new checkpoint and the matching task. It turns away the moves
// that have methods of their own, namely resuming, entering review and leaving it. The refusals
// come before the first write.
StorageResult<AgentRunDetail> AgentRunStore::save_step_inner(
    const AgentRun& successor, AgentRunEventType type, const nlohmann::json& event_payload,
    const nlohmann::json& checkpoint_payload,
    std::optional<core::agent_run::DocumentAgentTaskFailureReason> reason, const CoverageUpdate* coverage) {
  return store_write_transaction(*m_store, [&](Database& db) -> StorageResult<AgentRunDetail> {
    const AgentRunDetail detail = TRY(repo::load_run_detail(db, successor.contract.run_id));
    const AgentRun& stored = detail.run;
    TRY(AgentRun::validate_successor(stored, successor));
    // Resuming goes through resume_inner, which compares the cursor with the checkpoint and checks
    // the task's scope again. A step here would skip both. Moving from interrupted to failed is
    // not stopped by this test.
    if (stored.state == AgentRunState::Interrupted &&
        (successor.state == AgentRunState::Preparing || successor.state == AgentRunState::ModelWaiting ||
         successor.state == AgentRunState::ToolExecuting || successor.state == AgentRunState::Finalizing)) {
      return std::unexpected(
          move_invalid("interrupted Document Agent Runs must use the dedicated resume command"));
    }
    // A run enters review in finalize_document_agent_proposal, which stores the proposal in the
    // same transaction. Allowed here, a run could await review with no proposal to look at.
    if (stored.state == AgentRunState::AwaitingReview || is_review_state(successor.state)) {
      return std::unexpected(
          move_invalid("Document Agent review transitions must share the Proposal transaction"));
    }
    // A ModelCallCompleted event, for example, cannot by itself take a run from model waiting to
    // tool executing; that change needs its own event, so that the journal shows it.
    if (successor.state != stored.state && type != AgentRunEventType::StateChanged &&
        type != AgentRunEventType::ModelCallUncertain) {
      return std::unexpected(
          move_invalid("Document Agent state transitions require an explicit state event"));
    }
    const bool uncertain_run = successor.interruption && successor.interruption->reason ==
                                                             AgentRunInterruptionReason::ModelCallUncertain;
    // Comparing the two flags refuses both mismatches: an uncertain run recorded with another
    // event, and the uncertain event on a run interrupted for another reason or not at all.
    if (uncertain_run != (type == AgentRunEventType::ModelCallUncertain)) {
      return std::unexpected(move_invalid("uncertain model state and event type must match"));
    }
    TRY(repo::validate_run_step_event(detail, successor, type, event_payload));
    const auto tool_index = TRY(repo::next_checkpoint_tool_call_index(detail, successor, type));

    core::task::AgentTask task = TRY(required_task(db, successor.contract.task_id, successor.updated_at));
    TRY(repo::synchronize_task_for_run(task, stored, successor));
    // The reason's text replaces whatever error the synchronization left on the task. A refusal
    // here still leaves the store untouched, as only values in memory have changed.
    if (reason) {
      if (successor.state != AgentRunState::Failed) {
        return std::unexpected(move_invalid("a Document Agent task failure reason requires a failed Run"));
      }
      task.last_error = std::string(core::agent_run::task_last_error(*reason));
    }

    const std::int64_t n = TRY(repo::next_event_sequence(db, stored.contract.run_id, successor.state));
    const auto event = TRY(AgentRunEvent::create(stored.contract.run_id, n, type, JsonPayload(event_payload),
                                                 successor.updated_at));
    // Creating the checkpoint without this identity would lose the open call, and neither its
    // completion nor a recovery could name it afterwards.
    std::optional<PreparedModelCallIdentity> prepared;
    if (leaves_prepared_call(type, successor.state)) prepared = detail.checkpoint.prepared_model_call;
    const auto checkpoint = TRY(AgentRunCheckpoint::create_with_progress(
        successor, n, JsonPayload(checkpoint_payload), std::move(prepared), tool_index));

    // The expected hash lets the update be checked against the ledger the caller started from. The
    // time is the step's own, in the nine-digit stored form.
    if (coverage) {
      TRY(repo::update_coverage_ledger_in_transaction(
          db, stored.contract.run_id, coverage->selection, coverage->workspace,
          coverage->expected_ledger_hash, coverage->ledger, format_timestamp(successor.updated_at)));
    }
    TRY(write_move(db, task, successor, {&event}, checkpoint));
    return repo::load_run_detail(db, stored.contract.run_id);
  });
}

}  // namespace orvo::storage

namespace orvo::storage {
namespace {

// One active run interrupted: clientRestarted, or modelCallUncertain when its
// prepared call was dispatched; its running task paused with the same reason.
StorageResult<void> recover_one_run(Database& db, std::string_view run_id, core::Timestamp clock_now) {
  const AgentRunDetail detail = TRY(repo::load_run_detail(db, run_id));
  const AgentRun& stored = detail.run;
  // The decision is made from the journal and the checkpoint alone. A run it cannot judge returns
  // an error here, before any write, and the caller lists it as skipped.
  const repo::RecoveryInterruption decided = TRY(repo::recovery_interruption(detail));
  core::agent_run::ResumeCursor cursor;
  cursor.resume_state = TRY(core::agent_run::resume_state_from(stored.state));
  // The cursor must name the checkpoint this move is about to write. With the stored checkpoint at
  // event 12 the cursor says 13, the sequence the interruption event takes below. resume_inner
  // later refuses a cursor and a checkpoint that differ.
  cursor.checkpoint_sequence = detail.checkpoint.event_sequence + 1;
  const auto& prepared = detail.checkpoint.prepared_model_call;
  // A call prepared as number 3 but not dispatched leaves the counter at 2, and the cursor then
  // says 3. Without a prepared call the cursor takes the counter itself.
  cursor.model_call_sequence = prepared ? prepared->sequence : static_cast<std::int64_t>(stored.model_turns);
  cursor.next_tool_call_index = detail.checkpoint.next_tool_call_index;
  cursor.uncertain_model_call_id = decided.uncertain_model_call_id;

  // The rule of move_time, applied to a clock value already read: the interruption is not dated
  // before the run's last change.
  const core::Timestamp now = std::max(clock_now, stored.updated_at);
  AgentRun successor = stored;
  TRY(successor.interrupt(decided.reason, cursor, now));
  TRY(AgentRun::validate_successor(stored, successor));

  auto task_row = TRY(load_task(db, stored.contract.task_id, now));
  if (!task_row) return std::unexpected(StorageError::not_found("task", stored.contract.task_id));
  core::task::AgentTask task = *std::move(task_row);
  // The attempt must match as well, so that a leftover run of an earlier attempt cannot pause a
  // task that has moved on to a newer one.
  if (task.status != core::task::TaskStatus::Running || task.attempt != stored.contract.attempt) {
    return std::unexpected(repo::invalid_run_task_state(task, "recover the active Document Agent Run"));
  }
  TRY(task.pause(std::string(core::agent_run::interruption_pause_reason(decided.reason)), now));

  const std::int64_t n = TRY(repo::next_event_sequence(db, stored.contract.run_id, successor.state));
  nlohmann::json payload;
  AgentRunEventType type = AgentRunEventType::StateChanged;
  // The two dereferences rely on this reason being chosen only together with a prepared call and
  // its id.
  if (decided.reason == AgentRunInterruptionReason::ModelCallUncertain) {
    type = AgentRunEventType::ModelCallUncertain;
    payload = prepared_payload(*prepared);
    payload["uncertainModelCallId"] = *decided.uncertain_model_call_id;
  } else {
    payload = {{"interruptionReason", "client_restarted"}};
  }
  const auto event = TRY(AgentRunEvent::create(stored.contract.run_id, n, type, JsonPayload(payload), now));
  // The stored payload, the prepared call and the tool index are carried over unchanged, since the
  // interruption makes no progress; a resume continues from the point where the process stopped.
  const auto checkpoint = TRY(AgentRunCheckpoint::create_with_progress(
      successor, n, detail.checkpoint.payload, prepared, detail.checkpoint.next_tool_call_index));
  TRY(write_move(db, task, successor, {&event}, checkpoint));
  // Reads the run back before the caller commits. A result that cannot be loaded again counts as a
  // failed recovery and is rolled back.
  TRY(repo::load_run_detail(db, stored.contract.run_id));
  return {};
}

}  // namespace

// Interrupts the runs that a stopped process left active, least recently changed first. It assumes
// that no process is still working on them, since it goes by the stored state alone.
StorageResult<AgentRunRecoveryReport> recover_interrupted_document_agent_runs(Database& db,
                                                                              const core::UtcClock& clock) {
  std::vector<std::string> run_ids;
  {
    // The ids are collected and the query ended before the first write, so the recovery does not
    // change rows under an open read. Recovered runs become interrupted and drop out of this list,
    // so calling it again does not touch them twice.
    Statement query = TRY(db.prepare(
        "SELECT run_id FROM task_runs WHERE state IN ('preparing', 'model_waiting', 'tool_executing', "
        "'finalizing') ORDER BY updated_at, run_id"));
    while (TRY(query.step())) run_ids.push_back(TRY(query.column_text(0)));
  }
  AgentRunRecoveryReport report;
  for (const std::string& run_id : run_ids) {
    // Each run alone: one that cannot be recovered is rolled back and
    // reported, and the others are still recovered.
    Transaction transaction = TRY(db.begin_immediate());
    const auto recovered = recover_one_run(db, run_id, clock());
    if (!recovered) {
      // An error in one run is only reported, but a failure to begin, roll back or commit ends the
      // whole recovery, as it concerns the database and not the run.
      TRY(transaction.rollback());
      report.skipped.push_back({run_id, recovered.error()});
      continue;
    }
    TRY(transaction.commit());
    report.recovered_run_ids.push_back(run_id);
  }
  return report;
}

StorageResult<AgentRunRecoveryReport> AgentRunStore::recover_interrupted_document_agent_runs() {
  // The qualified name is needed: without it the call would find this member function, which hides
  // the free one.
  return storage::recover_interrupted_document_agent_runs(store_database(*m_store), m_store->clock());
}

// Registers the recovery as a step to be run later. The clock and the reporter are moved into the
// step because they must live until then.
void add_agent_run_recovery_step(InterruptedWorkRecovery& recovery, ChangeClock clock,
                                 std::function<void(const SkippedRunRecovery&)> report_skipped) {
  recovery.add(
      "document-agent runs",
      [clock = std::move(clock), report = std::move(report_skipped)](Database& db) -> StorageResult<void> {
        // The inner lambda adapts the change clock to the type the recovery takes. It borrows the
        // clock by reference, which is enough as it is used only during this call.
        const AgentRunRecoveryReport done =
            TRY(recover_interrupted_document_agent_runs(db, [&clock] { return clock(); }));
        // An empty reporter is allowed, and skipped runs then go unreported. In both cases the
        // step itself succeeds.
        if (report) {
          for (const SkippedRunRecovery& skipped : done.skipped) report(skipped);
        }
        return {};
      });
}

}  // namespace orvo::storage

namespace orvo::storage {
namespace {

// Counted on the serialized JSON text: 65,536 bytes still fit, 65,537 do not.
constexpr std::int64_t kMaxAnswerResultBytes = 65'536;

// Compares two citation lists regardless of their order, so sequences 1, 2 match 2, 1. The lists
// are taken by value because they are sorted here. The message id and the task attempt are left
// out of the comparison, since the answer path stamps them on storing and a repeated call passes
// them unstamped.
bool citations_match(std::vector<core::source::SourceCitation> stored,
                     std::vector<core::source::SourceCitation> given) {
  auto by_sequence = [](const core::source::SourceCitation& a, const core::source::SourceCitation& b) {
    return a.sequence < b.sequence;
  };
  std::ranges::stable_sort(stored, by_sequence);
  std::ranges::stable_sort(given, by_sequence);
  if (stored.size() != given.size()) return false;
  for (std::size_t i = 0; i < stored.size(); ++i) {
    const auto& a = stored[i];
    const auto& b = given[i];
    if (a.task_id != b.task_id || a.proposal_id != b.proposal_id || a.source_file_id != b.source_file_id ||
        a.chunk_id != b.chunk_id || a.target_block_id != b.target_block_id || a.sequence != b.sequence ||
        a.file_name != b.file_name || a.heading != b.heading || a.page_number != b.page_number ||
        a.excerpt != b.excerpt) {
      return false;
    }
  }
  return true;
}

// Used to recognize a repeated delivery: the text must match exactly and be the last message. A
// later message, or an empty conversation, makes it false.
bool last_assistant_message_is(const core::task::AgentTaskDetail& detail, std::string_view text) {
  return !detail.messages.empty() && detail.messages.back().role == core::task::TaskMessageRole::Assistant &&
         detail.messages.back().content == text;
}

// The message, the run's last event and checkpoint of a delivery.
struct Delivery {
  core::task::TaskMessage message;
  AgentRunEvent event;
  AgentRunCheckpoint checkpoint;
};

// Builds the three parts without storing them; the callers insert the message and hand the event
// and checkpoint to write_move. Event and checkpoint share the sequence n, so the checkpoint names
// the event that ends the delivery.
StorageResult<Delivery> delivery_of(Database& db, const core::task::AgentTask& task,
                                    const AgentRun& successor, std::string_view message_text,
                                    nlohmann::json event_payload, const nlohmann::json& checkpoint_payload,
                                    const core::UtcClock& clock) {
  const std::int64_t message_sequence = TRY(next_message_sequence(db, task.id));
  auto message = TRY(core::task::TaskMessage::create(
      task.id, message_sequence, core::task::TaskMessageRole::Assistant, std::string(message_text), clock));
  const std::int64_t n = TRY(repo::next_event_sequence(db, successor.contract.run_id, successor.state));
  auto event = TRY(AgentRunEvent::create(successor.contract.run_id, n, AgentRunEventType::StateChanged,
                                         JsonPayload(std::move(event_payload)), successor.updated_at));
  auto checkpoint = TRY(AgentRunCheckpoint::create(successor, n, JsonPayload(checkpoint_payload)));
  return Delivery{std::move(message), std::move(event), std::move(checkpoint)};
}

}  // namespace

// Delivers an answer: the run ends without a change to the document and its task pauses for the
// user. A caller unsure whether an earlier call went through may repeat it with the same arguments
// and gets the stored result back, with nothing written twice.
StorageResult<FinalizedDocumentAgentRun> AgentRunStore::finalize_document_agent_answer(
    std::string_view run_id, std::string_view answer_text,
    const core::task::DocumentAgentAnswerResult& result,
    std::span<const core::source::SourceCitation> citations, const nlohmann::json& checkpoint_payload) {
  const core::UtcClock clock = m_store->clock();
  return store_write_transaction(*m_store, [&](Database& db) -> StorageResult<FinalizedDocumentAgentRun> {
    const AgentRunDetail detail = TRY(repo::load_run_detail(db, run_id));
    const AgentRun& stored = detail.run;
    const core::Timestamp read_at = move_time(clock, stored);
    core::task::AgentTask task = TRY(required_task(db, stored.contract.task_id, read_at));
    if (stored.state == AgentRunState::CompletedNoChange) {
      core::task::AgentTaskDetail task_detail = TRY(load_task_detail(db, task.id, read_at));
      std::vector<core::source::SourceCitation> stored_citations;
      // Only the citations of the last message belong to this answer; earlier answers of the same
      // conversation have their own. Without messages the list stays empty and the check below
      // refuses.
      if (!task_detail.messages.empty()) {
        for (const auto& citation : task_detail.citations) {
          if (citation.message_id == task_detail.messages.back().id) stored_citations.push_back(citation);
        }
      }
      // The repetition counts only if everything given equals what is stored. A different text,
      // result, citation or checkpoint is an error and does not replace the first answer.
      if (detail.checkpoint.payload.value() != checkpoint_payload ||
          task.status != core::task::TaskStatus::Paused || task.pause_reason != "waiting_for_user" ||
          !last_assistant_message_is(task_detail, answer_text) || task_detail.document_answer != result ||
          !citations_match(std::move(stored_citations), {citations.begin(), citations.end()})) {
        return std::unexpected(
            move_invalid("Document Agent answer replay does not match its persisted result"));
      }
      return FinalizedDocumentAgentRun{std::move(task_detail), detail};
    }
    // Finalizing requires that no tool call and no model call is still open. The attempt and the
    // scope hash tie the run to the task as it was when the contract was made, so a run of attempt
    // 1 cannot answer for attempt 2.
    if (stored.state != AgentRunState::Finalizing || detail.checkpoint.next_tool_call_index ||
        detail.checkpoint.prepared_model_call ||
        stored.contract.delivery_mode != core::agent_run::DocumentAgentDeliveryMode::Answer ||
        task.execution_mode != core::task::TaskExecutionMode::DocumentLoopV1 ||
        task.task_purpose != core::task::TaskPurpose::Conversation ||
        task.status != core::task::TaskStatus::Running || task.attempt != stored.contract.attempt ||
        task.scope_hash != stored.contract.scope_hash) {
      return std::unexpected(move_invalid("Document Agent answer finalization identity or state is invalid"));
    }
    // The scope and the source links may have changed while the model was working, so they are
    // checked against the store in the transaction that writes the answer.
    TRY(validate_scope_against_storage(db, task, clock));
    TRY(validate_task_source_links(db, task));
    // Read once and reused: the message gets a clock fixed to this value, so the run, the task,
    // the message and the event carry the same time.
    const core::Timestamp now = move_time(clock, stored);
    AgentRun successor = stored;
    TRY(successor.complete_answer(now));
    TRY(AgentRun::validate_successor(stored, successor));
    TRY(task.pause("waiting_for_user", now));
    const Delivery delivery = TRY(delivery_of(db, task, successor, answer_text, {{"terminalKind", "answer"}},
                                              checkpoint_payload, [now] { return now; }));
    const std::string result_json = core::task::document_agent_answer_result_json(result);
    // Checked before the first insert of this delivery.
    if (static_cast<std::int64_t>(result_json.size()) > kMaxAnswerResultBytes) {
      return std::unexpected(move_invalid("Document Agent answer result exceeds its persistence bound"));
    }
    // The message goes in first because the citations stamped below name it by id.
    TRY(insert_message(db, delivery.message));
    // The cited source chunks belong to the answer message, as a quick
    // conversation's do, so that the answer shows where it came from.
    std::vector<core::source::SourceCitation> stamped(citations.begin(), citations.end());
    for (core::source::SourceCitation& citation : stamped) {
      citation.message_id = delivery.message.id;
      citation.task_attempt = task.attempt;
      TRY(citation.validate());
    }
    TRY(insert_citations_for_task(db, task, stamped, nullptr));
    // The result is not part of the task value that write_move persists, so it needs an update of
    // its own.
    Statement answer = TRY(db.prepare("UPDATE tasks SET document_answer_json = ?2 WHERE task_id = ?1"));
    TRY(answer.bind_all(task.id, result_json));
    TRY(answer.run());
    TRY(write_move(db, task, successor, {&delivery.event}, delivery.checkpoint));
    return FinalizedDocumentAgentRun{TRY(load_task_detail(db, task.id, now)),
                                     TRY(repo::load_run_detail(db, stored.contract.run_id))};
  });
}

// Delivers a proposal: the message, the proposal and its citations are stored, and run and task
// both move to awaiting review. As with an answer, repeating the call with the same arguments
// returns the stored delivery without writing.
StorageResult<FinalizedDocumentAgentRun> AgentRunStore::finalize_document_agent_proposal(
    std::string_view run_id, const core::patch::PatchProposal& proposal, std::string_view message_text,
    std::span<const core::source::SourceCitation> citations, const nlohmann::json& checkpoint_payload) {
  const core::UtcClock clock = m_store->clock();
  return store_write_transaction(*m_store, [&](Database& db) -> StorageResult<FinalizedDocumentAgentRun> {
    const AgentRunDetail detail = TRY(repo::load_run_detail(db, run_id));
    const AgentRun& stored = detail.run;
    const core::Timestamp read_at = move_time(clock, stored);
    core::task::AgentTask task = TRY(required_task(db, stored.contract.task_id, read_at));
    if (stored.state == AgentRunState::AwaitingReview) {
      core::task::AgentTaskDetail task_detail = TRY(load_task_detail(db, task.id, read_at));
      std::vector<core::source::SourceCitation> stored_citations;
      // Here citations are found through the proposal, while the answer path finds them through
      // the message, as an answer has no proposal.
      for (const auto& citation : task_detail.citations) {
        if (citation.proposal_id == proposal.id) stored_citations.push_back(citation);
      }
      // Only a pending proposal counts as the same delivery; once it has been decided, a
      // repetition is refused.
      const auto pending = std::ranges::find_if(task_detail.proposals, [&](const auto& record) {
        return record.status == core::task::TaskProposalStatus::Pending && record.proposal.id == proposal.id;
      });
      // The comparison with end() comes first, so the iterator is not dereferenced when no pending
      // proposal was found.
      const bool same_proposal =
          pending != task_detail.proposals.end() && pending->proposal.document_id == proposal.document_id &&
          pending->proposal.task_scope == proposal.task_scope &&
          pending->proposal.base_revision == proposal.base_revision &&
          pending->proposal.operations == proposal.operations && pending->proposal.diff == proposal.diff &&
          pending->proposal.cited_document_ids == proposal.cited_document_ids &&
          pending->proposal.created_at == proposal.created_at;
      if (!last_assistant_message_is(task_detail, message_text) ||
          !citations_match(std::move(stored_citations), {citations.begin(), citations.end()}) ||
          detail.checkpoint.payload.value() != checkpoint_payload ||
          task.status != core::task::TaskStatus::AwaitingReview || task.current_proposal_id != proposal.id ||
          !same_proposal) {
        return std::unexpected(
            move_invalid("Document Agent Proposal replay does not match the pending review item"));
      }
      return FinalizedDocumentAgentRun{std::move(task_detail), detail};
    }
    // The proposal must be written against the document and revision fixed in the contract: with a
    // contract at revision 7, a proposal based on revision 6 or 8 is refused. Its scope must equal
    // the task's.
    if (stored.state != AgentRunState::Finalizing || detail.checkpoint.next_tool_call_index ||
        detail.checkpoint.prepared_model_call ||
        task.execution_mode != core::task::TaskExecutionMode::DocumentLoopV1 ||
        task.status != core::task::TaskStatus::Running || task.attempt != stored.contract.attempt ||
        task.scope_hash != stored.contract.scope_hash || core::text::is_blank(proposal.id) ||
        proposal.task_scope != task.scope || proposal.document_id != stored.contract.target.document_id ||
        proposal.base_revision != stored.contract.target.base_revision) {
      return std::unexpected(move_invalid("Document Agent finalization identity or state is invalid"));
    }
    TRY(validate_scope_against_storage(db, task, clock));
    TRY(validate_task_source_links(db, task));
    // Runs after the scope and link checks and before the first write, so an invalid proposal
    // leaves the run in finalizing.
    TRY(validate_proposal_for_task(db, task, proposal, clock));
    const core::Timestamp now = move_time(clock, stored);
    AgentRun successor = stored;
    TRY(successor.await_review(now));
    TRY(AgentRun::validate_successor(stored, successor));
    const Delivery delivery = TRY(delivery_of(db, task, successor, message_text, nlohmann::json(),
                                              checkpoint_payload, [now] { return now; }));
    // The proposal is stored before its citations and before the task row, as both refer to it by
    // id. The task value still says running during these inserts and changes just before
    // write_move persists it.
    TRY(insert_message(db, delivery.message));
    TRY(insert_proposal(db, task, proposal));
    TRY(insert_citations_for_task(db, task, citations, &proposal));
    TRY(task.await_review(proposal.id, now));
    TRY(write_move(db, task, successor, {&delivery.event}, delivery.checkpoint));
    return FinalizedDocumentAgentRun{TRY(load_task_detail(db, task.id, now)),
                                     TRY(repo::load_run_detail(db, stored.contract.run_id))};
  });
}

}  // namespace orvo::storage

namespace orvo::storage {

// Resumes an interrupted run. For an uncertain model call, abandon = false retries the same
// request, and abandon = true gives it up in favour of a new request with the replacement hash.
StorageResult<AgentRunDetail> AgentRunStore::resume_document_agent_run(
    std::string_view run_id, bool abandon, std::optional<std::string> replacement_hash,
    const nlohmann::json& checkpoint_payload) {
  return resume_inner(run_id, abandon, std::move(replacement_hash), std::nullopt, checkpoint_payload);
}

// Resumes with a message from the user, for a run that stopped because it needed input or context.
// It neither abandons a call nor replaces a request.
StorageResult<AgentRunDetail> AgentRunStore::resume_document_agent_run_with_guidance(
    std::string_view run_id, std::string guidance, const nlohmann::json& checkpoint_payload) {
  return resume_inner(run_id, false, std::nullopt, std::move(guidance), checkpoint_payload);
}

// Takes one of four ways: retry the uncertain call, abandon it and end on the budget, abandon it
// and prepare a replacement, or resume normally, with or without guidance. The checks come first
// and the writes last, so a refused resume leaves the run interrupted and able to try again.
StorageResult<AgentRunDetail> AgentRunStore::resume_inner(std::string_view run_id, bool abandon,
                                                          std::optional<std::string> replacement_hash,
                                                          std::optional<std::string> guidance,
                                                          const nlohmann::json& checkpoint_payload) {
  const core::UtcClock clock = m_store->clock();
  return store_write_transaction(*m_store, [&](Database& db) -> StorageResult<AgentRunDetail> {
    const AgentRunDetail detail = TRY(repo::load_run_detail(db, run_id));
    const AgentRun& stored = detail.run;
    if (stored.state != AgentRunState::Interrupted) {
      return std::unexpected(move_invalid("only an interrupted Document Agent Run can resume"));
    }
    if (!stored.interruption) {
      return std::unexpected(move_invalid("interrupted Document Agent Run has no resume cursor"));
    }
    const core::agent_run::AgentRunInterruption interruption = *stored.interruption;
    const auto& cursor = interruption.cursor;
    // The cursor was set to the checkpoint written with the interruption. If the two differ, the
    // checkpoint has moved since, and resuming would start from the wrong place.
    if (cursor.checkpoint_sequence != detail.checkpoint.event_sequence) {
      return std::unexpected(
          move_invalid("Document Agent resume cursor does not match the persisted checkpoint"));
    }
    const bool uncertain = interruption.reason == AgentRunInterruptionReason::ModelCallUncertain;
    if (abandon && !uncertain) {
      return std::unexpected(move_invalid("only an uncertain model response can be explicitly abandoned"));
    }
    // Both entry points pass guidance only with abandon = false, so the branches below need not
    // handle the two together.
    if (guidance && interruption.reason != AgentRunInterruptionReason::UserInputRequired &&
        interruption.reason != AgentRunInterruptionReason::InsufficientContext) {
      return std::unexpected(move_invalid("user guidance can only resume an input interruption"));
    }
    const core::Timestamp now = move_time(clock, stored);
    // The resumed run is kept apart from the final successor because validate_successor judges one
    // transition at a time: interrupted to resumed, then resumed to waiting or exhausted. Only the
    // last state is stored.
    AgentRun resumed = stored;
    TRY(resumed.resume(now));
    TRY(AgentRun::validate_successor(stored, resumed));
    // A journal without room for another step that keeps the run active
    // would refuse the replacement call, and every later resume, alike:
    // abandoning then ends the run as when no model turn is left.
    bool no_room_left = false;
    if (abandon) {
      const auto room = repo::next_event_sequence(db, stored.contract.run_id, resumed.state);
      // Only a full journal is turned into an ending; another error, such as a failed read, is
      // passed on.
      if (!room && !repo::is_active_ledger_exhausted(room.error())) return std::unexpected(room.error());
      no_room_left = !room.has_value();
    }
    // With a budget of 8 turns and 8 used, abandoning ends the run. With 7 used and room in the
    // journal, a replacement call can still be made.
    const bool no_turn_left =
        abandon && (no_room_left || stored.model_turns >= stored.contract.budget.max_model_turns);
    AgentRun successor = resumed;
    // Guidance takes the run to model waiting whatever state it was interrupted in, as the model
    // has to see the new message next.
    if (guidance) {
      TRY(successor.enter_model_waiting(now));
      TRY(AgentRun::validate_successor(resumed, successor));
    } else if (no_turn_left) {
      TRY(successor.exhaust_budget(now));
      TRY(AgentRun::validate_successor(resumed, successor));
    }

    core::task::AgentTask task = TRY(required_task(db, stored.contract.task_id, now));
    if (task.status != core::task::TaskStatus::Paused || task.attempt != stored.contract.attempt) {
      return std::unexpected(repo::invalid_run_task_state(task, "resume the current Document Agent Run"));
    }
    // A pause can last long, so the scope and the links are checked again before work goes on.
    TRY(validate_scope_against_storage(db, task, clock));
    TRY(validate_task_source_links(db, task));
    TRY(task.resume_attempt(now));
    // The task is resumed and at once paused again, so it stays paused but now gives the exhausted
    // budget as the reason instead of the interruption.
    if (no_turn_left) TRY(task.pause("budget_exhausted", now));

    std::optional<core::task::TaskMessage> message;
    if (guidance) {
      const std::int64_t message_sequence = TRY(next_message_sequence(db, task.id));
      message = TRY(core::task::TaskMessage::create(
          task.id, message_sequence, core::task::TaskMessageRole::User, *guidance, [now] { return now; }));
    }
    // Asked with the final state, not with the resumed one used for the room check above: the
    // event that ends a run can still have a place when another active step has none.
    const std::int64_t n = TRY(repo::next_event_sequence(db, stored.contract.run_id, successor.state));
    // Guidance writes two events, so n + 1 must fit too.
    if (guidance && n >= kLastEventSequence) return std::unexpected(move_invalid(kEventsExhausted));

    const nlohmann::json uncertain_id =
        cursor.uncertain_model_call_id ? nlohmann::json(*cursor.uncertain_model_call_id) : nlohmann::json();
    AgentRunEventType type = AgentRunEventType::StateChanged;
    nlohmann::json payload;
    std::optional<PreparedModelCallIdentity> prepared = detail.checkpoint.prepared_model_call;
    // The prepared identity is left as it is, so the retry goes out with the same idempotency key
    // and the same hash. A replacement hash would contradict that and is refused.
    if (uncertain && !abandon) {
      if (replacement_hash) {
        return std::unexpected(
            move_invalid("an idempotent uncertain-response retry cannot replace the request"));
      }
      payload = {{"modelCallId", uncertain_id}, {"resumed", true}, {"retryUncertainModelCall", true}};
    } else if (abandon && no_turn_left) {
      // No call will follow, so the prepared identity is dropped from the checkpoint; the event
      // keeps the id of the abandoned one.
      type = AgentRunEventType::UncertainResponseAbandoned;
      payload = {{"budgetExhausted", true}, {"uncertainModelCallId", uncertain_id}};
      prepared.reset();
    } else if (abandon) {
      if (!replacement_hash || !is_request_hash(*replacement_hash)) {
        return std::unexpected(
            move_invalid("abandoning an uncertain model response requires the replacement request Hash"));
      }
      // The replacement must come after the abandoned call. If call 3 was dispatched and became
      // uncertain, the counter reads 3 and the replacement must be number 4.
      const std::int64_t next = TRY(repo::next_model_call_sequence(detail));
      if (next <= cursor.model_call_sequence || next != static_cast<std::int64_t>(stored.model_turns) + 1) {
        return std::unexpected(move_invalid("Document Agent model call sequence did not advance"));
      }
      // A new key makes the replacement a different request from the abandoned one. Its identity
      // goes straight into the checkpoint, so the next move is the dispatch; preparing again would
      // be refused because a call is already open.
      std::string key = core::new_id();
      type = AgentRunEventType::UncertainResponseAbandoned;
      payload = {{"nextIdempotencyKey", key},
                 {"nextModelCallSequence", next},
                 {"nextRequestHash", *replacement_hash},
                 {"uncertainModelCallId", uncertain_id}};
      prepared = PreparedModelCallIdentity{next, std::move(key), *replacement_hash};
    } else {
      if (replacement_hash) {
        return std::unexpected(
            move_invalid("a normal Document Agent resume cannot replace the model request"));
      }
      payload = {{"resumed", true}};
      if (guidance) payload["resumedWithGuidance"] = true;
    }
    // The guidance event takes n and the resume event n + 1; without guidance the resume event
    // takes n. The checkpoint names the resume event in both cases.
    const std::int64_t main_sequence = guidance ? n + 1 : n;
    // Guidance drops the saved tool index, because the run goes to the model and not back to the
    // interrupted tool call.
    const auto checkpoint = TRY(AgentRunCheckpoint::create_with_progress(
        successor, main_sequence, JsonPayload(checkpoint_payload), std::move(prepared),
        guidance ? std::nullopt : cursor.next_tool_call_index));
    const auto main_event = TRY(AgentRunEvent::create(stored.contract.run_id, main_sequence, type,
                                                      JsonPayload(std::move(payload)), now));
    if (guidance) {
      const auto queued = TRY(AgentRunEvent::create(
          stored.contract.run_id, n, AgentRunEventType::UserGuidanceQueued,
          JsonPayload(nlohmann::json{{"messageId", message->id}, {"messageSequence", message->sequence}}),
          now));
      // Message and guidance event are stored before write_move adds the resume event, so the
      // journal fills in the order of the sequences.
      TRY(insert_message(db, *message));
      TRY(repo::insert_event(db, queued, successor.state));
    }
    TRY(write_move(db, task, successor, {&main_event}, checkpoint));
    return repo::load_run_detail(db, stored.contract.run_id);
  });
}

}  // namespace orvo::storage

namespace orvo::storage {
namespace {

// Tells a call that was dispatched from one that was only prepared. The search runs from the
// newest event back, where the current call is to be expected; a dispatch of an earlier call does
// not match the prepared identity and is passed over.
bool dispatched_event_matches(const AgentRunDetail& detail) {
  for (auto it = detail.events.rbegin(); it != detail.events.rend(); ++it) {
    if (it->event_type == AgentRunEventType::ModelCallDispatched &&
        repo::model_event_matches_prepared(detail, it->payload.value())) {
      return true;
    }
  }
  return false;
}

}  // namespace

// Closes a paused run that cannot continue because its inputs are out of date; the caller has
// established that. An interrupted run becomes failed. A run with an exhausted budget keeps its
// state, and only its task, journal and checkpoint record the settlement.
StorageResult<AgentRunDetail> AgentRunStore::settle_stale_document_agent_recovery(
    std::string_view run_id, const nlohmann::json& checkpoint_payload) {
  const core::UtcClock clock = m_store->clock();
  return store_write_transaction(*m_store, [&](Database& db) -> StorageResult<AgentRunDetail> {
    const AgentRunDetail detail = TRY(repo::load_run_detail(db, run_id));
    const AgentRun& stored = detail.run;
    const core::Timestamp now = move_time(clock, stored);
    auto loaded = TRY(load_task(db, stored.contract.task_id, now));
    if (!loaded) return std::unexpected(StorageError::not_found("task", stored.contract.task_id));
    core::task::AgentTask task = *std::move(loaded);
    if (task.status != core::task::TaskStatus::Paused || task.attempt != stored.contract.attempt) {
      return std::unexpected(repo::invalid_run_task_state(task, "settle stale Document Agent recovery"));
    }
    AgentRun successor = stored;
    std::string recovery_state;
    if (stored.state == AgentRunState::Interrupted) {
      if (!stored.interruption) {
        return std::unexpected(move_invalid("stale recovery settlement requires an interruption"));
      }
      const auto reason = stored.interruption->reason;
      // An uncertain model call has its own method below, and an interruption that waits for the
      // user's input is not settled here. The cursor must still name the current checkpoint.
      if ((reason != AgentRunInterruptionReason::ClientRestarted &&
           reason != AgentRunInterruptionReason::ManualPause &&
           reason != AgentRunInterruptionReason::QuotaInsufficient) ||
          stored.interruption->cursor.checkpoint_sequence != detail.checkpoint.event_sequence) {
        return std::unexpected(
            move_invalid("only the current resumable interruption can be settled as stale"));
      }
      // A run fails from its resumed state, so it is resumed in memory first and both transitions
      // are validated. The resumed state itself is not stored.
      AgentRun resumed = stored;
      TRY(resumed.resume(now));
      TRY(AgentRun::validate_successor(stored, resumed));
      successor = resumed;
      TRY(successor.fail(now));
      TRY(AgentRun::validate_successor(resumed, successor));
      // The task follows the run's path, paused to resumed to its final status, and must be
      // resumed before it is synchronized with the failed run.
      TRY(task.resume_attempt(now));
      TRY(repo::synchronize_task_for_run(task, stored, successor));
      recovery_state = "interrupted";
    } else if (stored.state == AgentRunState::BudgetExhausted) {
      if (task.pause_reason != "budget_exhausted") {
        return std::unexpected(repo::invalid_run_task_state(task, "settle stale budget continuation"));
      }
      // The task stays paused for its budget and goes through no transition that would set the
      // time, so it is set by hand.
      task.updated_at = now;
      recovery_state = "budget_exhausted";
    } else {
      return std::unexpected(move_invalid("stale recovery settlement requires a paused resumable Run"));
    }
    // Set for both cases, and after the synchronization, so that the stale-resource code is what
    // the task ends up with.
    task.last_error = std::string(
        core::agent_run::task_error_code(core::agent_run::DocumentAgentTaskFailureReason::ResourceStale));
    // Decides two things: a changed run gets a StateChanged event and a new run row, an unchanged
    // one a CheckpointUpdated event and its row kept.
    const bool changed = successor.state != stored.state;
    const std::int64_t n = TRY(repo::next_event_sequence(db, stored.contract.run_id, successor.state));
    // The new checkpoint is made without a prepared call, so this flag is what records that one
    // was still open.
    const nlohmann::json payload = {
        {"preparedCallAbandoned", detail.checkpoint.prepared_model_call.has_value()},
        {"recoveryState", recovery_state},
        {"staleRuntimeInputs", true},
        {"terminalReason", "stale_runtime_inputs_during_recovery"}};
    const auto event = TRY(AgentRunEvent::create(
        stored.contract.run_id, n,
        changed ? AgentRunEventType::StateChanged : AgentRunEventType::CheckpointUpdated,
        JsonPayload(payload), now));
    const auto checkpoint = TRY(AgentRunCheckpoint::create(successor, n, JsonPayload(checkpoint_payload)));
    TRY(write_move(db, task, successor, {&event}, checkpoint, changed ? RunRow::Update : RunRow::Keep));
    return repo::load_run_detail(db, stored.contract.run_id);
  });
}

// Gives up an uncertain model call when the document it worked on has changed, which makes a retry
// or a replacement pointless. The run ends at once, as failed or with its budget exhausted, and
// two events record the abandonment and the end.
StorageResult<AgentRunDetail> AgentRunStore::abandon_stale_document_agent_uncertain_response(
    std::string_view run_id, const nlohmann::json& checkpoint_payload) {
  const core::UtcClock clock = m_store->clock();
  return store_write_transaction(*m_store, [&](Database& db) -> StorageResult<AgentRunDetail> {
    const AgentRunDetail detail = TRY(repo::load_run_detail(db, run_id));
    const AgentRun& stored = detail.run;
    // Must come first, as the cursor below is a reference into the interruption.
    if (!stored.interruption) {
      return std::unexpected(
          move_invalid("stale uncertain-response abandonment requires an interrupted Run"));
    }
    const auto& cursor = stored.interruption->cursor;
    if (stored.state != AgentRunState::Interrupted ||
        stored.interruption->reason != AgentRunInterruptionReason::ModelCallUncertain ||
        cursor.checkpoint_sequence != detail.checkpoint.event_sequence) {
      return std::unexpected(
          move_invalid("only the current uncertain model response can be abandoned as stale"));
    }
    const auto& prepared = detail.checkpoint.prepared_model_call;
    if (!prepared) {
      return std::unexpected(move_invalid("stale uncertain-response abandonment has no prepared identity"));
    }
    // Three records have to agree on the call: the dispatch event in the journal, the cursor and
    // the checkpoint. Otherwise the abandonment could be booked against a different call.
    if (!dispatched_event_matches(detail) || cursor.uncertain_model_call_id != prepared->idempotency_key ||
        cursor.model_call_sequence != prepared->sequence) {
      return std::unexpected(
          move_invalid("stale uncertain-response abandonment does not match its dispatched identity"));
    }
    const core::Timestamp now = move_time(clock, stored);
    core::task::AgentTask task = TRY(required_task(db, stored.contract.task_id, now));
    if (task.status != core::task::TaskStatus::Paused || task.attempt != stored.contract.attempt) {
      return std::unexpected(
          repo::invalid_run_task_state(task, "abandon a stale uncertain Document Agent response"));
    }
    const auto target = TRY(load_document(db, stored.contract.target.document_id));
    // With a contract at revision 7, a document now at 8, or no longer there, counts as stale. One
    // still at 7 is refused here, as the run can then go on through resume_document_agent_run.
    if (target && target->revision == stored.contract.target.base_revision) {
      return std::unexpected(
          move_invalid("stale uncertain-response abandonment requires stale frozen inputs"));
    }
    // With 8 of 8 turns used the run ends as budget exhausted, with fewer as failed. The flag also
    // goes into both events, so journal and state tell the same ending.
    const bool no_turn_left = stored.model_turns >= stored.contract.budget.max_model_turns;
    AgentRun resumed = stored;
    TRY(resumed.resume(now));
    TRY(AgentRun::validate_successor(stored, resumed));
    AgentRun successor = resumed;
    if (no_turn_left) {
      TRY(successor.exhaust_budget(now));
    } else {
      TRY(successor.fail(now));
    }
    TRY(AgentRun::validate_successor(resumed, successor));
    TRY(task.resume_attempt(now));
    TRY(repo::synchronize_task_for_run(task, stored, successor));
    // Both endings leave the task with the stale-resource code, replacing what the synchronization
    // may have set.
    task.last_error = std::string(
        core::agent_run::task_error_code(core::agent_run::DocumentAgentTaskFailureReason::ResourceStale));
    const std::int64_t n = TRY(repo::next_event_sequence(db, stored.contract.run_id, successor.state));
    // The abandonment takes n and the ending n + 1, so both must fit in the journal.
    if (n >= kLastEventSequence) return std::unexpected(move_invalid(kEventsExhausted));
    const nlohmann::json abandoned = {{"budgetExhausted", no_turn_left},
                                      {"modelCallSequence", prepared->sequence},
                                      {"requestHash", prepared->request_hash},
                                      {"staleRuntimeInputs", true},
                                      {"uncertainModelCallId", prepared->idempotency_key}};
    const nlohmann::json ended = {
        {"staleRuntimeInputs", true},
        {"terminalReason", no_turn_left ? "budget_exhausted_after_uncertain_abandonment"
                                        : "stale_runtime_inputs_after_uncertain_abandonment"}};
    const auto first =
        TRY(AgentRunEvent::create(stored.contract.run_id, n, AgentRunEventType::UncertainResponseAbandoned,
                                  JsonPayload(abandoned), now));
    const auto second = TRY(AgentRunEvent::create(stored.contract.run_id, n + 1,
                                                  AgentRunEventType::StateChanged, JsonPayload(ended), now));
    // Names the second event and carries no prepared call, so nothing is left open on the ended
    // run.
    const auto checkpoint =
        TRY(AgentRunCheckpoint::create(successor, n + 1, JsonPayload(checkpoint_payload)));
    TRY(write_move(db, task, successor, {&first, &second}, checkpoint));
    return repo::load_run_detail(db, stored.contract.run_id);
  });
}

}  // namespace orvo::storage
