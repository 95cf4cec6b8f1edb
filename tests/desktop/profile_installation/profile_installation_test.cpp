/*
 * Swaps the profile an AppState holds between a claimed account and the guest, over real database
 * files, and checks both the installed state and the stores on disk. A swap is prepared first and
 * installed second; a preparation that fails or is dropped must leave the account installed,
 * unlocked and free of held locks. The other tests reach the same swap through a logout, or call
 * the steps that expect the caller to hold the transition and repository locks already.
 */
#include "desktop/profile_installation/profile_installation.h"

#include <gtest/gtest.h>

#include <fstream>
#include <memory>
#include <stdexcept>
#include <string>

#include "core/source/source_records.h"
#include "desktop/byok/byok_runtime.h"
#include "desktop/byok/byok_secret_store.h"
#include "desktop/profile_installation/app_state_workspace_host.h"
#include "desktop/source_runtime/source_deletion.h"
#include "storage/guest_claim/guest_claim_store.h"
#include "storage/sources/source_store.h"
#include "tests/desktop/account_runtime/account_runtime_fixture.h"
#include "tests/desktop/profile_installation/installed_account_profile.h"
#include "tests/support/result_assertions.h"

namespace orvo::desktop::profile_installation {
namespace {

namespace fs = std::filesystem;
using account_runtime::AccountRuntime;
using account_runtime::LogoutScope;
using state::AppState;

// Joins the test base with the account fixture, which brings the data directory, the credentials
// and the server double. A test starts from account_state() or guest_state(), each of which builds
// a state over that same directory.
class ProfileInstallationTest : public ::testing::Test, public account_runtime::AccountRuntimeFixture {
 protected:
  // u1's account profile installed over the data directory.
  std::unique_ptr<AppState> account_state() {
    auto installed = install_account_profile(data_dir(), "u1");
    account_profile = installed.account_profile;
    return std::move(installed.state);
  }
  std::unique_ptr<AppState> guest_state() {
    return std::make_unique<AppState>(workspace_profiles::open_guest_workspace(data_dir()).value());
  }
  // Returns a copy, so the profile lock is held only for the length of the call and a later swap
  // does not change what a test compared against.
  static workspace_profiles::WorkspaceProfile installed(AppState& state) {
    return **state::lock(state.active_workspace_profile(), state::kActiveWorkspaceProfileLockName).value();
  }
  // Takes the repository lock itself. A test that already holds that lock reads the identity
  // through its own guard instead, as the poisoned source root test does.
  static storage::ProfileState installed_identity(AppState& state) {
    auto repository = state::lock(state.repository(), state::kDocumentRepositoryLockName).value();
    return (*repository)->guest_claims().profile_state().value();
  }

