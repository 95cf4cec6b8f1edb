// A workspace task and the draft document it writes into, stored together:
// neither ever exists without the other.

#include "core/result.h"
#include "storage/repository/document_rows.h"
#include "storage/store_handle/store_handle_internal.h"
#include "storage/tasks/task_repository.h"
#include "storage/tasks/task_scope_checks.h"
#include "storage/tasks/task_source_links.h"
#include "storage/tasks/task_store.h"

namespace orvo::storage {

StorageResult<core::task::AgentTaskDetail> TaskStore::create_workspace_draft_task(
    const core::model::Document& draft, const core::task::AgentTask& task,
    const core::task::TaskMessage& initial_message) {
  const ChangeClock& clock = m_store->clock();
  TRY(validate_new_task(task, initial_message, clock()));
  TRY(validate_workspace_draft_task(draft, task));
  return store_write_transaction(*m_store, [&](Database& db) -> StorageResult<core::task::AgentTaskDetail> {
    TRY(ensure_task_lookup_exists(db, "workspaces", draft.workspace_id));
    if (TRY(load_document(db, draft.id)))
      return std::unexpected(StorageError::already_exists("document", draft.id));
    if (TRY(load_task(db, task.id, clock())))
      return std::unexpected(StorageError::already_exists("task", task.id));
    TRY(insert_document(db, draft, DocumentRole::Ordinary));
    TRY(persist_blocks(db, draft, clock()));
    // After the draft is in: the scope froze the draft's revision and Block.
    TRY(validate_scope_against_storage(db, task, clock));
    TRY(insert_task(db, task));
    TRY(insert_task_source_files(db, task));
    TRY(insert_message(db, initial_message));
    return load_task_detail(db, task.id, clock());
  });
}

}  // namespace orvo::storage
