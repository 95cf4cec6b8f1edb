/*
 * Checks what a runtime reports and stores as its session goes from guest to signed in, offline,
 * misconfigured or poisoned. A typical test seeds the keyring or a state file, builds a runtime,
 * refreshes it and compares the returned view, the server log and often a second runtime that
 * reads the same files. Some tests write the identity or workspace marker straight into the locked
 * session to reach a state without the full sign-in path. Those locks sit in short scopes so that
 * they are released before the runtime is called again.
 */
#include <gtest/gtest.h>

#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "tests/desktop/account_runtime/account_file_helpers.h"
#include "tests/desktop/account_runtime/account_runtime_fixture.h"
#include "tests/desktop/support/recording_diagnostics.h"
#include "tests/support/command_output.h"
#include "tests/support/test_paths.h"

namespace orvo::desktop::account_runtime {
namespace {

namespace fs = std::filesystem;
using E = account::AccountClientError;
using ::orvo::testing::read_file_bytes;
using ::orvo::testing::run_command;
using ::orvo::testing::shell_quote;
using ::orvo::testing::write_file_bytes;

class AccountSessionTest : public ::testing::Test, public AccountRuntimeFixture {};

TEST_F(AccountSessionTest, NothingStoredIsAGuestWithATransitionGeneration) {
  AccountRuntime runtime = make_runtime();
  auto refresh = runtime.refresh_session();
  ASSERT_TRUE(refresh) << account::error_name(refresh.error());
  // A fresh runtime has had no installs, so the generation handed out for the move to guest is
  // still 0.
  EXPECT_EQ(refresh->guest_transition_generation, 0u);
  EXPECT_EQ(refresh->state.to_json(), R"({"status":"guest","configured":true,"logoutCleanupPending":false})");
  EXPECT_EQ(requests_to("/v1/devices"), 0);
}

TEST_F(AccountSessionTest, AnotherKeychainServiceKeepsItsFilesInItsOwnChannel) {
  // The second name holds a space and a single quote, so it must survive both the shell quoting
  // below and its use as the source of a directory name.
  for (const std::string service : {"com.orvo.plen.account.sampling", "svc with ' quote"}) {
    AccountRuntimeOptions options;
    options.keyring = keyring;
    AccountRuntime runtime =
        AccountRuntime::from_environment_with_keychain_service(kRuntimeDevice, data_dir(), service, options);
    // The expected directory name is worked out outside the runtime as the SHA-256 of the service
    // name. printf %s adds no newline that would change the digest, and cut keeps just the 64 hex
    // digits.
    auto digest = run_command("printf %s " + shell_quote(service) + " | sha256sum | cut -c1-64");
    ASSERT_EQ(digest.exit_code, 0);
    // Drops the newline that cut leaves, which would otherwise become part of the path.
    digest.out.pop_back();
    const fs::path expected = data_dir() / "account-channels" / digest.out;
    EXPECT_EQ(runtime.state_directory(), expected);
    EXPECT_TRUE(fs::is_directory(expected));
  }
  // With the default service there is no channel subdirectory; the state directory is the data
  // directory itself.
  EXPECT_EQ(make_runtime().state_directory(), data_dir());
}

TEST_F(AccountSessionTest, StoredCredentialsGiveTheGoldenViewAndRegisterTheDevice) {
  store_credentials();
  AccountRuntime runtime = make_runtime();
  auto refresh = runtime.refresh_session();
  ASSERT_TRUE(refresh) << account::error_name(refresh.error());
  EXPECT_FALSE(refresh->guest_transition_generation);
  const auto golden = read_file_bytes(fs::path(ORVO_SOURCE_DIR) /
                                      "tests/desktop/account_runtime/authenticated_session.golden.json");
  ASSERT_TRUE(golden);
  // The golden file ends with a newline and to_json does not, hence the one added here.
  EXPECT_EQ(refresh->state.to_json() + "\n", *golden);
  const auto log = double_.server.log();
  // The registration is expected as the last request of the refresh, so the checks look at the end
  // of the log instead of a fixed position.
  ASSERT_FALSE(log.empty());
  EXPECT_EQ(log.back().method, "POST");
  EXPECT_EQ(log.back().path, "/v1/devices");
  EXPECT_EQ(log.back().body, std::string(R"({"appVersion":"0.1.64","deviceId":")") + kRuntimeDevice +
                                 R"(","name":"Orvo Plen Linux","platform":"linux"})");
  // The recent profile now names the account for the next start.
  AccountRuntime next = make_runtime();
  // This runtime has not refreshed, so the identity can only come from disk. It names the user but
  // proves no credentials yet, which is why the status asks for reauthentication.
  auto state = next.session_state();
  ASSERT_TRUE(state);
  EXPECT_EQ(state->identity->user.id, "u1");
  EXPECT_EQ(state->credential_status, CredentialStatus::ReauthenticationRequired);
}

TEST_F(AccountSessionTest, ARefusedDeviceRegistrationIsOnlyRecorded) {
  store_credentials();
  // Takes the place of the 200 reply scripted by the fixture, and has to be set before the refresh
  // that registers the device.
  double_.server.script(
      "/v1/devices", orvo::testing::ScriptedReply::text(403, "application/json", R"({"error":"forbidden"})"));
  testing::RecordingDiagnostics diagnostics;
  AccountRuntime runtime = make_runtime();
  auto refresh = runtime.refresh_session();
  ASSERT_TRUE(refresh) << account::error_name(refresh.error());
  EXPECT_TRUE(refresh->state.authenticated);
  bool recorded = false;
  // The refresh still succeeds as authenticated, so the diagnostics record is where the refusal
  // shows up.
  for (const auto& r : diagnostics.records()) {
    recorded = recorded ||
               (r.category == "account_gateway" && r.event_code == "gateway_device_registration_deferred");
  }
  EXPECT_TRUE(recorded);
}

TEST_F(AccountSessionTest, AnUnreachableServiceKeepsACachedIdentityOffline) {
  store_credentials();
  ASSERT_TRUE(make_runtime().refresh_session());  // leaves the recent profile
  // From here on nothing answers, so the result depends on whether a recent profile is on disk.
  // With one the refresh succeeds as offline; without one it fails with AccountUnavailable,
  // although the credentials are still in the keyring.
  double_.server.stop();
  AccountRuntime cached = make_runtime();
  auto refresh = cached.refresh_session();
  ASSERT_TRUE(refresh) << account::error_name(refresh.error());
  EXPECT_NE(refresh->state.to_json().find(R"("credentialStatus":"offline")"), std::string::npos);

  ASSERT_TRUE(cached.clear_recent_profile());
  EXPECT_EQ(make_runtime().refresh_session().error(), E::AccountUnavailable);
}

TEST_F(AccountSessionTest, AnUnreadableIntentAtStartMakesEveryViewPendingAndRefusesInstalls) {
  fs::create_directories(data_dir());
  // A logout intent that does not parse counts as a pending logout, not as an absent one. The
  // stored credentials are therefore not used: the refresh gives a guest view and the profile is
  // never requested.
  write_file_bytes(data_dir() / "account-logout-intent.json", "{not json");
  store_credentials();
  AccountRuntime runtime = make_runtime();
  auto guest = runtime.refresh_session();
  ASSERT_TRUE(guest);
  EXPECT_EQ(guest->state.to_json(), R"({"status":"guest","configured":true,"logoutCleanupPending":true})");
  EXPECT_FALSE(guest->guest_transition_generation);
  const auto me = account::parse_account_me(kRuntimeProfileU1).value();
  // The install is refused even with a valid profile, so a sign-in cannot slip past a cleanup that
  // is still pending.
  EXPECT_EQ(runtime.install_account_locked(me, {}).error(), E::SessionChanged);
  {
    // Sets the identity directly because the install path has just refused it.
    auto session = runtime.lock_session().value();
    session->identity = me;  // an authenticated view reports it as well
  }
  EXPECT_TRUE(runtime.session_state()->logout_cleanup_pending);
  EXPECT_EQ(requests_to("/api/account/me"), 0);
}

TEST_F(AccountSessionTest, InstallsKeepTheActiveWorkspaceOnlyForTheSameUser) {
  AccountRuntime runtime = make_runtime();
  auto me = account::parse_account_me(kRuntimeProfileU1).value();
  account::StoredAccountSession stored{"", kRuntimeAccessExpiry, kRuntimeRefreshExpiry, true,
                                       account::CredentialStorageMode::Keychain};
  ASSERT_TRUE(runtime.install_account_locked(me, stored));
  {
    auto session = runtime.lock_session().value();
    // Ties the workspace to the generation of the first install. The second install for u1 takes
    // the session to generation 2, and the workspace is still active, so the marker has to move
    // along with it.
    session->active_workspace = WorkspaceMarker{"u1", session->generation};
  }
  ASSERT_TRUE(runtime.install_account_locked(me, stored));
  EXPECT_TRUE(runtime.workspace_active_for("u1"));
  // Same stored session but another user: the marker for u1 must be dropped, not handed to u2, so
  // neither a check for u2 nor the active user id finds a workspace.
  me.user.id = "u2";
  {
    auto session = runtime.lock_session().value();
    EXPECT_EQ(session->generation, 2u);
  }
  ASSERT_TRUE(runtime.install_account_locked(me, stored));
  EXPECT_FALSE(runtime.workspace_active_for("u2"));
  EXPECT_FALSE(runtime.active_workspace_user_id());
}

TEST_F(AccountSessionTest, AFailedOrganizationWriteKeepsTheOldOrganizationEverywhere) {
  std::atomic<bool> break_rename{false};
  AccountRuntimeOptions options;
  // Fails the write at its rename step while the flag is set. The flag is captured by reference
  // and declared before the runtime, so it outlives the callback and can be flipped during the
  // test.
  options.recent_profile_files =
      DurableFiles([&](FileStep step, const fs::path&) { return break_rename && step == FileStep::Rename; });
  store_credentials();
  AccountRuntime runtime = make_runtime(std::move(options));
  ASSERT_TRUE(runtime.refresh_session());
  {
    auto session = runtime.lock_session().value();
    // Without an active workspace the gateway wrapper further down would refuse before its body
    // could report the organization.
    session->active_workspace = WorkspaceMarker{"u1", session->generation};
  }
  // Organization ids are matched by case, so ORG-2 is not org-2. This is rejected while writes
  // still work, which keeps it apart from the failed write below.
  EXPECT_EQ(runtime.select_organization("ORG-2").error(), E::RequestRejected);
  break_rename = true;
  auto refused = select_account_organization(runtime, host, "org-2");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().code(), "ACCOUNT_RUNTIME_ERROR");
  // The failed write must leave the session view and the gateway context agreeing on org-1. If
  // memory changed before the file did, requests would go out for an organization that the next
  // start does not know.
  EXPECT_EQ(runtime.session_state()->active_organization_id, "org-1");
  auto organization =
      runtime.with_active_gateway_context([](GatewayContext& c) { return c.organization_id; });
  ASSERT_TRUE(organization);
  EXPECT_EQ(*organization, "org-1");
  break_rename = false;
  auto chosen = select_account_organization(runtime, host, "org-2");
  ASSERT_TRUE(chosen);
  EXPECT_EQ(chosen->active_organization_id, "org-2");
  // A new runtime has only the files to go by, so this shows that the choice reached the disk.
  EXPECT_EQ(make_runtime().session_state()->active_organization_id, "org-2");
}

