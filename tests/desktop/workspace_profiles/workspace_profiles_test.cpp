/*
 * Checks how the profile store starts up on a directory tree it owns and how it then hands out
 * guest and account profiles. A typical test lays out files, links or leftovers below the
 * fixture's temporary root, calls WorkspaceProfiles::initialize, and compares both the returned
 * manager and what is now on disk. make_guest builds a whole profile without going through
 * start-up, which lets the tests present a finished staging directory or an account directory.
 * Refusals are told apart by error kind, detail text or event code, and several tests look at the
 * disk again to see that a refusal left things as they were.
 */
#include "desktop/workspace_profiles/workspace_profiles.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <functional>
#include <utility>

#include "core/hash/sha256.h"
#include "core/id/new_id.h"
#include "desktop/workspace_profiles/managed_files.h"
#include "storage/sqlite/database.h"
#include "tests/desktop/workspace_profiles/profile_test_support.h"
#include "tests/support/result_assertions.h"

namespace orvo::desktop::workspace_profiles {
namespace {

namespace fs = std::filesystem;
using testing::mode_of;
using testing::read_file;
using testing::TempDir;
using testing::write_file;

// A well-formed id that the tests plant on disk. Finding it in a result means the planted record
// was adopted, and finding another id means a new one was made.
constexpr std::string_view kProfileId = "01890a5d-ac96-774b-bcce-b302099a8057";

// Reads the schema number SQLite keeps in the file itself. The database is opened read-only so
// that the check cannot change what it inspects, and the statement must be stepped before its
// first column holds a value.
std::uint32_t user_version(const fs::path& database) {
  auto db = MUST(storage::Database::open(database, storage::OpenMode::ReadOnly));
  auto statement = MUST(db.prepare("PRAGMA user_version"));
  (void)MUST(statement.step());
  return static_cast<std::uint32_t>(MUST(statement.column_int64(0)));
}

// Directory iteration has no fixed order, so the names are sorted before they are compared.
// Because the whole list is compared, an unexpected extra file fails a test just as a missing one
// does.
std::vector<std::string> names_in(const fs::path& directory) {
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(directory))
    names.push_back(entry.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

// A complete guest profile assembled by hand in `directory`.
void make_guest(const fs::path& directory, std::string_view id) {
  fs::create_directories(directory / "sources");
  // No other step here writes workspace.sqlite3, so the profile is complete only because this call
  // brings the database into being at a path where nothing stood.
  ASSERT_OK(validate_profile_database(directory / "workspace.sqlite3"));
  write_file(directory / "profile.json",
             R"({"schema_version":1,"profile_id":")" + std::string(id) + R"(","kind":"guest"})");
}

class WorkspaceProfilesTest : public ::testing::Test {
 protected:
  const fs::path& root() const { return m_root.path(); }
  // The fixture does not create this directory: the first-start test needs it absent, and the
  // others make what they need. It lies one level below root(), which leaves room beside it for
  // link targets outside the managed tree.
  fs::path data() const { return m_root.path() / "com.orvo.plen"; }
  fs::path profiles() const { return data() / "profiles"; }

 private:
  TempDir m_root;
};

TEST_F(WorkspaceProfilesTest, FirstStartCreatesAPrivateLayout) {
  auto manager = VALUE_OR_FAIL(WorkspaceProfiles::initialize(data()));
  EXPECT_EQ(names_in(data()),
            (std::vector<std::string>{".workspace-profiles.lock", "installation.json", "profiles"}));
  // The exact list also proves that no ".guest-creating" staging directory is left behind after a
  // first start.
  EXPECT_EQ(names_in(profiles()), (std::vector<std::string>{"guest"}));
  EXPECT_EQ(names_in(profiles() / "guest"),
            (std::vector<std::string>{"profile.json", "sources", "workspace.sqlite3"}));
  EXPECT_TRUE(fs::is_empty(profiles() / "guest" / "sources"));
  for (const fs::path& directory :
       {data(), profiles(), profiles() / "guest", profiles() / "guest" / "sources"}) {
    // Owner-only access is expected at each level and not just at the top, so a directory made
    // with the default mode fails here by name.
    EXPECT_EQ(mode_of(directory), 0700u) << directory;
  }
  for (const fs::path& file :
       {data() / ".workspace-profiles.lock", data() / "installation.json",
        profiles() / "guest" / "profile.json", profiles() / "guest" / "workspace.sqlite3"}) {
    EXPECT_EQ(mode_of(file), 0600u) << file;
  }
  // Pins the schema number of a new workspace database. A change that raises user_version has to
  // change this number too.
  EXPECT_EQ(user_version(profiles() / "guest" / "workspace.sqlite3"), 28u);
  EXPECT_EQ(manager.installation().schema_version, 1u);
  EXPECT_TRUE(core::is_uuid_text(manager.installation().device_id));
  // Compared as bytes, so the key order, the lack of blanks and the lack of a final newline are
  // all part of the expected file.
  EXPECT_EQ(read_file(data() / "installation.json"),
            R"({"schema_version":1,"device_id":")" + manager.installation().device_id + "\"}");
  EXPECT_FALSE(manager.quarantined_installation().has_value());

  auto guest = VALUE_OR_FAIL(manager.guest_profile());
  EXPECT_EQ(read_file(profiles() / "guest" / "profile.json"),
            R"({"schema_version":1,"profile_id":")" + guest.profile_id + R"(","kind":"guest"})");
}

TEST_F(WorkspaceProfilesTest, SecondStartKeepsTheIdentities) {
  auto first = VALUE_OR_FAIL(WorkspaceProfiles::initialize(data()));
  auto first_guest = VALUE_OR_FAIL(first.guest_profile());
  // The first manager is still alive here. A start must therefore not keep the lock file held in a
  // way that would stop a second start in the same process.
  auto second = VALUE_OR_FAIL(WorkspaceProfiles::initialize(data()));
  EXPECT_EQ(second.installation(), first.installation());
  EXPECT_EQ(VALUE_OR_FAIL(second.guest_profile()), first_guest);
}

TEST_F(WorkspaceProfilesTest, DamagedInstallationIsMovedAsideAndReplaced) {
  fs::create_directories(data());
  // Three different failures: text that does not parse, an empty file, and valid JSON with an
  // unexpected schema version and a device id that is not a UUID.
  const std::string damaged[] = {"{not json", "", R"({"schema_version":2,"device_id":"x"})"};
  for (const std::string& text : damaged) {
    SCOPED_TRACE(text);
    // From the second round on, this overwrites the good file the previous start wrote, so every
    // round begins with a damaged one. The files moved aside earlier still stand in data(), and
    // the new one must hold this round's text.
    write_file(data() / "installation.json", text);
    auto manager = VALUE_OR_FAIL(WorkspaceProfiles::initialize(data()));
    ASSERT_TRUE(manager.quarantined_installation().has_value());
    const fs::path& aside = *manager.quarantined_installation();
    EXPECT_EQ(aside.parent_path(), data());
    EXPECT_TRUE(aside.filename().string().starts_with("installation.json.damaged-"));
    EXPECT_EQ(read_file(aside), text);
    // Read back from disk, because a manager could hold a new identity it never saved, and the
    // next start would then make yet another.
    auto fresh = VALUE_OR_FAIL(read_installation(data() / "installation.json"));
    EXPECT_EQ(fresh, manager.installation());
  }
}

// Whatever stands at "installation.json" that is not a regular file is moved
// aside as it is (a link is not followed) and a new identity made; start-up
// goes on.
TEST_F(WorkspaceProfilesTest, InstallationThatIsNotARegularFileIsMovedAsideAndReplaced) {
  fs::create_directories(data());
  // The link target is a perfectly valid installation record. If start-up followed the link it
  // would accept the file and report kProfileId, which the device id comparison below would catch.
  write_file(root() / "identity.json",
             R"({"schema_version":1,"device_id":")" + std::string(kProfileId) + "\"}");
  const fs::path installation = data() / "installation.json";
  // The lambdas run one at a time inside the loop, and each needs the path to be free when it is
  // called.
  const std::pair<const char*, std::function<void()>> cases[] = {
      {"symbolic link", [&] { fs::create_symlink(root() / "identity.json", installation); }},
      {"directory", [&] { fs::create_directories(installation / "inside"); }},
      {"fifo", [&] { ASSERT_EQ(::mkfifo(installation.c_str(), 0600), 0); }},
  };
  for (const auto& [label, make] : cases) {
    SCOPED_TRACE(label);
    make();
    // Taken before start-up, since the entry is moved by it, and with symlink_status, which
    // reports the link itself and not the file it points to.
    const auto type = fs::symlink_status(installation).type();
    auto manager = VALUE_OR_FAIL(WorkspaceProfiles::initialize(data()));
    ASSERT_TRUE(manager.quarantined_installation().has_value());
    EXPECT_EQ(fs::symlink_status(*manager.quarantined_installation()).type(), type);
    EXPECT_NE(manager.installation().device_id, kProfileId);
    EXPECT_EQ(VALUE_OR_FAIL(read_installation(installation)), manager.installation());
    // Removes the regular file that start-up has just written. Without this the next case could
    // not create its own entry at the same path.
    fs::remove(installation);
  }
  EXPECT_EQ(read_file(root() / "identity.json"),
            R"({"schema_version":1,"device_id":")" + std::string(kProfileId) + "\"}");
}

