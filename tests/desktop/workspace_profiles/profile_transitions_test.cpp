/*
 * Checks how a guest profile becomes an account's profile, and how a guest whose content was
 * merged into an existing account is replaced by a fresh one. Each test starts from a real data
 * directory that initialize() made and the fixture seeded, calls the manager, then compares files,
 * JSON and database rows on disk. Crash tests copy that directory, kill a child process after a
 * named step, and expect a plain initialize() to reach the same tree as an uninterrupted run.
 * Refusal tests take a picture of the tree first and expect the same picture afterwards.
 */
#include <gtest/gtest.h>

#include <algorithm>

#include "core/hash/sha256.h"
#include "core/id/new_id.h"
#include "desktop/workspace_profiles/managed_files.h"
#include "desktop/workspace_profiles/profile_hashing.h"
#include "desktop/workspace_profiles/workspace_profiles.h"
#include "storage/sqlite/database.h"
#include "tests/desktop/workspace_profiles/profile_test_support.h"
#include "tests/desktop/workspace_profiles/transition_test_support.h"
#include "tests/support/result_assertions.h"

namespace orvo::desktop::workspace_profiles {
namespace {

namespace fs = std::filesystem;
using testing::killed_after_step;
using testing::read_file;
using testing::TempDir;
using testing::tree_picture;
using testing::write_file;

// Neither text appears in the expected file names or JSON: the tests look for transition_hash() of
// them instead.
constexpr std::string_view kTransitionSubject = "user-1";
constexpr std::string_view kTransitionClaim = "claim-1";

// Gives 64 hex digits, a length the listing in the first claim test counts on when it blanks the
// account's hash.
std::string transition_hash(std::string_view text) { return core::hash::sha256_hex(text); }

// Gives the guest of `data` one stored source file, one image attachment and
// a local-agent integration, all named in its database.
void transition_seed_guest(const fs::path& data) {
  const fs::path guest = data / "profiles" / "guest";
  auto db = MUST(storage::Database::open(guest / "workspace.sqlite3", storage::OpenMode::ReadWrite));
  // Both rows inserted below refer to a workspace, so initialize() must already have created the
  // database with one in it.
  auto workspace_query = MUST(db.prepare("SELECT id FROM workspaces ORDER BY id LIMIT 1"));
  ASSERT_TRUE(MUST(workspace_query.step()));
  const std::string workspace = MUST(workspace_query.column_text(0));
  const std::string source = core::new_id(), attachment = core::new_id();
  // The file's stem is the id of its database row; the suffix tells a source from an attachment.
  write_file(guest / "sources" / (source + ".source"), "source bytes");
  write_file(guest / "sources" / (attachment + ".attachment"), "png bytes");
  // byte_size 12 is the length of "source bytes", and the hash bound to ?3 is taken from the same
  // text, so row and file agree. Change them together.
  auto insert = MUST(db.prepare(
      "INSERT INTO source_files (source_file_id, workspace_id, file_name, media_type, format, byte_size, "
      "content_hash, modified_at, lifecycle, parse_status, local_path, created_at, updated_at) VALUES (?1, "
      "?2, "
      "'a.txt', 'text/plain', 'text', 12, ?3, '2025-01-01T00:00:00Z', 'temporary', 'pending', ?4, "
      "'2025-01-01T00:00:00Z', '2025-01-01T00:00:00Z')"));
  // The path is stored in full and lies under "guest", so a claim has to rewrite it once the files
  // belong to the account.
  ASSERT_OK(insert.bind_all(source, workspace, transition_hash("source bytes"),
                            (guest / "sources" / (source + ".source")).string()));
  ASSERT_OK(insert.run());
  auto image =
      MUST(db.prepare("INSERT INTO attachments (id, workspace_id, local_path, content_hash, byte_size, "
                      "media_type, created_at, "
                      "updated_at) VALUES (?1, ?2, ?3, ?4, 9, 'image/png', 't', 't')"));
  // The 9 in the statement is the length of "png bytes".
  ASSERT_OK(image.bind_all(attachment, workspace, (guest / "sources" / (attachment + ".attachment")).string(),
                           transition_hash("png bytes")));
  ASSERT_OK(image.run());
  // This row is here to be dropped: the first claim test expects the account's database to hold no
  // integration.
  ASSERT_OK(db.execute(
      "INSERT INTO local_agent_integrations (integration_id, profile_id, label, permission, secret_hash, "
      "created_at, updated_at) VALUES ('i1', 'p', 'agent', 'read_only', '" +
      std::string(64, 'e') + "', 't', 't')"));
}

// Returns the paths of source files first, then those of attachments, exactly as stored: full
// paths and bare names alike. There is no ORDER BY, so callers search or loop and don't rely on
// positions.
std::vector<std::string> transition_stored_paths(const fs::path& database) {
  auto db = MUST(storage::Database::open(database, storage::OpenMode::ReadOnly));
  std::vector<std::string> paths;
  for (std::string_view sql : {"SELECT local_path FROM source_files", "SELECT local_path FROM attachments"}) {
    auto select = MUST(db.prepare(sql));
    while (MUST(select.step())) paths.push_back(MUST(select.column_text(0)));
  }
  return paths;
}

// Gives each test its own temporary root with a seeded guest in "data". The copies for crash runs
// are made beside "data", not inside it, so they never show up in a picture of data().
class ProfileTransitionsTest : public ::testing::Test {
 protected:
  fs::path data() const { return m_root.path() / "data"; }
  fs::path profiles() const { return data() / "profiles"; }
  fs::path account() const { return profiles() / ("account-" + transition_hash(kTransitionSubject)); }
  const fs::path& root() const { return m_root.path(); }

