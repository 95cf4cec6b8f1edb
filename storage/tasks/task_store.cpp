/*
 * Loads, lists and seeds tasks, and pauses those that were left queued or running when work was
 * interrupted. Recovery first does a cheap read, then takes the write lock, lists the tasks again
 * and pauses them in one transaction; it can run as a registered recovery step or through a
 * TaskStore. Listing collects ids first and then loads each task's detail. Writes validate their
 * input before they open a transaction, so bad input never takes the lock.
 */
#include "storage/tasks/task_store.h"

#include "core/result.h"
#include "storage/repository/stored_timestamp.h"
#include "storage/store_handle/store_handle_internal.h"
#include "storage/tasks/task_repository.h"
#include "storage/tasks/task_source_links.h"

namespace orvo::storage {

namespace {

StorageResult<bool> has_interrupted_tasks(Database& db) {
  Statement query =
      TRY(db.prepare("SELECT EXISTS(SELECT 1 FROM tasks WHERE status IN ('queued', 'running'))"));
  TRY(query.step());
  return TRY(query.column_int64(0)) != 0;
}

}  // namespace

// The first check only decides whether to take the lock. The ids are read again inside the
// transaction, because another connection may have changed the tasks in between.
StorageResult<TaskRecoveryReport> recover_interrupted_tasks(Database& db, core::Timestamp now) {
  // An opening with nothing to recover never waits for another
  // connection's write lock.
  if (!TRY(has_interrupted_tasks(db))) return TaskRecoveryReport{};
  Transaction transaction = TRY(db.begin_immediate());
  // TRY returns from the enclosing function, here the lambda, so every error inside it reaches the
  // single rollback below.
  auto report = [&]() -> StorageResult<TaskRecoveryReport> {
    std::vector<std::string> ids;
    {
      // The statement is closed before any task is saved: pausing changes both status and
      // updated_at, the columns this query filters and sorts by.
      Statement query = TRY(db.prepare(
          "SELECT task_id FROM tasks WHERE status IN ('queued', 'running') ORDER BY updated_at, task_id"));
      while (TRY(query.step())) ids.push_back(TRY(query.column_text(0)));
    }
    TaskRecoveryReport r;
    for (const std::string& id : ids) {
      auto loaded = load_task(db, id, now);
      // Only an error of kind None is put down to the task itself and skipped. Any other kind ends
      // the recovery and undoes the tasks already paused.
      if (!loaded) {
        // A corrupt task stays as it is; the others still recover.
        if (loaded.error().failure_kind() != StorageFailureKind::None) return std::unexpected(loaded.error());
        r.unloadable_task_ids.push_back(id);
        continue;
      }
      // The loader answers on two levels: an error, or an optional that is empty when there is no
      // such row.
      if (!*loaded) return std::unexpected(StorageError::not_found("task", id));
      core::task::AgentTask& task = **loaded;
      if (task.status == core::task::TaskStatus::Running) {
        TRY(task.pause("client_restarted", now));
      } else {
        task.status = core::task::TaskStatus::Paused;
        task.pause_reason = "client_restarted";
        task.updated_at = now;
      }
      TRY(persist_task(db, task));
      // Counts both branches: 2 queued, 1 running and 1 unloadable task give paused = 3 and one
      // reported id.
      ++r.paused;
    }
    return r;
  }();
  // The rollback's own result is dropped so that the caller gets the error that caused it.
  if (!report) {
    (void)transaction.rollback();
    return report;
  }
  TRY(transaction.commit());
  return report;
}

// The clock and callback are moved into the step because it runs after this function returns. The
// time is read when the step runs, not when it is added.
void add_task_recovery_step(InterruptedWorkRecovery& recovery, ChangeClock clock,
                            std::function<void(std::string_view task_id)> report_unloadable) {
  recovery.add(
      "tasks",
      [clock = std::move(clock), report = std::move(report_unloadable)](Database& db) -> StorageResult<void> {
        const TaskRecoveryReport done = TRY(recover_interrupted_tasks(db, clock()));
        // The callback may be empty, and calling an empty std::function throws. Reports go out
        // only after the recovery has committed.
        if (report) {
          for (const std::string& id : done.unloadable_task_ids) report(id);
        }
        return {};
      });
}

StorageResult<core::task::AgentTaskDetail> TaskStore::get_task(std::string_view task_id) {
  return load_task_detail(store_database(*m_store), task_id, m_store->clock()());
}

StorageResult<std::vector<core::task::AgentTaskDetail>> TaskStore::list_tasks(
    std::string_view workspace_id, std::optional<std::string_view> document_id) {
  Database& db = store_database(*m_store);
  // Makes an unknown workspace an error rather than an empty list.
  TRY(ensure_task_lookup_exists(db, "workspaces", workspace_id));
  std::vector<std::string> ids;
  {
    // Only the first text has a ?2, so the binding below must follow the same condition.
    Statement query = TRY(db.prepare(
        document_id ? "SELECT task_id FROM tasks WHERE workspace_id = ?1 AND primary_document_id = ?2 "
                      "ORDER BY updated_at DESC, task_id"
                    : "SELECT task_id FROM tasks WHERE workspace_id = ?1 ORDER BY updated_at DESC, task_id"));
    if (document_id) {
      TRY(query.bind_all(workspace_id, *document_id));
    } else {
      TRY(query.bind_all(workspace_id));
    }
    while (TRY(query.step())) ids.push_back(TRY(query.column_text(0)));
  }
  // One time serves every task in the listing.
  const core::Timestamp now = m_store->clock()();
  std::vector<core::task::AgentTaskDetail> details;
  details.reserve(ids.size());
  for (const std::string& id : ids) details.push_back(TRY(load_task_detail(db, id, now)));
  return details;
}

StorageResult<void> TaskStore::record_task_model_route(std::string_view task_id,
                                                       const core::task::AgentModelRoute& route) {
  TRY(validate_model_route(route));
  return store_write_transaction(*m_store,
                                 [&](Database& db) { return upsert_model_route(db, task_id, route); });
}

StorageResult<TaskRecoveryReport> TaskStore::recover_interrupted_tasks() {
  return storage::recover_interrupted_tasks(store_database(*m_store), m_store->clock()());
}

// The same time is used to validate the task and to load its detail. The detail is read inside the
// transaction, so it sees the new rows, and a failed load undoes the inserts.
StorageResult<core::task::AgentTaskDetail> TaskStore::insert_new_task(
    const core::task::AgentTask& task, const core::task::TaskMessage& initial_message) {
  const core::Timestamp now = m_store->clock()();
  TRY(validate_new_task(task, initial_message, now));
  return store_write_transaction(*m_store, [&](Database& db) -> StorageResult<core::task::AgentTaskDetail> {
    TRY(insert_task(db, task));
    TRY(insert_task_source_files(db, task));
    TRY(insert_message(db, initial_message));
    return load_task_detail(db, task.id, now);
  });
}

}  // namespace orvo::storage
