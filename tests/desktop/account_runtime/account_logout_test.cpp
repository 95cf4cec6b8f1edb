/*
 * Follows an account logout through the traces it has to remove: the intent file, the recent
 * profile, the keyring item and the active workspace. Logging out first makes an intent durable on
 * disk, and while one is pending the runtime reports logoutCleanupPending, so an interrupted
 * logout can be finished later, even after a restart. Signing out this device completes locally
 * when the service is down, whereas signing out all devices keeps intent and credentials until the
 * service has been reached. The last test repeats the offline case with a real keyring and an
 * installed profile.
 */
#include <gtest/gtest.h>

#include <string>

#include "core/id/new_id.h"
#include "desktop/platform/credential_store/secret_service_store.h"
#include "desktop/profile_installation/app_state_workspace_host.h"
#include "tests/desktop/account_runtime/account_file_helpers.h"
#include "tests/desktop/account_runtime/account_runtime_fixture.h"
#include "tests/desktop/profile_installation/installed_account_profile.h"
#include "tests/support/command_output.h"

namespace orvo::desktop::account_runtime {
namespace {

namespace fs = std::filesystem;
using E = account::AccountClientError;
using ::orvo::testing::names_with;
using ::orvo::testing::ScriptedReply;
using ::orvo::testing::write_file_bytes;

// A directory flush that fails while `fail` is set.
class SwitchableDirectorySync final : public LogoutIntentDirectorySync {
 public:
  // The failure stands for an intent that was written but whose directory entry could not be
  // confirmed as durable. With the switch off, the real flush runs.
  account::AccountResult<void> sync(const fs::path& directory) override {
    if (fail) return std::unexpected(E::CoordinationUnavailable);
    return FilesystemLogoutIntentDirectorySync().sync(directory);
  }
  std::atomic<bool> fail{false};
};

class AccountLogoutTest : public ::testing::Test, public AccountRuntimeFixture {
 protected:
  // Credentials go into the keyring before the runtime exists, and the refresh then needs the
  // server, so tests stop the server only after this returns. EXPECT is used because ASSERT cannot
  // appear in a function that returns a value.
  AccountRuntime signed_in(AccountRuntimeOptions options = {}) {
    store_credentials();
    AccountRuntime runtime = make_runtime(std::move(options));
    EXPECT_TRUE(runtime.refresh_session());
    auto session = runtime.lock_session().value();
    // The marker takes its generation under the same lock, so it matches the session it is put
    // into. The lock ends with this function, before the caller uses the runtime.
    session->active_workspace = WorkspaceMarker{"u1", session->generation};
    return runtime;
  }
  // The session lock is a temporary, released before the caller goes on to log out.
  std::uint64_t generation(const AccountRuntime& runtime) {
    return runtime.lock_session().value()->generation;
  }
  fs::path intent_path() const { return data_dir() / "account-logout-intent.json"; }
  fs::path recent_path() const { return data_dir() / "recent-account-profile.json"; }
};

TEST_F(AccountLogoutTest, ThisDeviceOfflineStillEndsUpAGuestWithNothingLeft) {
  AccountRuntime runtime = signed_in();
  const std::uint64_t before = generation(runtime);
  // The error returned below tells the caller that the service was not reached; the local cleanup
  // is complete all the same.
  double_.server.stop();
  auto answer = logout_account(runtime, host, LogoutScope::CurrentDevice);
  ASSERT_FALSE(answer);
  EXPECT_EQ(answer.error().code(), "ACCOUNT_UNAVAILABLE");
  EXPECT_EQ(host.installs, 1);
  EXPECT_FALSE(fs::exists(intent_path()));
  EXPECT_FALSE(fs::exists(recent_path()));
  EXPECT_FALSE(keyring_item());
  // Exactly one step: a logout must move the generation on, and must not do so twice.
  EXPECT_EQ(generation(runtime), before + 1);
  EXPECT_EQ(runtime.session_state()->to_json(),
            R"({"status":"guest","configured":true,"logoutCleanupPending":false})");
  // A new runtime over the same directory and keyring must find nobody to restore.
  EXPECT_FALSE(make_runtime().session_state()->identity);
}

TEST_F(AccountLogoutTest, NobodySignedInWritesNothing) {
  AccountRuntime runtime = make_runtime();
  auto answer = logout_account(runtime, host, LogoutScope::CurrentDevice);
  ASSERT_FALSE(answer);
  EXPECT_EQ(answer.error().code(), "ACCOUNT_LOGIN_REQUIRED");
  EXPECT_FALSE(fs::exists(intent_path()));
  EXPECT_EQ(host.installs, 0);
  // With no intent pending there is nothing to retry, and the answer differs from that of a logout
  // without an account.
  auto retry = retry_account_logout_cleanup(runtime, host);
  ASSERT_FALSE(retry);
  EXPECT_EQ(retry.error().code(), "ACCOUNT_SESSION_CHANGED");
}

TEST_F(AccountLogoutTest, AnUnconfirmedIntentKeepsTheAccountUntilTheNextLogout) {
  auto sync = std::make_shared<SwitchableDirectorySync>();
  AccountRuntimeOptions options;
  options.intent_directory_sync = sync;
  AccountRuntime runtime = signed_in(std::move(options));
  // Switched on only after signing in, so the logout's own flush is the one that fails.
  sync->fail = true;
  auto first = logout_account(runtime, host, LogoutScope::CurrentDevice);
  ASSERT_FALSE(first);
  EXPECT_EQ(first.error().code(), "ACCOUNT_RUNTIME_ERROR");
  EXPECT_EQ(host.installs, 0);
  auto state = runtime.session_state().value();
  EXPECT_TRUE(state.authenticated);
  // The intent file exists but is not confirmed, so nothing has been removed: the user stays
  // authenticated, the host has installed no guest workspace, and the cleanup is reported as
  // pending.
  EXPECT_TRUE(state.logout_cleanup_pending);
  EXPECT_TRUE(fs::exists(intent_path()));
  sync->fail = false;
  // Asks for all devices on purpose. The first call left an intent for this device only, and that
  // one is finished, hence a single request to the revoke endpoint.
  auto second = logout_account(runtime, host, LogoutScope::AllDevices);
  ASSERT_TRUE(second) << second.error().code();
  EXPECT_EQ(second->to_json(), R"({"status":"guest","configured":true,"logoutCleanupPending":false})");
  EXPECT_EQ(host.installs, 1);
  EXPECT_EQ(requests_to("/api/account/oauth/revoke"), 1);  // the pending intent's scope wins
  EXPECT_FALSE(fs::exists(intent_path()));
  EXPECT_FALSE(keyring_item());
}

TEST_F(AccountLogoutTest, AnUnreadableIntentIsRecoveredLocallyWithoutARequest) {
  store_credentials();
  fs::create_directories(data_dir());
  // Written before the runtime is made, so it is found at start like the remains of an earlier
  // run.
  write_file_bytes(intent_path(), "garbage");
  AccountRuntime runtime = make_runtime();
  // Counted once the runtime is up, so only requests made by the cleanup would change the number.
  // An unreadable intent names no scope, and so nothing is sent.
  const auto before = double_.server.log().size();
  auto answer = retry_account_logout_cleanup(runtime, host);
  ASSERT_TRUE(answer) << answer.error().code();
  EXPECT_EQ(answer->to_json(), R"({"status":"guest","configured":true,"logoutCleanupPending":false})");
  EXPECT_FALSE(keyring_item());
  EXPECT_FALSE(fs::exists(intent_path()));
  // The damaged file is moved aside, not deleted: it stays in the data directory under a name with
  // a leading dot.
  EXPECT_FALSE(names_with(data_dir(), ".account-logout-intent.json").empty());
  EXPECT_EQ(double_.server.log().size(), before);
}

TEST_F(AccountLogoutTest, AllDevicesWithTheServiceDownKeepsTheIntentUntilRevokeAllRuns) {
  // Signed in without a refresh: the stored access token has long expired.
  store_credentials(1'000);
  AccountRuntime runtime = make_runtime();
  ASSERT_TRUE(runtime.install_account_locked(account::parse_account_me(kRuntimeProfileU1).value(), {}));
  // With the access token expired, revoke-all first needs a refresh. The 503 stops the logout
  // there, which is why the count below is 0.
  double_.override_refresh(ScriptedReply::text(503, "application/json", R"({"error":"unavailable"})"));
  auto down = logout_account(runtime, host, LogoutScope::AllDevices);
  ASSERT_FALSE(down);
  EXPECT_EQ(down.error().code(), "ACCOUNT_UNAVAILABLE");
  EXPECT_TRUE(runtime.session_state()->logout_cleanup_pending);
  EXPECT_TRUE(fs::exists(intent_path()));
  // The stored credentials must stay, because the retry needs them to get a new access token.
  EXPECT_TRUE(keyring_item());
  EXPECT_EQ(requests_to("/api/account/sessions/revoke-all"), 0);

  // Removes the override, so the refresh works again and the retry reaches revoke-all exactly
  // once.
  double_.override_refresh(std::nullopt);
  auto back = retry_account_logout_cleanup(runtime, host);
  ASSERT_TRUE(back) << back.error().code();
  EXPECT_EQ(requests_to("/api/account/sessions/revoke-all"), 1);
  EXPECT_FALSE(keyring_item());
  EXPECT_FALSE(fs::exists(intent_path()));
}

TEST_F(AccountLogoutTest, AnIntentFoundAtStartClearsTheRecentProfileBeforeItself) {
  AccountRuntime runtime = signed_in();
  // Checked first, since the file's absence at the end would otherwise prove nothing.
  ASSERT_TRUE(fs::exists(recent_path()));
  // A crash right after the intent became durable: intent, credentials and recent profile on disk.
  ASSERT_TRUE(runtime.logout_intents().persist(
      LogoutIntent{core::new_id(), generation(runtime) + 1, LogoutScope::CurrentDevice}));
  AccountRuntime restarted = make_runtime();
  EXPECT_TRUE(restarted.session_state()->logout_cleanup_pending);
  // The refresh succeeds as a call but does not sign the user in, although valid credentials are
  // still stored: the pending intent takes precedence.
  EXPECT_EQ(restarted.refresh_session()->state.to_json(),
            R"({"status":"guest","configured":true,"logoutCleanupPending":true})");
  auto retry = retry_account_logout_cleanup(restarted, host);
  ASSERT_TRUE(retry) << retry.error().code();
  EXPECT_FALSE(fs::exists(recent_path()));
  EXPECT_FALSE(fs::exists(intent_path()));
  EXPECT_FALSE(make_runtime().session_state()->identity);
}

// The same logout against a real gnome-keyring, in a keyring session of its own
// (keyring_session.sh): the keyring tests before it may leave the collection locked.
class AccountKeyringSession : public ::testing::Test, public AccountRuntimeFixture {
 protected:
  void SetUp() override {
    // Only the presence of the variable counts, not its value. A skip in SetUp also keeps the test
    // body from running.
    if (std::getenv("ORVO_TEST_KEYRING") == nullptr) GTEST_SKIP() << "runs inside keyring_session.sh only";
  }
};

TEST_F(AccountKeyringSession, AnOfflineLogoutLeavesNothingInTheKeyring) {
  auto secrets = std::make_shared<platform::SecretServiceCredentialStore>();
  store_credentials(kRuntimeAccessExpiry, secrets);
  AccountRuntimeOptions options;
  // The fixture and the runtime share one store, so the runtime reads the very item that
  // store_credentials wrote.
  options.keyring = secrets;
  AccountRuntime runtime = make_runtime(std::move(options));
  ASSERT_TRUE(runtime.refresh_session());
  // The account's own profile is the installed one, as after a signed-in start.
  auto installed = profile_installation::install_account_profile(data_dir(), "u1");
  const fs::path account_store = installed.account_profile.database_path;
  ASSERT_EQ(profile_installation::profile_identity_row(account_store), "account|unlocked|2");
  profile_installation::AppStateWorkspaceHost app_host(*installed.state);
  const auto lookup = "secret-tool lookup service com.orvo.plen.account account account-token-family";
  // An outside program must find the item first; otherwise the empty answer after the logout could
  // just mean that the attributes do not match.
  EXPECT_FALSE(orvo::testing::run_command(lookup).out.empty());
  double_.server.stop();
  auto answer = logout_account(runtime, app_host, LogoutScope::CurrentDevice);
  ASSERT_FALSE(answer);
  EXPECT_EQ(answer.error().code(), "ACCOUNT_UNAVAILABLE");
  auto active =
      state::lock(installed.state->active_workspace_profile(), state::kActiveWorkspaceProfileLockName);
  ASSERT_TRUE(active);
  // The real host has replaced the account's workspace with one that belongs to no account.
  EXPECT_FALSE((**active)->is_account());
  EXPECT_FALSE(fs::exists(data_dir() / "account-logout-intent.json"));
  EXPECT_EQ(orvo::testing::run_command(lookup).out, "");
  // The account's database is kept but locked, and the last field of its identity row has gone up
  // from 2 to 3.
  EXPECT_EQ(profile_installation::profile_identity_row(account_store), "account|locked|3");
}

}  // namespace
}  // namespace orvo::desktop::account_runtime
