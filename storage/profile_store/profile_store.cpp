// Opening a store handle.
//
// Order of an open (each step's failure ends the open and closes the
// connection; what earlier steps committed stays committed):
//   1. connection settings and the version gate (profile_database.h);
//   2. the migration (one transaction; the backup is taken under its write
//      lock, so of several processes opening one file one migrates and copies);
//   3. bootstrap_defaults (a read; a write transaction only when a default
//      record is missing);
//   4. with recovery: the interrupted source parses become failed, then the
//      recovery steps run, each with its own transactions, in their order.
// Invariants once a handle exists:
//   1. the database is at the current schema version;
//   2. it has exactly one default workspace and one default device, and the
//      default workspace has an inbox document;
//   3. m_bootstrap_state names those rows; only the inbox id may change later.

#include "storage/profile_store/profile_store.h"

#include "storage/migrations/migration_runner.h"
#include "storage/profile_database.h"
#include "storage/repository/document_rows.h"
#include "storage/repository/row_readers.h"
#include "storage/sources/source_repository.h"

namespace orvo::storage {

ProfileStore::ProfileStore(Database database, BootstrapState state,
                           std::optional<std::filesystem::path> migration_backup_path, ChangeClock clock)
    : m_database(std::move(database)),
      m_bootstrap_state(std::move(state)),
      m_migration_backup_path(std::move(migration_backup_path)),
      m_clock(std::move(clock)) {}

StorageResult<ProfileStore> ProfileStore::finish_open(Database database,
                                                      std::optional<std::filesystem::path> backup,
                                                      RecoverInterruptedWork recover,
                                                      const InterruptedWorkRecovery& recovery,
                                                      ChangeClock clock) {
  BootstrapState state = TRY(bootstrap_defaults(database, clock));
  ProfileStore repository(std::move(database), std::move(state), std::move(backup), std::move(clock));
  if (recover == RecoverInterruptedWork::Yes) {
    // Parses cut off by an exit come first: the later steps (document-agent
    // runs, tasks) may look at the sources they read.
    TRY(recover_interrupted_source_parses(repository.m_database, repository.m_clock()));
    TRY(recovery.run(repository.m_database));
  }
  return repository;
}

StorageResult<ProfileStore> ProfileStore::open_durable(const std::filesystem::path& path,
                                                       RecoverInterruptedWork recover,
                                                       const InterruptedWorkRecovery& recovery,
                                                       ChangeClock clock) {
  OpenedProfileDatabase opened = TRY(open_profile_database(path));
  return finish_open(std::move(opened.database), std::move(opened.migration_backup_path), recover, recovery,
                     std::move(clock));
}

StorageResult<ProfileStore> ProfileStore::in_memory(const InterruptedWorkRecovery& recovery,
                                                    ChangeClock clock) {
  Database database = TRY(open_in_memory_profile_database());
  return finish_open(std::move(database), std::nullopt, RecoverInterruptedWork::Yes, recovery,
                     std::move(clock));
}

void ProfileStore::set_inbox_document_id(std::string inbox_document_id) {
  m_bootstrap_state.inbox_document_id = std::move(inbox_document_id);
}

StorageResult<std::uint32_t> ProfileStore::schema_version() { return storage::schema_version(m_database); }

StorageResult<core::model::Document> ProfileStore::get_document(std::string_view document_id) {
  return load_existing_document(m_database, document_id);
}

StorageResult<core::model::Workspace> ProfileStore::get_workspace(std::string_view workspace_id) {
  return load_workspace(m_database, workspace_id);
}

StorageResult<core::model::Device> ProfileStore::get_device(std::string_view device_id) {
  return load_device(m_database, device_id);
}

}  // namespace orvo::storage
