#include "storage/profile_database.h"

#include "storage/migrations/migration_backup.h"
#include "storage/migrations/migration_runner.h"

namespace orvo::storage {
namespace {

// Connection settings that write nothing to the file.
StorageResult<void> apply_connection_settings(Database& db) {
  return db.execute("PRAGMA foreign_keys = 1; PRAGMA busy_timeout = 5000;");
}

}  // namespace

StorageResult<OpenedProfileDatabase> open_profile_database(const std::filesystem::path& path) {
  Database db = TRY(Database::open(path, OpenMode::ReadWriteCreate));
  TRY(apply_connection_settings(db));
  const std::uint32_t version = TRY(schema_version(db));
  if (version > kSchemaVersion)
    return std::unexpected(StorageError::unsupported_schema(version, kSchemaVersion));

  // Switching to WAL rewrites the file header, so it waits until the version
  // is known to be one this build may write.
  TRY(db.execute("PRAGMA journal_mode = WAL; PRAGMA synchronous = NORMAL;"));
  std::optional<std::filesystem::path> backup;
  if (version > 0 && version < kSchemaVersion) backup = TRY(create_migration_backup(db, path, version));
  TRY(migrate(db));
  return OpenedProfileDatabase{std::move(db), std::move(backup)};
}

StorageResult<Database> open_in_memory_profile_database() {
  Database db = TRY(Database::open_in_memory());
  TRY(apply_connection_settings(db));
  TRY(migrate(db));
  return db;
}

}  // namespace orvo::storage
