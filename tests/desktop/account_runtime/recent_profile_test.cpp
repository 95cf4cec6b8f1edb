/*
 * Tests the store that keeps the last account profile on disk and replaces it with the help of a
 * recovery record. A rewrite first saves the previous profile in a pending record, then renames
 * the new profile into place, marks the record committed and removes it. After an interruption,
 * recover uses the record to decide between the old and the new profile. StepLog lists the file
 * steps and can make one of them fail or throw, and a fresh store without faults then plays the
 * next access.
 */
#include "desktop/account_runtime/recent_profile.h"

#include "tests/desktop/account_runtime/account_file_helpers.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>
#include <iterator>
#include <set>
#include <string>
#include <vector>

#include "tests/support/temp_directory.h"

namespace orvo::desktop::account_runtime {
namespace {

namespace fs = std::filesystem;
using account::AccountMe;
using ::orvo::testing::names_with;
using ::orvo::testing::read_file_bytes;
using ::orvo::testing::write_file_bytes;
using E = AccountClientError;

RecentAccountProfile profile_of(const std::string& user_id,
                                std::optional<std::string> active = std::nullopt) {
  // All profiles share the name and the organization, so the user id and the active organization
  // are what tell one file's bytes from another's.
  return {AccountMe{{user_id, "Ada", ""}, {{"org-1", "Team", "active", "owner", "active"}}},
          std::move(active)};
}

// Every step the store takes, failing (or crashing at) one of them.
struct Crash {};
struct StepLog {
  std::vector<std::pair<FileStep, fs::path>> steps;
  // Zero-based index of the step to strike. Indexes start at 0, so -1 strikes none.
  int fail_at = -1;
  // Chooses between a thrown Crash, which cuts the rewrite short, and a reported failure, which
  // lets the store clean up.
  bool crash = false;
};
// The callback keeps a reference, so the log must outlive the store. It is asked before the step
// takes effect and logs first, so a struck step is also in the list.
FileStepFault recorder(StepLog& log) {
  return [&log](FileStep step, const fs::path& path) {
    const int index = static_cast<int>(log.steps.size());
    log.steps.emplace_back(step, path);
    if (index != log.fail_at) return false;
    if (log.crash) throw Crash{};
    return true;
  };
}

class RecentProfileTest : public ::testing::Test {
 public:
  // p and b are public because the tests, as derived classes, form &RecentProfileTest::p.
  // Protected access would not allow that through the base class name.
  fs::path p() const { return dir.path() / "state" / kRecentProfileFileName; }
  fs::path b() const { return dir.path() / "state" / kRecentProfileRecoveryFileName; }
  // Each call builds a new store, so nothing carries over in memory: what recover or a read knows
  // comes from the disk.
  RecentProfileStore store(StepLog* log = nullptr) const {
    return RecentProfileStore(p(), log ? DurableFiles(recorder(*log)) : DurableFiles());
  }