TEST_F(WorkspaceProfilesTest, UnsafeDirectoriesStopStartUp) {
  fs::create_directories(data());

  fs::create_directory(root() / "real-data");
  fs::create_symlink(root() / "real-data", root() / "linked-data");
  auto data_link = WorkspaceProfiles::initialize(root() / "linked-data");
  ASSERT_FALSE(data_link.has_value());
  EXPECT_EQ(data_link.error().detail(), "managed directory is a symbolic link");
  // The refusal must come before anything is created, or the layout would have been written
  // through the link into the real directory.
  EXPECT_TRUE(fs::is_empty(root() / "real-data"));

  fs::remove(data() / "installation.json");
  fs::remove_all(profiles());
  fs::create_directory(root() / "elsewhere");
  // Here data() is a real directory and the link sits one level down, so checking the top
  // directory alone would not be enough.
  fs::create_symlink(root() / "elsewhere", profiles());
  auto profiles_link = WorkspaceProfiles::initialize(data());
  ASSERT_FALSE(profiles_link.has_value());
  EXPECT_EQ(profiles_link.error().detail(), "managed directory is a symbolic link");
}

TEST_F(WorkspaceProfilesTest, CompleteStagingBecomesTheGuest) {
  fs::create_directories(profiles());
  // The staging directory already holds everything a guest needs, so start-up turns it into the
  // guest with its planted id. Building a new one would give another id.
  make_guest(profiles() / ".guest-creating", kProfileId);
  auto manager = VALUE_OR_FAIL(WorkspaceProfiles::initialize(data()));
  EXPECT_EQ(VALUE_OR_FAIL(manager.guest_profile()).profile_id, kProfileId);
  EXPECT_FALSE(fs::exists(profiles() / ".guest-creating"));
}

