/*
 * Brings a SQLite database up to a target schema version, kept in user_version, and refuses one
 * newer than this build knows. The version is read once without a lock, to leave early, and again
 * inside an immediate transaction, where the caller's hook, the steps and the new number follow in
 * that order. TRY returns at the first failure, before the commit.
 */
#include "storage/migrations/migration_runner.h"

#include <sqlite3.h>

#include <fmt/format.h>

#include <limits>
#include <string>

#include "storage/migrations/migration_steps_internal.h"

namespace orvo::storage {

StorageResult<std::uint32_t> schema_version(Database& db) {
  Statement query = TRY(db.prepare("PRAGMA user_version"));
  const bool has_row = TRY(query.step());
  if (!has_row)
    return std::unexpected(StorageError::sqlite({SQLITE_ERROR, SQLITE_ERROR, "user_version gave no row"}));
  const std::int64_t value = TRY(query.column_int64(0));
  // SQLite keeps user_version as a signed 32-bit number, so a negative one is possible and the
  // cast would turn it into a huge version.
  if (value < 0 || value > std::numeric_limits<std::uint32_t>::max()) {
    return std::unexpected(StorageError::sqlite(
        {SQLITE_RANGE, SQLITE_RANGE, fmt::format("integral value ({}) out of range at index 0", value)}));
  }
  return static_cast<std::uint32_t>(value);
}

StorageResult<bool> table_has_column(Database& db, std::string_view table, std::string_view column) {
  Statement info = TRY(db.prepare(fmt::format("PRAGMA table_info({})", table)));
  if (info.parameter_count() != 0) {
    return std::unexpected(
        StorageError::sqlite({SQLITE_MISUSE, SQLITE_MISUSE, "table name must be a fixed name"}));
  }
  // A table that does not exist gives no rows, and so false rather than an error.
  while (TRY(info.step())) {
    const std::string name = TRY(info.column_text(1));
    if (name == column) return true;
  }
  return false;
}

namespace {

StorageResult<void> check_supported(std::uint32_t version) {
  if (version > kSchemaVersion)
    return std::unexpected(StorageError::unsupported_schema(version, kSchemaVersion));
  return {};
}

}  // namespace

StorageResult<void> migrate_to(Database& db, std::uint32_t target, const BeforeMigrationSteps& before) {
  const std::uint32_t unlocked_version = TRY(schema_version(db));
  TRY(check_supported(unlocked_version));
  if (target > kSchemaVersion || target == 0) {
    return std::unexpected(
        StorageError::invalid_data(fmt::format("schema version {} does not exist", target)));
  }
  if (unlocked_version >= target) return {};

  // Dropping the transaction uncommitted rolls back every step of this run.
  Transaction transaction = TRY(db.begin_immediate());
  // The first read took no lock: another connection may have migrated since.
  // Under the write lock the version cannot move, so this reading decides.
  const std::uint32_t version = TRY(schema_version(db));
  TRY(check_supported(version));
  if (version >= target) return transaction.rollback();
  if (before) TRY(before(version));
  // With version 3 found and target 5, steps 4 and 5 run, in the order of the list, which must
  // therefore be ascending.
  for (const MigrationStep& step : migration_steps()) {
    if (step.version <= version || step.version > target) continue;
    TRY(step.apply(db));
  }
  // user_version is written as part of the transaction, so a rollback restores the old number
  // along with the tables.
  TRY(db.execute(fmt::format("PRAGMA user_version = {}", target)));
  TRY(transaction.commit());
  return {};
}

StorageResult<void> migrate(Database& db, const BeforeMigrationSteps& before) {
  return migrate_to(db, kSchemaVersion, before);
}

}  // namespace orvo::storage
