#pragma once
// The migration runner of the profile database. The layout is defined by
// numbered steps; the number of the last step applied lives in the database
// header (PRAGMA user_version). A run applies the missing steps in one
// BEGIN IMMEDIATE transaction and writes the new version at its end, so a
// database moves straight from its version to the target or stays where it
// was. The runner sets no pragmas and makes no backups: the opening does,
// through the hook that runs under the run's write lock.
// Runs on the caller's thread with the connection held for the whole run.
//
// Several connections (processes) may open one file at once. The version is
// read again once the write lock is held, so an opener that finds the work
// done by another goes on without running a step twice.

#include <cstdint>
#include <functional>
#include <string_view>

#include "storage/sqlite/database.h"
#include "storage/storage_error.h"

namespace orvo::storage {

// The version this build writes and the highest it accepts.
inline constexpr std::uint32_t kSchemaVersion = 28;

// PRAGMA user_version as an unsigned 32-bit number. A negative header value
// does not fit and is a conversion failure (Sqlite).
[[nodiscard]] StorageResult<std::uint32_t> schema_version(Database& db);

// Runs inside the run's write transaction before its first step, given the
// version found under the write lock (below the target). Whatever it needs
// of the database it must read through another connection: this one holds
// the write lock. Its error ends the run with nothing migrated.
using BeforeMigrationSteps = std::function<StorageResult<void>(std::uint32_t found_version)>;

// Brings the database to kSchemaVersion. Errors: UnsupportedSchema when the
// version is above it (nothing written); Sqlite for everything else, after
// which the database holds exactly what it held before, at its old version.
// At kSchemaVersion it returns at once without opening a transaction; when
// the version read under the write lock is already current (another
// connection migrated meanwhile) it ends the transaction and returns without
// calling `before`.
[[nodiscard]] StorageResult<void> migrate(Database& db, const BeforeMigrationSteps& before = {});

// The same run stopped after step `target` (1 to kSchemaVersion), which is
// then the stored version. Used to build databases as older releases left
// them. A database already at or above `target` is left alone (above
// kSchemaVersion: UnsupportedSchema).
[[nodiscard]] StorageResult<void> migrate_to(Database& db, std::uint32_t target,
                                             const BeforeMigrationSteps& before = {});

// Whether `table` has a column named exactly `column` (byte-wise, case
// matters). A missing table has no columns. REQUIRES: `table` is one of the
// schema's fixed names; it is put into the PRAGMA text unquoted.
[[nodiscard]] StorageResult<bool> table_has_column(Database& db, std::string_view table,
                                                   std::string_view column);

}  // namespace orvo::storage