TEST_F(WorkspaceProfilesTest, IncompleteStagingIsRebuilt) {
  // This staging directory has neither a profile record nor a database, so it cannot be adopted.
  // The stray file shows whether its contents were cleared or carried into the new guest.
  fs::create_directories(profiles() / ".guest-creating" / "sources");
  write_file(profiles() / ".guest-creating" / "sources" / "left-over", "x");
  auto manager = VALUE_OR_FAIL(WorkspaceProfiles::initialize(data()));
  auto guest = VALUE_OR_FAIL(manager.guest_profile());
  EXPECT_NE(guest.profile_id, kProfileId);
  EXPECT_TRUE(fs::is_empty(guest.source_directory));
  EXPECT_FALSE(fs::exists(profiles() / ".guest-creating"));
}

TEST_F(WorkspaceProfilesTest, UnsafeStagingIsLeftAndRefused) {
  fs::create_directories(profiles() / ".guest-creating");
  // A link inside staging makes the difference from the incomplete case above: the directory is
  // neither rebuilt nor cleared, and the link must still be there after the refusal.
  fs::create_symlink("/etc/passwd", profiles() / ".guest-creating" / "link");
  auto refused = WorkspaceProfiles::initialize(data());
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().kind(), WorkspaceProfileErrc::UnsafeFilesystem);
  EXPECT_TRUE(fs::is_symlink(profiles() / ".guest-creating" / "link"));
}