  // Set by account_state() alone; in a test that starts from guest_state() it stays default-made.
  workspace_profiles::WorkspaceProfile account_profile;
};

TEST_F(ProfileInstallationTest, LogoutInstallsTheGuestAndLocksTheAccountStoreOneGenerationOn) {
  auto state = account_state();
  // Read by the sqlite3 shell from the file, not through the state's open store, so it shows what
  // was really committed. After the logout it is the way to see the account store, which the state
  // no longer holds.
  const std::string before = profile_identity_row(account_profile.database_path);
  ASSERT_EQ(before, "account|unlocked|" + std::to_string(installed_identity(*state).generation));
  store_credentials();
  AccountRuntime runtime = make_runtime();
  ASSERT_TRUE(runtime.refresh_session());
  AppStateWorkspaceHost app_host(*state);
  // Stopped only after the session was refreshed: the logout has a live session to end but cannot
  // reach the server. It answers with an error, and the local half of the sign-out must be
  // complete all the same.
  double_.server.stop();

  auto answer = account_runtime::logout_account(runtime, app_host, LogoutScope::CurrentDevice);
  ASSERT_FALSE(answer);
  EXPECT_EQ(answer.error().code(), "ACCOUNT_UNAVAILABLE");
  EXPECT_FALSE(installed(*state).is_account());
  EXPECT_EQ(installed_identity(*state).kind, storage::ProfileKind::Guest);
  EXPECT_EQ(*state::lock(state->source_root(), state::kSourceRootLockName).value(),
            installed(*state).source_directory);
  EXPECT_FALSE(fs::exists(data_dir() / "account-logout-intent.json"));
  EXPECT_FALSE(keyring_item());
  // The generation is what follows the last bar: a row of "account|unlocked|3" gives 3, and the
  // row after the logout must then read "account|locked|4".
  const auto generation = std::stoll(before.substr(before.rfind('|') + 1));
  EXPECT_EQ(profile_identity_row(account_profile.database_path),
            "account|locked|" + std::to_string(generation + 1));
}

TEST_F(ProfileInstallationTest, ASignOutCancelsAndForgetsTheOwnKeyCalls) {
  auto state = account_state();
  auto byok_runtime = std::make_shared<byok::ByokRuntime>(
      std::make_shared<byok::KeyringByokSecretStore>(std::make_shared<platform::InMemoryCredentialStore>()));
  state->install_byok_runtime(byok_runtime);
  const auto later = core::Timestamp::from_unix(4'000'000'000);
  // The mark runs until a time far past the one asked about below. At time 0 it would still hold,
  // so a "not exhausted" answer there means the mark was forgotten, not that it ran out.
  byok_runtime->mark_quota_exhausted("p1", later);
  const std::uint64_t generation = byok_runtime->cancellation_generation();
  store_credentials();
  AccountRuntime runtime = make_runtime();
  ASSERT_TRUE(runtime.refresh_session());
  AppStateWorkspaceHost app_host(*state);

  (void)account_runtime::logout_account(runtime, app_host, LogoutScope::CurrentDevice);
  // Any rise counts as a cancellation; the test does not fix how many steps a sign-out takes.
  EXPECT_GT(byok_runtime->cancellation_generation(), generation);
  EXPECT_FALSE(byok_runtime->quota_is_exhausted("p1", core::Timestamp::from_unix(0)));
  EXPECT_FALSE(installed(*state).is_account());
}

// Resolving the session of a guest re-prepares the guest already installed:
// its open store stays, so a parse under way in it is not failed as
// interrupted and a file written for a source not yet stored is not swept.
TEST_F(ProfileInstallationTest, ReinstallingTheInstalledGuestKeepsItsStoreAndItsLiveWork) {
  auto state = guest_state();
  const storage::ProfileState before = installed_identity(*state);
  const auto guest = installed(*state);
  // The lambda ends the repository lock as soon as the id is copied out, before the later steps
  // take it again.
  const std::string workspace_id = [&] {
    auto repository = state::lock(state->repository(), state::kDocumentRepositoryLockName).value();
    return (*repository)->bootstrap_state().workspace_id;
  }();
  const auto source = VALUE_OR_FAIL(core::source::SourceFile::new_pending({
      .workspace_id = workspace_id,
      .file_name = "notes.md",
      .media_type = "text/markdown",
      .byte_size = 5,
      .content_hash = std::string(64, 'a'),
      .modified_at = core::Timestamp::from_unix(1'700'000'000),
      .local_path = "notes.md",
  }));
  fs::create_directories(guest.source_directory);
  // No row carries this id. Opening the profile anew would remove the file, as
  // OpeningAProfileSettlesWhatNoRowNames shows, so its survival proves that the store was not
  // reopened.
  const fs::path unnamed = guest.source_directory / "0190f3a2-7c1d-7e55-9a11-1b2c3d4e5f63.source";
  std::ofstream(unnamed) << "an import's file, its row not stored yet";
  {
    // Leaves the source in Parsing, the live work that must survive. The braces release the
    // repository lock before the guest is prepared.
    auto repository = state::lock(state->repository(), state::kDocumentRepositoryLockName).value();
    (void)VALUE_OR_FAIL((*repository)->sources().create_source_file(source));
    (void)VALUE_OR_FAIL((*repository)->sources().begin_source_parsing(workspace_id, source.id));
  }

  auto prepared = VALUE_OR_FAIL(prepare_guest_profile(*state));
  // Installing consumes the preparation, so the state can be read through its locks again below.
  PreparedGuestProfile::install(std::move(prepared));

  EXPECT_EQ(installed(*state), guest);
  EXPECT_EQ(installed_identity(*state), before);
  auto repository = state::lock(state->repository(), state::kDocumentRepositoryLockName).value();
  EXPECT_EQ(VALUE_OR_FAIL((*repository)->sources().get_source_file(source.id)).parse_status,
            core::source::SourceParseStatus::Parsing);
  EXPECT_TRUE(fs::exists(unnamed));
}

TEST_F(ProfileInstallationTest, AGuestStoreFromANewerBuildKeepsTheAccountInstalled) {
  auto state = account_state();
  auto guest_db = state->workspace_profiles()->guest_profile().value().database_path;
  // Raises the schema version in the guest's file from outside, which makes the store look like
  // one from a later build.
  orvo::testing::run_command("sqlite3 '" + guest_db.string() + "' 'PRAGMA user_version = 9999'");
  auto prepared = prepare_guest_profile(*state);
  ASSERT_FALSE(prepared);
  EXPECT_EQ(prepared.error().code(), "UNSUPPORTED_SCHEMA");
  EXPECT_EQ(installed(*state), account_profile);
  // The account store must not be locked by a preparation that failed; otherwise the profile still
  // installed would be unusable.
  EXPECT_FALSE(installed_identity(*state).locked);
  // Every lock was released: the transition lock can be taken again.
  EXPECT_TRUE(state::write_lock(state->profile_transition()));
}

// Preparing alone must have no lasting effect: the inner block destroys the preparation without
// installing it, and the transition lock must then be free to take.
TEST_F(ProfileInstallationTest, ADroppedPreparationChangesNothing) {
  auto state = account_state();
  { auto prepared = VALUE_OR_FAIL(prepare_guest_profile(*state)); }
  EXPECT_EQ(installed(*state), account_profile);
  EXPECT_FALSE(installed_identity(*state).locked);
  EXPECT_TRUE(state::read_lock(state->profile_transition(), state::kProfileTransitionLockName));
}

TEST_F(ProfileInstallationTest, APoisonedSourceRootLeavesTheSlotWithItsStore) {
  auto state = account_state();
  auto guest = state->workspace_profiles()->guest_profile().value();
  // Opened before the source root is poisoned, so that the failure below can only come from the
  // installation itself.
  auto guest_store = VALUE_OR_FAIL(open_profile_repository(*state, guest));
  try {
    // The guard is destroyed while the exception unwinds, and that is what poisons the source root
    // lock for every later taker.
    auto held = state::lock(state->source_root(), state::kSourceRootLockName).value();
    throw std::runtime_error("interrupted");
  } catch (const std::runtime_error&) {
  }
  // The transition lock comes before the repository lock, the same order as in the restoring test
  // below.
  auto transition = state::write_lock(state->profile_transition()).value();
  auto repository = state::lock(state->repository(), state::kDocumentRepositoryLockName).value();
  auto installed_answer = install_profile_locked(*state, *repository, guest, std::move(guest_store));
  ASSERT_FALSE(installed_answer);
  EXPECT_EQ(installed_answer.error().code(), "LOCAL_STATE_UNAVAILABLE");
  // The guest's store was handed over by move, yet the slot must still hold the account's: a swap
  // made before the source root was found unusable would leave store and profile disagreeing. It
  // is read through the guard still held here.
  EXPECT_EQ((*repository)->guest_claims().profile_state().value().kind, storage::ProfileKind::Account);
}

TEST_F(ProfileInstallationTest, RestoringTheGuestUnderTheCallersLocksSwapsItIn) {
  auto state = account_state();
  {
    // Both guards end with this block, because installed() and installed_identity() below take
    // locks of their own.
    auto transition = state::write_lock(state->profile_transition()).value();
    auto repository = state::lock(state->repository(), state::kDocumentRepositoryLockName).value();
    ASSERT_TRUE(restore_current_guest_locked(*state, *repository));
  }
  EXPECT_FALSE(installed(*state).is_account());
  EXPECT_EQ(installed_identity(*state).kind, storage::ProfileKind::Guest);
}

// Files a crash or an earlier build left in the source directory, settled
// before the store is handed out: a quarantined file whose row is gone (the
// deletion had committed) and a source file no row names.
TEST_F(ProfileInstallationTest, OpeningAProfileSettlesWhatNoRowNames) {
  auto state = guest_state();
  const auto guest = installed(*state);
  fs::create_directories(guest.source_directory);
  const std::string id = "0190f3a2-7c1d-7e55-9a11-1b2c3d4e5f61";
  // One file under its normal name and one under its quarantine name, both for an id without a
  // row. They are written after guest_state() has opened the guest, so the opening below is what
  // has to remove them.
  const fs::path leftovers[] = {
      guest.source_directory / (id + ".source"),
      source_runtime::quarantine_path(guest.source_directory, id).value(),
  };
  for (const fs::path& leftover : leftovers) std::ofstream(leftover) << "left behind";
  auto store = VALUE_OR_FAIL(open_profile_repository(*state, guest));
  for (const fs::path& leftover : leftovers) EXPECT_FALSE(fs::exists(leftover)) << leftover;
}

TEST_F(ProfileInstallationTest, AGuestWhoseSourcesCannotBeSettledKeepsTheAccountInstalled) {
  auto state = account_state();
  const auto guest = state->workspace_profiles()->guest_profile().value();
  // A directory under a quarantine name cannot be settled as a file.
  fs::create_directories(
      source_runtime::quarantine_path(guest.source_directory, "0190f3a2-7c1d-7e55-9a11-1b2c3d4e5f62")
          .value());
  // The sources are settled while the guest is being prepared, so a failure there shows before
  // anything is swapped and the account stays in place, unlocked.
  auto prepared = prepare_guest_profile(*state);
  ASSERT_FALSE(prepared);
  EXPECT_EQ(prepared.error().code(), "PROFILE_SOURCE_RECOVERY_FAILED");
  EXPECT_TRUE(prepared.error().message().starts_with("工作区资料恢复失败"));
  EXPECT_EQ(installed(*state), account_profile);
  EXPECT_FALSE(installed_identity(*state).locked);
}

}  // namespace
}  // namespace orvo::desktop::profile_installation
