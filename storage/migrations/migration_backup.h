#pragma once
// The copy of a profile database taken before a migration changes it. It lies
// beside the database as "<file>.pre-migration-v<N>-<uuid>.bak", is private to
// the user, and is never deleted by the store.
//
// The copy is written under a hidden temporary name beside the database and
// given the backup's name only once it is whole, so a process killed during
// the copy leaves no file under a backup's name; the next backup removes such
// a leftover (and its journal) before it copies.
//
// A migration that fails leaves the database as it was, so the next open
// copies the same bytes again. Such a copy is dropped in favour of the earlier
// backup of that version holding exactly the same bytes: relaunching over a
// failing migration keeps one backup per content, not one per launch.

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

#include "storage/storage_error.h"

namespace orvo::storage {

// The backup's file name for a database file name and the version found.
// A path without a final component, or one that is not UTF-8, is named after
// "orvo-plen.sqlite3".
[[nodiscard]] std::string migration_backup_name(const std::filesystem::path& database_path,
                                                std::uint32_t version, std::string_view uuid);

// Copies the database file at `database_path` (its committed content, read
// through a connection of its own, so the caller may hold the write lock on
// another connection) with the online backup API into a new file beside it.
// When an earlier backup of `version` beside it holds exactly the same bytes,
// the new copy is removed again and the earlier one answered. Answers the
// backup's path. Errors: Sqlite, after which no new file remains beside the
// database (a partial copy that cannot be removed keeps its temporary name).
[[nodiscard]] StorageResult<std::filesystem::path> create_migration_backup(
    const std::filesystem::path& database_path, std::uint32_t version);

}  // namespace orvo::storage
