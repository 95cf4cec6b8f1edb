#include <gtest/gtest.h>

#include <fstream>

#include "core/hash/sha256.h"
#include "core/id/new_id.h"
#include "desktop/workspace_profiles/legacy_workspace.h"
#include "desktop/workspace_profiles/managed_files.h"
#include "desktop/workspace_profiles/workspace_profiles.h"
#include "storage/sqlite/database.h"
#include "tests/desktop/workspace_profiles/profile_test_support.h"
#include "tests/desktop/workspace_profiles/transition_test_support.h"
#include "tests/support/result_assertions.h"
#include "tests/support/test_paths.h"

namespace orvo::desktop::workspace_profiles {
namespace {

namespace fs = std::filesystem;
using testing::killed_after_step;
using testing::read_file;
using testing::TempDir;
using testing::tree_picture;
using testing::write_file;

std::string legacy_test_python_fingerprint(const fs::path& data) {
  const std::string command = "python3 '" + std::string(ORVO_SOURCE_DIR) +
                              "/tests/reference/legacy_fingerprint_reference.py' '" + data.string() + "'";
  FILE* pipe = ::popen(command.c_str(), "r");
  if (pipe == nullptr) return "";
  char buffer[128] = {};
  const std::size_t n = std::fread(buffer, 1, sizeof buffer - 1, pipe);
  ::pclose(pipe);
  std::string text(buffer, n);
  while (!text.empty() && text.back() == '\n') text.pop_back();
  return text;
}

// The sha256 of every legacy file, to prove they are only ever read.
std::map<std::string, std::string> legacy_test_files(const fs::path& data) {
  std::map<std::string, std::string> files;
  for (const auto& entry : fs::directory_iterator(data)) {
    const std::string name = entry.path().filename().string();
    if (name.starts_with("orvo-plen.sqlite3")) files[name] = core::hash::sha256_hex(read_file(entry.path()));
  }
  for (const auto& entry : fs::recursive_directory_iterator(data / "sources")) {
    if (entry.is_regular_file())
      files[entry.path().string()] = core::hash::sha256_hex(read_file(entry.path()));
  }
  return files;
}

std::vector<std::string> legacy_test_stored_paths(const fs::path& database) {
  auto db = MUST(storage::Database::open(database, storage::OpenMode::ReadOnly));
  auto select = MUST(db.prepare("SELECT local_path FROM source_files ORDER BY local_path"));
  std::vector<std::string> paths;
  while (MUST(select.step())) paths.push_back(MUST(select.column_text(0)));
  return paths;
}

// A run's tree, comparable with other runs: each run makes its own
// installation identity, and each copy's legacy database names that copy
// (hence its own fingerprint).
std::map<std::string, std::string> legacy_test_picture(const fs::path& run) {
  const std::string fingerprint = legacy_workspace_fingerprint(run).value().value();
  std::map<std::string, std::string> result;
  for (const auto& [stored_name, stored_content] :
       tree_picture(run, [](const std::string& relative) { return relative == "installation.json"; })) {
    std::string name = stored_name, content = stored_content;
    for (std::string* text : {&name, &content}) {
      for (std::size_t at; (at = text->find(fingerprint)) != std::string::npos;) {
        text->replace(at, fingerprint.size(), "<fingerprint>");
      }
    }
    result.emplace(std::move(name), std::move(content));
  }
  return result;
}

class LegacyMigrationTest : public ::testing::Test {
 protected:
  // A store with one source row in the legacy layout: "orvo-plen.sqlite3"
  // and its "-wal" (copied while a writer keeps the log), "sources/<id>.source".
  void SetUp() override {
    fs::create_directories(data() / "sources");
    const fs::path made = root() / "made" / "workspace.sqlite3";
    fs::create_directories(made.parent_path());
    ASSERT_OK(validate_profile_database(made));
    auto db = MUST(storage::Database::open(made, storage::OpenMode::ReadWrite));
    ASSERT_OK(db.execute("PRAGMA wal_autocheckpoint = 0"));
    auto workspace_query = MUST(db.prepare("SELECT id FROM workspaces ORDER BY id LIMIT 1"));
    ASSERT_TRUE(MUST(workspace_query.step()));
    const std::string workspace = MUST(workspace_query.column_text(0));
    m_source_id = core::new_id();
    write_file(data() / "sources" / (m_source_id + ".source"), "legacy bytes");
    auto insert = MUST(db.prepare(
        "INSERT INTO source_files (source_file_id, workspace_id, file_name, media_type, format, byte_size, "
        "content_hash, modified_at, lifecycle, parse_status, local_path, created_at, updated_at) VALUES (?1, "
        "?2, "
        "'a.txt', 'text/plain', 'text', 12, ?3, '2025-01-01T00:00:00Z', 'temporary', 'pending', ?4, "
        "'2025-01-01T00:00:00Z', '2025-01-01T00:00:00Z')"));
    ASSERT_OK(insert.bind_all(m_source_id, workspace, core::hash::sha256_hex("legacy bytes"),
                              (data() / "sources" / (m_source_id + ".source")).string()));
    ASSERT_OK(insert.run());
    fs::copy_file(made, data() / "orvo-plen.sqlite3");
    ASSERT_TRUE(fs::exists(made.string() + "-wal"));
    fs::copy_file(made.string() + "-wal", data() / "orvo-plen.sqlite3-wal");
  }