  // A copy of the seeded start state in `directory`.
  fs::path seeded_copy(const std::string& name) {
    const fs::path copy = root() / name;
    // Without the rewrite the copy's guest rows would still name files under data(). Only the
    // guest's database is treated; in the rotation tests the account's database keeps its paths
    // into data(), which are the same text in every copy and so don't disturb the comparison.
    testing::copy_data_directory(data(), copy, {"profiles/guest/workspace.sqlite3"});
    return copy;
  }

  void SetUp() override {
    // Must come before seeding, which needs the guest's directory, its "sources" and its database
    // to exist.
    auto manager = VALUE_OR_FAIL(WorkspaceProfiles::initialize(data()));
    (void)manager;
    transition_seed_guest(data());
  }

 private:
  TempDir m_root;
};

// Everything of the new guest is random except its layout.
bool transition_new_guest_opaque(const std::string& relative) {
  // The trailing slash keeps the "profiles/guest" directory itself out of the match. Below it,
  // tree_picture still records directories as "dir", and files such as
  // "profiles/guest/profile.json" only as "file", so a missing or extra file is noticed but random
  // content is not.
  return relative.starts_with("profiles/guest/");
}

TEST_F(ProfileTransitionsTest, FirstClaimLeavesExactlyTheAccountAndANewGuest) {
  // Read before the claim, because afterwards guest_profile() would answer with the replacement.
  const WorkspaceProfile old_guest =
      VALUE_OR_FAIL(MUST(WorkspaceProfiles::initialize(data())).guest_profile());
  auto manager = MUST(WorkspaceProfiles::initialize(data()));
  auto outcome = VALUE_OR_FAIL(manager.claim_guest(kTransitionSubject, kTransitionClaim));
  // The claim hands the guest's identity on: the account keeps the old profile id and the new
  // guest gets another.
  EXPECT_EQ(outcome.account_profile.profile_id, old_guest.profile_id);
  EXPECT_NE(outcome.guest_profile.profile_id, old_guest.profile_id);
  EXPECT_EQ(outcome.account_profile.directory, account());

  std::vector<std::string> listing;
  // Unlike tree_picture, this walk skips nothing, so a "-wal" or "-shm" file left beside a
  // database would fail the comparison too.
  for (const auto& entry : fs::recursive_directory_iterator(profiles())) {
    std::string relative = fs::relative(entry.path(), profiles()).string();
    // "account-" is 8 characters long and the hash 64, so "account-3fa…/sources" becomes
    // "account-<hash>/sources".
    if (relative.starts_with("account-")) relative.replace(8, 64, "<hash>");
    // Only entries below "sources" match, since the directory's own path has no slash after it.
    // Whatever lacks the ".source" suffix is written as an attachment, so a stray file adds a line
    // and breaks the equality.
    if (relative.find("/sources/") != std::string::npos) {
      relative = relative.substr(0, relative.find("/sources/")) + "/sources/" +
                 (relative.ends_with(".source") ? "<id>.source" : "<id>.attachment");
    }
    if (relative.find(".claim-receipts/") != std::string::npos) {
      relative = relative.substr(0, relative.find(".claim-receipts/")) + ".claim-receipts/<key>.json";
    }
    listing.push_back(relative);
  }
  // Directory iteration has no defined order. The expected list is in byte order, where "." sorts
  // before letters.
  std::sort(listing.begin(), listing.end());
  const std::vector<std::string> expected = {
      "account-<hash>",
      "account-<hash>/.claim-receipts",
      "account-<hash>/.claim-receipts/<key>.json",
      "account-<hash>/profile.json",
      "account-<hash>/sources",
      "account-<hash>/sources/<id>.attachment",
      "account-<hash>/sources/<id>.source",
      "account-<hash>/workspace.sqlite3",
      "guest",
      "guest/profile.json",
      "guest/sources",
      "guest/workspace.sqlite3",
  };
  EXPECT_EQ(listing, expected);
  // The journal exists only while a claim is under way; its absence shows the claim ran to its
  // end.
  EXPECT_FALSE(fs::exists(data() / "claim-transition.json"));
  // Compared byte for byte, so key order, spacing and the lack of a final newline are part of what
  // is checked.
  EXPECT_EQ(read_file(account() / "profile.json"),
            R"({"schema_version":1,"profile_id":")" + old_guest.profile_id +
                R"(","kind":"account","subject_hash":")" + transition_hash(kTransitionSubject) + "\"}");
  // The receipt is found by the hash of the claim id, and its body repeats that hash along with
  // the id of the claimed guest.
  EXPECT_EQ(read_file(account() / ".claim-receipts" / (transition_hash(kTransitionClaim) + ".json")),
            R"({"schema_version":1,"claim_key":")" + transition_hash(kTransitionClaim) +
                R"(","source_profile_id":")" + old_guest.profile_id + "\"}");
  // Shows that the paths seeded under "guest/sources" were rewritten to the account's directory.
  for (const std::string& path : transition_stored_paths(account() / "workspace.sqlite3")) {
    EXPECT_EQ(fs::path(path).parent_path(), account() / "sources");
  }
  auto db = MUST(storage::Database::open(account() / "workspace.sqlite3", storage::OpenMode::ReadOnly));
  auto integrations = MUST(db.prepare("SELECT count(*) FROM local_agent_integrations"));
  ASSERT_TRUE(MUST(integrations.step()));
  EXPECT_EQ(MUST(integrations.column_int64(0)), 0);
}

