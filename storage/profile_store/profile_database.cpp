#include "storage/profile_store/profile_database.h"

#include <sqlite3.h>

#include "storage/migrations/migration_backup.h"
#include "storage/migrations/migration_runner.h"

namespace orvo::storage {
namespace {

// Connection settings that write nothing to the file, kept with the
// connection so that opening it again restores them. A write waits for the
// lock for up to the busy timeout per attempt and keeps asking for
// kProfileWriteLockWait in all: eight writers on large documents on a loaded
// machine can hold the lock past one busy timeout in turn, and the caller
// would rather wait than be told "database is locked".
StorageResult<void> apply_connection_settings(Database& db) {
  db.set_write_lock_wait(kProfileWriteLockWait);
  return db.apply_settings("PRAGMA foreign_keys = 1; PRAGMA busy_timeout = 5000;");
}

bool is_busy(const StorageError& error) {
  const SqliteFailure* failure = error.sqlite_failure();
  return failure != nullptr && (failure->code & 0xff) == SQLITE_BUSY;
}

// Turning a file that is not yet in WAL mode into one upgrades a read lock to
// an exclusive lock. When another connection does the same at that moment
// (several processes opening one new or older file), SQLite answers one of
// them "database is locked" at once rather than calling the busy handler, as
// two upgraders waiting for each other would deadlock. The one refused waits
// for the other through the busy handler (BEGIN IMMEDIATE from outside a
// transaction does wait) and asks again; by then the file is in WAL mode and
// the switch has nothing left to do. The row the pragma answers is not read.
StorageResult<void> switch_to_wal(Database& db) {
  constexpr int kAttempts = 10;
  for (int attempt = 1;; ++attempt) {
    StorageResult<void> switched = db.execute("PRAGMA journal_mode = WAL");
    if (switched || !is_busy(switched.error()) || attempt == kAttempts) return switched;
    Transaction wait_for_the_other = TRY(db.begin_immediate());
    TRY(wait_for_the_other.rollback());
  }
}

}  // namespace

StorageResult<OpenedProfileDatabase> open_profile_database(const std::filesystem::path& path,
                                                           ProfileFile file) {
  Database db = TRY(
      Database::open(path, file == ProfileFile::Existing ? OpenMode::ReadWrite : OpenMode::ReadWriteCreate));
  TRY(apply_connection_settings(db));
  const std::uint32_t version = TRY(schema_version(db));
  if (version > kSchemaVersion)
    return std::unexpected(StorageError::unsupported_schema(version, kSchemaVersion));

  // Switching to WAL rewrites the file header, so it waits until the version
  // is known to be one this build may write.
  TRY(switch_to_wal(db));
  TRY(db.apply_settings("PRAGMA synchronous = NORMAL"));
  // The backup is taken under the migration's write lock, from the version
  // read there: of several openers only the one that migrates copies the file.
  std::optional<std::filesystem::path> backup;
  const auto copy_before_migrating = [&](std::uint32_t found_version) -> StorageResult<void> {
    if (found_version > 0) backup = TRY(create_migration_backup(path, found_version));
    return {};
  };
  TRY(migrate(db, copy_before_migrating));
  return OpenedProfileDatabase{std::move(db), std::move(backup)};
}

StorageResult<void> build_profile_database_at(const std::filesystem::path& path, std::uint32_t target) {
  Database db = TRY(Database::open(path));
  TRY(db.execute("PRAGMA foreign_keys = 1"));
  return migrate_to(db, target);
}

StorageResult<Database> open_in_memory_profile_database() {
  Database db = TRY(Database::open_in_memory());
  TRY(apply_connection_settings(db));
  TRY(migrate(db));
  return db;
}

}  // namespace orvo::storage
