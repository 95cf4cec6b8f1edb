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
//   3. the bootstrap state names those rows; only the inbox id may change later.

#include "storage/profile_store/profile_store.h"

#include "storage/attachments/attachment_store.h"
#include "storage/change_log/change_log_store.h"
#include "storage/documents/document_store.h"
#include "storage/guest_claim/guest_claim_store.h"
#include "storage/notebooks/notebook_store.h"
#include "storage/profile_store/profile_database.h"
#include "storage/quick_capture/quick_capture_store.h"
#include "storage/search/search_store.h"
#include "storage/shares/share_store.h"
#include "storage/sources/cloud_mirror_store.h"
#include "storage/sources/source_repository.h"
#include "storage/sources/source_store.h"
#include "storage/sync/sync_store.h"
#include "storage/tasks/local_agent_repository.h"
#include "storage/tasks/task_store.h"

namespace orvo::storage {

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
    TRY(recover_interrupted_source_parses(repository.database(), repository.clock()()));
    TRY(recovery.run(repository.database()));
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

StorageResult<ProfileStore> ProfileStore::open_existing(const std::filesystem::path& path,
                                                        RecoverInterruptedWork recover,
                                                        const InterruptedWorkRecovery& recovery,
                                                        ChangeClock clock) {
  OpenedProfileDatabase opened = TRY(open_profile_database(path, ProfileFile::Existing));
  return finish_open(std::move(opened.database), std::move(opened.migration_backup_path), recover, recovery,
                     std::move(clock));
}

StorageResult<ProfileStore> ProfileStore::in_memory(const InterruptedWorkRecovery& recovery,
                                                    ChangeClock clock) {
  Database database = TRY(open_in_memory_profile_database());
  return finish_open(std::move(database), std::nullopt, RecoverInterruptedWork::Yes, recovery,
                     std::move(clock));
}

DocumentStore ProfileStore::documents() { return DocumentStore(*this); }
ChangeLogStore ProfileStore::change_log() { return ChangeLogStore(*this); }
NotebookStore ProfileStore::notebooks() { return NotebookStore(*this); }
AttachmentStore ProfileStore::attachments() { return AttachmentStore(*this); }
QuickCaptureStore ProfileStore::quick_capture() { return QuickCaptureStore(*this); }
SearchStore ProfileStore::search() { return SearchStore(*this); }
SourceStore ProfileStore::sources() { return SourceStore(*this); }
CloudMirrorStore ProfileStore::cloud_mirrors() { return CloudMirrorStore(*this); }
SyncStore ProfileStore::sync() { return SyncStore(*this); }
ShareStore ProfileStore::shares() { return ShareStore(*this); }
TaskStore ProfileStore::tasks() { return TaskStore(*this); }
LocalAgentStore ProfileStore::local_agents() { return LocalAgentStore(*this); }
GuestClaimStore ProfileStore::guest_claims() { return GuestClaimStore(*this); }

}  // namespace orvo::storage