// An import stores a source's path as its bare file name in the profile's
// "sources" (an image's too): the guest is claimed with those files, which
// keep their stored names, and no staging copy is left behind.
TEST_F(ProfileTransitionsTest, ClaimKeepsFilesStoredByBareName) {
  const fs::path guest = profiles() / "guest";
  const std::string source = core::new_id(), image = core::new_id();
  write_file(guest / "sources" / (source + ".source"), "imported bytes");
  write_file(guest / "sources" / (image + ".attachment"), "image bytes");
  {
    // The inner scope closes this connection before the claim starts working on the database.
    auto db = MUST(storage::Database::open(guest / "workspace.sqlite3", storage::OpenMode::ReadWrite));
    // INSERT … SELECT takes the workspace id from the database itself. 14 is the length of
    // "imported bytes", and local_path is only "<id>.source", with no directory.
    ASSERT_OK(db.execute(
        "INSERT INTO source_files (source_file_id, workspace_id, file_name, media_type, format, byte_size, "
        "content_hash, modified_at, lifecycle, parse_status, local_path, created_at, updated_at) SELECT '" +
        source + "', id, 'b.txt', 'text/plain', 'text', 14, '" + transition_hash("imported bytes") +
        "', '2025-01-01T00:00:00Z', 'temporary', 'pending', '" + source +
        ".source', '2025-01-01T00:00:00Z', '2025-01-01T00:00:00Z' FROM workspaces ORDER BY id LIMIT 1"));
    // Same shape for the image: 11 is the length of "image bytes".
    ASSERT_OK(
        db.execute("INSERT INTO attachments (id, workspace_id, local_path, content_hash, byte_size, "
                   "media_type, created_at, updated_at) SELECT '" +
                   image + "', id, '" + image + ".attachment', '" + transition_hash("image bytes") +
                   "', 11, 'image/png', 't', 't' FROM workspaces ORDER BY id LIMIT 1"));
  }
  auto manager = MUST(WorkspaceProfiles::initialize(data()));
  ASSERT_OK(manager.claim_guest(kTransitionSubject, kTransitionClaim));
  EXPECT_EQ(read_file(account() / "sources" / (source + ".source")), "imported bytes");
  EXPECT_EQ(read_file(account() / "sources" / (image + ".attachment")), "image bytes");
  // The rows seeded by SetUp are in this list too, with full paths, hence a search for the two
  // bare names and not an equality.
  const std::vector<std::string> stored = transition_stored_paths(account() / "workspace.sqlite3");
  EXPECT_NE(std::find(stored.begin(), stored.end(), source + ".source"), stored.end());
  EXPECT_NE(std::find(stored.begin(), stored.end(), image + ".attachment"), stored.end());
  // Staging copies are directories named ".account-<hash>.claiming" directly under "profiles", so
  // one level is enough.
  for (const auto& entry : fs::directory_iterator(profiles())) {
    EXPECT_FALSE(entry.path().filename().string().ends_with(".claiming")) << entry.path();
  }
}

