#pragma once
// ProfileStore: the handle of one profile's store. It owns one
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
// is returned. Some reads (get_document, documents().list_documents) run their
// statements without a transaction and may see writes committed between them.
//
// The operations of each table family live on a thin object that borrows
// the store (documents(), change_log(), notebooks(), ...), declared in the
// family's folder. The connection and write_transaction stay inside storage/
// (profile_store_internal.h).

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "core/model/document.h"
#include "storage/attachments/attachment_store.h"
#include "storage/change_log/change_log_store.h"
#include "storage/guest_claim/guest_claim_store.h"
#include "storage/interrupted_work_recovery.h"
#include "storage/notebooks/notebook_store.h"
#include "storage/quick_capture/quick_capture_store.h"
#include "storage/repository/bootstrap_defaults.h"
#include "storage/repository/document_store.h"
#include "storage/search/search_store.h"
#include "storage/shares/share_store.h"
#include "storage/sources/cloud_mirror_store.h"
#include "storage/sources/source_store.h"
#include "storage/sqlite/database.h"
#include "storage/storage_error.h"
#include "storage/sync/sync_store.h"
#include "storage/tasks/local_agent_repository.h"
#include "storage/tasks/task_store.h"

namespace orvo::storage {

// Whether opening a store settles work an earlier run left unfinished. Only a
// profile's owners do; the document agent's own connection does not.
enum class RecoverInterruptedWork : std::uint8_t { No, Yes };

class ProfileStore {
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

  // Shared read helpers. get_document is "load the document or not found":
  // the document with its blocks, whatever its status. Errors: NotFound
  // {"document", id}, or the loader's (Sqlite, Serialization, InvalidData).
  [[nodiscard]] StorageResult<core::model::Document> get_document(std::string_view document_id);

  // NotFound {"workspace" | "device", id}; InvalidData "invalid timestamp: {}".
  [[nodiscard]] StorageResult<core::model::Workspace> get_workspace(std::string_view workspace_id);
  [[nodiscard]] StorageResult<core::model::Device> get_device(std::string_view device_id);

  // The families' operations, each on a thin object that borrows this store
  // (it must not outlive it) and is declared in the family's folder.
  [[nodiscard]] DocumentStore documents() { return DocumentStore(*this); }
  [[nodiscard]] ChangeLogStore change_log() { return ChangeLogStore(*this); }
  [[nodiscard]] NotebookStore notebooks() { return NotebookStore(*this); }
  [[nodiscard]] AttachmentStore attachments() { return AttachmentStore(*this); }
  [[nodiscard]] QuickCaptureStore quick_capture() { return QuickCaptureStore(*this); }
  [[nodiscard]] SearchStore search() { return SearchStore(*this); }
  [[nodiscard]] SourceStore sources() { return SourceStore(*this); }
  [[nodiscard]] CloudMirrorStore cloud_mirrors() { return CloudMirrorStore(*this); }
  [[nodiscard]] SyncStore sync() { return SyncStore(*this); }
  [[nodiscard]] ShareStore shares() { return ShareStore(*this); }
  [[nodiscard]] TaskStore tasks() { return TaskStore(*this); }
  [[nodiscard]] LocalAgentStore local_agents() { return LocalAgentStore(*this); }
  [[nodiscard]] GuestClaimStore guest_claims() { return GuestClaimStore(*this); }

 private:
  // The connection goes out only through profile_store_internal.h, to
  // storage's own modules.
  friend class ProfileStoreInternal;

  // Runs `work(database)` inside one BEGIN IMMEDIATE transaction: commits
  // when it succeeds, rolls back and returns its error when it fails. The
  // store's write operations are built on this; storage's own modules reach
  // it through profile_store_internal.h. `work` returns a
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

  ProfileStore(Database database, BootstrapState state,
               std::optional<std::filesystem::path> migration_backup_path, ChangeClock clock);
  [[nodiscard]] static StorageResult<ProfileStore> finish_open(Database database,
                                                               std::optional<std::filesystem::path> backup,
                                                               RecoverInterruptedWork recover,
                                                               const InterruptedWorkRecovery& recovery,
                                                               ChangeClock clock);

  Database m_database;
  BootstrapState m_bootstrap_state;
  std::optional<std::filesystem::path> m_migration_backup_path;
  ChangeClock m_clock;
};

}  // namespace orvo::storage
