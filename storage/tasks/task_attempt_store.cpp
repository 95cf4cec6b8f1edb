// A Fast Edit task's life outside its proposals: creating it, beginning and
// queuing attempts, failing and cancelling. Each operation is one
// transaction that ends with the task's detail read inside it.

#include "core/result.h"
#include "storage/repository/stored_timestamp.h"
#include "storage/store_handle/store_handle_internal.h"
#include "storage/tasks/task_operations.h"
#include "storage/tasks/task_proposals.h"
#include "storage/tasks/task_repository.h"
#include "storage/tasks/task_scope_checks.h"
#include "storage/tasks/task_sessions.h"
#include "storage/tasks/task_source_links.h"
#include "storage/tasks/task_store.h"

namespace orvo::storage {

using core::task::AgentTask;
using core::task::AgentTaskDetail;
using core::task::TaskExecutionMode;
using core::task::TaskStatus;

// Moves a Fast Edit task through its life, one write transaction per operation. Creation admits
// the task, inserts its rows and first message, and reads the detail back. Beginning and queuing
// share next_attempt, which runs its refusals, records an optional new user turn and then changes
// the task's state. Failing and cancelling load the task, change the copy in memory and persist
// it. State changes are made on that AgentTask and reach the database through persist_task, so a
// change without that call is lost. The conversation test, the admission steps and the scope
// request cancellation are shared with the other task stores.
bool is_conversation_task(const AgentTask& task) {
  return task.execution_mode == TaskExecutionMode::FastEdit &&
         task.task_purpose == core::task::TaskPurpose::Conversation;
}

StorageResult<void> admit_new_task(Database& db, const AgentTask& task, const core::UtcClock& clock,
                                   std::optional<std::string_view> missing_target) {
  TRY(ensure_task_lookup_exists(db, "workspaces", task.workspace_id));
  // create_task leaves missing_target unset, so a task with no primary document passes here and
  // skips the document lookup below. The external and document agent creators pass a text, and the
  // same task is then refused with it.
  if (!task.primary_document_id && missing_target) {
    return std::unexpected(StorageError::invalid_data(std::string(*missing_target)));
  }
  if (task.primary_document_id) TRY(ensure_task_lookup_exists(db, "documents", *task.primary_document_id));
  TRY(validate_scope_against_storage(db, task, clock));
  // Looked up last, so a missing workspace, a missing document or a scope that no longer holds is
  // reported before a duplicate id.
  if (TRY(load_task(db, task.id, clock())))
    return std::unexpected(StorageError::already_exists("task", task.id));
  return {};
}

StorageResult<void> cancel_pending_scope_request(Database& db, std::string_view task_id,
                                                 core::Timestamp now) {
  // The pending filter keeps the status and resolved_at of requests that were settled earlier. A
  // task with no pending request simply matches no row.
  Statement update = TRY(db.prepare(
      "UPDATE task_scope_requests SET status = 'cancelled', resolved_at = ?2 WHERE task_id = ?1 AND status = "
      "'pending'"));
  TRY(update.bind_all(task_id, format_timestamp(now)));
  return update.run();
}

namespace {

// The operation texts of begin and queue, in the order they are checked.
struct AttemptTexts {
  std::string_view fast_edit;
  std::string_view scope_pending;
  std::string_view without_turn;
};

constexpr AttemptTexts kBeginTexts{"begin a Fast Edit attempt",
                                   "begin an attempt while write Scope is pending",
                                   "begin an attempt without a new turn"};
constexpr AttemptTexts kQueueTexts{"queue a Fast Edit attempt",
                                   "queue an attempt while write Scope is pending",
                                   "queue an attempt without a new turn"};

// Shared guard of begin, queue, fail and cancel, which are closed to document-loop tasks. The
// operation text only ends up in the error.
StorageResult<void> refuse_document_loop(const AgentTask& task, std::string_view operation) {
  if (task.execution_mode == TaskExecutionMode::DocumentLoopV1) {
    return std::unexpected(invalid_task_state(task, operation));
  }
  return {};
}

// Common body of begin_task_attempt and queue_task_attempt, run inside their transaction. The two
// differ in the refusal texts and in the state change near the end. Each check comes before the
// first write, so a refused call has changed nothing.
StorageResult<AgentTaskDetail> next_attempt(Database& db, const core::UtcClock& clock,
                                            std::string_view task_id,
                                            const std::optional<std::string>& new_turn, bool begin) {
  const AttemptTexts& texts = begin ? kBeginTexts : kQueueTexts;
  AgentTask task = TRY(required_task(db, task_id, clock()));
  TRY(refuse_document_loop(task, texts.fast_edit));
  if (TRY(load_scope_request_with_filter(db, task.id, true))) {
    return std::unexpected(invalid_task_state(task, texts.scope_pending));
  }
  // With no new turn, a completed task or one awaiting review has nothing further to work on. With
  // a new turn, a task awaiting review may go on, and its pending proposals are superseded below.
  if (!new_turn && (task.status == TaskStatus::Completed || task.status == TaskStatus::AwaitingReview)) {
    return std::unexpected(invalid_task_state(task, texts.without_turn));
  }
  // A new turn does not reopen a completed edit task. A completed conversation that brings a new
  // turn passes both checks.
  if (task.status == TaskStatus::Completed && task.task_purpose == core::task::TaskPurpose::Edit) {
    return std::unexpected(invalid_task_state(task, "continue a completed edit task"));
  }
  // The scope was checked at creation, but stored documents and source links can have changed
  // since, so both are checked again before each attempt.
  TRY(validate_scope_against_storage(db, task, clock));
  TRY(validate_task_source_links(db, task));
  const core::Timestamp now = clock();
  if (new_turn) {
    const std::int64_t sequence = TRY(next_message_sequence(db, task.id));
    // The clock passed in is frozen at now, so the user's message carries the same time as the
    // superseded proposals and the attempt.
    const core::task::TaskMessage message = TRY(core::task::TaskMessage::create(
        task.id, sequence, core::task::TaskMessageRole::User, *new_turn, [now] { return now; }));
    // Proposals still pending belong to the earlier turn and are closed before the new message is
    // stored, so they can't be accepted after the person has moved on.
    TRY(supersede_pending_proposals(db, task.id, now));
    TRY(insert_message(db, message));
  }
  if (begin) {
    TRY(task.begin_attempt(now));
  } else {
    TRY(task.queue_attempt(now));
  }
  TRY(persist_task(db, task));
  return load_task_detail(db, task.id, now);
}

}  // namespace

StorageResult<AgentTaskDetail> TaskStore::create_task(const AgentTask& task,
                                                      const core::task::TaskMessage& initial_message) {
  const ChangeClock& clock = m_store->clock();
  // Checked before the transaction opens, so an invalid task or message costs no database write.
  TRY(validate_new_task(task, initial_message, clock()));
  return store_write_transaction(*m_store, [&](Database& db) -> StorageResult<AgentTaskDetail> {
    TRY(admit_new_task(db, task, clock));
    TRY(insert_task(db, task));
    // A task seeded from a conversation becomes a child of that conversation's task. The link puts
    // it in the session tree that delete_conversation_session walks, so deleting the parent
    // session also deletes this task.
    if (task.scope.conversation_seed) {
      TRY(insert_task_session_child(db, task.scope.conversation_seed->task_id, task.id,
                                    kAnswerInsertRelationship, task.created_at, clock()));
    }
    TRY(insert_task_source_files(db, task));
    TRY(insert_message(db, initial_message));
    return load_task_detail(db, task.id, clock());
  });
}

StorageResult<AgentTaskDetail> TaskStore::begin_task_attempt(std::string_view task_id,
                                                             const std::optional<std::string>& new_turn) {
  const ChangeClock& clock = m_store->clock();
  return store_write_transaction(
      *m_store, [&](Database& db) { return next_attempt(db, clock, task_id, new_turn, true); });
}

StorageResult<AgentTaskDetail> TaskStore::queue_task_attempt(std::string_view task_id,
                                                             const std::optional<std::string>& new_turn) {
  const ChangeClock& clock = m_store->clock();
  return store_write_transaction(
      *m_store, [&](Database& db) { return next_attempt(db, clock, task_id, new_turn, false); });
}

StorageResult<AgentTaskDetail> TaskStore::fail_task(std::string_view task_id, std::string_view error_text) {
  const ChangeClock& clock = m_store->clock();
  return store_write_transaction(*m_store, [&](Database& db) -> StorageResult<AgentTaskDetail> {
    AgentTask task = TRY(required_task(db, task_id, clock()));
    TRY(refuse_document_loop(task, "fail a Fast Edit task"));
    // One reading of the clock serves both the state change and the returned detail.
    const core::Timestamp now = clock();
    TRY(task.fail(std::string(error_text), now));
    TRY(persist_task(db, task));
    return load_task_detail(db, task.id, now);
  });
}

// Fails the task only while it is still queued. In any other state it writes nothing and returns
// the present detail as a success, so a caller that lost the race with a starting attempt must
// read the status to learn what happened. Unlike fail_task, it does not refuse document-loop
// tasks.
StorageResult<AgentTaskDetail> TaskStore::fail_queued_task(std::string_view task_id,
                                                           std::string_view error_text) {
  const ChangeClock& clock = m_store->clock();
  return store_write_transaction(*m_store, [&](Database& db) -> StorageResult<AgentTaskDetail> {
    AgentTask task = TRY(required_task(db, task_id, clock()));
    if (task.status == TaskStatus::Queued) {
      TRY(task.fail_queued(std::string(error_text), clock()));
      TRY(persist_task(db, task));
    }
    return load_task_detail(db, task.id, clock());
  });
}

// Closes whatever still waits for the person along with the task: pending proposals are rejected
// and a pending scope request is cancelled, all stamped with the same now. Document-loop tasks are
// refused before any of this is written.
StorageResult<AgentTaskDetail> TaskStore::cancel_task(std::string_view task_id) {
  const ChangeClock& clock = m_store->clock();
  return store_write_transaction(*m_store, [&](Database& db) -> StorageResult<AgentTaskDetail> {
    AgentTask task = TRY(required_task(db, task_id, clock()));
    TRY(refuse_document_loop(task, "cancel a Fast Edit task"));
    const core::Timestamp now = clock();
    TRY(reject_pending_proposals(db, task.id, now));
    TRY(task.cancel(now));
    TRY(cancel_pending_scope_request(db, task.id, now));
    TRY(persist_task(db, task));
    return load_task_detail(db, task.id, now);
  });
}

}  // namespace orvo::storage
