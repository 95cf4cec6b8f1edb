// The library lifecycle of SourceStore: promotion into the workspace's
// knowledge library, removal (a tombstone while a task or a cloud upload
// still needs the source, else deletion), the deletions of unbound temporary
// sources and tombstones that the quarantine protocol of the desktop calls,
// and the lists the front-end shows. Checks run on the store's connection
// before the one write transaction; a refusal changes nothing.

#include <fmt/format.h>

#include "storage/notebooks/notebook_rows.h"
#include "storage/repository/stored_timestamp.h"
#include "storage/sources/cloud_mirror_repository.h"
#include "storage/sources/cloud_mirror_store.h"
#include "storage/sources/source_repository.h"
#include "storage/sources/source_store.h"
#include "storage/store_handle/store_handle_internal.h"

namespace orvo::storage {
namespace {

using core::source::SourceFile;
using core::source::SourceLifecycle;
using core::source::SourceParseStatus;

// Refusal texts of the lifecycle checks below. Each is returned as InvalidData before a write
// transaction opens, whereas an id with no row is reported as NotFound by require_source.
constexpr std::string_view kTombstoneNotPromotable =
    "a source removed from the library cannot be promoted again";
constexpr std::string_view kOnlyReadyPromotable = "only a ready source can become workspace knowledge";
constexpr std::string_view kOnlyLibraryRemovable = "only workspace knowledge can be removed from the library";
constexpr std::string_view kOnlyNeededRetained =
    "only task-bound or Cloud-reconciling workspace knowledge can be retained after removal";
constexpr std::string_view kOnlyLibraryDeletable =
    "only workspace knowledge can be deleted through library removal";
constexpr std::string_view kNotTemporary =
    "workspace knowledge and removal tombstones must not be deleted through temporary-source cleanup";
constexpr std::string_view kNoTombstone = "source has no pending deletion tombstone";

// Turns an absent row into a NotFound error, so the methods below can work on a plain SourceFile
// value and need not test for null.
StorageResult<SourceFile> require_source(Database& db, std::string_view id) {
  auto file = TRY(load_source_file(db, id));
  if (!file) return std::unexpected(StorageError::not_found("source file", std::string(id)));
  return *std::move(file);
}

// Both conditions are needed: an ordinary temporary source has the same lifecycle but no removal
// time.
bool is_tombstone(const SourceFile& file) {
  return file.lifecycle == SourceLifecycle::Temporary && file.removed_from_library_at.has_value();
}

// The one DELETE of a source row; its chunks go by the cascade and its
// search rows by the triggers.
StorageResult<void> delete_source_row(Database& tx, std::string_view id) {
  Statement statement = TRY(tx.prepare("DELETE FROM source_files WHERE source_file_id = ?1"));
  TRY(statement.bind_all(id));
  TRY(statement.run());
  // A DELETE that matches no row still succeeds in SQLite, so the change count is what reveals
  // that the row vanished after the caller's check. Rows removed by the cascade or by triggers are
  // not part of that count, which is why exactly 1 is expected.
  if (tx.last_changes() != 1) return std::unexpected(StorageError::not_found("source file", std::string(id)));
  return {};
}

// Loads every id the query answers, in its order.
StorageResult<std::vector<SourceFile>> load_listed(Database& db, Statement& query) {
  // The query is read to its end before the first record is loaded. An id whose row is gone by
  // then fails the whole list with NotFound instead of being skipped.
  std::vector<std::string> ids;
  while (TRY(query.step())) ids.push_back(TRY(query.column_text(0)));
  std::vector<SourceFile> files;
  files.reserve(ids.size());
  for (const std::string& id : ids) files.push_back(TRY(require_source(db, id)));
  return files;
}

}  // namespace

// An unknown source is a NotFound error, not false. One row is enough to answer, hence LIMIT 1 and
// the use of the step result itself.
StorageResult<bool> SourceStore::source_has_task_bindings(std::string_view source_file_id) {
  Database& db = store_database(*m_store);
  TRY(require_source(db, source_file_id));
  Statement query =
      TRY(db.prepare("SELECT task_id FROM task_source_files WHERE source_file_id = ?1 LIMIT 1"));
  TRY(query.bind_all(source_file_id));
  return TRY(query.step());
}

StorageResult<SourceFile> SourceStore::promote_source_to_workspace_knowledge(
    std::string_view source_file_id) {
  Database& db = store_database(*m_store);
  SourceFile file = TRY(require_source(db, source_file_id));
  // The removal time is tested before the parse status, so a tombstone that is also not ready is
  // refused as a tombstone. A source that is already workspace knowledge passes both tests and is
  // written again with a fresh updated_at.
  if (file.removed_from_library_at)
    return std::unexpected(StorageError::invalid_data(std::string(kTombstoneNotPromotable)));
  if (file.parse_status != SourceParseStatus::Ready)
    return std::unexpected(StorageError::invalid_data(std::string(kOnlyReadyPromotable)));
  file.lifecycle = SourceLifecycle::WorkspaceKnowledge;
  file.updated_at = m_store->clock()();
  TRY(file.validate());
  // Becoming workspace knowledge indexes every chunk for search in this one
  // transaction.
  const WidePageCache cache = TRY(WidePageCache::widen(db, WidePageCache::kBulkWriteKib));
  return store_write_transaction(*m_store, [&](Database& tx) -> StorageResult<SourceFile> {
    TRY(persist_source_file(tx, file));
    return file;
  });
}

StorageResult<SourceFile> SourceStore::retain_removed_workspace_knowledge_source(
    std::string_view source_file_id) {
  Database& db = store_database(*m_store);
  SourceFile file = TRY(require_source(db, source_file_id));
  if (file.lifecycle != SourceLifecycle::WorkspaceKnowledge)
    return std::unexpected(StorageError::invalid_data(std::string(kOnlyLibraryRemovable)));
  // A source that neither reason holds back is refused here and belongs to
  // delete_unbound_workspace_knowledge_source instead. The mirror is consulted only when no task
  // is bound; for example, a mirror that is "uploading" without a cloud document, with its upload
  // item "processing", is enough to allow retention.
  if (!TRY(source_has_task_bindings(source_file_id)) &&
      !TRY(CloudMirrorStore(*m_store).source_cloud_mirror_needs_upload_reconciliation(source_file_id)))
    return std::unexpected(StorageError::invalid_data(std::string(kOnlyNeededRetained)));
  // One clock reading serves the removal time, updated_at and the mirror's change, so all three
  // agree. The copy in memory is changed and validated first because it is what the caller gets
  // back; the UPDATE below must set the same fields.
  const core::Timestamp now = m_store->clock()();
  file.lifecycle = SourceLifecycle::Temporary;
  file.removed_from_library_at = now;
  file.updated_at = now;
  TRY(file.validate());
  return store_write_transaction(*m_store, [&](Database& tx) -> StorageResult<SourceFile> {
    // Shares the transaction with the UPDATE, so the mirror is not detached or queued for trash
    // unless the source really becomes a tombstone.
    TRY(queue_cloud_mirror_removal_in_transaction(tx, source_file_id, now));
    // The WHERE clause repeats the lifecycle check, since the first one ran before the
    // transaction. If another removal got in between, the row is already 'temporary', 0 rows
    // change instead of 1, and the NotFound error also undoes the mirror step above.
    Statement update = TRY(tx.prepare(
        "UPDATE source_files SET lifecycle = 'temporary', removed_from_library_at = ?2, updated_at = ?2 "
        "WHERE source_file_id = ?1 AND lifecycle = 'workspace_knowledge'"));
    TRY(update.bind_all(source_file_id, format_timestamp(now)));
    TRY(update.run());
    if (tx.last_changes() != 1)
      return std::unexpected(
          StorageError::not_found("workspace knowledge source", std::string(source_file_id)));
    return file;
  });
}

// The counterpart of retention, for a source that passes the unbound check. It returns the record
// as loaded before the deletion, with its lifecycle still WorkspaceKnowledge, so the caller can
// still use its fields once the row is gone.
StorageResult<SourceFile> SourceStore::delete_unbound_workspace_knowledge_source(
    std::string_view source_file_id) {
  Database& db = store_database(*m_store);
  SourceFile file = TRY(require_source(db, source_file_id));
  if (file.lifecycle != SourceLifecycle::WorkspaceKnowledge)
    return std::unexpected(StorageError::invalid_data(std::string(kOnlyLibraryDeletable)));
  TRY(ensure_source_is_unbound(db, source_file_id));
  const core::Timestamp now = m_store->clock()();
  return store_write_transaction(*m_store, [&](Database& tx) -> StorageResult<SourceFile> {
    TRY(queue_cloud_mirror_removal_in_transaction(tx, source_file_id, now));
    TRY(delete_source_row(tx, source_file_id));
    return file;
  });
}

// Writes nothing, so a caller can inspect the source before asking for its deletion, which runs
// the same checks again. The removal time is tested because tombstones are Temporary too.
StorageResult<SourceFile> SourceStore::get_unbound_temporary_source(std::string_view source_file_id) {
  Database& db = store_database(*m_store);
  SourceFile file = TRY(require_source(db, source_file_id));
  if (file.lifecycle != SourceLifecycle::Temporary || file.removed_from_library_at)
    return std::unexpected(StorageError::invalid_data(std::string(kNotTemporary)));
  TRY(ensure_source_is_unbound(db, source_file_id));
  return file;
}

StorageResult<SourceFile> SourceStore::delete_unbound_temporary_source(std::string_view source_file_id) {
  SourceFile file = TRY(get_unbound_temporary_source(source_file_id));
  return store_write_transaction(*m_store, [&](Database& tx) -> StorageResult<SourceFile> {
    TRY(delete_source_row(tx, source_file_id));
    return file;
  });
}

// Accepts just the temporary sources that get_unbound_temporary_source turns away. Sources still
// in the library and ordinary temporary ones get the same refusal.
StorageResult<SourceFile> SourceStore::get_unbound_removed_workspace_knowledge_source(
    std::string_view source_file_id) {
  Database& db = store_database(*m_store);
  SourceFile file = TRY(require_source(db, source_file_id));
  if (!is_tombstone(file)) return std::unexpected(StorageError::invalid_data(std::string(kNoTombstone)));
  TRY(ensure_source_is_unbound(db, source_file_id));
  return file;
}

// No mirror step is needed here: retention queued it in the transaction that made the tombstone.
StorageResult<SourceFile> SourceStore::delete_unbound_removed_workspace_knowledge_source(
    std::string_view source_file_id) {
  SourceFile file = TRY(get_unbound_removed_workspace_knowledge_source(source_file_id));
  return store_write_transaction(*m_store, [&](Database& tx) -> StorageResult<SourceFile> {
    TRY(delete_source_row(tx, source_file_id));
    return file;
  });
}

// Tombstones share the 'temporary' lifecycle and are kept out by the IS NULL test. The id breaks
// ties between equal update times, which keeps the order stable.
StorageResult<std::vector<SourceFile>> SourceStore::list_unbound_temporary_source_files(
    std::string_view workspace_id) {
  Database& db = store_database(*m_store);
  TRY(ensure_workspace(db, workspace_id));
  Statement query = TRY(db.prepare(
      "SELECT source_file_id FROM source_files WHERE workspace_id = ?1 AND lifecycle = 'temporary' AND "
      "removed_from_library_at IS NULL AND NOT EXISTS (SELECT 1 FROM task_source_files WHERE "
      "task_source_files.source_file_id = source_files.source_file_id) ORDER BY updated_at DESC, "
      "source_file_id"));
  TRY(query.bind_all(workspace_id));
  return load_listed(db, query);
}

// Covers the whole store, with no workspace filter, oldest removal first. An unfinished upload
// item holds a tombstone back: with its item at 'processing' the source is left out, and it
// appears once that item has left the three listed statuses. Trash items do not hold it back.
StorageResult<std::vector<SourceFile>> SourceStore::list_unbound_removed_workspace_knowledge_sources() {
  Database& db = store_database(*m_store);
  Statement query = TRY(db.prepare(
      "SELECT source_file_id FROM source_files WHERE lifecycle = 'temporary' AND removed_from_library_at IS "
      "NOT NULL AND NOT EXISTS (SELECT 1 FROM task_source_files WHERE task_source_files.source_file_id = "
      "source_files.source_file_id) AND NOT EXISTS (SELECT 1 FROM cloud_mirror_outbox WHERE "
      "cloud_mirror_outbox.source_file_id = source_files.source_file_id AND cloud_mirror_outbox.operation = "
      "'upload' AND cloud_mirror_outbox.status IN ('pending', 'processing', 'failed')) ORDER BY "
      "removed_from_library_at, source_file_id"));
  return load_listed(db, query);
}

StorageResult<std::vector<SourceFile>> SourceStore::list_document_source_files(std::string_view workspace_id,
                                                                               std::string_view document_id) {
  Database& db = store_database(*m_store);
  TRY(ensure_workspace(db, workspace_id));
  {
    // Looks the document up by id alone, so that an unknown document and one of another workspace
    // give different errors. The block ends this statement before the list query is prepared.
    Statement owner = TRY(db.prepare("SELECT workspace_id FROM documents WHERE id = ?1"));
    TRY(owner.bind_all(document_id));
    if (!TRY(owner.step()))
      return std::unexpected(StorageError::not_found("document", std::string(document_id)));
    if (TRY(owner.column_text(0)) != workspace_id)
      return std::unexpected(StorageError::invalid_data(
          fmt::format("document {} is outside workspace {}", document_id, workspace_id)));
  }
  // A source bound to two tasks of the document yields two joined rows, which DISTINCT reduces to
  // one id. Source and task must both belong to the workspace. Lifecycle is not filtered, so a
  // tombstone still bound to such a task is listed as well.
  Statement query = TRY(db.prepare(
      "SELECT DISTINCT source_files.source_file_id FROM source_files JOIN task_source_files ON "
      "task_source_files.source_file_id = source_files.source_file_id JOIN tasks ON tasks.task_id = "
      "task_source_files.task_id WHERE source_files.workspace_id = ?1 AND tasks.workspace_id = ?1 AND "
      "tasks.primary_document_id = ?2 ORDER BY source_files.updated_at DESC, source_files.source_file_id"));
  TRY(query.bind_all(workspace_id, document_id));
  return load_listed(db, query);
}

}  // namespace orvo::storage
