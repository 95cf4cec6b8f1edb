// Opening a store handle.
//
// Order of an open (each step's failure ends the open and closes the
// connection; what earlier steps committed stays committed):
//   1. connection settings and the version gate (profile_database.h);
//   2. the migration (one transaction; the backup is taken under its write
//      lock, so of several processes opening one file one migrates and copies);
//   3. bootstrap_defaults (a read; a write transaction only when a default
//      record is missing);
//   4. the recovery steps, each with its own transactions, in their order.
// Invariants once a handle exists:
//   1. the database is at the current schema version;
//   2. it has exactly one default workspace and one default device, and the
//      default workspace has an inbox document;
//   3. m_bootstrap_state names those rows; only the inbox id may change later.

#include "storage/repository/sqlite_document_repository.h"

#include "storage/migrations/migration_runner.h"
#include "storage/notebooks/notebook_rows.h"
#include "storage/profile_database.h"
#include "storage/repository/document_marker_ids.h"
#include "storage/repository/document_rows.h"
#include "storage/repository/row_readers.h"
#include "storage/sources/source_file_paths.h"

namespace orvo::storage {

SqliteDocumentRepository::SqliteDocumentRepository(Database database, BootstrapState state,
                                                   std::optional<std::filesystem::path> migration_backup_path)
    : m_database(std::move(database)),
      m_bootstrap_state(std::move(state)),
      m_migration_backup_path(std::move(migration_backup_path)) {}

StorageResult<SqliteDocumentRepository> SqliteDocumentRepository::finish_open(
    Database database, std::optional<std::filesystem::path> backup, RecoverInterruptedWork recover,
    const InterruptedWorkRecovery& recovery) {
  BootstrapState state = TRY(bootstrap_defaults(database));
  SqliteDocumentRepository repository(std::move(database), std::move(state), std::move(backup));
  if (recover == RecoverInterruptedWork::Yes) TRY(recovery.run(repository.m_database));
  return repository;
}

StorageResult<SqliteDocumentRepository> SqliteDocumentRepository::open_durable(
    const std::filesystem::path& path, RecoverInterruptedWork recover,
    const InterruptedWorkRecovery& recovery) {
  OpenedProfileDatabase opened = TRY(open_profile_database(path));
  return finish_open(std::move(opened.database), std::move(opened.migration_backup_path), recover, recovery);
}

StorageResult<SqliteDocumentRepository> SqliteDocumentRepository::in_memory(
    const InterruptedWorkRecovery& recovery) {
  Database database = TRY(open_in_memory_profile_database());
  return finish_open(std::move(database), std::nullopt, RecoverInterruptedWork::Yes, recovery);
}

void SqliteDocumentRepository::set_inbox_document_id(std::string inbox_document_id) {
  m_bootstrap_state.inbox_document_id = std::move(inbox_document_id);
}

StorageResult<std::uint32_t> SqliteDocumentRepository::schema_version() {
  return storage::schema_version(m_database);
}

StorageResult<core::model::Document> SqliteDocumentRepository::get_document(std::string_view document_id) {
  return load_existing_document(m_database, document_id);
}

StorageResult<core::model::Document> SqliteDocumentRepository::open_document(std::string_view document_id) {
  return storage::open_document(m_database, document_id);
}

StorageResult<std::vector<core::model::Document>> SqliteDocumentRepository::list_documents(
    std::string_view workspace_id) {
  const std::vector<std::string> ids = TRY(list_workspace_document_ids(m_database, workspace_id));
  return load_documents_by_id(m_database, ids);
}

StorageResult<core::model::Workspace> SqliteDocumentRepository::get_workspace(std::string_view workspace_id) {
  return load_workspace(m_database, workspace_id);
}

StorageResult<core::model::Device> SqliteDocumentRepository::get_device(std::string_view device_id) {
  return load_device(m_database, device_id);
}

StorageResult<std::vector<core::model::Notebook>> SqliteDocumentRepository::list_notebooks(
    std::string_view workspace_id) {
  return storage::list_notebooks(m_database, workspace_id);
}

StorageResult<void> SqliteDocumentRepository::ensure_active_notebook(std::string_view workspace_id,
                                                                     std::string_view notebook_id) {
  return storage::ensure_active_notebook(m_database, workspace_id, notebook_id);
}

StorageResult<std::vector<DocumentAttachment>> SqliteDocumentRepository::list_document_attachments(
    std::string_view document_id) {
  return list_attachments_of_document(m_database, document_id);
}

StorageResult<std::vector<DocumentAttachment>> SqliteDocumentRepository::list_workspace_attachments(
    std::string_view workspace_id) {
  return list_attachments_of_workspace(m_database, workspace_id);
}

StorageResult<DocumentAttachment> SqliteDocumentRepository::get_document_attachment(
    std::string_view attachment_id, std::string_view document_id) {
  std::optional<DocumentAttachment> attachment =
      TRY(read_document_attachment(m_database, attachment_id, document_id));
  if (!attachment) return std::unexpected(not_found("attachment", attachment_id));
  return *std::move(attachment);
}

StorageResult<std::vector<std::string>> SqliteDocumentRepository::list_source_file_paths() {
  return list_source_file_local_paths(m_database, m_bootstrap_state.workspace_id);
}

}  // namespace orvo::storage