 protected:
  orvo::testing::TempDirectory dir;
};

TEST(RecentProfileRecord, CompactKeyOrderAndValidity) {
  EXPECT_EQ(
      encode_recent_account_profile(profile_of("user-1", "org-1")).value(),
      R"({"schema_version":1,"account":{"user":{"id":"user-1","displayName":"Ada","avatarUrl":""},)"
      R"("organizations":[{"id":"org-1","name":"Team","status":"active","role":"owner","memberStatus":"active"}]},)"
      R"("active_organization_id":"org-1"})");
  const std::string account =
      R"({"user":{"id":"user-1","displayName":"","avatarUrl":""},"organizations":[]})";
  struct Row {
    std::string name;
    std::string bytes;
    bool valid;
  };
  // The active organization may be null or left out. In the row with the blank id, \t is a JSON
  // escape, so the id is a space and a tab, which counts as blank.
  const std::vector<Row> rows = {
      {"plain", R"({"schema_version":1,"account":)" + account + R"(,"active_organization_id":null})", true},
      {"active omitted", R"({"schema_version":1,"account":)" + account + "}", true},
      {"schema version 2", R"({"schema_version":2,"account":)" + account + "}", false},
      {"schema version 256", R"({"schema_version":256,"account":)" + account + "}", false},
      {"blank user id",
       R"({"schema_version":1,"account":{"user":{"id":" \t","displayName":"","avatarUrl":""},"organizations":[]}})",
       false},
      {"extra key", R"({"schema_version":1,"account":)" + account + R"(,"x":1})", false},
      {"repeated key", R"({"schema_version":1,"schema_version":1,"account":)" + account + "}", false},
      {"trailing text", R"({"schema_version":1,"account":)" + account + "} x", false},
      {"not JSON", "{", false},
  };
  for (const Row& row : rows) {
    auto decoded = decode_recent_account_profile(row.bytes);
    EXPECT_EQ(decoded.has_value(), row.valid) << row.name;
    if (!decoded) {
      EXPECT_EQ(account::code(decoded.error()), "ACCOUNT_RUNTIME_ERROR") << row.name;
    }
  }
  RecentAccountProfile big = profile_of("user-1");
  // 70,000 characters push the record over the size limit. The encoder itself refuses, so such a
  // profile fails before there are bytes to write.
  big.account.user.avatar_url = std::string(70'000, 'a');
  EXPECT_EQ(encode_recent_account_profile(big).error(), E::CoordinationUnavailable);
}

TEST_F(RecentProfileTest, ARewriteReplacesTheFileWholeAndLeavesNothingElse) {
  ASSERT_TRUE(store().persist(profile_of("user-1")));
  ASSERT_TRUE(store().persist(profile_of("user-2", "org-1")));
  EXPECT_EQ(read_file_bytes(p()), encode_recent_account_profile(profile_of("user-2", "org-1")).value());
  // The empty prefix matches every name, so the directory must hold the profile alone, with no
  // recovery record or temporary beside it.
  EXPECT_EQ(names_with(p().parent_path(), ""), std::vector<std::string>{std::string(kRecentProfileFileName)});
  struct stat info {};
  ASSERT_EQ(::stat(p().c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0600u);
  EXPECT_EQ(store().read_at_startup(), profile_of("user-2", "org-1"));
  // A store without a path accepts the profile and reports success.
  EXPECT_TRUE(RecentProfileStore(std::nullopt).persist(profile_of("user-3")));
}

TEST_F(RecentProfileTest, TheFirstRewriteInterruptedBeforeItsCommitRemovesTheNewFile) {
  StepLog log;
  log.crash = true;
  log.fail_at = 5;  // the flush after the new profile was renamed into place
  EXPECT_THROW((void)store(&log).persist(profile_of("user-1")), Crash);
  // Ties the index 5 to the order of steps: step 4 renames the new profile into place, so the
  // crash falls just after it. If the order changes, the test fails here instead of checking
  // another moment.
  ASSERT_EQ(log.steps[4].first, FileStep::Rename);
  ASSERT_EQ(log.steps[4].second, p());
  EXPECT_TRUE(read_file_bytes(p()));
  // The null previous says that no profile existed before, so recovery has to delete the new file,
  // as there is nothing to restore.
  EXPECT_NE(read_file_bytes(b()).value().find(R"("phase":"pending","previous":null)"), std::string::npos);
  ASSERT_TRUE(store().recover());
  EXPECT_FALSE(fs::exists(p()));
  EXPECT_FALSE(fs::exists(b()));
}

// A crash before each step of a rewrite, then the next access: the old
// profile until the committed record is in place, the new one after.
TEST_F(RecentProfileTest, ACrashAtEveryStepLeavesTheOldOrTheNewProfile) {
  const std::string old_bytes = encode_recent_account_profile(profile_of("user-old")).value();
  const std::string new_bytes = encode_recent_account_profile(profile_of("user-new")).value();
  StepLog clean;
  ASSERT_TRUE(store().persist(profile_of("user-old")));
  // Only the second persist is logged, so the list holds the steps of a rewrite over an existing
  // profile.
  ASSERT_TRUE(store(&clean).persist(profile_of("user-new")));
  int commit = -1;  // the step that puts the committed record in place
  for (std::size_t i = 0; i < clean.steps.size(); ++i) {
    // The pending record goes to the same path earlier in the rewrite, so the loop keeps the last
    // match, which is the committed one.
    if (clean.steps[i].first == FileStep::Rename && clean.steps[i].second == b())
      commit = static_cast<int>(i);
  }
  ASSERT_EQ(commit, 7);
  // The failure test further down loops over a literal 11, so both must change together.
  ASSERT_EQ(clean.steps.size(), 11u);
  for (int k = 0; k < static_cast<int>(clean.steps.size()); ++k) {
    fs::remove_all(p().parent_path());
    ASSERT_TRUE(store().persist(profile_of("user-old")));
    StepLog log;
    log.crash = true;
    log.fail_at = k;
    EXPECT_THROW((void)store(&log).persist(profile_of("user-new")), Crash) << k;
    ASSERT_TRUE(store().recover()) << k;
    // The fault comes before its step. At k = 7 the committed record is not yet in place and the
    // old profile returns; at k = 8 the rename is done and the new one stays.
    EXPECT_EQ(read_file_bytes(p()), k > commit ? new_bytes : old_bytes) << "crash before step " << k;
    EXPECT_FALSE(fs::exists(b())) << k;
  }
}

// A failure of each single flush, rename or removal: the rewrite either
// succeeds or leaves the old profile, and the next access agrees.
TEST_F(RecentProfileTest, AFailureAtEveryStepIsAllOrNothing) {
  const std::string old_bytes = encode_recent_account_profile(profile_of("user-old")).value();
  const std::string new_bytes = encode_recent_account_profile(profile_of("user-new")).value();
  for (int k = 0; k < 11; ++k) {
    fs::remove_all(p().parent_path());
    ASSERT_TRUE(store().persist(profile_of("user-old")));
    StepLog log;
    log.fail_at = k;
    auto result = store(&log).persist(profile_of("user-new"));
    // Only the clean-up after the commit may fail without failing the rewrite.
    EXPECT_EQ(result.has_value(), k >= 9) << k;
    if (!result) {
      EXPECT_EQ(result.error(), E::CoordinationUnavailable);
    }
    ASSERT_TRUE(store().recover()) << k;
    EXPECT_EQ(read_file_bytes(p()), result ? new_bytes : old_bytes) << "failure at step " << k;
    EXPECT_FALSE(fs::exists(b())) << k;
    EXPECT_TRUE(names_with(p().parent_path(), ".recent-account-profile.json.").empty()) << k;
  }
}

TEST_F(RecentProfileTest, OlderRecoveryForms) {
  fs::create_directories(p().parent_path());
  const std::string bare = encode_recent_account_profile(profile_of("user-old")).value();
  write_file_bytes(p(), encode_recent_account_profile(profile_of("user-new")).value());
  write_file_bytes(b(), "");
  ASSERT_TRUE(store().recover());
  EXPECT_FALSE(fs::exists(p()));
  EXPECT_FALSE(fs::exists(b()));

  write_file_bytes(p(), encode_recent_account_profile(profile_of("user-new")).value());
  // A bare profile, without a phase around it, is taken as the previous profile: recovery puts it
  // back over user-new and removes the record.
  write_file_bytes(b(), bare);
  ASSERT_TRUE(store().recover());
  EXPECT_EQ(read_file_bytes(p()), bare);
  EXPECT_FALSE(fs::exists(b()));
}

// What does not read blocks the start-up read silently; a rewrite moves a
// regular file aside (keeping its bytes) and goes on.
TEST_F(RecentProfileTest, UnreadableFilesAreMovedAsideByTheRewrite) {
  const std::string account =
      R"({"user":{"id":"user-1","displayName":"","avatarUrl":""},"organizations":[]})";
  struct Row {
    std::string name;
    // A pointer to member lets each row name the file it damages, whose path exists only within
    // the running fixture.
    fs::path (RecentProfileTest::*file)() const;
    std::string bytes;
    std::string quarantine_prefix;
  };
  // A well-formed committed record with a hash of full length. It is refused because the hash does
  // not belong to the profile on disk, not because of its format.
  const std::string committed_other =
      R"({"schema_version":1,"phase":"committed","previous":null,"next_profile_sha256":")" +
      std::string(64, '0') + R"("})";
  const std::vector<Row> rows = {
      {"profile of schema version 2", &RecentProfileTest::p,
       R"({"schema_version":2,"account":)" + account + "}", ".recent-account-profile.json.quarantine-"},
      {"profile not JSON", &RecentProfileTest::p, "{", ".recent-account-profile.json.quarantine-"},
      {"profile with a blank user id", &RecentProfileTest::p,
       R"({"schema_version":1,"account":{"user":{"id":" ","displayName":"","avatarUrl":""},"organizations":[]}})",
       ".recent-account-profile.json.quarantine-"},
      {"record not JSON", &RecentProfileTest::b, "{{", ".recent-account-profile.previous.quarantine-"},
      {"record with a short hash", &RecentProfileTest::b,
       R"({"schema_version":1,"phase":"committed","previous":null,"next_profile_sha256":"ab"})",
       ".recent-account-profile.previous.quarantine-"},
      {"committed record whose hash differs", &RecentProfileTest::b, committed_other,
       ".recent-account-profile.previous.quarantine-"},
  };
  for (const Row& row : rows) {
    fs::remove_all(p().parent_path());
    ASSERT_TRUE(store().persist(profile_of("user-old")));
    // Damages one file of a good state. In the rows for b() the profile itself stays valid, yet
    // the start-up read must still give nothing.
    write_file_bytes((this->*row.file)(), row.bytes);
    if (row.file == &RecentProfileTest::b) {
      // With a record it cannot use, recovery reports an error and does not choose a profile by
      // guessing.
      EXPECT_EQ(store().recover().error(), E::CoordinationUnavailable) << row.name;
    }
    EXPECT_FALSE(store().read_at_startup()) << row.name;
    EXPECT_EQ(read_file_bytes((this->*row.file)()), row.bytes) << row.name;  // the start-up read leaves it

    ASSERT_TRUE(store().persist(profile_of("user-new"))) << row.name;
    EXPECT_EQ(store().read_at_startup(), profile_of("user-new")) << row.name;
    auto moved = names_with(p().parent_path(), row.quarantine_prefix);
    ASSERT_EQ(moved.size(), 1u) << row.name;
    EXPECT_EQ(read_file_bytes(p().parent_path() / moved[0]), row.bytes) << row.name;
  }
}

TEST_F(RecentProfileTest, LinksAndOtherKindsOfFileAreRefusedAndLeftInPlace) {
  fs::create_directories(p().parent_path());
  const fs::path target = dir.path() / "elsewhere.json";
  write_file_bytes(target, encode_recent_account_profile(profile_of("user-1")).value());
  fs::create_symlink(target, p());
  // The link leads to a valid profile, so the refusal is due to the link itself. Unlike a damaged
  // regular file, it is not moved aside, and persist and clear both stop.
  EXPECT_EQ(store().persist(profile_of("user-2")).error(), E::CoordinationUnavailable);
  EXPECT_EQ(store().clear().error(), E::CoordinationUnavailable);
  EXPECT_FALSE(store().read_at_startup());
  EXPECT_TRUE(fs::is_symlink(p()));
  // Neither call wrote through the link.
  EXPECT_EQ(read_file_bytes(target), encode_recent_account_profile(profile_of("user-1")).value());

  fs::remove(p());
  // The recovery path is checked as well: a directory there stops the rewrite although the profile
  // path is now free.
  fs::create_directory(b());
  EXPECT_EQ(store().persist(profile_of("user-2")).error(), E::CoordinationUnavailable);
  EXPECT_TRUE(fs::is_directory(b()));
}

TEST_F(RecentProfileTest, ClearingRemovesBothFilesAndTouchesNothingWhenThereAreNone) {
  StepLog log;
  ASSERT_TRUE(store(&log).clear());
  // With neither file present, clear takes no step at all, not even a directory flush.
  EXPECT_TRUE(log.steps.empty());
  ASSERT_TRUE(store().persist(profile_of("user-1")));
  write_file_bytes(b(), "");
  // Both files have to go, since a recovery record left behind could bring a profile back on the
  // next recover.
  ASSERT_TRUE(store(&log).clear());
  EXPECT_FALSE(fs::exists(p()));
  EXPECT_FALSE(fs::exists(b()));
  ASSERT_FALSE(log.steps.empty());
  // The flush comes last so that it covers the removals before it.
  EXPECT_EQ(log.steps.back().first, FileStep::SyncDirectory);
}

}  // namespace
}  // namespace orvo::desktop::account_runtime
