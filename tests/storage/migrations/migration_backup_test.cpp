#include "storage/migrations/migration_backup.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <functional>
#include <regex>
#include <vector>

#include "storage/migrations/migration_runner.h"
#include "storage/profile_store/profile_database.h"
#include "tests/storage/first_value.h"
#include "tests/support/fault_vfs.h"
#include "tests/support/result_assertions.h"
#include "tests/support/temp_directory.h"

namespace orvo::storage {
namespace {

using orvo::testing::TempDirectory;

std::vector<std::filesystem::path> backups_in(const std::filesystem::path& dir) {
  std::vector<std::filesystem::path> found;
  for (const auto& entry : std::filesystem::directory_iterator(dir)) {
    if (entry.path().extension() == ".bak") found.push_back(entry.path());
  }
  std::ranges::sort(found);
  return found;
}

// A version 12 file whose migration fails at step 13: the table that step
// creates unconditionally is already there.
StorageResult<void> build_failing_v12(const std::filesystem::path& path) {
  Database db = TRY(Database::open(path));
  TRY(db.execute("PRAGMA foreign_keys = 1"));
  TRY(migrate_to(db, 12));
  return db.execute(
      "CREATE TABLE task_scope_requests (x INTEGER); INSERT INTO task_scope_requests VALUES (1)");
}

StorageResult<void> build_file_at(const std::filesystem::path& path, std::uint32_t version) {
  Database db = TRY(Database::open(path));
  TRY(db.execute("PRAGMA foreign_keys = 1"));
  return migrate_to(db, version);
}

// A version 20 file of about 4 MiB (WAL, as a failed open leaves it): its copy
// takes a thousand page writes, so it can be cut off part way.
StorageResult<void> build_large_v20(const std::filesystem::path& path) {
  TRY(build_file_at(path, 20));
  Database db = TRY(Database::open(path));
  return db.execute(
      "PRAGMA journal_mode = WAL; CREATE TABLE padding (b BLOB) STRICT;"
      "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 1024) "
      "INSERT INTO padding SELECT randomblob(4096) FROM n");
}

// The names of the files beside the database that a backup made or left.
std::vector<std::string> backup_files_in(const std::filesystem::path& dir) {
  std::vector<std::string> found;
  for (const auto& entry : std::filesystem::directory_iterator(dir)) {
    const std::string name = entry.path().filename().string();
    if (name.find(".pre-migration-") != std::string::npos) found.push_back(name);
  }
  std::ranges::sort(found);
  return found;
}

// What a copy of the database is as a file of its own: its version, whether
// SQLite finds it whole, and the rows of `padding`.
std::string backup_facts(const std::filesystem::path& backup) {
  auto opened = Database::open(backup, OpenMode::ReadOnly);
  if (!opened) return "<error: " + opened.error().message() + ">";
  Database& db = *opened;
  return testing::first_value(db, "PRAGMA user_version") + " " +
         testing::first_value(db, "PRAGMA integrity_check") + " " +
         testing::first_value(db, "SELECT count(*) FROM padding");
}

TEST(MigrationBackup, FailingMigrationOpenedThreeTimesLeavesOneBackup) {
  TempDirectory dir;
  const auto path = dir.file("workspace.sqlite3");
  ASSERT_OK(build_failing_v12(path));
  for (int open = 0; open < 3; ++open) {
    const auto opened = open_profile_database(path);
    ASSERT_ERROR(opened);
    EXPECT_NE(opened.error().message().find("already exists"), std::string::npos);
  }
  const auto backups = backups_in(dir.path());
  ASSERT_EQ(backups.size(), 1u);
  EXPECT_TRUE(backups.front().filename().string().starts_with("workspace.sqlite3.pre-migration-v12-"));
  Database backup = VALUE_OR_FAIL(Database::open(backups.front(), OpenMode::ReadOnly));
  EXPECT_EQ(VALUE_OR_FAIL(schema_version(backup)), 12u);
  EXPECT_EQ(testing::first_value(backup, "SELECT count(*) FROM task_scope_requests"), "1");
}

// A database named by a bare file name (as a tool run in its folder names it)
// lies in the working directory: its backups and a crash's partial copy are
// looked for there too. Three failing opens keep one backup and remove the
// partial copy, as with any other path.
TEST(MigrationBackup, ABareFileNameIsLookedForInTheWorkingDirectory) {
  TempDirectory dir;
  struct WorkingDirectory {
    std::filesystem::path before = std::filesystem::current_path();
    explicit WorkingDirectory(const std::filesystem::path& to) { std::filesystem::current_path(to); }
    ~WorkingDirectory() { std::filesystem::current_path(before); }
  } inside(dir.path());
  const std::filesystem::path path = "workspace.sqlite3";
  ASSERT_OK(build_failing_v12(path));
  const std::string partial =
      ".workspace.sqlite3.pre-migration-v12-01a270a0-e433-70b2-af73-239fd8433519.bak.tmp";
  std::ofstream(dir / partial) << "cut off";
  for (int open = 0; open < 3; ++open) EXPECT_FALSE(open_profile_database(path).has_value());

  const auto backups = backups_in(dir.path());
  ASSERT_EQ(backups.size(), 1u) << ::testing::PrintToString(backup_files_in(dir.path()));
  EXPECT_EQ(backup_files_in(dir.path()), std::vector<std::string>{backups.front().filename().string()});
  // The earlier copy is answered by the name a new one would have had.
  EXPECT_EQ(VALUE_OR_FAIL(create_migration_backup(path, 12)), backups.front().filename());
}

// Between two failing opens an older release may still write the file; the
// new content gets a backup of its own and the earlier one stays.
TEST(MigrationBackup, ChangedContentGetsItsOwnBackup) {
  TempDirectory dir;
  const auto path = dir.file("workspace.sqlite3");
  ASSERT_OK(build_failing_v12(path));
  ASSERT_ERROR(open_profile_database(path));
  const auto first = backups_in(dir.path());
  ASSERT_EQ(first.size(), 1u);
  {
    Database db = VALUE_OR_FAIL(Database::open(path));
    ASSERT_OK(db.execute("INSERT INTO task_scope_requests VALUES (2)"));
  }
  ASSERT_ERROR(open_profile_database(path));
  ASSERT_ERROR(open_profile_database(path));
  const auto after = backups_in(dir.path());
  ASSERT_EQ(after.size(), 2u);
  EXPECT_TRUE(std::ranges::find(after, first.front()) != after.end());
}

TEST(MigrationBackup, SuccessfulOpenReportsTheEarlierIdenticalBackup) {
  TempDirectory dir;
  const auto path = dir.file("workspace.sqlite3");
  ASSERT_OK(build_file_at(path, 20));
  {
    // As a failed open leaves it: the journal mode is part of the file's bytes.
    Database db = VALUE_OR_FAIL(Database::open(path));
    ASSERT_OK(db.execute("PRAGMA journal_mode = WAL"));
  }
  const auto first = VALUE_OR_FAIL(create_migration_backup(path, 20));
  OpenedProfileDatabase opened = VALUE_OR_FAIL(open_profile_database(path));
  EXPECT_EQ(opened.migration_backup_path, first);
  EXPECT_EQ(backups_in(dir.path()), std::vector<std::filesystem::path>{first});
}

// Only a regular file named as a backup of the same version, with exactly the
// same bytes, stands in for a new copy.
TEST(MigrationBackup, OnlyAnIdenticalBackupOfTheSameVersionIsReused) {
  struct Case {
    const char* name;
    // Makes a file beside the database from a fresh copy `copy` of it.
    std::function<void(const std::filesystem::path& copy, const std::filesystem::path& dir)> place;
    bool reused;
  };
  const std::string uuid = "01a270a0-e433-70b2-af73-239fd8433519";
  const Case cases[] = {
      {"same version, same bytes",
       [&](const auto& copy, const auto& dir) {
         std::filesystem::rename(copy, dir / ("w.sqlite3.pre-migration-v20-" + uuid + ".bak"));
       },
       true},
      {"other version, same bytes",
       [&](const auto& copy, const auto& dir) {
         std::filesystem::rename(copy, dir / ("w.sqlite3.pre-migration-v2-" + uuid + ".bak"));
       },
       false},
      {"same version, other bytes",
       [&](const auto& copy, const auto& dir) {
         {
           Database db = VALUE_OR_FAIL(Database::open(copy));
           ASSERT_OK(
               db.execute("INSERT INTO workspaces (id, name, created_at, updated_at) "
                          "VALUES ('w', 'W', 't', 't')"));
         }
         std::filesystem::rename(copy, dir / ("w.sqlite3.pre-migration-v20-" + uuid + ".bak"));
       },
       false},
      {"not a backup name",
       [&](const auto& copy, const auto& dir) {
         std::filesystem::rename(copy, dir / "w.sqlite3.pre-migration-v20-mine.bak");
       },
       false},
      {"a link to an identical file",
       [&](const auto& copy, const auto& dir) {
         std::filesystem::create_symlink(copy, dir / ("w.sqlite3.pre-migration-v20-" + uuid + ".bak"));
       },
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDirectory dir;
    TempDirectory elsewhere;
    const auto path = dir.file("w.sqlite3");
    ASSERT_OK(build_file_at(path, 20));
    // A copy made the same way the store makes its own, moved out of the way.
    const auto made = VALUE_OR_FAIL(create_migration_backup(path, 20));
    const auto copy = elsewhere.file("copy");
    std::filesystem::rename(made, copy);
    c.place(copy, dir.path());
    const auto before = backups_in(dir.path());

    const auto answered = VALUE_OR_FAIL(create_migration_backup(path, 20));
    const auto after = backups_in(dir.path());
    if (c.reused) {
      EXPECT_EQ(after, before);
      EXPECT_EQ(std::vector<std::filesystem::path>{answered}, before);
    } else {
      EXPECT_EQ(after.size(), before.size() + 1);
      EXPECT_TRUE(std::ranges::find(before, answered) == before.end());
    }
  }
}

TEST(MigrationBackup, HookSeesTheVersionUnderTheLockAndItsFailureMigratesNothing) {
  TempDirectory dir;
  const auto path = dir.file("workspace.sqlite3");
  ASSERT_OK(build_file_at(path, 20));
  Database db = VALUE_OR_FAIL(Database::open(path));
  std::vector<std::uint32_t> seen;
  const auto refuse = [&](std::uint32_t found) -> StorageResult<void> {
    seen.push_back(found);
    EXPECT_TRUE(db.in_transaction());
    return std::unexpected(StorageError::invalid_data("no backup"));
  };
  const auto migrated = migrate(db, refuse);
  ASSERT_ERROR(migrated);
  EXPECT_EQ(migrated.error(), StorageError::invalid_data("no backup"));
  EXPECT_EQ(seen, std::vector<std::uint32_t>{20});
  EXPECT_EQ(VALUE_OR_FAIL(schema_version(db)), 20u);
  EXPECT_FALSE(db.in_transaction());

  const auto count = [&](std::uint32_t found) -> StorageResult<void> {
    seen.push_back(found);
    return {};
  };
  ASSERT_OK(migrate(db, count));
  ASSERT_OK(migrate(db, count));  // current: no transaction, no hook
  EXPECT_EQ(seen, (std::vector<std::uint32_t>{20, 20}));
  EXPECT_EQ(VALUE_OR_FAIL(schema_version(db)), kSchemaVersion);
}

// The copy before a migration, cut off by the end of the process that makes
// it, as a kill -9 would: the file-size limit ends the process with SIGXFSZ at
// the write that crosses it, part way through the copy. The copy lies under
// its temporary name with its journal, never under a backup's name; the next
// open removes both and makes a whole backup.
TEST(MigrationBackup, ACopyCutOffByTheEndOfItsProcessIsNeverTakenForABackup) {
  TempDirectory dir;
  const auto path = dir.file("workspace.sqlite3");
  ASSERT_OK(build_large_v20(path));
  const rlim_t half = std::filesystem::file_size(path) / 2;
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    const rlimit no_core{0, 0};
    const rlimit limit{half, half};
    ::setrlimit(RLIMIT_CORE, &no_core);
    ::setrlimit(RLIMIT_FSIZE, &limit);
    ::signal(SIGXFSZ, SIG_DFL);
    (void)open_profile_database(path);
    ::_exit(0);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFSIGNALED(status)) << "the opener ended by itself: " << status;
  EXPECT_EQ(WTERMSIG(status), SIGXFSZ);

  const auto left = backup_files_in(dir.path());
  ASSERT_EQ(left.size(), 2u) << ::testing::PrintToString(left);
  const std::regex partial(R"(\.workspace\.sqlite3\.pre-migration-v20-[0-9a-f-]{36}\.bak\.tmp)");
  EXPECT_TRUE(std::regex_match(left[0], partial)) << left[0];
  EXPECT_EQ(left[1], left[0] + "-journal");
  EXPECT_GT(std::filesystem::file_size(dir / left[0]), 0u);
  {
    Database db = VALUE_OR_FAIL(Database::open(path, OpenMode::ReadOnly));
    EXPECT_EQ(VALUE_OR_FAIL(schema_version(db)), 20u);
  }

  OpenedProfileDatabase opened = VALUE_OR_FAIL(open_profile_database(path));
  ASSERT_TRUE(opened.migration_backup_path.has_value());
  EXPECT_EQ(backup_files_in(dir.path()),
            std::vector<std::string>{opened.migration_backup_path->filename().string()});
  EXPECT_EQ(backup_facts(*opened.migration_backup_path), "20 ok 1024");
}

// A copy that fails (the disk fills under it) removes what it wrote, and the
// migration does not run; once there is room the next open makes the backup.
TEST(MigrationBackup, AFailedCopyLeavesNothingBesideTheDatabase) {
  TempDirectory dir;
  const auto path = dir.file("workspace.sqlite3");
  ASSERT_OK(build_large_v20(path));
  {
    orvo::testing::FaultVfs vfs(/*make_default=*/true);
    vfs.set_disk_full(true);
    const auto opened = open_profile_database(path);
    ASSERT_ERROR(opened);
    EXPECT_EQ(opened.error().failure_kind(), StorageFailureKind::Full) << opened.error().debug_string();
  }
  EXPECT_EQ(backup_files_in(dir.path()), std::vector<std::string>{});
  {
    Database db = VALUE_OR_FAIL(Database::open(path, OpenMode::ReadOnly));
    EXPECT_EQ(VALUE_OR_FAIL(schema_version(db)), 20u);
  }
  OpenedProfileDatabase opened = VALUE_OR_FAIL(open_profile_database(path));
  ASSERT_TRUE(opened.migration_backup_path.has_value());
  EXPECT_EQ(backup_facts(*opened.migration_backup_path), "20 ok 1024");
}

// Before it copies, a backup removes the partial copies of its own database
// that a crash left, of any version, with their journals; nothing else.
TEST(MigrationBackup, OnlyPartialCopiesOfTheSameDatabaseAreRemoved) {
  const std::string uuid = "01a270a0-e433-70b2-af73-239fd8433519";
  struct Case {
    std::string name;
    bool removed;
  };
  const Case cases[] = {
      {".w.sqlite3.pre-migration-v20-" + uuid + ".bak.tmp", true},
      {".w.sqlite3.pre-migration-v20-" + uuid + ".bak.tmp-journal", true},
      {".w.sqlite3.pre-migration-v3-" + uuid + ".bak.tmp", true},
      {".other.sqlite3.pre-migration-v20-" + uuid + ".bak.tmp", false},
      {".w.sqlite3.pre-migration-v20-mine.bak.tmp", false},
      {".w.sqlite3.pre-migration-v-" + uuid + ".bak.tmp", false},
      {"w.sqlite3.pre-migration-v20-" + uuid + ".bak.tmp", false},
      {"w.sqlite3.pre-migration-v2-" + uuid + ".bak", false},
  };
  TempDirectory dir;
  const auto path = dir.file("w.sqlite3");
  ASSERT_OK(build_file_at(path, 20));
  for (const Case& c : cases) std::ofstream(dir / c.name) << "partial";
  const auto linked = ".w.sqlite3.pre-migration-v21-" + uuid + ".bak.tmp";
  std::filesystem::create_symlink(dir / cases[0].name, dir / linked);

  const auto made = VALUE_OR_FAIL(create_migration_backup(path, 20));
  for (const Case& c : cases) {
    EXPECT_EQ(std::filesystem::exists(dir / c.name), !c.removed) << c.name;
  }
  EXPECT_TRUE(std::filesystem::is_symlink(dir / linked)) << "a link is never followed or removed";
  EXPECT_TRUE(std::filesystem::is_regular_file(made));
}

}  // namespace
}  // namespace orvo::storage
