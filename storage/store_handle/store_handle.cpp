/*
 * Holds what was settled when the store opened and answers a few shared reads by passing its one
 * connection to the repository loaders. The reads begin no transaction here and return the
 * loader's error as it is. Writers reach the same connection through write_transaction in the
 * header.
 */
#include "storage/store_handle/store_handle.h"

#include "storage/migrations/migration_runner.h"
#include "storage/repository/document_rows.h"
#include "storage/repository/row_readers.h"

namespace orvo::storage {

StoreHandle::StoreHandle(Database database, BootstrapState state,
                         std::optional<std::filesystem::path> migration_backup_path, ChangeClock clock)
    : m_database(std::move(database)),
      m_bootstrap_state(std::move(state)),
      m_migration_backup_path(std::move(migration_backup_path)),
      m_clock(std::move(clock)) {}

// Changes only the copy held in memory; no row is written here.
void StoreHandle::set_inbox_document_id(std::string inbox_document_id) {
  m_bootstrap_state.inbox_document_id = std::move(inbox_document_id);
}

// The qualifier is needed: inside the class the member's own name hides the free function.
StorageResult<std::uint32_t> StoreHandle::schema_version() { return storage::schema_version(m_database); }

StorageResult<core::model::Document> StoreHandle::get_document(std::string_view document_id) {
  return load_existing_document(m_database, document_id);
}

StorageResult<std::int64_t> StoreHandle::document_revision(std::string_view document_id) {
  return load_document_revision(m_database, document_id);
}

StorageResult<core::model::Workspace> StoreHandle::get_workspace(std::string_view workspace_id) {
  return load_workspace(m_database, workspace_id);
}

StorageResult<core::model::Device> StoreHandle::get_device(std::string_view device_id) {
  return load_device(m_database, device_id);
}

}  // namespace orvo::storage
