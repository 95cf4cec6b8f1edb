#pragma once
// Database: one SQLite connection, owned. Every store module runs its SQL
// through it: batches with execute(), single statements with prepare(), write
// transactions with begin_immediate(). A connection serves one thread at a
// time (it is opened without SQLite's per-connection mutex); callers keep it
// behind their own lock.
//
// A failed write leaves nothing behind: after a failed COMMIT or ROLLBACK
// the transaction is rolled back, and a connection that SQLite leaves inside
// a transaction even so is closed and opened again on the spot, with every
// setting and SQL function it had (a reopen that fails then is tried again at
// the next call). So once the cause has gone (room on the disk, a lock
// released, an I/O error that passed) the next call works, and every call
// answers with its own failure, never with an earlier one's.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "storage/sqlite/statement.h"
#include "storage/sqlite/transaction.h"
#include "storage/storage_error.h"

namespace orvo::storage {

enum class OpenMode : std::uint8_t {
  ReadWriteCreate,  // a missing file is created, private to the user (0600)
  ReadWrite,
  ReadOnly,
};

// How a connection reaches its file.
struct OpenOptions {
  // The registered SQLite VFS to open the file through; empty for SQLite's
  // default, wrapped so that temporary files stay in the database's folder
  // (folder_temp_vfs.h). Tests name a fault-injecting shim here.
  std::string vfs;
};

class Database {
 public:
  // Opens the database file at `path`. Fails with Sqlite when SQLite cannot
  // open it (an unknown VFS included), or when a file to create cannot be made.
  [[nodiscard]] static StorageResult<Database> open(const std::filesystem::path& path,
                                                    OpenMode mode = OpenMode::ReadWriteCreate,
                                                    const OpenOptions& options = {});
  // A private in-memory database (":memory:").
  [[nodiscard]] static StorageResult<Database> open_in_memory();

  ~Database();
  Database(Database&&) noexcept;
  Database& operator=(Database&&) noexcept;
  Database(const Database&) = delete;
  Database& operator=(const Database&) = delete;

  // Runs every statement of `sql` in turn to completion, discarding rows;
  // stops at the first failure (Sqlite).
  [[nodiscard]] StorageResult<void> execute(std::string_view sql);
  // As execute, for settings that hold for this connection only (PRAGMA
  // foreign_keys, busy_timeout, synchronous, ...): kept, and run again, in
  // order, whenever the connection is opened again. Errors: Sqlite.
  [[nodiscard]] StorageResult<void> apply_settings(std::string_view sql);
  // Prepares exactly one statement; text after it other than blanks and
  // comments is refused. REQUIRES: the statement does not outlive this Database.
  [[nodiscard]] StorageResult<Statement> prepare(std::string_view sql);
  // BEGIN IMMEDIATE: takes the write lock now, waiting up to the busy timeout,
  // and while the store stays busy asks again until the write-lock wait
  // (below) has passed since the first attempt. While a WriteLockPause lives
  // on the calling thread, each attempt asks without waiting and the waits
  // between attempts are spent in its pause instead, for the write-lock wait
  // and at least the busy timeout, or until a pause ends the wait
  // (write_lock_pause.h).
  // REQUIRES: the transaction does not outlive this Database.
  [[nodiscard]] StorageResult<Transaction> begin_immediate();
  // How long begin_immediate keeps asking for the write lock in all; zero
  // (the default) is one attempt. A writer under heavy load may hold the lock
  // longer than one busy timeout without anything being wrong.
  void set_write_lock_wait(std::chrono::milliseconds total) { m_write_lock_wait = total; }
  // BEGIN (deferred): the locks are taken by the first read and write.
  // REQUIRES: the transaction does not outlive this Database.
  [[nodiscard]] StorageResult<Transaction> begin_deferred();

  // A deterministic SQL function `name`(text) on this connection (defined
  // again whenever it is opened again): `function` maps its argument's text
  // to an integer, or to NULL (nullopt); an argument that is not TEXT gives
  // NULL without a call. Errors: Sqlite.
  using IntegerOfText = std::optional<std::int64_t> (*)(std::string_view text);
  [[nodiscard]] StorageResult<void> define_integer_function(const std::string& name, IntegerOfText function);

  // Two FTS5 auxiliary functions on this connection. `fts5_column_tokens`(
  // table, column): the number of tokens in that column of the current row,
  // read from the index's sizes, not from the stored row.
  // `fts5_column_bm25`(table, first_column, first_weight, second_column,
  // second_weight), for a query of phrases joined by AND without column
  // filters: for a row in which every phrase occurs in the first column, the
  // bm25() that the same query restricted to that column gives the row (that
  // column weighing first_weight, the others nothing); otherwise, for a row
  // whose first column holds no token and in which every phrase occurs in the
  // second column, the same for the second column; otherwise +infinity, which
  // sorts last. Ranking by it lists the matches of two column-restricted
  // queries in one pass over the index instead of two. Weights are above
  // zero. Registers both once per connection (again when it is opened
  // again). Errors: Sqlite.
  [[nodiscard]] StorageResult<void> define_fts5_ranking_functions();

  // Closes the connection and opens its file again the same way: the open
  // flags and VFS, the settings, the SQL functions; never creates the file.
  // What the file holds is what was committed. The layer does this itself
  // for a connection SQLite leaves unusable. REQUIRES: no statement or
  // transaction of this Database is alive. Errors: Sqlite (the next call
  // tries again), or for an in-memory database, which cannot be opened again.
  [[nodiscard]] StorageResult<void> reopen();

  // True while a transaction is open (the connection is not in autocommit).
  bool in_transaction() const;
  // Rows changed by the last INSERT, UPDATE or DELETE.
  std::int64_t last_changes() const;

  // Copies the "main" database with SQLite's online backup API into a new
  // file at `target`, created private (0600), 100 pages per step. Busy or
  // locked fails the copy; every failure is Sqlite. A file already at
  // `target` is refused and left alone.
  [[nodiscard]] StorageResult<void> backup_to(const std::filesystem::path& target);

 private:
  explicit Database(std::unique_ptr<Connection> connection);
  std::unique_ptr<Connection> m_connection;
  std::chrono::milliseconds m_write_lock_wait{0};
};

// While it lives, the connection's page cache may hold up to `kib` KiB
// (PRAGMA cache_size); the bound it had comes back when it goes. For one
// large write transaction: the pages it changes stay in memory until the
// commit instead of being written to the WAL early and written there again
// when they change once more. REQUIRES: it does not outlive the Database.
class WidePageCache {
 public:
  // For a transaction that writes a whole large document or source with its
  // search index: the pages each batch changes again (the tables' and
  // indexes' right edges, the index's newest segments) stay in memory.
  static constexpr std::int64_t kBulkWriteKib = 64 * 1024;

  // Errors: Sqlite.
  [[nodiscard]] static StorageResult<WidePageCache> widen(Database& db, std::int64_t kib);
  ~WidePageCache();
  WidePageCache(WidePageCache&& other) noexcept;
  WidePageCache& operator=(WidePageCache&&) = delete;
  WidePageCache(const WidePageCache&) = delete;
  WidePageCache& operator=(const WidePageCache&) = delete;

 private:
  WidePageCache(Database& db, std::int64_t previous) : m_db(&db), m_previous(previous) {}
  Database* m_db;
  std::int64_t m_previous;  // as PRAGMA cache_size read it
};

}  // namespace orvo::storage
