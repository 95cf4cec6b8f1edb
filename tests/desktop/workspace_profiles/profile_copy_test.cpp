/*
 * Tests the steps of copying a workspace profile: deriving a stored file's canonical name,
 * rewriting the paths in a copied database, and staging source and attachment files into another
 * profile's directory. The rebase tests fill rows through short-lived connections, run
 * prepare_copied_profile_database with an old and a new root, then reopen the database to see what
 * was stored. The staging tests write real files and pass records to prepare_source_merge or
 * prepare_attachment_merge, whose result removes the files it copied unless mark_committed is
 * called first. Refusals are matched by exact detail text, which also pins down the order of the
 * checks.
 */
#include "desktop/workspace_profiles/profile_copy.h"

#include <gtest/gtest.h>

#include <algorithm>

#include "core/hash/sha256.h"
#include "core/id/new_id.h"
#include "desktop/workspace_profiles/managed_files.h"
#include "desktop/workspace_profiles/workspace_profiles.h"
#include "storage/sqlite/database.h"
#include "tests/desktop/workspace_profiles/profile_test_support.h"
#include "tests/support/result_assertions.h"

namespace orvo::desktop::workspace_profiles {
namespace {

namespace fs = std::filesystem;
using testing::read_file;
using testing::TempDir;
using testing::write_file;

// ---- database fixtures ----------------------------------------------------

storage::Database copy_test_open(const fs::path& database) {
  // Callers keep the connection in a function or block of its own, so it is closed again before
  // prepare_copied_profile_database works on the same file.
  return MUST(storage::Database::open(database, storage::OpenMode::ReadWrite));
}

// Source, attachment and task rows need a workspace ID, so the fixtures borrow the lowest one
// already in the database; the ORDER BY makes repeated calls agree. EXPECT_TRUE does not stop the
// function, so an empty table is reported as a failure before the column is read.
std::string copy_test_workspace_id(storage::Database& db) {
  auto statement = MUST(db.prepare("SELECT id FROM workspaces ORDER BY id LIMIT 1"));
  EXPECT_TRUE(MUST(statement.step()));
  return MUST(statement.column_text(0));
}

// Inserts a row only and writes no file: the size of 1 and the hash of 64 'a' characters describe
// nothing on disk. That is enough for the rebase tests, which expect the rebase to work from the
// path text alone. The path is stored exactly as given, so that bad ones can be planted.
void copy_test_add_source(storage::Database& db, std::string_view id, std::string_view path) {
  const std::string workspace = copy_test_workspace_id(db);
  auto insert = MUST(
      db.prepare("INSERT INTO source_files (source_file_id, workspace_id, file_name, media_type, format, "
                 "byte_size, content_hash, modified_at, lifecycle, parse_status, local_path, created_at, "
                 "updated_at) VALUES (?1, ?2, 'a.txt', 'text/plain', 'text', 1, ?3, "
                 "'2025-01-01T00:00:00Z', 'temporary', 'pending', ?4, '2025-01-01T00:00:00Z', "
                 "'2025-01-01T00:00:00Z')"));
  ASSERT_OK(insert.bind_all(std::string(id), workspace, std::string(64, 'a'), std::string(path)));
  ASSERT_OK(insert.run());
}

// Attachment counterpart of copy_test_add_source. The bind order differs: here the path is ?3 and
// the hash ?4.
void copy_test_add_attachment(storage::Database& db, std::string_view id, std::string_view path) {
  const std::string workspace = copy_test_workspace_id(db);
  auto insert = MUST(db.prepare(
      "INSERT INTO attachments (id, workspace_id, local_path, content_hash, byte_size, media_type, "
      "created_at, updated_at) VALUES (?1, ?2, ?3, ?4, 1, 'image/png', '2025-01-01T00:00:00Z', "
      "'2025-01-01T00:00:00Z')"));
  ASSERT_OK(insert.bind_all(std::string(id), workspace, std::string(path), std::string(64, 'b')));
  ASSERT_OK(insert.run());
}

// The table name is joined into the SQL because SQLite can bind values but not identifiers. Rows
// come back ordered by path, so a caller that expects several paths has to sort its own list
// before comparing.
std::vector<std::string> copy_test_paths(const fs::path& database, std::string_view table) {
  auto db = copy_test_open(database);
  auto select = MUST(db.prepare("SELECT local_path FROM " + std::string(table) + " ORDER BY local_path"));
  std::vector<std::string> paths;
  while (MUST(select.step())) paths.push_back(MUST(select.column_text(0)));
  return paths;
}

// Meant for a query that gives one integer in its first column. A count(*) returns a row even when
// nothing matches, so a missing row is treated as a test failure.
std::int64_t copy_test_count(const fs::path& database, std::string_view sql) {
  auto db = copy_test_open(database);
  auto select = MUST(db.prepare(sql));
  EXPECT_TRUE(MUST(select.step()));
  return MUST(select.column_int64(0));
}

class ProfileCopyTest : public ::testing::Test {
 protected:
  // The tests open the database in ReadWrite mode and expect a workspace row in it, so
  // validate_profile_database has to run on the fresh directory first. Both roots are created here
  // because the staging tests place files in them.
  void SetUp() override {
    ASSERT_OK(validate_profile_database(database()));
    fs::create_directories(old_root());
    fs::create_directories(new_root());
  }
  fs::path database() const { return m_root.path() / "workspace.sqlite3"; }
  fs::path old_root() const { return m_root.path() / "old" / "sources"; }
  fs::path new_root() const { return m_root.path() / "new" / "sources"; }
  const fs::path& root() const { return m_root.path(); }

