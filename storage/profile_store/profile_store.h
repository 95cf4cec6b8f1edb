#pragma once
// ProfileStore: one profile's store, opened. It is the StoreHandle every
// family borrows (the connection, BootstrapState, the clock, the backup path;
// storage/store_handle/store_handle.h) and hands out each family's thin
// object (documents(), change_log(), notebooks(), ...). The families are only
// declared here: a caller includes the header of each family it uses, from
// the family's folder. A handle serves one thread at a time; the application
// keeps it behind its store mutex. Other connections to the same file (the
// document agent, profile validation) rely on write-ahead logging and the
// 5000 ms busy timeout.

#include <cstdint>
#include <filesystem>
#include <optional>

#include "storage/store_handle/interrupted_work_recovery.h"
#include "storage/store_handle/store_handle.h"

namespace orvo::storage {

class AttachmentStore;
class ChangeLogStore;
class CloudMirrorStore;
class DocumentStore;
class GuestClaimStore;
class LocalAgentStore;
class NotebookStore;
class QuickCaptureStore;
class SearchStore;
class ShareStore;
class SourceStore;
class SyncStore;
class TaskStore;

// Whether opening a store settles work an earlier run left unfinished. Only a
// profile's owners do; the document agent's own connection does not.
enum class RecoverInterruptedWork : std::uint8_t { No, Yes };

class ProfileStore : public StoreHandle {
 public:
  // Opens or creates the database file (private, 0600): foreign keys on, busy
  // timeout 5000 ms, the version gate (above the current version:
  // UnsupportedSchema, nothing written), WAL and synchronous NORMAL, a backup
  // beside the file before migrating a database at versions 1 to 25, the
  // migration, the default records; then, with RecoverInterruptedWork::Yes,
  // the recovery of interrupted source parses (source_repository.h) and the
  // steps of `recovery` in order. Errors: those of each step; on failure
  // no handle is made and the connection is closed (what already committed
  // stays committed). `clock` becomes the store's clock; the default records
  // made by this open already read it.
  [[nodiscard]] static StorageResult<ProfileStore> open_durable(
      const std::filesystem::path& path, RecoverInterruptedWork recover,
      const InterruptedWorkRecovery& recovery = InterruptedWorkRecovery(),
      ChangeClock clock = system_change_clock());

  // As open_durable, on a file that is there already: a connection of its
  // own beside the one the application opened never makes a new, empty store
  // where the file was removed. A missing file fails with Sqlite (CANTOPEN,
  // "database file is missing") and no file is created.
  [[nodiscard]] static StorageResult<ProfileStore> open_existing(
      const std::filesystem::path& path, RecoverInterruptedWork recover,
      const InterruptedWorkRecovery& recovery = InterruptedWorkRecovery(),
      ChangeClock clock = system_change_clock());

  // A private in-memory store (":memory:") with foreign keys and the busy
  // timeout only, migrated from version 0, with the default records; always
  // runs the recovery (source parses, then the steps). Never creates a file.
  [[nodiscard]] static StorageResult<ProfileStore> in_memory(
      const InterruptedWorkRecovery& recovery = InterruptedWorkRecovery(),
      ChangeClock clock = system_change_clock());

  ProfileStore(ProfileStore&&) noexcept = default;
  ProfileStore& operator=(ProfileStore&&) noexcept = default;
  ProfileStore(const ProfileStore&) = delete;
  ProfileStore& operator=(const ProfileStore&) = delete;
  ~ProfileStore() = default;

  // The families' operations, each on a thin object that borrows this store
  // (it must not outlive it) and is declared in the family's folder.
  [[nodiscard]] DocumentStore documents();
  [[nodiscard]] ChangeLogStore change_log();
  [[nodiscard]] NotebookStore notebooks();
  [[nodiscard]] AttachmentStore attachments();
  [[nodiscard]] QuickCaptureStore quick_capture();
  [[nodiscard]] SearchStore search();
  [[nodiscard]] SourceStore sources();
  [[nodiscard]] CloudMirrorStore cloud_mirrors();
  [[nodiscard]] SyncStore sync();
  [[nodiscard]] ShareStore shares();
  [[nodiscard]] TaskStore tasks();
  [[nodiscard]] LocalAgentStore local_agents();
  [[nodiscard]] GuestClaimStore guest_claims();

 private:
  using StoreHandle::StoreHandle;

  [[nodiscard]] static StorageResult<ProfileStore> finish_open(Database database,
                                                               std::optional<std::filesystem::path> backup,
                                                               RecoverInterruptedWork recover,
                                                               const InterruptedWorkRecovery& recovery,
                                                               ChangeClock clock);
};

}  // namespace orvo::storage
