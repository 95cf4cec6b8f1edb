// A conversation's own operations: its answers, finishing it, and deleting
// its whole session with the temporary sources nothing else uses.

#include <fmt/format.h>

#include "core/result.h"
#include "storage/repository/stored_timestamp.h"
#include "storage/store_handle/store_handle_internal.h"
#include "storage/tasks/task_operations.h"
#include "storage/tasks/task_repository.h"
#include "storage/tasks/task_scope_checks.h"
#include "storage/tasks/task_sessions.h"
#include "storage/tasks/task_source_links.h"
#include "storage/tasks/task_store.h"

namespace orvo::storage {
namespace {

using core::task::AgentTask;
using core::task::AgentTaskDetail;
using core::task::TaskStatus;

// Carries out the operations that only conversation tasks allow. Saving an answer and finishing
// both load the task through a shared guard, change its state in memory, persist it and return the
// detail. An answer leaves the conversation paused for the user, while finishing ends it and drops
// its open scope request. Deleting works on a whole session: it checks the root and every
// descendant, removes the tasks in one statement, then retires temporary sources that no task
// links to any more. Each operation runs in a single write transaction, so its checks and writes
// belong together.
StorageResult<AgentTask> load_conversation_for(Database& db, std::string_view task_id, core::Timestamp now,
                                               std::string_view operation) {
  AgentTask task = TRY(required_task(db, task_id, now));
  if (!is_conversation_task(task)) return std::unexpected(invalid_task_state(task, operation));
  return task;
}

}  // namespace

StorageResult<AgentTaskDetail> TaskStore::save_conversation_answer(
    std::string_view task_id, std::string_view answer,
    std::span<const core::source::SourceCitation> citations) {
  const ChangeClock& clock = m_store->clock();
  return store_write_transaction(*m_store, [&](Database& db) -> StorageResult<AgentTaskDetail> {
    // Shared by the two refusals below, so a wrong kind of task and a wrong state report the same
    // operation.
    static constexpr std::string_view kOperation = "save a conversation answer";
    AgentTask task = TRY(load_conversation_for(db, task_id, clock(), kOperation));
    // An answer belongs to a running attempt. One that arrives after the task was cancelled,
    // failed or paused is refused and leaves no message behind.
    if (task.status != TaskStatus::Running) return std::unexpected(invalid_task_state(task, kOperation));
    TRY(validate_scope_against_storage(db, task, clock));
    TRY(validate_task_source_links(db, task));
    const std::int64_t sequence = TRY(next_message_sequence(db, task.id));
    const core::task::TaskMessage message = TRY(core::task::TaskMessage::create(
        task.id, sequence, core::task::TaskMessageRole::Assistant, std::string(answer), clock));
    TRY(insert_message(db, message));
    // The caller's citations are read-only and can't know the message id, which exists only once
    // the message has been created. Copies are stamped with that id and the current attempt, then
    // validated in their final form.
    std::vector<core::source::SourceCitation> stamped(citations.begin(), citations.end());
    for (core::source::SourceCitation& citation : stamped) {
      citation.message_id = message.id;
      citation.task_attempt = task.attempt;
      TRY(citation.validate());
    }
    // The null pointer stands for no proposal: these citations support an answer. Saving a
    // proposal passes its proposal here instead.
    TRY(insert_citations_for_task(db, task, stamped, nullptr));
    const core::Timestamp now = clock();
    // The conversation pauses rather than completes, so the next user turn can begin another
    // attempt on the same task.
    TRY(task.pause(std::string(kWaitingForUser), now));
    TRY(persist_task(db, task));
    return load_task_detail(db, task.id, now);
  });
}

StorageResult<AgentTaskDetail> TaskStore::finish_conversation_task(std::string_view task_id) {
  const ChangeClock& clock = m_store->clock();
  return store_write_transaction(*m_store, [&](Database& db) -> StorageResult<AgentTaskDetail> {
    AgentTask task = TRY(load_conversation_for(db, task_id, clock(), "finish a conversation"));
    const core::Timestamp now = clock();
    TRY(task.finish_conversation(now));
    // A finished conversation can no longer answer its request.
    TRY(cancel_pending_scope_request(db, task.id, now));
    TRY(persist_task(db, task));
    return load_task_detail(db, task.id, now);
  });
}

// Deletes a top-level conversation together with every task derived from it, directly or through
// other children. Returns the deleted task ids and the sources that were retired. All refusals
// come before the delete.
StorageResult<DeletedTaskSession> TaskStore::delete_conversation_session(std::string_view workspace_id,
                                                                         std::string_view root_task_id) {
  const ChangeClock& clock = m_store->clock();
  return store_write_transaction(*m_store, [&](Database& db) -> StorageResult<DeletedTaskSession> {
    const AgentTask root = TRY(required_task(db, root_task_id, clock()));
    if (root.workspace_id != workspace_id) {
      return std::unexpected(
          StorageError::invalid_data("conversation session is outside the active workspace"));
    }
    if (!is_conversation_task(root)) {
      return std::unexpected(invalid_task_state(root, "delete a conversation session"));
    }
    {
      // A row naming this task as a child means it was derived from another session. Deleting it
      // alone would cut a branch out of that session's tree, so only a root is accepted.
      Statement derived = TRY(db.prepare("SELECT 1 FROM task_session_children WHERE child_task_id = ?1"));
      TRY(derived.bind_all(root.id));
      if (TRY(derived.step())) {
        return std::unexpected(
            StorageError::invalid_data("only a top-level conversation session can be deleted"));
      }
    }
    DeletedTaskSession deleted;
    deleted.task_ids = TRY(load_task_session_tree(db, root.id));
    // Every member is checked, not just the root. One queued or running descendant blocks the
    // whole deletion, as does one that belongs to another workspace.
    for (const std::string& id : deleted.task_ids) {
      const AgentTask member = TRY(required_task(db, id, clock()));
      if (member.workspace_id != workspace_id) {
        return std::unexpected(
            StorageError::invalid_data("conversation session crosses workspace boundaries"));
      }
      if (member.status == TaskStatus::Queued || member.status == TaskStatus::Running) {
        return std::unexpected(invalid_task_state(member, "delete a session while it is running"));
      }
    }
    // Must be collected before the delete, while the session's tasks still exist to find their
    // sources from.
    const std::vector<std::string> sources = TRY(load_task_session_source_ids(db, root.id));
    {
      // Walks from the root down through the child links. If A has child B and B has child C, the
      // set is A, B and C. UNION drops repeated ids, so a task reached twice counts once and a
      // loop in the links still ends.
      Statement remove = TRY(db.prepare(
          "WITH RECURSIVE session_tasks(task_id) AS ( SELECT ?1 UNION SELECT child.child_task_id FROM "
          "task_session_children AS child JOIN session_tasks AS parent ON child.parent_task_id = "
          "parent.task_id ) DELETE FROM tasks WHERE task_id IN (SELECT task_id FROM session_tasks)"));
      TRY(remove.bind_all(root.id));
      TRY(remove.run());
    }
    // The rows removed must match the tree that was checked above: three listed ids need three
    // deleted rows. Otherwise a task was deleted unchecked or a listed one was not deleted, and
    // the call ends in an error.
    if (db.last_changes() != static_cast<std::int64_t>(deleted.task_ids.size())) {
      return std::unexpected(
          StorageError::invalid_data("conversation session changed while it was being deleted"));
    }
    const std::string now = format_timestamp(clock());
    // Marks a source as removed from the library instead of deleting its row. It runs after the
    // delete because the NOT EXISTS test looks at the task links that remain. Permanent sources,
    // sources already removed and sources another task still links to are left as they are.
    Statement retire = TRY(db.prepare(
        "UPDATE source_files SET removed_from_library_at = ?2, updated_at = ?2 WHERE source_file_id = ?1 AND "
        "lifecycle = 'temporary' AND removed_from_library_at IS NULL AND NOT EXISTS ( SELECT 1 FROM "
        "task_source_files WHERE task_source_files.source_file_id = source_files.source_file_id )"));
    for (const std::string& source : sources) {
      // The one prepared statement is used for every source, so it has to be reset before new
      // values are bound.
      retire.reset();
      TRY(retire.bind_all(source, now));
      TRY(retire.run());
      // One changed row means this source was really retired. A source that failed a condition
      // changes no row and stays out of the result.
      if (db.last_changes() == 1) deleted.removed_source_file_ids.push_back(source);
    }
    return deleted;
  });
}

}  // namespace orvo::storage