TEST_F(ProfileTransitionsTest, RepeatedClaimWritesNothingAndAnotherClaimMustMerge) {
  auto manager = MUST(WorkspaceProfiles::initialize(data()));
  auto first = VALUE_OR_FAIL(manager.claim_guest(kTransitionSubject, kTransitionClaim));
  // Taken after the first claim, so the comparisons below show that neither the repeat nor the
  // refused claim altered a file.
  const auto before = tree_picture(data());
  auto again = VALUE_OR_FAIL(manager.claim_guest(kTransitionSubject, kTransitionClaim));
  EXPECT_EQ(again.account_profile, first.account_profile);
  EXPECT_EQ(again.guest_profile, first.guest_profile);
  EXPECT_EQ(tree_picture(data()), before);

  // The same subject with a new claim id is refused, not applied over the account that already
  // exists.
  auto other = manager.claim_guest(kTransitionSubject, "claim-2");
  ASSERT_FALSE(other.has_value());
  EXPECT_EQ(other.error().kind(), WorkspaceProfileErrc::AccountProfileMergeRequired);
  EXPECT_EQ(tree_picture(data()), before);

  // A subject of blanks only is refused like an empty one.
  for (std::string_view subject : {std::string_view(" \t"), std::string_view()}) {
    auto invalid = manager.claim_guest(subject, kTransitionClaim);
    ASSERT_FALSE(invalid.has_value());
    EXPECT_EQ(invalid.error().kind(), WorkspaceProfileErrc::InvalidIdentifier);
  }
  // The subject is well formed here, so the refusal comes from the 4097-character claim id.
  auto long_claim = manager.claim_guest("user-9", std::string(4097, 'c'));
  EXPECT_EQ(long_claim.error().kind(), WorkspaceProfileErrc::InvalidIdentifier);
  EXPECT_FALSE(fs::exists(data() / "claim-transition.json"));
}

// An uninterrupted claim on one copy sets the expected picture; then each step gets its own copy,
// a kill and a restart. A step added to the claim needs its name in this list to be covered.
TEST_F(ProfileTransitionsTest, CrashAfterEveryClaimStepIsFinishedAtStartUp) {
  const fs::path reference = seeded_copy("reference");
  {
    auto manager = MUST(WorkspaceProfiles::initialize(reference));
    ASSERT_OK(manager.claim_guest(kTransitionSubject, kTransitionClaim));
  }
  // Copies share the seeded ids, so the accounts must match exactly; only the new guest's files,
  // made at random in each run, are reduced to their names.
  const auto expected = tree_picture(reference, transition_new_guest_opaque);
  for (std::string_view step :
       {"claim.journal_written", "claim.copy_manifest_written", "claim.staging_copied", "claim.staging_moved",
        "claim.guest_retired", "claim.new_guest_created", "claim.receipt_written", "claim.retired_removed"}) {
    SCOPED_TRACE(step);
    // A fresh copy for each step, because the restart below completes the claim in it.
    const fs::path run = seeded_copy("run-" + std::string(step));
    // Also fails when the step is never reached, so a renamed step can't pass unnoticed.
    ASSERT_TRUE(killed_after_step(step, [&] {
      // Runs in the forked child, where a failed assertion would not reach the parent. If
      // initialize() fails, the child exits normally and killed_after_step answers false.
      auto manager = WorkspaceProfiles::initialize(run);
      if (manager) (void)manager->claim_guest(kTransitionSubject, kTransitionClaim);
    }));
    if (step == "claim.copy_manifest_written") {
      // The copy reads as complete while its database still names the
      // guest's files; the next start must rebase it before moving it.
      const fs::path staging =
          run / "profiles" / (".account-" + transition_hash(kTransitionSubject) + ".claiming");
      ASSERT_TRUE(fs::exists(staging / "profile.json"));
    }
    // No second claim_guest call: start-up alone has to finish from the journal.
    ASSERT_OK(WorkspaceProfiles::initialize(run));
    EXPECT_EQ(testing::picture_difference(tree_picture(run, transition_new_guest_opaque), expected), "");
    const fs::path account_here = run / "profiles" / ("account-" + transition_hash(kTransitionSubject));
    // The stored paths must name this run's own account directory, neither the guest nor the
    // staging copy.
    for (const std::string& path : transition_stored_paths(account_here / "workspace.sqlite3")) {
      EXPECT_EQ(fs::path(path).parent_path(), account_here / "sources");
    }
  }
}

