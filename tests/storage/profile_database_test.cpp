/*
 * Opens profile database files in different starting states and checks the schema version, backups
 * and file contents that result. Helpers build a file at a chosen version, list its backups and
 * read its raw bytes; each file test then calls open_profile_database in its own temporary
 * directory. The connection that prepares a file is closed before the open under test. The current
 * schema version, 28, is written out here, so these numbers change with each new migration.
 */
#include "storage/profile_store/profile_database.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>
#include <regex>
#include <sstream>

#include "storage/migrations/migration_backup.h"
#include "storage/migrations/migration_runner.h"
#include "tests/support/result_assertions.h"
#include "tests/support/temp_directory.h"

namespace orvo::storage {
namespace {

using orvo::testing::TempDirectory;

// Binary mode keeps the bytes unconverted, as the comparison before and after a refused open
// requires.
std::string database_file_bytes(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

std::vector<std::filesystem::path> database_backups_in(const std::filesystem::path& dir) {
  std::vector<std::filesystem::path> found;
  for (const auto& entry : std::filesystem::directory_iterator(dir)) {
    if (entry.path().extension() == ".bak") found.push_back(entry.path());
  }
  return found;
}

StorageResult<void> database_file_at(const std::filesystem::path& path, std::uint32_t version) {
  Database db = TRY(Database::open(path));
  TRY(db.execute("PRAGMA foreign_keys = 1"));
  return migrate_to(db, version);
}

TEST(ProfileDatabase, NewFileIsPrivateCurrentAndHasNoBackup) {
  TempDirectory dir;
  const auto path = dir.file("workspace.sqlite3");
  OpenedProfileDatabase opened = VALUE_OR_FAIL(open_profile_database(path));
  EXPECT_EQ(VALUE_OR_FAIL(schema_version(opened.database)), 28u);
  EXPECT_EQ(opened.migration_backup_path, std::nullopt);
  EXPECT_TRUE(database_backups_in(dir.path()).empty());
  struct stat info {};
  ASSERT_EQ(::stat(path.c_str(), &info), 0);
  // The mask drops the file-type bits and leaves the permissions: read and write for the owner,
  // nothing for group or others.
  EXPECT_EQ(info.st_mode & 0777, 0600u);
}

TEST(ProfileDatabase, OlderFileIsCopiedOnceBeforeItMigrates) {
  TempDirectory dir;
  const auto path = dir.file("workspace.sqlite3");
  ASSERT_OK(database_file_at(path, 25));
  OpenedProfileDatabase opened = VALUE_OR_FAIL(open_profile_database(path));
  EXPECT_EQ(VALUE_OR_FAIL(schema_version(opened.database)), 28u);
  ASSERT_TRUE(opened.migration_backup_path.has_value());
  const auto backups = database_backups_in(dir.path());
  ASSERT_EQ(backups.size(), 1u);
  EXPECT_EQ(backups.front(), *opened.migration_backup_path);
  // The name carries the version being left behind, v25, and a version 7 UUID: its third group
  // starts with 7 and its fourth with 8, 9, a or b.
  EXPECT_TRUE(std::regex_match(
      backups.front().filename().string(),
      std::regex(R"(workspace\.sqlite3\.pre-migration-v25-[0-9a-f]{8}-[0-9a-f]{4}-7[0-9a-f]{3}-)"
                 R"([89ab][0-9a-f]{3}-[0-9a-f]{12}\.bak)")));
  Database backup = VALUE_OR_FAIL(Database::open(backups.front(), OpenMode::ReadOnly));
  // The copy still being at 25 proves it was taken before the migration ran.
  EXPECT_EQ(VALUE_OR_FAIL(schema_version(backup)), 25u);
}

TEST(ProfileDatabase, BackupNameFallsBackWhenTheFileNameIsNotText) {
  EXPECT_EQ(migration_backup_name("/p/workspace.sqlite3", 3, "u"),
            "workspace.sqlite3.pre-migration-v3-u.bak");
  // The byte 0xff cannot occur in UTF-8, so the name is replaced by a fixed one. A path ending in
  // a slash has no file name and gets the same replacement.
  EXPECT_EQ(migration_backup_name(std::string("/p/bad\xff.db"), 3, "u"),
            "orvo-plen.sqlite3.pre-migration-v3-u.bak");
  EXPECT_EQ(migration_backup_name("/p/", 3, "u"), "orvo-plen.sqlite3.pre-migration-v3-u.bak");
}

// A database written by a newer release must come out of a refused open with
// every byte as it was: no journal-mode switch, no backup, no schema change.
TEST(ProfileDatabase, NewerDatabaseIsRefusedAndLeftByteForByteUnchanged) {
  TempDirectory dir;
  const auto path = dir.file("workspace.sqlite3");
  {
    // The block closes this connection before the bytes are read, so its own closing work cannot
    // show up as a difference.
    Database db = VALUE_OR_FAIL(Database::open(path));
    ASSERT_OK(migrate(db));
    // One above the supported 28, the smallest version that must be refused.
    ASSERT_OK(db.execute("PRAGMA user_version = 29"));
  }
  const std::string before = database_file_bytes(path);
  const auto opened = open_profile_database(path);
  ASSERT_FALSE(opened.has_value());
  EXPECT_EQ(opened.error(), StorageError::unsupported_schema(29, 28));
  EXPECT_EQ(database_file_bytes(path), before);
  EXPECT_TRUE(database_backups_in(dir.path()).empty());
  EXPECT_FALSE(std::filesystem::exists(path.string() + "-wal"));
}

TEST(ProfileDatabase, InMemoryStoreIsMigratedWithoutAFile) {
  Database db = VALUE_OR_FAIL(open_in_memory_profile_database());
  EXPECT_EQ(VALUE_OR_FAIL(schema_version(db)), 28u);
}

}  // namespace
}  // namespace orvo::storage
