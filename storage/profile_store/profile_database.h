#pragma once
// Opening a profile database file for the store: the connection settings, the
// schema-version gate, the backup before a migration and the migration itself.
// The store's handle builds on this and then writes its default records and
// recovers interrupted work.
//
// A database newer than this build is refused before anything touches the
// file: the version is read before the journal mode is switched, so such a
// file keeps its bytes, its journal mode and its content.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>

#include "storage/sqlite/database.h"
#include "storage/storage_error.h"

namespace orvo::storage {

// How long a profile connection's write keeps asking for a busy store's
// write lock in all before it answers busy (each attempt waits the 5-second
// busy timeout; under a WriteLockPause the attempts do not wait and the
// pauses between them fill the time).
inline constexpr std::chrono::milliseconds kProfileWriteLockWait{30'000};

struct OpenedProfileDatabase {
  Database database;
  // The copy taken before this open migrated the database (an earlier backup
  // with the same bytes when there was one); absent when this open did not
  // migrate (a new database, one already current, or one another opener
  // migrated meanwhile).
  std::optional<std::filesystem::path> migration_backup_path;
};

// Opens or creates the database at `path` (a new file is private, 0600), sets
// foreign_keys on and busy_timeout 5000, reads the version, then:
//   above kSchemaVersion  UnsupportedSchema{found, supported}; nothing written
//   otherwise             journal_mode WAL, synchronous NORMAL; migrate, which
//                         first copies a file at 1 to kSchemaVersion - 1 to a
//                         backup beside it.
// Any number of processes may open one file at once: the version that decides
// the backup and the steps is read again under the write lock, so one opener
// migrates (and copies the file once) and the others find the work done.
// Errors: UnsupportedSchema, or Sqlite (open, pragma, backup or migration
// failure; a failed migration leaves the database at its old version). On
// failure the connection is closed. With ProfileFile::Existing a missing file
// is never created: the open fails with Sqlite (CANTOPEN) and leaves no file.
enum class ProfileFile : std::uint8_t { CreateIfMissing, Existing };
[[nodiscard]] StorageResult<OpenedProfileDatabase> open_profile_database(
    const std::filesystem::path& path, ProfileFile file = ProfileFile::CreateIfMissing);

// Builds a database as an older release left it: opens or creates the file
// with foreign_keys on and no other setting, applies the real steps up to
// `target` (migrate_to) and closes it; no backup. Errors: those of
// migrate_to, or Sqlite.
[[nodiscard]] StorageResult<void> build_profile_database_at(const std::filesystem::path& path,
                                                            std::uint32_t target);

// The settings and migration of an in-memory store: foreign_keys and
// busy_timeout only, then every step from version 0, no backup.
[[nodiscard]] StorageResult<Database> open_in_memory_profile_database();

}  // namespace orvo::storage