TEST_F(ProfileTransitionsTest, ClaimStatesThatCannotBeReconciledChangeNothing) {
  const std::string subject_hash = transition_hash(kTransitionSubject);
  // A well-formed journal whose source profile id belongs to no profile here, while the subject
  // has no account yet: there is nothing to go on from.
  const std::string journal_for_missing = R"({"schema_version":1,"subject_hash":")" + subject_hash +
                                          R"(","claim_key":")" + transition_hash(kTransitionClaim) +
                                          R"(","source_profile_id":"01890a5d-ac96-774b-bcce-b302099a8057"})";
  write_file(data() / "claim-transition.json", journal_for_missing);
  // Taken with the journal already in place, so the refusal must leave the journal where it is as
  // well.
  const auto before = tree_picture(data());
  auto refused = WorkspaceProfiles::initialize(data());
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().kind(), WorkspaceProfileErrc::ProfileClaimUnrecoverable);
  EXPECT_EQ(tree_picture(data()), before);
}

// ---- merged-guest rotation ------------------------------------------------

class MergedGuestRotationTest : public ProfileTransitionsTest {
 protected:
  // The base SetUp has to run first, as it creates and seeds the guest claimed here. Afterwards
  // m_account_id is the id of that original guest and m_guest_id that of its replacement, the one
  // the rotation tests retire.
  void SetUp() override {
    ProfileTransitionsTest::SetUp();
    auto manager = MUST(WorkspaceProfiles::initialize(data()));
    auto claimed = VALUE_OR_FAIL(manager.claim_guest(kTransitionSubject, kTransitionClaim));
    m_account_id = claimed.account_profile.profile_id;
    m_guest_id = claimed.guest_profile.profile_id;
  }
  std::string m_account_id, m_guest_id;
};

TEST_F(MergedGuestRotationTest, CommitRetiresTheGuestAndRepeatsWithoutChanges) {
  auto manager = MUST(WorkspaceProfiles::initialize(data()));
  // Uses a claim id of its own: "claim-1" was spent on the claim in SetUp.
  auto outcome =
      VALUE_OR_FAIL(manager.commit_merged_guest_rotation(kTransitionSubject, "claim-2", m_guest_id));
  EXPECT_EQ(outcome.account_profile.profile_id, m_account_id);
  EXPECT_NE(outcome.guest_profile.profile_id, m_guest_id);
  EXPECT_FALSE(fs::exists(data() / "merged-guest-rotation.json"));
  // The retired guest is parked under this name during the rotation and removed at its end.
  EXPECT_FALSE(fs::exists(profiles() / (".guest-" + m_guest_id + ".merged")));
  EXPECT_EQ(read_file(account() / ".merged-guest-rotation-receipts" / (transition_hash("claim-2") + ".json")),
            R"({"schema_version":1,"claim_key":")" + transition_hash("claim-2") +
                R"(","account_profile_id":")" + m_account_id + R"(","source_guest_profile_id":")" +
                m_guest_id + "\"}");
  const auto before = tree_picture(data());
  // m_guest_id no longer names the current guest, yet the call succeeds: the receipt of "claim-2"
  // answers for it, and no further guest is made.
  auto again = VALUE_OR_FAIL(manager.commit_merged_guest_rotation(kTransitionSubject, "claim-2", m_guest_id));
  EXPECT_EQ(again.guest_profile, outcome.guest_profile);
  EXPECT_EQ(tree_picture(data()), before);
  // The receipt ties "claim-2" to m_guest_id, so the same claim id with another source guest is a
  // conflict, even though that guest is the current one.
  auto conflict =
      manager.commit_merged_guest_rotation(kTransitionSubject, "claim-2", outcome.guest_profile.profile_id);
  EXPECT_EQ(conflict.error().kind(), WorkspaceProfileErrc::ProfileClaimIdConflict);
  // "claim-3" has no receipt, so the id is held against the current guest, and m_guest_id is
  // already retired.
  auto mismatch = manager.commit_merged_guest_rotation(kTransitionSubject, "claim-3", m_guest_id);
  EXPECT_EQ(mismatch.error().kind(), WorkspaceProfileErrc::SourceGuestProfileMismatch);
  // The guest id is stale here too; the missing account is what gets reported.
  auto missing = manager.commit_merged_guest_rotation("user-2", "claim-3", m_guest_id);
  EXPECT_EQ(missing.error().kind(), WorkspaceProfileErrc::AccountProfileMissing);
}

