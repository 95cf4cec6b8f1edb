#pragma once
// The migration runner of the profile database. The layout is defined by
// numbered steps; the number of the last step applied lives in the database
// header (PRAGMA user_version). A run applies the missing steps in one
// BEGIN IMMEDIATE transaction and writes the new version at its end, so a
// database moves straight from its version to the target or stays where it
// was. The runner sets no pragmas and makes no backups: the opening does.
// Runs on the caller's thread with the connection held for the whole run.

#include <cstdint>
#include <string_view>

#include "storage/sqlite/database.h"
#include "storage/storage_error.h"

namespace orvo::storage {

// The version this build writes and the highest it accepts.
inline constexpr std::uint32_t kSchemaVersion = 26;

// PRAGMA user_version as an unsigned 32-bit number. A negative header value
// does not fit and is a conversion failure (Sqlite).
[[nodiscard]] StorageResult<std::uint32_t> schema_version(Database& db);

// Brings the database to kSchemaVersion. Errors: UnsupportedSchema when the
// version is above it (nothing written); Sqlite for everything else, after
// which the database holds exactly what it held before, at its old version.
// At kSchemaVersion it returns at once without opening a transaction.
[[nodiscard]] StorageResult<void> migrate(Database& db);

// The same run stopped after step `target` (1 to kSchemaVersion), which is
// then the stored version. Used to build databases as older releases left
// them. A database already at or above `target` is left alone (above
// kSchemaVersion: UnsupportedSchema).
[[nodiscard]] StorageResult<void> migrate_to(Database& db, std::uint32_t target);

// Whether `table` has a column named exactly `column` (byte-wise, case
// matters). A missing table has no columns. REQUIRES: `table` is one of the
// schema's fixed names; it is put into the PRAGMA text unquoted.
[[nodiscard]] StorageResult<bool> table_has_column(Database& db, std::string_view table,
                                                   std::string_view column);

}  // namespace orvo::storage
