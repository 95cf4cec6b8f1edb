/*
 * Checks that edits to stored file paths and local-agent rows in a profile database go through as
 * one transaction. The fixture builds a real database in a temporary directory. Each test then
 * begins a `CopiedProfilePaths` on that file, and the two that edit it read the outcome back over
 * a fresh read-only connection. Those reads come after the block holding the object has closed, so
 * they see what reached the database rather than that object's own view.
 */
#include "storage/copied_profile/copied_profile_paths.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/id/new_id.h"
#include "core/result.h"
#include "storage/profile_store/profile_store.h"
#include "storage/sqlite/database.h"
#include "tests/support/result_assertions.h"
#include "tests/support/temp_directory.h"

namespace orvo::storage {
namespace {

using orvo::testing::TempDirectory;

// A profile database with `paths` as its source files' stored paths and one
// local-agent integration.
class CopiedProfilePathsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Must come first: it creates the schema and the workspace row that the inserts below select
    // from. With no workspace, `INSERT ... SELECT` would add zero rows and still succeed.
    ASSERT_OK(ProfileStore::open_durable(database(), RecoverInterruptedWork::No));
    Database db = MUST(Database::open(database(), OpenMode::ReadWrite));
    // One absolute path and one bare file name, so a test can change the first and check that the
    // second is untouched.
    for (const std::string& path : {std::string("/old/sources/a.source"), std::string("b.source")}) {
      ASSERT_OK(db.execute(
          "INSERT INTO source_files (source_file_id, workspace_id, file_name, media_type, format, byte_size, "
          "content_hash, modified_at, lifecycle, parse_status, local_path, created_at, updated_at) SELECT '" +
          core::new_id() + "', id, 'a.txt', 'text/plain', 'text', 1, '" + std::string(64, 'a') +
          "', '2025-01-01T00:00:00Z', 'temporary', 'pending', '" + path +
          "', '2025-01-01T00:00:00Z', '2025-01-01T00:00:00Z' FROM workspaces LIMIT 1"));
    }
    ASSERT_OK(db.execute(
        "INSERT INTO local_agent_integrations (integration_id, profile_id, label, permission, secret_hash, "
        "created_at, updated_at) VALUES ('i1', 'p', 'agent', 'read_only', '" +
        std::string(64, 'e') + "', 't', 't')"));
  }

  std::vector<std::string> stored_paths() {
    Database db = MUST(Database::open(database(), OpenMode::ReadOnly));
    // The order is fixed so tests can compare whole vectors; '/' sorts before 'b', which puts the
    // absolute path first.
    Statement select = MUST(db.prepare("SELECT local_path FROM source_files ORDER BY local_path"));
    std::vector<std::string> paths;
    while (MUST(select.step())) paths.push_back(MUST(select.column_text(0)));
    return paths;
  }

  std::int64_t integrations() {
    Database db = MUST(Database::open(database(), OpenMode::ReadOnly));
    Statement count = MUST(db.prepare("SELECT count(*) FROM local_agent_integrations"));
    // `count(*)` yields one row even for an empty table, so a step without a row is a failure, not
    // a count of zero.
    EXPECT_TRUE(MUST(count.step()));
    return MUST(count.column_int64(0));
  }

  std::filesystem::path database() const { return m_dir.file("workspace.sqlite3"); }

 private:
  TempDirectory m_dir;
};

TEST_F(CopiedProfilePathsTest, RewritesOnlyARowStillHoldingItsListedPathAndCommitsOnce) {
  {
    CopiedProfilePaths copy = MUST(CopiedProfilePaths::begin(database()));
    EXPECT_EQ(MUST(copy.count_rows(StoredFileTable::SourceFiles)), 2);
    EXPECT_EQ(MUST(copy.count_rows(StoredFileTable::Attachments)), 0);
    std::vector<StoredFilePath> rows = MUST(copy.list_rows(StoredFileTable::SourceFiles));
    ASSERT_EQ(rows.size(), 2u);
    // Picks the row by its path, so the test does not depend on the order `list_rows` returns.
    const StoredFilePath& old_row = rows[0].local_path == "b.source" ? rows[1] : rows[0];
    EXPECT_TRUE(MUST(copy.rewrite_path(old_row, "/new/sources/a.source")));
    // The row no longer holds the path it was listed with.
    EXPECT_FALSE(MUST(copy.rewrite_path(old_row, "/elsewhere/a.source")));
    ASSERT_OK(copy.purge_local_agent_data());
    ASSERT_OK(copy.commit());
  }
  EXPECT_EQ(stored_paths(), (std::vector<std::string>{"/new/sources/a.source", "b.source"}));
  EXPECT_EQ(integrations(), 0);
}

TEST_F(CopiedProfilePathsTest, DroppedOrRolledBackItChangesNothing) {
  // The first pass leaves the ending to the destructor, the second calls `rollback`. Both use the
  // same database, so the second also starts from what the first left behind.
  for (bool explicit_rollback : {false, true}) {
    SCOPED_TRACE(explicit_rollback);
    {
      CopiedProfilePaths copy = MUST(CopiedProfilePaths::begin(database()));
      std::vector<StoredFilePath> rows = MUST(copy.list_rows(StoredFileTable::SourceFiles));
      // Each rewrite must report true, otherwise unchanged paths afterwards would prove nothing
      // about the rollback.
      for (const StoredFilePath& row : rows) EXPECT_TRUE(MUST(copy.rewrite_path(row, "/x/" + row.id)));
      ASSERT_OK(copy.purge_local_agent_data());
      if (explicit_rollback) ASSERT_OK(copy.rollback());
    }
    EXPECT_EQ(stored_paths(), (std::vector<std::string>{"/old/sources/a.source", "b.source"}));
    EXPECT_EQ(integrations(), 1);
  }
}

TEST_F(CopiedProfilePathsTest, AMissingDatabaseIsASqliteErrorAndNoFile) {
  // The parent directory exists, so only the file itself is absent.
  const std::filesystem::path missing = database().parent_path() / "missing.sqlite3";
  auto copy = CopiedProfilePaths::begin(missing);
  ASSERT_FALSE(copy.has_value());
  EXPECT_NE(copy.error().sqlite_failure(), nullptr);
  // SQLite can create a missing file on open, so the error alone would not show that nothing was
  // left on disk.
  EXPECT_FALSE(std::filesystem::exists(missing));
}

}  // namespace
}  // namespace orvo::storage