TEST_F(MergedGuestRotationTest, PreparationsStageTheCurrentGuestsFilesIntoTheAccount) {
  auto manager = MUST(WorkspaceProfiles::initialize(data()));
  const std::string bytes = "merged guest bytes";
  // Built in memory only and never inserted into a database. Size, hash and path must fit the file
  // written below.
  core::source::SourceFile source;
  source.id = core::new_id();
  source.workspace_id = core::new_id();
  source.file_name = "notes.txt";
  source.media_type = "text/plain";
  source.byte_size = static_cast<std::int64_t>(bytes.size());
  source.content_hash = transition_hash(bytes);
  source.local_path = (profiles() / "guest" / "sources" / (source.id + ".source")).string();
  write_file(source.local_path, bytes);
  const std::vector<core::source::SourceFile> sources = {source};

  auto missing = manager.prepare_merged_guest_sources("user-2", m_guest_id, sources);
  EXPECT_EQ(missing.error().kind(), WorkspaceProfileErrc::AccountProfileMissing);
  // m_account_id is a valid UUID but not the guest's, which sets this case apart from the
  // malformed "guest" that follows.
  auto mismatch = manager.prepare_merged_guest_sources(kTransitionSubject, m_account_id, sources);
  EXPECT_EQ(mismatch.error().kind(), WorkspaceProfileErrc::SourceGuestProfileMismatch);
  auto not_uuid = manager.prepare_merged_guest_sources(kTransitionSubject, "guest", sources);
  EXPECT_EQ(not_uuid.error().detail(), "expected a UUID");

  const fs::path staged = account() / "sources" / (source.id + ".source");
  {
    // The returned object owns the staged files: leaving the scope without mark_committed()
    // deletes them from the account again.
    auto dropped =
        VALUE_OR_FAIL(manager.prepare_merged_guest_sources(kTransitionSubject, m_guest_id, sources));
    EXPECT_EQ(dropped.path_map().at(source.id), staged.string());
    EXPECT_EQ(read_file(staged), bytes);
  }
  EXPECT_FALSE(fs::exists(staged));
  {
    // Staging the same source again works, since the dropped attempt left the guest's file in
    // place.
    auto kept = VALUE_OR_FAIL(manager.prepare_merged_guest_sources(kTransitionSubject, m_guest_id, sources));
    // From here on the staged file outlives the object.
    kept.mark_committed();
  }
  EXPECT_EQ(read_file(staged), bytes);
  // An empty list is valid input and gives an empty map, not an error.
  const std::vector<storage::DocumentAttachment> none;
  auto attachments =
      VALUE_OR_FAIL(manager.prepare_merged_guest_attachments(kTransitionSubject, m_guest_id, none));
  EXPECT_TRUE(attachments.path_map().empty());
}

