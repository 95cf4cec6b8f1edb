#pragma once
// SqliteDocumentRepository: the handle of one profile's store. It owns one
// SQLite connection, the identifiers settled when it opened (BootstrapState)
// and the path of the backup taken before this open migrated the database.
// A handle serves one thread at a time; the application keeps it behind its
// store mutex. Other connections to the same file (the document agent,
// profile validation) rely on write-ahead logging and the 5000 ms busy
// timeout.
//
// Every operation that writes runs in one transaction begun with BEGIN
// IMMEDIATE, so a writer on another connection makes it wait (up to the busy
// timeout) rather than fail when it upgrades from reading to writing. On any
// failure the transaction is rolled back while still open and the first error
// is returned. Some reads (get_document, list_documents) run their statements
// without a transaction and may see writes committed between them.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "core/model/document.h"
#include "core/model/notebook.h"
#include "storage/attachments/document_attachment.h"
#include "storage/change_log/change_log.h"
#include "storage/interrupted_work_recovery.h"
#include "storage/quick_capture/quick_capture.h"
#include "storage/repository/bootstrap_defaults.h"
#include "storage/sqlite/database.h"
#include "storage/storage_error.h"

namespace orvo::storage {

// Whether opening a store settles work an earlier run left unfinished. Only a
// profile's owners do; the document agent's own connection does not.
enum class RecoverInterruptedWork : std::uint8_t { No, Yes };

class SqliteDocumentRepository {
 public:
  // Opens or creates the database file (private, 0600): foreign keys on, busy
  // timeout 5000 ms, the version gate (above the current version:
  // UnsupportedSchema, nothing written), WAL and synchronous NORMAL, a backup
  // beside the file before migrating a database at versions 1 to 25, the
  // migration, the default records; then, with RecoverInterruptedWork::Yes,
  // the steps of `recovery` in order. Errors: those of each step; on failure
  // no handle is made and the connection is closed (what already committed
  // stays committed).
  [[nodiscard]] static StorageResult<SqliteDocumentRepository> open_durable(
      const std::filesystem::path& path, RecoverInterruptedWork recover,
      const InterruptedWorkRecovery& recovery = InterruptedWorkRecovery());

  // A private in-memory store (":memory:") with foreign keys and the busy
  // timeout only, migrated from version 0, with the default records; always
  // runs the recovery steps. Never creates a file.
  [[nodiscard]] static StorageResult<SqliteDocumentRepository> in_memory(
      const InterruptedWorkRecovery& recovery = InterruptedWorkRecovery());

  SqliteDocumentRepository(SqliteDocumentRepository&&) noexcept = default;
  SqliteDocumentRepository& operator=(SqliteDocumentRepository&&) noexcept = default;
  SqliteDocumentRepository(const SqliteDocumentRepository&) = delete;
  SqliteDocumentRepository& operator=(const SqliteDocumentRepository&) = delete;

  const BootstrapState& bootstrap_state() const { return m_bootstrap_state; }
  // The clock every write of this store reads when it stores a time (change,
  // undo, attachment and notebook times; block rows): the system clock
  // unless a test sets another.
  const ChangeClock& clock() const { return m_clock; }
  void set_clock(ChangeClock clock) { m_clock = std::move(clock); }
  // Quick capture and sync install another inbox document.
  void set_inbox_document_id(std::string inbox_document_id);
  const std::optional<std::filesystem::path>& migration_backup_path() const {
    return m_migration_backup_path;
  }

  // PRAGMA user_version. Errors: Sqlite.
  [[nodiscard]] StorageResult<std::uint32_t> schema_version();

  // The document with its blocks, whatever its status. Errors: NotFound
  // {"document", id}, or the loader's (Sqlite, Serialization, InvalidData).
  [[nodiscard]] StorageResult<core::model::Document> get_document(std::string_view document_id);
  // get_document for the editor: also drops the document's unread marker
  // (open_document in document_marker_ids.h).
  [[nodiscard]] StorageResult<core::model::Document> open_document(std::string_view document_id);
  // Every document of the workspace with its blocks: favourites first, then
  // the most recently updated, ties by id. A listed id that vanished before
  // it loaded is NotFound {"document", id}.
  [[nodiscard]] StorageResult<std::vector<core::model::Document>> list_documents(
      std::string_view workspace_id);

  // NotFound {"workspace" | "device", id}; InvalidData "invalid timestamp: {}".
  [[nodiscard]] StorageResult<core::model::Workspace> get_workspace(std::string_view workspace_id);
  [[nodiscard]] StorageResult<core::model::Device> get_device(std::string_view device_id);

  // Live notebooks of the workspace by name, then id.
  [[nodiscard]] StorageResult<std::vector<core::model::Notebook>> list_notebooks(
      std::string_view workspace_id);
  // See ensure_active_notebook in notebook_rows.h.
  [[nodiscard]] StorageResult<void> ensure_active_notebook(std::string_view workspace_id,
                                                           std::string_view notebook_id);

  // Attachments of a document or a workspace, by id. Errors: Sqlite.
  [[nodiscard]] StorageResult<std::vector<DocumentAttachment>> list_document_attachments(
      std::string_view document_id);
  [[nodiscard]] StorageResult<std::vector<DocumentAttachment>> list_workspace_attachments(
      std::string_view workspace_id);
  // Errors: NotFound {"attachment", attachment id} when no row has both ids;
  // Sqlite.
  [[nodiscard]] StorageResult<DocumentAttachment> get_document_attachment(std::string_view attachment_id,
                                                                          std::string_view document_id);