 private:
  // gtest builds a new fixture object for each test, so no database or staged file carries over
  // from one test to the next.
  TempDir m_root;
};

// ---- file names -----------------------------------------------------------

TEST(CanonicalProfileFileName, AcceptsOnlyTheLowerCaseHyphenatedUuid) {
  const std::string uuid = "01890a5d-ac96-774b-bcce-b302099a8057";
  struct Case {
    std::string path;
    std::string_view detail;  // empty: accepted
  };
  // The upper-case, unhyphenated and braced forms can be read as UUIDs but differ from the
  // canonical spelling, so they get another detail than names that are no UUID at all. A bare
  // ".source" counts as having the right suffix with an empty ID before it, hence "not a UUID" and
  // not "not application-owned". A path without a final name and one holding a byte that is not
  // valid UTF-8 are both refused as invalid.
  const Case cases[] = {
      {"/x/" + uuid + ".source", ""},
      {"/x/01890A5D-AC96-774B-BCCE-B302099A8057.source", "stored source filename is not canonical"},
      {"/x/01890a5dac96774bbcceb302099a8057.source", "stored source filename is not canonical"},
      {"/x/{" + uuid + "}.source", "stored source filename is not canonical"},
      {"/x/.source", "stored source filename is not a UUID"},
      {"/x/nope.source", "stored source filename is not a UUID"},
      {"/x/a.src", "stored source filename is not application-owned"},
      {"/x/" + uuid + ".attachment", "stored source filename is not application-owned"},
      {"/x/", "stored source filename is invalid"},
      {"/x/\xff.source", "stored source filename is invalid"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    auto name = canonical_source_file_name(c.path);
    if (c.detail.empty()) {
      ASSERT_TRUE(name.has_value()) << name.error().message();
      // The directory part is dropped: a path below /x/ yields the file name alone, which can then
      // be joined to another root.
      EXPECT_EQ(*name, uuid + ".source");
    } else {
      ASSERT_FALSE(name.has_value());
      EXPECT_EQ(name.error().kind(), WorkspaceProfileErrc::UnsafeFilesystem);
      EXPECT_EQ(name.error().detail(), c.detail);
    }
  }
  // "UPPER" has the right suffix, so the refusal is about the ID, and the text speaks of an
  // attachment instead of a source.
  EXPECT_EQ(canonical_attachment_file_name("/x/UPPER.attachment").error().detail(),
            "stored attachment filename is not a UUID");
}

// ---- rebase ---------------------------------------------------------------

TEST_F(ProfileCopyTest, RebaseMovesOnlyOldRootPathsAndSecondRunWritesNothing) {
  // Sources a and b and attachment c cover the absolute forms a rebase accepts: a and c lie under
  // the old root and are moved, while b already lies under the new root and stays. Accepting
  // new-root paths is what lets the second run below succeed on a finished database.
  const std::string a = core::new_id(), b = core::new_id(), c = core::new_id();
  // Imports store bare names, relative to the profile's own "sources": they
  // move with the copy and stay as they are.
  const std::string bare_source = core::new_id() + ".source", bare_image = core::new_id() + ".attachment";
  {
    auto db = copy_test_open(database());
    copy_test_add_source(db, a, (old_root() / (a + ".source")).string());
    copy_test_add_source(db, b, (new_root() / (b + ".source")).string());
    // The UUID text is 36 characters long, so substr(0, 36) cuts off the suffix and leaves the ID
    // that the file name carries.
    copy_test_add_source(db, bare_source.substr(0, 36), bare_source);
    copy_test_add_attachment(db, c, (old_root() / (c + ".attachment")).string());
    copy_test_add_attachment(db, bare_image.substr(0, 36), bare_image);
  }
  ASSERT_OK(prepare_copied_profile_database(database(), old_root(), new_root(), PurgeLocalAgentData::No));
  std::vector<std::string> expected = {(new_root() / (a + ".source")).string(),
                                       (new_root() / (b + ".source")).string(), bare_source};
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(copy_test_paths(database(), "source_files"), expected);
  std::vector<std::string> expected_images = {(new_root() / (c + ".attachment")).string(), bare_image};
  std::sort(expected_images.begin(), expected_images.end());
  EXPECT_EQ(copy_test_paths(database(), "attachments"), expected_images);

  // Comparing the bytes of the database file covers everything that file holds, not just the two
  // path columns checked above.
  const std::string before = read_file(database());
  ASSERT_OK(prepare_copied_profile_database(database(), old_root(), new_root(), PurgeLocalAgentData::No));
  EXPECT_EQ(read_file(database()), before);
}

// In each case the first row is valid and the second is refused. Afterwards the first row must
// still have its old path, so a failed run never leaves a database in which some paths point to
// the old root and others to the new one.
TEST_F(ProfileCopyTest, OneRefusedRowRollsTheWholeRunBack) {
  const std::string a = core::new_id(), b = core::new_id();
  // Builds a path one byte over the bound of 16,384. The slash, the 36-character ID and ".source"
  // take 44 bytes, so the directory name gets 16,385 - 44 = 16,341 and the whole path comes to
  // 16,385.
  const std::string long_name(16'385 - std::string("/" + b + ".source").size(), 'd');
  struct Case {
    std::string second_path;
    WorkspaceProfileErrc kind;
    std::string_view detail;
  };
  // These show what counts as outside: an absolute path in another directory, one directly below
  // the file system root, and a relative path with a directory part, since only a bare name is
  // taken as relative to the profile. The overlong path lies outside the old root too, so its
  // detail shows that length is judged first. The last path is inside the old root and fails on
  // its name alone.
  const Case cases[] = {
      {(root() / "elsewhere" / (b + ".source")).string(), WorkspaceProfileErrc::UnsafeFilesystem,
       "stored source path is outside the claimed profile"},
      {long_name + "/" + b + ".source", WorkspaceProfileErrc::UnsafeFilesystem,
       "stored source path exceeds migration bounds"},
      {"../" + b + ".source", WorkspaceProfileErrc::UnsafeFilesystem,
       "stored source path is outside the claimed profile"},
      {"/" + b + ".source", WorkspaceProfileErrc::UnsafeFilesystem,
       "stored source path is outside the claimed profile"},
      {(old_root() / "B.source").string(), WorkspaceProfileErrc::UnsafeFilesystem,
       "stored source filename is not a UUID"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.detail);
    {
      // Each case reuses the IDs a and b, so the rows of the previous case must go first. The
      // block ends before the rebase so that this connection is closed by then.
      auto db = copy_test_open(database());
      ASSERT_OK(db.execute("DELETE FROM source_files"));
      copy_test_add_source(db, a, (old_root() / (a + ".source")).string());
      copy_test_add_source(db, b, c.second_path);
    }
    auto rebased =
        prepare_copied_profile_database(database(), old_root(), new_root(), PurgeLocalAgentData::No);
    ASSERT_FALSE(rebased.has_value());
    EXPECT_EQ(rebased.error().kind(), c.kind);
    EXPECT_EQ(rebased.error().detail(), c.detail);
    // Matching on the ID and the old path together tells a row that was rolled back from one that
    // was moved; counting rows alone would not.
    EXPECT_EQ(copy_test_count(database(), "SELECT count(*) FROM source_files WHERE source_file_id = '" + a +
                                              "' AND local_path = '" +
                                              (old_root() / (a + ".source")).string() + "'"),
              1);
  }
}

TEST_F(ProfileCopyTest, PathOfExactlyTheBoundPasses) {
  // The long directory is never created and no file is written, so the test also shows that the
  // rebase does not need the old root to exist on disk.
  const std::string id = core::new_id();
  // One directory component long enough to reach 16,384 bytes in all.
  const fs::path padded = root() / std::string(16'384 - (root().string().size() + 2 + id.size() + 7), 'p');
  {
    auto db = copy_test_open(database());
    copy_test_add_source(db, id, (padded / (id + ".source")).string());
  }
  // The length is made up of the root, a slash, the padding, a slash, the ID and the 7 characters
  // of ".source"; the 2 in the sum above stands for the two slashes. Without this assertion a slip
  // in that sum could give a shorter path, which would pass without reaching the bound.
  ASSERT_EQ((padded / (id + ".source")).string().size(), 16'384u);
  ASSERT_OK(prepare_copied_profile_database(database(), padded, new_root(), PurgeLocalAgentData::No));
  EXPECT_EQ(copy_test_paths(database(), "source_files"),
            std::vector<std::string>{(new_root() / (id + ".source")).string()});
}

TEST_F(ProfileCopyTest, RowCountBoundIsCheckedBeforeAnyRowIsRead) {
  {
    auto db = copy_test_open(database());
    const std::string workspace = copy_test_workspace_id(db);
    // Paths outside every root: a run that read them would fail on the
    // first row instead of on the count.
    auto insert = MUST(db.prepare(
        "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 100000) "
        "INSERT INTO source_files (source_file_id, workspace_id, file_name, media_type, format, byte_size, "
        "content_hash, modified_at, lifecycle, parse_status, local_path, created_at, updated_at) "
        "SELECT printf('%08x-0000-7000-8000-%012x', i, i), ?1, 'a.txt', 'text/plain', 'text', 1, ?2, "
        "'2025-01-01T00:00:00Z', 'temporary', 'pending', ?3 || printf('%08x-0000-7000-8000-%012x', i, i) || "
        "'.source', '2025-01-01T00:00:00Z', '2025-01-01T00:00:00Z' FROM n"));
    // Joining an empty component gives the old root a trailing slash, so ?3 can stand directly
    // before the file name. The printf turns i = 1 into 00000001-0000-7000-8000-000000000001 and i
    // = 100000 into 000186a0-0000-7000-8000-0000000186a0, so each row gets a distinct ID in
    // canonical form.
    ASSERT_OK(insert.bind_all(workspace, std::string(64, 'a'), (old_root() / "").string()));
    ASSERT_OK(insert.run());
  }
  // Exactly 100,000 rows is still within the bound, and the count below confirms that all of them
  // were moved to the new root.
  ASSERT_OK(prepare_copied_profile_database(database(), old_root(), new_root(), PurgeLocalAgentData::No));
  EXPECT_EQ(copy_test_count(database(), "SELECT count(*) FROM source_files WHERE local_path LIKE '" +
                                            (new_root() / "").string() + "%'"),
            100'000);
  {
    // One more row takes the table to 100,001. The rows moved before are acceptable as they stand,
    // so only the count or this one path can cause the refusal.
    auto db = copy_test_open(database());
    copy_test_add_source(db, core::new_id(), "/outside/x");
  }
  auto refused = prepare_copied_profile_database(database(), old_root(), new_root(), PurgeLocalAgentData::No);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().detail(), "source path row count exceeds migration bounds");
}

TEST_F(ProfileCopyTest, PurgeRemovesLocalAgentDataOnlyWhenAsked) {
  // Seeds two tasks whose origin kinds differ, plus an integration and an invocation that refers
  // to it. The purge must take the "externalAgent" task and leave the "gateway" one, so tasks are
  // selected by the kind inside origin_json and the table is not simply emptied.
  auto seed = [&] {
    auto db = copy_test_open(database());
    const std::string workspace = copy_test_workspace_id(db);
    auto task = MUST(db.prepare(
        "INSERT INTO tasks (task_id, workspace_id, scope_json, scope_hash, entry_point, status, created_at, "
        "updated_at, origin_json) VALUES (?1, ?2, '{}', ?3, 'workspace', 'completed', 't', 't', ?4)"));
    for (std::string_view kind : {"externalAgent", "gateway"}) {
      // SQLite rejects new bindings on a statement that has been stepped and not reset, so the
      // reused insert is reset before each round. In the first round this changes nothing.
      task.reset();
      ASSERT_OK(task.bind_all(core::new_id(), workspace, std::string(64, 'c'),
                              R"({"kind":")" + std::string(kind) + "\"}"));
      ASSERT_OK(task.run());
    }
    ASSERT_OK(db.execute(
        "INSERT INTO local_agent_integrations (integration_id, profile_id, label, permission, secret_hash, "
        "created_at, updated_at) VALUES ('i1', 'p', 'agent', 'read_only', '" +
        std::string(64, 'e') +
        "', 't', 't');"
        "INSERT INTO local_agent_invocations (integration_id, request_id, request_hash, tool_name, outcome, "
        "created_at, updated_at) VALUES ('i1', 'r1', '" +
        std::string(64, 'f') + "', 'tool', 'created', 't', 't');"));
  };
  seed();
  // The run without a purge has to come first: it must leave the seeded rows alone, and those same
  // rows then serve the purging run.
  ASSERT_OK(prepare_copied_profile_database(database(), old_root(), new_root(), PurgeLocalAgentData::No));
  EXPECT_EQ(copy_test_count(database(), "SELECT count(*) FROM local_agent_integrations"), 1);
  EXPECT_EQ(copy_test_count(database(), "SELECT count(*) FROM tasks"), 2);
  ASSERT_OK(prepare_copied_profile_database(database(), old_root(), new_root(), PurgeLocalAgentData::Yes));
  EXPECT_EQ(copy_test_count(database(), "SELECT count(*) FROM local_agent_integrations"), 0);
  EXPECT_EQ(copy_test_count(database(), "SELECT count(*) FROM local_agent_invocations"), 0);
  EXPECT_EQ(copy_test_count(
                database(),
                "SELECT count(*) FROM tasks WHERE json_extract(origin_json, '$.kind') = 'externalAgent'"),
            0);
  EXPECT_EQ(copy_test_count(database(), "SELECT count(*) FROM tasks"), 1);
}

// ---- staging --------------------------------------------------------------

core::source::SourceFile copy_test_source_record(const fs::path& root, std::string_view bytes) {
  // Size and hash are computed from the same bytes that go into the file, so a fresh record
  // matches its file. Tests provoke a mismatch by changing one side afterwards, either the record
  // or the file.
  core::source::SourceFile record;
  record.id = core::new_id();
  record.workspace_id = core::new_id();
  record.file_name = "notes.txt";
  record.media_type = "text/plain";
  record.byte_size = static_cast<std::int64_t>(bytes.size());
  record.content_hash = core::hash::sha256_hex(bytes);
  record.local_path = (root / (record.id + ".source")).string();
  write_file(record.local_path, bytes);
  return record;
}

TEST_F(ProfileCopyTest, StagedSourcesKeepTheirIdsAndHashes) {
  std::vector<core::source::SourceFile> records = {copy_test_source_record(old_root(), "first"),
                                                   copy_test_source_record(old_root(), "second")};
  for (auto& record : records) ASSERT_TRUE(record.validate().has_value());
  {
    auto prepared = VALUE_OR_FAIL(prepare_source_merge(old_root(), new_root(), records));
    // Both files are new to the destination, so both are listed as copied. path_map is keyed by
    // record ID and gives the full path of each copy under the new root.
    ASSERT_EQ(prepared.copied_files().size(), 2u);
    for (const auto& record : records) {
      const fs::path copy = new_root() / (record.id + ".source");
      EXPECT_EQ(prepared.path_map().at(record.id), copy.string());
      EXPECT_EQ(core::hash::sha256_hex(read_file(copy)), record.content_hash);
    }
    // Without this call the end of the block would delete both copies. The count below runs after
    // the block to show that committed files outlive the object, and a count of exactly 2 shows
    // that no temporary file stays behind.
    prepared.mark_committed();
  }
  EXPECT_EQ(std::distance(fs::directory_iterator(new_root()), fs::directory_iterator()), 2);
}

TEST_F(ProfileCopyTest, BareStoredNamesStageFromTheSourceProfile) {
  auto record = copy_test_source_record(old_root(), "imported");
  // The file was already written under its full path; only the record is shortened. A bare name is
  // looked up in the source root given to the merge, so staging still finds the file.
  record.local_path = record.id + ".source";
  std::vector<core::source::SourceFile> records = {record};
  auto prepared = VALUE_OR_FAIL(prepare_source_merge(old_root(), new_root(), records));
  const fs::path copy = new_root() / (record.id + ".source");
  EXPECT_EQ(prepared.path_map().at(record.id), copy.string());
  EXPECT_EQ(read_file(copy), "imported");
  prepared.mark_committed();
}

TEST_F(ProfileCopyTest, ChangedSourceFailsAndLeavesTheDestinationAsBefore) {
  // The record that fails comes last, so the fate of the two before it can be checked: "first"
  // must not remain in the destination, while "kept", which was there before the merge, must.
  auto first = copy_test_source_record(old_root(), "first");
  auto kept = copy_test_source_record(old_root(), "kept");
  auto changed = copy_test_source_record(old_root(), "changed");
  // Already there identically from an earlier attempt: accepted, never removed.
  write_file(new_root() / (kept.id + ".source"), "kept");
  // "Changed" is 7 bytes long, just like "changed", so the size still fits and only the hash can
  // reveal the difference.
  write_file(changed.local_path, "Changed");
  std::vector<core::source::SourceFile> records = {first, kept, changed};
  auto failed = prepare_source_merge(old_root(), new_root(), records);
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error().detail(), "source file no longer matches its metadata");
  EXPECT_FALSE(fs::exists(new_root() / (first.id + ".source")));
  EXPECT_EQ(read_file(new_root() / (kept.id + ".source")), "kept");

  std::vector<core::source::SourceFile> intact = {first, kept};
  {
    // This merge succeeds but is never marked as committed, so leaving the block undoes it.
    // copied_files lists only what the merge wrote itself; "kept" is not among it and therefore
    // survives the cleanup.
    auto dropped = VALUE_OR_FAIL(prepare_source_merge(old_root(), new_root(), intact));
    EXPECT_EQ(dropped.copied_files(), std::vector<fs::path>{new_root() / (first.id + ".source")});
  }
  EXPECT_FALSE(fs::exists(new_root() / (first.id + ".source")));
  EXPECT_EQ(read_file(new_root() / (kept.id + ".source")), "kept");
}

TEST_F(ProfileCopyTest, SourceRecordRefusals) {
  auto base = copy_test_source_record(old_root(), "bytes");
  struct Case {
    std::string_view name;
    std::function<void(core::source::SourceFile&)> change;
    std::string_view detail;
  };
  // Most changes edit the record, but the collision case leaves it alone and puts a file with
  // other content at the destination. The "sources/" case shows that a relative path with a
  // directory is refused even though a bare name is accepted.
  const Case cases[] = {
      {"repeated id", [](core::source::SourceFile&) {}, "source merge repeats a source ID"},
      {"upper-case name",
       [&](core::source::SourceFile& r) {
         std::string upper = r.id;
         std::transform(upper.begin(), upper.end(), upper.begin(), ::toupper);
         r.local_path = (old_root() / (upper + ".source")).string();
       },
       "stored source filename is not canonical"},
      {"other directory",
       [&](core::source::SourceFile& r) { r.local_path = (new_root() / (r.id + ".source")).string(); },
       "stored source path is outside the source profile"},
      {"relative directory",
       [&](core::source::SourceFile& r) { r.local_path = "sources/" + r.id + ".source"; },
       "stored source path is outside the source profile"},
      {"size", [](core::source::SourceFile& r) { r.byte_size += 1; },
       "source file no longer matches its metadata"},
      {"collision",
       [&](core::source::SourceFile& r) { write_file(new_root() / (r.id + ".source"), "other"); },
       "source merge destination collision"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto record = base;
    c.change(record);
    // The second record has the same ID as base in each of these lists, so "repeated id" needs no
    // change at all. The other cases still report their own fault, which means that a repeated ID
    // is noticed only after the record's path and file have been checked.
    std::vector<core::source::SourceFile> records = {base, record};
    // Here the record equals base, so listing it once leaves the occupied destination as the only
    // ground for refusal.
    if (c.name == "collision") records = {record};
    auto failed = prepare_source_merge(old_root(), new_root(), records);
    ASSERT_FALSE(failed.has_value());
    EXPECT_EQ(failed.error().detail(), c.detail);
    // In the other cases base is valid and stands first in the list, yet no copy of it may remain
    // after the failure. The collision case put a file there itself, so its presence would say
    // nothing.
    if (c.name != "collision") {
      EXPECT_FALSE(fs::exists(new_root() / (base.id + ".source")));
    }
    // Removes the file planted by the collision case, so that a case placed after it would start
    // with a free destination. fs::remove just returns false when there is nothing to delete.
    fs::remove(new_root() / (base.id + ".source"));
  }
}

TEST_F(ProfileCopyTest, AttachmentMetadataBounds) {
  const std::string bytes = "png";
  storage::DocumentAttachment base{.id = core::new_id(),
                                   .workspace_id = core::new_id(),
                                   .document_id = "d",
                                   .block_id = "b",
                                   .local_path = "",
                                   .content_hash = core::hash::sha256_hex(bytes),
                                   .byte_size = 3,
                                   .media_type = "image/png"};
  base.local_path = (old_root() / (base.id + ".attachment")).string();
  // The content is the three letters "png" and no real image. The jpeg case passes with the same
  // bytes, so the media type is judged by its name and not by the content.
  write_file(base.local_path, bytes);
  struct Case {
    std::string_view name;
    std::function<void(storage::DocumentAttachment&)> change;
    std::string_view detail;  // empty: passes the metadata check
  };
  // The limit is inclusive: 20 * 1024 * 1024 = 20,971,520 bytes. That case gets past the metadata
  // check and fails one step later because the file has only 3 bytes, which spares the test from
  // writing a file of the full size.
  const Case cases[] = {
      {"zero bytes", [](auto& a) { a.byte_size = 0; }, "attachment merge metadata is invalid"},
      {"over 20 MiB", [](auto& a) { a.byte_size = 20'971'521; }, "attachment merge metadata is invalid"},
      {"exactly 20 MiB", [](auto& a) { a.byte_size = 20'971'520; },
       "attachment file no longer matches its metadata"},
      {"gif", [](auto& a) { a.media_type = "image/gif"; }, "attachment merge metadata is invalid"},
      {"empty block", [](auto& a) { a.block_id.clear(); }, "attachment merge metadata is invalid"},
      {"jpeg", [](auto& a) { a.media_type = "image/jpeg"; }, ""},
      {"not a uuid", [](auto& a) { a.id = "x"; }, "expected a UUID"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto record = base;
    c.change(record);
    std::vector<storage::DocumentAttachment> records = {record};
    auto prepared = prepare_attachment_merge(old_root(), new_root(), records);
    if (c.detail.empty()) {
      ASSERT_TRUE(prepared.has_value()) << prepared.error().message();
    } else {
      ASSERT_FALSE(prepared.has_value());
      EXPECT_EQ(prepared.error().detail(), c.detail);
    }
  }
  // The jpeg case did stage a copy, but its result went out of scope uncommitted at the end of its
  // round, and that removed the file.
  EXPECT_FALSE(fs::exists(new_root() / (base.id + ".attachment")));
}

}  // namespace
}  // namespace orvo::desktop::workspace_profiles
