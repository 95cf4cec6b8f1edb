#pragma once
// Internals of the SQLite layer, shared by database.cpp, statement.cpp and
// transaction.cpp only. sqlite3.h stays in those .cpp files.

#include <filesystem>
#include <optional>
#include <string_view>

#include "storage/storage_error.h"

struct sqlite3;

namespace orvo::storage {

// One open connection. Owned by its Database through a unique_ptr, so its
// address is stable while statements and transactions point at it.
struct Connection {
  sqlite3* handle = nullptr;
  std::filesystem::path path;
  // Set by a failed COMMIT or ROLLBACK; every later call answers with it.
  std::optional<StorageError> broken;
  // Whether define_fts5_ranking_functions has run on this connection (FTS5 keeps
  // every registration, so it registers once).
  bool fts5_ranking_functions_defined = false;
};

// The connection's current error as a Sqlite StorageError. `rc` is the result
// code the failing call returned.
StorageError connection_error(const Connection& connection, int rc);
// A failure the layer itself detects (misuse, type mismatch), as Sqlite.
StorageError layer_error(int rc, std::string_view message);
// Fails with the broken-connection error, if any.
StorageResult<void> ensure_usable(const Connection& connection);
// Runs one statement text without results on the connection.
StorageResult<void> execute_on(Connection& connection, std::string_view sql);

}  // namespace orvo::storage