TEST_F(WorkspaceProfilesTest, GuestWithoutDatabaseIsNeverReplaced) {
  auto manager = VALUE_OR_FAIL(WorkspaceProfiles::initialize(data()));
  // The database disappears after a good start. The hand-out has to report not found and neither
  // write a new database nor begin a new staging directory, because an empty replacement would
  // look like a guest that never held any work.
  fs::remove(profiles() / "guest" / "workspace.sqlite3");
  auto refused = manager.guest_profile();
  ASSERT_FALSE(refused.has_value());
  EXPECT_TRUE(refused.error().is_not_found());
  EXPECT_FALSE(fs::exists(profiles() / "guest" / "workspace.sqlite3"));
  EXPECT_FALSE(fs::exists(profiles() / ".guest-creating"));
}

TEST_F(WorkspaceProfilesTest, AccountProfileHandOut) {
  auto manager = VALUE_OR_FAIL(WorkspaceProfiles::initialize(data()));
  const std::string hash = core::hash::sha256_hex("user-1");
  // The directory name is built from the hash of the user id, so characters in the id itself never
  // become part of a path.
  EXPECT_EQ(WorkspaceProfiles::account_path(profiles(), hash), profiles() / ("account-" + hash));
  // An account without a profile is a normal empty answer and not an error, and asking for it must
  // not create the directory.
  EXPECT_FALSE(VALUE_OR_FAIL(manager.account_profile("user-1")).has_value());
  EXPECT_FALSE(fs::exists(WorkspaceProfiles::account_path(profiles(), hash)));
  EXPECT_EQ(manager.account_profile("   ").error().kind(), WorkspaceProfileErrc::InvalidIdentifier);

  fs::path account = WorkspaceProfiles::account_path(profiles(), hash);
  write_file(account, "");
  EXPECT_EQ(manager.account_profile("user-1").error().detail(), "managed directory is not a directory");
  fs::remove(account);

  // Borrows the guest layout for its database and sources, then replaces the record. The first
  // replacement names the hash of another user, so the directory name and the record disagree and
  // the profile is refused.
  make_guest(account, kProfileId);
  write_file(account / "profile.json", R"({"schema_version":1,"profile_id":")" + std::string(kProfileId) +
                                           R"(","kind":"account","subject_hash":")" +
                                           core::hash::sha256_hex("user-2") + "\"}");
  EXPECT_EQ(manager.account_profile("user-1").error().detail(),
            "profile kind or account binding does not match its directory");
  write_file(account / "profile.json", R"({"schema_version":1,"profile_id":")" + std::string(kProfileId) +
                                           R"(","kind":"account","subject_hash":")" + hash + "\"}");
  auto found = VALUE_OR_FAIL(manager.account_profile("user-1"));
  ASSERT_TRUE(found.has_value());
  EXPECT_EQ(found->subject_hash, hash);
}

TEST_F(WorkspaceProfilesTest, UnfinishedTransitionsStopHandOuts) {
  auto manager = VALUE_OR_FAIL(WorkspaceProfiles::initialize(data()));
  const std::string hash = core::hash::sha256_hex("x");
  // Written after start-up, so the refusal shows that guest_profile looks for a journal at every
  // hand-out and does not rely on what initialize saw. The hashes and the id are well formed,
  // which leaves the version as the reason.
  write_file(data() / "claim-transition.json",
             R"({"schema_version":2,"subject_hash":")" + hash + R"(","claim_key":")" + hash +
                 R"(","source_profile_id":")" + std::string(kProfileId) + "\"}");
  auto version = manager.guest_profile();
  ASSERT_FALSE(version.has_value());
  EXPECT_EQ(version.error().detail(), "unsupported claim journal version");
  EXPECT_TRUE(fs::exists(data() / "claim-transition.json"));

  // Now two transition files stand side by side, and a new start stops with an error instead of
  // choosing one of them.
  write_file(data() / "merged-guest-rotation.json", "{}");
  auto both = WorkspaceProfiles::initialize(data());
  ASSERT_FALSE(both.has_value());
  EXPECT_EQ(both.error().event_code(), "profile_claim_unrecoverable");
}

}  // namespace
}  // namespace orvo::desktop::workspace_profiles