TEST(AccountConfiguredValueTest, BlankValuesFallBackAndOthersPassUntrimmed) {
  struct Row {
    std::optional<std::string> value;
    std::optional<std::string_view> fallback;
    std::optional<std::string> expected;
  };
  const std::vector<Row> rows = {
      {std::nullopt, "https://account.orvo.invalid", "https://account.orvo.invalid"},
      {" \t ", "https://account.orvo.invalid", "https://account.orvo.invalid"},
      {" https://a.example ", "https://account.orvo.invalid", " https://a.example "},
      {std::string("\xff\xfe"), "https://account.orvo.invalid", "https://account.orvo.invalid"},
      {std::nullopt, "  ", std::nullopt},
      {std::nullopt, std::nullopt, std::nullopt},
  };
  for (const Row& row : rows) {
    orvo::testing::ScopedEnvironment variable("ORVO_TEST_CONFIGURED_VALUE", row.value);
    EXPECT_EQ(configured_value("ORVO_TEST_CONFIGURED_VALUE", row.fallback), row.expected);
  }
}

TEST_F(AccountSessionTest, WithoutAClientTheRecordedErrorIsReported) {
  // Overrides the fixture's origin until the test ends. The plain http origin is rejected, so the
  // runtime is built without a client and keeps the configuration error for later calls.
  orvo::testing::ScopedEnvironment broken(std::string(account::kAccountOriginVariable),
                                          "http://plain.example");
  AccountRuntime runtime = make_runtime();
  EXPECT_FALSE(runtime.configured());
  EXPECT_EQ(runtime.refresh_session().error(), E::InvalidConfiguration);
  EXPECT_EQ(runtime.persist_account_credentials().error(), E::InvalidConfiguration);
  EXPECT_EQ(runtime.sync_context_for_identity("u1").error(), E::InvalidConfiguration);
  {
    auto session = runtime.lock_session().value();
    // With an identity present the same refresh no longer fails: it returns the known account and
    // asks for reauthentication, and gives no generation for a move to guest.
    session->identity = account::parse_account_me(kRuntimeProfileU1).value();
  }
  auto remembered = runtime.refresh_session();
  ASSERT_TRUE(remembered);
  EXPECT_FALSE(remembered->guest_transition_generation);
  EXPECT_EQ(remembered->state.credential_status, CredentialStatus::ReauthenticationRequired);
}

