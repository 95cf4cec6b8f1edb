#pragma once
// StoreHandle: what every family of one profile's store borrows. It owns the
// one SQLite connection, the identifiers settled when the store opened
// (BootstrapState), the clock the writers read and the path of the backup
// taken before the open migrated the database. ProfileStore
// (storage/profile_store/) opens it and hands out the families; a family's
// thin object keeps a StoreHandle pointer, so the families sit below the
// profile store and never include it.
//
// Every operation that writes runs in one transaction begun with BEGIN
// IMMEDIATE (write_transaction, reached through store_handle_internal.h), so
// a writer on another connection makes it wait (up to the busy timeout)
// rather than fail when it upgrades from reading to writing. On any failure
// the transaction is rolled back while still open and the first error is
// returned. Some reads (get_document, documents().list_documents) run their
// statements without a transaction and may see writes committed between them.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

#include "core/model/document.h"
#include "core/model/notebook.h"
#include "storage/repository/bootstrap_defaults.h"
#include "storage/sqlite/database.h"
#include "storage/storage_error.h"

namespace orvo::storage {

class StoreHandle {
 public:
  StoreHandle(StoreHandle&&) noexcept = default;
  StoreHandle& operator=(StoreHandle&&) noexcept = default;
  StoreHandle(const StoreHandle&) = delete;
  StoreHandle& operator=(const StoreHandle&) = delete;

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
  // A document's revision without its blocks. Errors: NotFound {"document", id}, Sqlite.
  [[nodiscard]] StorageResult<std::int64_t> document_revision(std::string_view document_id);

  // NotFound {"workspace" | "device", id}; InvalidData "invalid timestamp: {}".
  [[nodiscard]] StorageResult<core::model::Workspace> get_workspace(std::string_view workspace_id);
  [[nodiscard]] StorageResult<core::model::Device> get_device(std::string_view device_id);

 protected:
  StoreHandle(Database database, BootstrapState state,
              std::optional<std::filesystem::path> migration_backup_path, ChangeClock clock);
  ~StoreHandle() = default;

  Database& database() { return m_database; }

 private:
  // The connection goes out only through store_handle_internal.h, to
  // storage's own modules.
  friend class StoreHandleInternal;

  // Runs `work(database)` inside one BEGIN IMMEDIATE transaction: commits
  // when it succeeds, rolls back and returns its error when it fails. The
  // store's write operations are built on this; storage's own modules reach
  // it through store_handle_internal.h. `work` returns a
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

  Database m_database;
  BootstrapState m_bootstrap_state;
  std::optional<std::filesystem::path> m_migration_backup_path;
  ChangeClock m_clock;
};

}  // namespace orvo::storage