  fs::path data() const { return m_root.path() / "data"; }
  fs::path profiles() const { return data() / "profiles"; }
  const fs::path& root() const { return m_root.path(); }
  std::string m_source_id;

 private:
  TempDir m_root;
};

TEST_F(LegacyMigrationTest, FirstStartMakesTheGuestAndLaterStartsChangeNothing) {
  const auto legacy_before = legacy_test_files(data());
  const std::string fingerprint = VALUE_OR_FAIL(legacy_workspace_fingerprint(data())).value();
  EXPECT_EQ(legacy_test_python_fingerprint(data()), fingerprint);

  auto manager = VALUE_OR_FAIL(WorkspaceProfiles::initialize(data()));
  auto guest = VALUE_OR_FAIL(manager.guest_profile());
  auto manifest = VALUE_OR_FAIL(read_stored_manifest(guest.directory));
  EXPECT_EQ(manifest.legacy_database_hash, fingerprint);
  EXPECT_EQ(
      legacy_test_stored_paths(guest.database_path),
      std::vector<std::string>{(profiles() / "guest" / "sources" / (m_source_id + ".source")).string()});
  EXPECT_EQ(read_file(profiles() / "guest" / "sources" / (m_source_id + ".source")), "legacy bytes");
  EXPECT_EQ(legacy_test_files(data()), legacy_before);

  const auto after_first = tree_picture(data());
  ASSERT_OK(WorkspaceProfiles::initialize(data()));
  EXPECT_EQ(tree_picture(data()), after_first);
  EXPECT_FALSE(fs::exists(profiles() / ".legacy-recovered"));
  EXPECT_EQ(legacy_test_files(data()), legacy_before);
}

TEST_F(LegacyMigrationTest, ChangedLegacyFilesAreArchivedOnce) {
  ASSERT_OK(WorkspaceProfiles::initialize(data()));
  std::string bytes = read_file(data() / "sources" / (m_source_id + ".source"));
  bytes[0] = 'L';
  write_file(data() / "sources" / (m_source_id + ".source"), bytes);
  const std::string changed = VALUE_OR_FAIL(legacy_workspace_fingerprint(data())).value();
  const auto legacy_before = legacy_test_files(data());

  ASSERT_OK(WorkspaceProfiles::initialize(data()));
  std::vector<fs::path> archives;
  for (const auto& entry : fs::directory_iterator(profiles() / ".legacy-recovered"))
    archives.push_back(entry.path());
  ASSERT_EQ(archives.size(), 1u);
  EXPECT_TRUE(archives[0].filename().string().starts_with(changed + "-"));
  auto receipt = VALUE_OR_FAIL(read_legacy_recovery_receipt(archives[0]));
  ASSERT_TRUE(receipt.has_value());
  EXPECT_EQ(receipt->legacy_workspace_fingerprint, changed);
  EXPECT_FALSE(fs::exists(profiles() / ".legacy-recovering"));
  EXPECT_EQ(legacy_test_files(data()), legacy_before);

  const auto after = tree_picture(data());
  ASSERT_OK(WorkspaceProfiles::initialize(data()));
  EXPECT_EQ(tree_picture(data()), after);
}

TEST_F(LegacyMigrationTest, RefusedStartsCreateNothing) {
  fs::create_directories(profiles() / ".legacy-recovering");
  auto conflict = WorkspaceProfiles::initialize(data());
  ASSERT_FALSE(conflict.has_value());
  EXPECT_EQ(conflict.error().event_code(), "legacy_profile_conflict");
  EXPECT_FALSE(fs::exists(profiles() / "guest"));
  fs::remove(profiles() / ".legacy-recovering");

  fs::rename(data() / "orvo-plen.sqlite3", root() / "elsewhere.sqlite3");
  fs::create_symlink(root() / "elsewhere.sqlite3", data() / "orvo-plen.sqlite3");
  auto linked = WorkspaceProfiles::initialize(data());
  ASSERT_FALSE(linked.has_value());
  EXPECT_EQ(linked.error().kind(), WorkspaceProfileErrc::UnsafeFilesystem);
  EXPECT_EQ(linked.error().detail(), "managed file is a symbolic link");
  EXPECT_TRUE(fs::is_empty(profiles()));
}

TEST_F(LegacyMigrationTest, CrashAfterEveryMigrationStepIsFinishedAtStartUp) {
  const fs::path reference = root() / "reference";
  testing::copy_data_directory(data(), reference, {"orvo-plen.sqlite3"});
  ASSERT_OK(WorkspaceProfiles::initialize(reference));
  const auto expected = legacy_test_picture(reference);
  for (std::string_view step : {"legacy.stage_created", "legacy.stage_rebased", "legacy.guest_created"}) {
    SCOPED_TRACE(step);
    const fs::path run = root() / ("run-" + std::string(step));
    testing::copy_data_directory(data(), run, {"orvo-plen.sqlite3"});
    ASSERT_TRUE(killed_after_step(step, [&] { (void)WorkspaceProfiles::initialize(run); }));
    ASSERT_OK(WorkspaceProfiles::initialize(run));
    EXPECT_EQ(testing::picture_difference(legacy_test_picture(run), expected), "");
  }
}

TEST_F(LegacyMigrationTest, CrashAfterEveryRecoveryStepIsFinishedAtStartUp) {
  ASSERT_OK(WorkspaceProfiles::initialize(data()));
  write_file(data() / "sources" / "added.bin", "added later");
  const fs::path reference = root() / "reference";
  testing::copy_data_directory(data(), reference, {"orvo-plen.sqlite3", "profiles/guest/workspace.sqlite3"});
  ASSERT_OK(WorkspaceProfiles::initialize(reference));
  ASSERT_TRUE(fs::exists(reference / "profiles" / ".legacy-recovered"));
  const auto expected = legacy_test_picture(reference);
  for (std::string_view step :
       {"legacy_recovery.stage_created", "legacy_recovery.archived", "legacy_recovery.receipt_written"}) {
    SCOPED_TRACE(step);
    const fs::path run = root() / ("run-" + std::string(step));
    testing::copy_data_directory(data(), run, {"orvo-plen.sqlite3", "profiles/guest/workspace.sqlite3"});
    ASSERT_TRUE(killed_after_step(step, [&] { (void)WorkspaceProfiles::initialize(run); }));
    ASSERT_OK(WorkspaceProfiles::initialize(run));
    EXPECT_EQ(testing::picture_difference(legacy_test_picture(run), expected), "");
  }
}

TEST_F(LegacyMigrationTest, TornStageDatabaseIsCopiedAgain) {
  ASSERT_TRUE(
      killed_after_step("legacy.stage_created", [&] { (void)WorkspaceProfiles::initialize(data()); }));
  const fs::path stage = profiles() / ".guest-migrating";
  ASSERT_TRUE(fs::exists(stage / "profile.json"));
  fs::resize_file(stage / "workspace.sqlite3", 100);
  auto manager = VALUE_OR_FAIL(WorkspaceProfiles::initialize(data()));
  auto guest = VALUE_OR_FAIL(manager.guest_profile());
  EXPECT_EQ(
      legacy_test_stored_paths(guest.database_path),
      std::vector<std::string>{(profiles() / "guest" / "sources" / (m_source_id + ".source")).string()});
  EXPECT_FALSE(fs::exists(stage));
}

TEST_F(LegacyMigrationTest, GuestAfterAClaimHoldsNothingOfUnchangedLegacyFiles) {
  auto manager = VALUE_OR_FAIL(WorkspaceProfiles::initialize(data()));
  auto claimed = VALUE_OR_FAIL(manager.claim_guest("user-1", "claim-1"));
  const auto fresh = VALUE_OR_FAIL(read_stored_manifest(claimed.guest_profile.directory));
  EXPECT_TRUE(fresh.legacy_database_hash.has_value());
  ASSERT_OK(WorkspaceProfiles::initialize(data()));
  EXPECT_FALSE(fs::exists(profiles() / ".legacy-recovered"));
  EXPECT_TRUE(fs::is_empty(profiles() / "guest" / "sources"));
  EXPECT_TRUE(legacy_test_stored_paths(profiles() / "guest" / "workspace.sqlite3").empty());

  // A legacy change after the claim is still captured into the new guest.
  write_file(data() / "sources" / "extra.bin", "x");
  ASSERT_OK(WorkspaceProfiles::initialize(data()));
  EXPECT_TRUE(fs::exists(profiles() / ".legacy-recovered"));
}

TEST_F(LegacyMigrationTest, ClaimCutOffAfterRetiringTheGuestDoesNotMigrateAgain) {
  ASSERT_OK(WorkspaceProfiles::initialize(data()));
  ASSERT_TRUE(killed_after_step("claim.guest_retired", [&] {
    auto manager = WorkspaceProfiles::initialize(data());
    if (manager) (void)manager->claim_guest("user-1", "claim-1");
  }));
  ASSERT_OK(WorkspaceProfiles::initialize(data()));
  EXPECT_TRUE(fs::is_empty(profiles() / "guest" / "sources"));
  EXPECT_TRUE(legacy_test_stored_paths(profiles() / "guest" / "workspace.sqlite3").empty());
  EXPECT_FALSE(fs::exists(profiles() / ".legacy-recovered"));
}

TEST(LegacyWorkspaceFingerprint, AbsentWithoutDatabaseAndSensitiveToEveryEntry) {
  TempDir root;
  fs::create_directories(root.path() / "sources");
  EXPECT_FALSE(VALUE_OR_FAIL(legacy_workspace_fingerprint(root.path())).has_value());
  write_file(root.path() / "orvo-plen.sqlite3", "db");
  const auto with_sources = VALUE_OR_FAIL(legacy_workspace_fingerprint(root.path())).value();
  EXPECT_EQ(legacy_test_python_fingerprint(root.path()), with_sources);
  fs::remove(root.path() / "sources");
  const auto without_sources = VALUE_OR_FAIL(legacy_workspace_fingerprint(root.path())).value();
  EXPECT_NE(with_sources, without_sources);
  EXPECT_EQ(legacy_test_python_fingerprint(root.path()), without_sources);
  write_file(root.path() / "orvo-plen.sqlite3-journal", "j");
  EXPECT_NE(VALUE_OR_FAIL(legacy_workspace_fingerprint(root.path())).value(), without_sources);
  fs::create_directory_symlink(root.path(), root.path() / "sources");
  auto linked = legacy_workspace_fingerprint(root.path());
  ASSERT_FALSE(linked.has_value());
  EXPECT_EQ(linked.error().detail(), "managed directory is a symbolic link");
}

TEST(LegacyRecoveryReceiptFile, ReadsStrictly) {
  TempDir root;
  EXPECT_FALSE(VALUE_OR_FAIL(read_legacy_recovery_receipt(root.path())).has_value());
  const std::string hash = core::hash::sha256_hex("x");
  const std::string id = "01890a5d-ac96-774b-bcce-b302099a8057";
  struct Case {
    std::string text;
    std::string_view detail;  // empty: accepted
  };
  const Case cases[] = {
      {R"({"schema_version":1,"legacy_workspace_fingerprint":")" + hash + R"(","target_profile_id":")" + id +
           R"(","disposition":"merged"})",
       ""},
      {R"({"schema_version":2,"legacy_workspace_fingerprint":")" + hash + R"(","target_profile_id":")" + id +
           R"(","disposition":"merged"})",
       "unsupported legacy recovery receipt version"},
      {R"({"schema_version":1,"legacy_workspace_fingerprint":")" + hash + R"(","target_profile_id":")" + id +
           R"(","disposition":"kept"})",
       "metadata JSON is invalid"},
      {R"({"schema_version":1,"legacy_workspace_fingerprint":")" + hash + R"(","target_profile_id":")" + id +
           R"(","disposition":"merged","x":1})",
       "metadata JSON is invalid"},
      {std::string(16'385, ' '), "metadata file size is invalid"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text.substr(0, 40));
    write_file(root.path() / "legacy-recovery.json", c.text);
    auto receipt = read_legacy_recovery_receipt(root.path());
    if (c.detail.empty()) {
      ASSERT_TRUE(receipt.has_value());
      EXPECT_EQ(encode_legacy_recovery_receipt(receipt->value()), c.text);
    } else {
      ASSERT_FALSE(receipt.has_value());
      EXPECT_EQ(receipt.error().detail(), c.detail);
    }
  }
}

}  // namespace
}  // namespace orvo::desktop::workspace_profiles
