#pragma once
// Internals of the SQLite layer, shared by database.cpp, statement.cpp and
// transaction.cpp only. sqlite3.h stays in those .cpp files.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "storage/storage_error.h"

struct sqlite3;

namespace orvo::storage {

// One open connection. Owned by its Database through a unique_ptr, so its
// address is stable while statements and transactions point at it.
//
// Everything needed to open it again the same way is kept with it: how it
// was opened and every per-connection setting made since (settings, SQL
// functions, the FTS5 ranking functions). A connection that SQLite leaves
// unusable is closed and opened again from these (reopen_connection); the
// Database, its statements and its transactions keep pointing at this one
// object.
struct Connection {
  sqlite3* handle = nullptr;
  // The file, by the absolute name SQLite resolved (":memory:" in memory).
  std::filesystem::path path;
  // The open flags and VFS name it was opened with.
  int flags = 0;
  std::string vfs;
  // False for an in-memory database: opening it again would lose it.
  bool reopenable = false;
  // The settings (PRAGMAs that hold for one connection) run through
  // Database::apply_settings, in order.
  std::vector<std::string> settings;
  // The SQL functions defined through Database::define_integer_function.
  using IntegerOfText = std::optional<std::int64_t> (*)(std::string_view text);
  std::vector<std::pair<std::string, IntegerOfText>> integer_functions;
  // Whether define_fts5_ranking_functions has run on this connection (FTS5 keeps
  // every registration, so it registers once).
  bool fts5_ranking_functions_defined = false;
  // Set while the connection must be opened again before its next use: a
  // failed COMMIT or ROLLBACK left a transaction that SQLite would not end,
  // and opening it again right then failed too.
  bool reopen_pending = false;
};

// The connection's current error as a Sqlite StorageError. `rc` is the result
// code the failing call returned.
StorageError connection_error(const Connection& connection, int rc);
// A failure the layer itself detects (misuse, type mismatch), as Sqlite.
StorageError layer_error(int rc, std::string_view message);
// Makes the connection ready for a new call: one that must be opened again is
// opened again now. Errors: the reopen's own failure (Sqlite), or misuse for
// a closed connection.
StorageResult<void> ensure_usable(Connection& connection);
// Runs one statement text without results on the connection.
StorageResult<void> execute_on(Connection& connection, std::string_view sql);
// After a COMMIT or ROLLBACK failed: rolls back what SQLite left open and,
// when the connection is still inside a transaction after that, closes it
// and opens it again with its settings (or marks it to be opened again at
// its next use, when that fails). Leaves nothing of the failure behind.
void settle_failed_transaction(Connection& connection);
// Closes the connection and opens its file again the same way, with every
// setting and function it had; never creates the file. Errors: Sqlite, with
// the connection marked to be opened again at its next use.
StorageResult<void> reopen_connection(Connection& connection);

}  // namespace orvo::storage
