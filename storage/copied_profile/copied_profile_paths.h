#pragma once
// The stored file paths of a profile database copied to another place (an
// account's copy of a guest, a recovered legacy archive): the local_path of
// its source and attachment rows, read and rewritten on a connection of its
// own inside one write transaction, and the local-agent data dropped from the
// copy. Nobody else has the copy open. Which path a row may take is the
// caller's decision; this family only reads and writes the rows.

#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "storage/storage_error.h"

namespace orvo::storage {

// The tables whose rows name a file in the profile's "sources" directory.
enum class StoredFileTable : std::uint8_t { SourceFiles, Attachments };

// One row's id and its stored local_path, as stored.
struct StoredFilePath {
  std::string id;
  std::string local_path;
};

// One write transaction on a copied profile database. Dropped uncommitted, it
// rolls back. Move-only.
class CopiedProfilePaths {
 public:
  // Opens the existing database read-write, turns foreign keys on and begins
  // the write transaction (BEGIN IMMEDIATE). Errors: Sqlite.
  [[nodiscard]] static StorageResult<CopiedProfilePaths> begin(const std::filesystem::path& database_path);

  ~CopiedProfilePaths();
  CopiedProfilePaths(CopiedProfilePaths&&) noexcept;
  CopiedProfilePaths& operator=(CopiedProfilePaths&&) noexcept;
  CopiedProfilePaths(const CopiedProfilePaths&) = delete;
  CopiedProfilePaths& operator=(const CopiedProfilePaths&) = delete;

  // Deletes every local-agent invocation, every task an external agent
  // created and every local-agent integration. Errors: Sqlite.
  [[nodiscard]] StorageResult<void> purge_local_agent_data();

  // The number of rows of `table`. Errors: Sqlite.
  [[nodiscard]] StorageResult<std::int64_t> count_rows(StoredFileTable table);
  // Every row of `table` by id, and the statement rewrite_path runs on it
  // made ready. Errors: Sqlite.
  [[nodiscard]] StorageResult<std::vector<StoredFilePath>> list_rows(StoredFileTable table);
  // Sets the path of `row` to `rebased` where the row still holds the path
  // it was listed with; true when exactly one row changed. REQUIRES: `row`
  // came from the last list_rows. Errors: Sqlite.
  [[nodiscard]] StorageResult<bool> rewrite_path(const StoredFilePath& row, std::string_view rebased);

  // Ends the transaction. Errors: Sqlite.
  [[nodiscard]] StorageResult<void> commit();
  [[nodiscard]] StorageResult<void> rollback();

 private:
  struct State;
  explicit CopiedProfilePaths(std::unique_ptr<State> state);
  std::unique_ptr<State> m_state;
};

}  // namespace orvo::storage
