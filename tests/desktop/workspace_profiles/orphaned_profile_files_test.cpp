#include "desktop/workspace_profiles/orphaned_profile_files.h"

#include <gtest/gtest.h>

#include "storage/profile_store/profile_store.h"
#include "tests/desktop/support/recording_diagnostics.h"
#include "tests/desktop/workspace_profiles/profile_test_support.h"
#include "tests/support/result_assertions.h"

namespace orvo::desktop::workspace_profiles {
namespace {

namespace fs = std::filesystem;
using testing::TempDir;
using testing::write_file;

constexpr std::string_view kNamed = "01890a5d-ac96-774b-bcce-b302099a8057";
constexpr std::string_view kUnnamed = "01890a5d-ac96-774b-bcce-b302099a8058";

class OrphanedProfileFiles : public ::testing::Test {
 protected:
  OrphanedProfileFiles() {
    fs::create_directory(sources());
    auto opened = storage::ProfileStore::open_durable(m_dir.path() / "workspace.sqlite3",
                                                      storage::RecoverInterruptedWork::Yes);
    EXPECT_TRUE(opened.has_value());
    m_store.emplace(std::move(*opened));
    // The rows these tests plant or break go through a connection of the
    // test's own: the store hands its connection to nobody outside storage.
    auto raw = storage::Database::open(m_dir.path() / "workspace.sqlite3", storage::OpenMode::ReadWrite);
    EXPECT_TRUE(raw.has_value());
    m_raw.emplace(std::move(*raw));
  }

  fs::path sources() const { return m_dir.path() / "sources"; }
  storage::ProfileStore& store() { return *m_store; }
  storage::Database& raw() { return *m_raw; }

  void add_source_row(std::string_view id, const fs::path& local_path, std::string_view lifecycle,
                      std::string_view status) {
    auto statement = MUST(raw().prepare(
        "INSERT INTO source_files (source_file_id, workspace_id, file_name, media_type, format, byte_size,"
        " content_hash, modified_at, lifecycle, parse_status, parse_error, local_path, created_at, "
        "updated_at)"
        " VALUES (?1, ?2, 'notes.txt', 'text/plain', 'text', 0, ?3, '2026-01-01T00:00:00Z', ?4, ?5, ?6, ?7,"
        " '2026-01-01T00:00:00.000000000Z', '2026-01-01T00:00:00.000000000Z')"));
    std::optional<std::string> error;
    if (status == "failed") error = "could not parse";
    MUST(statement.bind_all(id, store().bootstrap_state().workspace_id, std::string(64, 'a'), lifecycle,
                            status, error, local_path.string()));
    MUST(statement.run());
  }

  void add_attachment_row(std::string_view id, const fs::path& local_path) {
    auto statement = MUST(raw().prepare(
        "INSERT INTO attachments (id, workspace_id, local_path, content_hash, byte_size, media_type, "
        "created_at,"
        " updated_at) VALUES (?1, ?2, ?3, 'h', 0, 'image/png', '2026-01-01T00:00:00.000Z',"
        " '2026-01-01T00:00:00.000Z')"));
    MUST(statement.bind_all(id, store().bootstrap_state().workspace_id, local_path.string()));
    MUST(statement.run());
  }

 private:
  TempDir m_dir;
  std::optional<storage::ProfileStore> m_store;
  std::optional<storage::Database> m_raw;
};

TEST_F(OrphanedProfileFiles, RemovesOnlyUnnamedOwnedFilesAndPendingImages) {
  const std::string named(kNamed), unnamed(kUnnamed);
  add_source_row(named, sources() / (named + ".source"), "temporary", "failed");
  // Attachment rows name their file bare, relative to the source directory.
  add_attachment_row(named, named + ".attachment");
  struct Case {
    std::string name;
    bool removed;
  };
  const Case cases[] = {
      {named + ".source", false},
      {unnamed + ".source", true},
      {named + ".attachment", false},
      {unnamed + ".attachment", true},
      {"." + unnamed + ".attachment.pending", true},
      {unnamed + ".attachment.pending", false},
      {"." + unnamed + ".attachment.pendingx", false},
      {unnamed + ".SOURCE", false},
      {unnamed + ".txt", false},
      {"no-extension", false},
  };
  for (const Case& c : cases) write_file(sources() / c.name, "bytes");
  fs::create_directory(sources() / "subdirectory");

  desktop::testing::RecordingDiagnostics diagnostics;
  cleanup_orphaned_profile_files(store(), sources());
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(fs::exists(sources() / c.name), !c.removed);
  }
  EXPECT_TRUE(fs::is_directory(sources() / "subdirectory"));
  EXPECT_TRUE(diagnostics.records().empty());
}

TEST_F(OrphanedProfileFiles, AnUnnamedSubdirectoryWithAnOwnedExtensionStaysAndIsRecorded) {
  fs::create_directory(sources() / (std::string(kUnnamed) + ".source"));
  desktop::testing::RecordingDiagnostics diagnostics;
  cleanup_orphaned_profile_files(store(), sources());
  EXPECT_TRUE(fs::is_directory(sources() / (std::string(kUnnamed) + ".source")));
  auto records = diagnostics.records();
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0].category, "startup_cleanup");
  EXPECT_EQ(records[0].event_code, "orphan_profile_file_remove_failed");
  EXPECT_EQ(records[0].source, "native_background");
}

TEST_F(OrphanedProfileFiles, NothingIsRemovedWhenTheStoreCannotBeRead) {
  write_file(sources() / (std::string(kUnnamed) + ".source"), "bytes");
  write_file(sources() / ("." + std::string(kUnnamed) + ".attachment.pending"), "bytes");
  struct Case {
    const char* break_sql;
    const char* repair_sql;
  };
  const Case cases[] = {
      {"ALTER TABLE source_files RENAME TO source_files_gone",
       "ALTER TABLE source_files_gone RENAME TO source_files"},
      {"ALTER TABLE attachments RENAME TO attachments_gone",
       "ALTER TABLE attachments_gone RENAME TO attachments"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.break_sql);
    ASSERT_OK(raw().execute(c.break_sql));
    desktop::testing::RecordingDiagnostics diagnostics;
    cleanup_orphaned_profile_files(store(), sources());
    EXPECT_TRUE(fs::exists(sources() / (std::string(kUnnamed) + ".source")));
    EXPECT_TRUE(fs::exists(sources() / ("." + std::string(kUnnamed) + ".attachment.pending")));
    auto records = diagnostics.records();
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0].category, "startup_cleanup");
    EXPECT_EQ(records[0].event_code, "sqlite_failure");
    ASSERT_OK(raw().execute(c.repair_sql));
  }
}

TEST_F(OrphanedProfileFiles, AMissingSourceDirectoryIsRecordedOnce) {
  fs::remove(sources());
  desktop::testing::RecordingDiagnostics diagnostics;
  cleanup_orphaned_profile_files(store(), sources());
  auto records = diagnostics.records();
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0].event_code, "source_directory_read_failed");
}

}  // namespace
}  // namespace orvo::desktop::workspace_profiles