  // The stored local_path of every source file of this store's workspace.
  // Errors: Sqlite.
  [[nodiscard]] StorageResult<std::vector<std::string>> list_source_file_paths();

  // Runs `work(database)` inside one BEGIN IMMEDIATE transaction: commits
  // when it succeeds, rolls back and returns its error when it fails. The
  // store's write operations are built on this. `work` returns a
  // StorageResult and must not begin or end transactions itself.
  template <class Work>
  [[nodiscard]] std::invoke_result_t<Work&, Database&> write_transaction(Work&& work) {
    using Result = std::invoke_result_t<Work&, Database&>;
    auto transaction = m_database.begin_immediate();
    if (!transaction) return Result(std::unexpect, std::move(transaction).error());
    Result result = work(m_database);
    if (!result) {
      (void)transaction->rollback();
      return result;
    }
    if (auto committed = transaction->commit(); !committed) return Result(std::unexpect, committed.error());
    return result;
  }

  // Change log and undo (change_log.h, undo.h); defined in
  // storage/change_log/change_log_operations.cpp. Each runs in one write
  // transaction and returns the ApplyOutcome, or rolls back and returns the
  // error of apply_change_in_transaction / undo_change_in_transaction. The
  // clock serves applied_at, undone_at and an undo's creation time.
  [[nodiscard]] StorageResult<ApplyOutcome> apply_change(const core::patch::ChangeSet& change_set,
                                                         const ChangeClock& clock);
  [[nodiscard]] StorageResult<ApplyOutcome> apply_change(const core::patch::ChangeSet& change_set) {
    return apply_change(change_set, m_clock);
  }
  // The undo is recorded under this store's own device.
  [[nodiscard]] StorageResult<ApplyOutcome> undo_change(std::string_view document_id,
                                                        std::string_view change_id, const ChangeClock& clock);
  [[nodiscard]] StorageResult<ApplyOutcome> undo_change(std::string_view document_id,
                                                        std::string_view change_id) {
    return undo_change(document_id, change_id, m_clock);
  }
  // Errors: Sqlite.
  [[nodiscard]] StorageResult<std::optional<std::string>> latest_undoable_change_id(
      std::string_view document_id);

  // Document status, favourite and title (defined in
  // sqlite_document_repository_writers.cpp), quick capture
  // (storage/quick_capture/) and image insertion (storage/attachments/).
  // Each status, favourite and title change is one change set with actor
  // "human" under this store's device, written through the change log; a
  // batch is read and checked whole before one transaction writes it, so a
  // refused batch changes nothing. A missing document is NotFound
  // {"document", id}.
  [[nodiscard]] StorageResult<ApplyOutcome> delete_document(std::string_view document_id);
  [[nodiscard]] StorageResult<ApplyOutcome> archive_document(std::string_view document_id);
  [[nodiscard]] StorageResult<ApplyOutcome> restore_document(std::string_view document_id);
  [[nodiscard]] StorageResult<ApplyOutcome> set_document_favorite(std::string_view document_id,
                                                                  bool favorite);
  [[nodiscard]] StorageResult<ApplyOutcome> rename_document(std::string_view document_id, std::string title);
  [[nodiscard]] StorageResult<std::vector<ApplyOutcome>> delete_documents(
      const std::vector<std::string>& document_ids);
  [[nodiscard]] StorageResult<std::vector<ApplyOutcome>> archive_documents(
      const std::vector<std::string>& document_ids);
  [[nodiscard]] StorageResult<std::vector<ApplyOutcome>> restore_documents(
      const std::vector<std::string>& document_ids);
  [[nodiscard]] StorageResult<std::vector<ApplyOutcome>> set_documents_status_from_any(
      const std::vector<std::string>& document_ids, const std::vector<core::model::DocumentStatus>& allowed,
      core::model::DocumentStatus target);
  [[nodiscard]] StorageResult<ApplyOutcome> apply_document_operation(const core::model::Document& document,
                                                                     core::patch::PatchOperation operation);
  [[nodiscard]] StorageResult<QuickCaptureAppendOutcome> append_quick_capture_to_inbox(
      const QuickCapture& capture);
  [[nodiscard]] StorageResult<ApplyOutcome> apply_change_with_attachment(
      const core::patch::ChangeSet& change_set, const DocumentAttachment& attachment);

  // The connection, for the row modules and reads that need no transaction.
  Database& database() { return m_database; }

 private:
  SqliteDocumentRepository(Database database, BootstrapState state,
                           std::optional<std::filesystem::path> migration_backup_path);
  [[nodiscard]] static StorageResult<SqliteDocumentRepository> finish_open(
      Database database, std::optional<std::filesystem::path> backup, RecoverInterruptedWork recover,
      const InterruptedWorkRecovery& recovery);

  Database m_database;
  BootstrapState m_bootstrap_state;
  std::optional<std::filesystem::path> m_migration_backup_path;
  ChangeClock m_clock = system_change_clock();
};

}  // namespace orvo::storage
