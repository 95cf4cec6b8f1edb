// The review of a task's proposal: saving, accepting and rejecting.

#include "core/id/new_id.h"
#include "core/result.h"
#include "storage/agent_run_repository/agent_run_repository.h"
#include "storage/store_handle/store_handle_internal.h"
#include "storage/tasks/task_proposals.h"
#include "storage/tasks/task_repository.h"
#include "storage/tasks/task_source_links.h"
#include "storage/tasks/task_store.h"

namespace orvo::storage {
namespace {

using core::task::AgentTask;
using core::task::TaskExecutionMode;
using core::task::TaskPurpose;

// The reviewable kinds: a Fast Edit edit task, and (for accept and reject) a
// document-loop edit task whose run awaits the person's review.
StorageResult<void> require_reviewable(const AgentTask& task, std::string_view verb,
                                       bool document_loop_allowed) {
  // Saving passes false and so takes Fast Edit tasks only. Accepting and rejecting pass true,
  // because a document-loop task's proposal is reviewed here too.
  if (task.execution_mode == TaskExecutionMode::DocumentLoopV1 && !document_loop_allowed) {
    return std::unexpected(invalid_task_state(task, std::string(verb) + " a Fast Edit proposal"));
  }
  // Conversations have no proposal to review, whichever mode they run in. The verb completes the
  // error text, as in "accept a proposal".
  if (task.task_purpose == TaskPurpose::Conversation) {
    return std::unexpected(invalid_task_state(task, std::string(verb) + " a proposal"));
  }
  return {};
}

// Ends the document agent's run with the review, beside the proposal's own
// writes, so the run journal and the task never disagree.
StorageResult<void> end_run_of_reviewed_task(Database& db, const AgentTask& task, bool accepted,
                                             core::Timestamp now) {
  // A Fast Edit task has no document agent run to end, so this is a success and not an error.
  // Callers can therefore call it after every review.
  if (task.execution_mode != TaskExecutionMode::DocumentLoopV1) return {};
  TRY(agent_run_repository::end_reviewed_run(db, task.id, accepted, now));
  return {};
}

}  // namespace

// Stores the result of a running attempt: the note as an assistant message, the proposal, and the
// citations tied to both. The task then awaits review. The proposal itself names the task through
// its scope, so no task id is passed.
StorageResult<core::task::AgentTaskDetail> TaskStore::save_task_proposal_with_citations(
    const core::patch::PatchProposal& proposal, std::string_view note,
    std::span<const core::source::SourceCitation> citations) {
  const ChangeClock& clock = m_store->clock();
  return store_write_transaction(*m_store, [&](Database& db) -> StorageResult<core::task::AgentTaskDetail> {
    AgentTask task = TRY(required_task(db, proposal.task_scope.task_id, clock()));
    TRY(require_reviewable(task, "save", false));
    // A late proposal, from an attempt that was cancelled or failed meanwhile, is refused before
    // anything is written.
    if (task.status != core::task::TaskStatus::Running) {
      return std::unexpected(invalid_task_state(task, "save a proposal"));
    }
    (void)TRY(validate_proposal_for_task(db, task, proposal, clock));
    const std::int64_t sequence = TRY(next_message_sequence(db, task.id));
    const core::task::TaskMessage message = TRY(core::task::TaskMessage::create(
        task.id, sequence, core::task::TaskMessageRole::Assistant, std::string(note), clock));
    TRY(insert_message(db, message));
    TRY(insert_proposal(db, task, proposal));
    // The citations are copied because their message id is known only now. Each gets that id and
    // the current attempt before it is validated.
    std::vector<core::source::SourceCitation> stamped(citations.begin(), citations.end());
    for (core::source::SourceCitation& citation : stamped) {
      citation.message_id = message.id;
      citation.task_attempt = task.attempt;
      TRY(citation.validate());
    }
    // Passing the proposal lets the citations be handled as support for it. A conversation answer
    // passes a null pointer here.
    TRY(insert_citations_for_task(db, task, stamped, &proposal));
    const core::Timestamp now = clock();
    TRY(task.await_review(proposal.id, now));
    TRY(persist_task(db, task));
    return load_task_detail(db, task.id, now);
  });
}

StorageResult<core::task::AgentTaskDetail> TaskStore::save_task_proposal(
    const core::patch::PatchProposal& proposal, std::string_view note) {
  return save_task_proposal_with_citations(proposal, note, {});
}

// Applies the proposal to its document and completes the task in one transaction, so the document
// change, the proposal's status, the task's state and the end of a document agent's run are
// written together. Returns the detail along with the outcome of the change.
StorageResult<AcceptedProposal> TaskStore::accept_task_proposal(std::string_view task_id,
                                                                std::string_view proposal_id) {
  const ChangeClock& clock = m_store->clock();
  const std::string& device_id = m_store->bootstrap_state().device_id;
  return store_write_transaction(*m_store, [&](Database& db) -> StorageResult<AcceptedProposal> {
    AgentTask task = TRY(required_task(db, task_id, clock()));
    TRY(require_reviewable(task, "accept", true));
    // The proposal must belong to this task and still be pending, so accepting the same one twice
    // can't apply its operations twice.
    const core::task::TaskProposalRecord record = TRY(ensure_pending_proposal(db, task, proposal_id));
    // The scope stored with the proposal must equal the task's own. A difference means the stored
    // data disagrees with itself, and nothing is applied.
    if (record.proposal.task_scope != task.scope) {
      return std::unexpected(
          StorageError::invalid_data("persisted proposal Scope does not match its immutable task Scope"));
    }
    // The document may have changed since the proposal was saved, so the proposal is validated
    // again just before it is applied. The document this returns supplies the id for the change.
    const core::model::Document document = TRY(validate_proposal_for_task(db, task, record.proposal, clock));
    const core::Timestamp now = clock();
    core::patch::ChangeSet change;
    change.id = core::new_id();
    change.workspace_id = task.workspace_id;
    change.document_id = document.id;
    change.device_id = device_id;
    change.actor = core::patch::ChangeActor::Agent;
    // Taken from the proposal and not from the document as it is now: the operations were written
    // against this revision.
    change.base_revision = record.proposal.base_revision;
    change.operations = record.proposal.operations;
    change.task_id = task.id;
    change.created_at = now;
    // Uses the variant that joins the open transaction, since the proposal and task updates below
    // must go with the document change.
    ApplyOutcome outcome = TRY(apply_change_in_transaction(db, change, clock));
    // Links the proposal to the change as it was applied, by the id in the outcome, so the record
    // leads back to what was done to the document.
    TRY(update_proposal_status(db, task.id, proposal_id, core::task::TaskProposalStatus::Accepted, now,
                               outcome.change_set.id));
    TRY(task.complete(now));
    TRY(persist_task(db, task));
    TRY(end_run_of_reviewed_task(db, task, true, now));
    return AcceptedProposal{TRY(load_task_detail(db, task.id, now)), std::move(outcome)};
  });
}

// Leaves the document untouched and pauses the task instead of completing it, so the person can
// continue it with another attempt. A document-loop task's run is ended as not accepted.
StorageResult<core::task::AgentTaskDetail> TaskStore::reject_task_proposal(std::string_view task_id,
                                                                           std::string_view proposal_id) {
  const ChangeClock& clock = m_store->clock();
  return store_write_transaction(*m_store, [&](Database& db) -> StorageResult<core::task::AgentTaskDetail> {
    AgentTask task = TRY(required_task(db, task_id, clock()));
    TRY(require_reviewable(task, "reject", true));
    (void)TRY(ensure_pending_proposal(db, task, proposal_id));
    const core::Timestamp now = clock();
    // A rejected proposal has no applied change, so its change id stays empty.
    TRY(update_proposal_status(db, task.id, proposal_id, core::task::TaskProposalStatus::Rejected, now,
                               std::nullopt));
    TRY(task.pause("proposal_rejected", now));
    TRY(persist_task(db, task));
    TRY(end_run_of_reviewed_task(db, task, false, now));
    return load_task_detail(db, task.id, now);
  });
}

}  // namespace orvo::storage
