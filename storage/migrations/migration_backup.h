#pragma once
// The copy of a profile database taken before a migration changes it. It lies
// beside the database as "<file>.pre-migration-v<N>-<uuid>.bak", is private to
// the user, and is never deleted by the store.

#include <cstdint>
#include <filesystem>

#include "storage/sqlite/database.h"
#include "storage/storage_error.h"

namespace orvo::storage {

// The backup's file name for a database file name and the version found.
// A path without a final component, or one that is not UTF-8, is named after
// "orvo-plen.sqlite3".
[[nodiscard]] std::string migration_backup_name(const std::filesystem::path& database_path,
                                                std::uint32_t version, std::string_view uuid);

// Copies the "main" database of `db` (opened on `database_path`) with the
// online backup API into a new file beside it; answers the backup's path.
// Errors: Sqlite (a partly written backup file may remain).
[[nodiscard]] StorageResult<std::filesystem::path> create_migration_backup(
    Database& db, const std::filesystem::path& database_path, std::uint32_t version);

}  // namespace orvo::storage