TEST_F(MergedGuestRotationTest, CrashAfterEveryRotationStepIsFinishedAtStartUp) {
  const fs::path reference = seeded_copy("reference");
  {
    auto manager = MUST(WorkspaceProfiles::initialize(reference));
    // m_guest_id holds in every copy, because copying keeps the guest's manifest.
    ASSERT_OK(manager.commit_merged_guest_rotation(kTransitionSubject, "claim-2", m_guest_id));
  }
  const auto expected = tree_picture(reference, transition_new_guest_opaque);
  // In the order the rotation passes them. The kill after "rotation.backup_removed" covers a
  // rotation whose parked guest is already gone.
  for (std::string_view step :
       {"rotation.journal_written", "rotation.guest_moved", "rotation.new_guest_created",
        "rotation.receipt_written", "rotation.backup_removed"}) {
    SCOPED_TRACE(step);
    const fs::path run = seeded_copy("run-" + std::string(step));
    ASSERT_TRUE(killed_after_step(step, [&] {
      auto manager = WorkspaceProfiles::initialize(run);
      if (manager) (void)manager->commit_merged_guest_rotation(kTransitionSubject, "claim-2", m_guest_id);
    }));
    // The restart gets neither subject nor claim id; it has to take what it needs from disk.
    ASSERT_OK(WorkspaceProfiles::initialize(run));
    EXPECT_EQ(testing::picture_difference(tree_picture(run, transition_new_guest_opaque), expected), "");
  }
}

TEST_F(MergedGuestRotationTest, RotationStatesThatCannotBeReconciledChangeNothing) {
  // Stops just before the source guest's id, so that each case below can append its own id and the
  // closing brace.
  const std::string journal = R"({"schema_version":1,"subject_hash":")" +
                              transition_hash(kTransitionSubject) + R"(","claim_key":")" +
                              transition_hash("claim-2") + R"(","account_profile_id":")" + m_account_id +
                              R"(","source_guest_profile_id":")";
  // Neither the merged guest nor its backup.
  write_file(data() / "merged-guest-rotation.json", journal + "01890a5d-ac96-774b-bcce-b302099a8057\"}");
  auto before = tree_picture(data());
  auto gone = WorkspaceProfiles::initialize(data());
  ASSERT_FALSE(gone.has_value());
  EXPECT_EQ(gone.error().kind(), WorkspaceProfileErrc::ProfileClaimUnrecoverable);
  EXPECT_EQ(tree_picture(data()), before);

  // A receipt while "guest" is still the merged guest.
  write_file(data() / "merged-guest-rotation.json", journal + m_guest_id + "\"}");
  // A rotation writes its receipt after the new guest is created, so a receipt beside the old
  // guest contradicts the journal, and start-up must refuse rather than pick a side.
  ASSERT_OK(write_merged_guest_rotation_receipt(
      account(), MergedGuestRotationReceipt{.schema_version = 1,
                                            .claim_key = transition_hash("claim-2"),
                                            .account_profile_id = m_account_id,
                                            .source_guest_profile_id = m_guest_id}));
  // Taken again, because both the journal and the receipt have changed the tree since the first
  // picture.
  before = tree_picture(data());
  auto replay = WorkspaceProfiles::initialize(data());
  ASSERT_FALSE(replay.has_value());
  EXPECT_EQ(replay.error().kind(), WorkspaceProfileErrc::ProfileClaimUnrecoverable);
  EXPECT_EQ(tree_picture(data()), before);
}

TEST_F(MergedGuestRotationTest, JournalAfterTheGuestWasMovedIsFinished) {
  // Builds by hand what a crash between moving the guest and creating its replacement leaves
  // behind: a journal, the parked guest and no "guest" directory.
  write_file(data() / "merged-guest-rotation.json",
             R"({"schema_version":1,"subject_hash":")" + transition_hash(kTransitionSubject) +
                 R"(","claim_key":")" + transition_hash("claim-2") + R"(","account_profile_id":")" +
                 m_account_id + R"(","source_guest_profile_id":")" + m_guest_id + "\"}");
  fs::rename(profiles() / "guest", profiles() / (".guest-" + m_guest_id + ".merged"));
  auto manager = VALUE_OR_FAIL(WorkspaceProfiles::initialize(data()));
  auto guest = VALUE_OR_FAIL(manager.guest_profile());
  // A new guest was created; the parked one was not moved back.
  EXPECT_NE(guest.profile_id, m_guest_id);
  EXPECT_FALSE(fs::exists(profiles() / (".guest-" + m_guest_id + ".merged")));
  EXPECT_FALSE(fs::exists(data() / "merged-guest-rotation.json"));
  // The receipt shows the rotation was carried forward to its end, so a repeat of "claim-2" can be
  // answered from it.
  EXPECT_TRUE(
      fs::exists(account() / ".merged-guest-rotation-receipts" / (transition_hash("claim-2") + ".json")));
}

}  // namespace
}  // namespace orvo::desktop::workspace_profiles