TEST_F(AccountSessionTest, AFailureInsideAnAccountBoundBodyPoisonsTheIdentityLock) {
  AccountRuntime runtime = make_runtime();
  {
    auto session = runtime.lock_session().value();
    session->identity = account::parse_account_me(kRuntimeProfileU1).value();
    // The identity and a marker of the current generation are both needed, or the wrapper would
    // refuse and the throwing body would not run.
    session->active_workspace = WorkspaceMarker{"u1", session->generation};
  }
  // The exception reaches the caller unchanged, yet the lock held around the body stays poisoned.
  // Each later call below then fails with CoordinationUnavailable, or with ACCOUNT_RUNTIME_ERROR
  // for logout, instead of working on state that may be half changed.
  EXPECT_THROW((void)runtime.with_active_workspace_user_id(
                   [](const std::string&) -> int { throw std::runtime_error("body failed"); }),
               std::runtime_error);
  EXPECT_EQ(runtime.with_active_workspace_user_id([](const std::string&) { return 0; }).error(),
            E::CoordinationUnavailable);
  EXPECT_EQ(runtime.refresh_session().error(), E::CoordinationUnavailable);
  EXPECT_EQ(runtime.begin_workspace_activation("u1").error(), E::CoordinationUnavailable);
  auto refused = logout_account(runtime, host, LogoutScope::CurrentDevice);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().code(), "ACCOUNT_RUNTIME_ERROR");
}

}  // namespace
}  // namespace orvo::desktop::account_runtime
