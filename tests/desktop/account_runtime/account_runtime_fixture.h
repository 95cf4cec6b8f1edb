/*
 * Gives account runtime tests a base class whose runtimes can be built again and again over the
 * same disk state and keyring. The constructor points the account origin and gateway variables at
 * the double, so a runtime made afterwards through from_environment talks to it. A test that needs
 * a signed-in account calls store_credentials before make_runtime and then refreshes the session.
 * A second make_runtime in the same test acts as a restart, since the data directory, keyring and
 * server log are shared.
 */
#pragma once
// An account runtime over real state files in a temporary data directory,
// the loopback account double (which also answers as the gateway) and an
// in-memory keyring, with a guest workspace that records its installation.

#include <gtest/gtest.h>

#include <atomic>
#include <ctime>
#include <memory>
#include <optional>
#include <string>

#include "desktop/account_client/stored_credentials.h"
#include "desktop/account_client/token_store.h"
#include "desktop/account_runtime/account_runtime.h"
#include "tests/support/account_double.h"
#include "tests/support/temp_directory.h"

namespace orvo::desktop::account_runtime {

inline constexpr std::uint64_t kRuntimeAccessExpiry = 4'102'444'800;   // 2100-01-01
inline constexpr std::uint64_t kRuntimeRefreshExpiry = 4'102'531'200;  // a day later
inline constexpr const char* kRuntimeDevice = "0190f3a2-7c1d-7e55-9a11-1b2c3d4e5f60";
// After a refresh with this profile the session tests find org-1 active, which leaves org-2 as the
// organization to switch to.
inline constexpr const char* kRuntimeProfileU1 =
    R"({"user":{"id":"u1","displayName":"Ada","avatarUrl":"https://example.com/a.png"},"organizations":[)"
    R"({"id":"org-1","name":"Team","status":"active","role":"owner","memberStatus":"active"},)"
    R"({"id":"org-2","name":"Lab","status":"active","role":"member","memberStatus":"active"}]})";

// A guest workspace that only records that it was prepared and installed.
class RecordingGuestHost final : public AccountWorkspaceHost {
 public:
  class Prepared final : public PreparedGuestWorkspace {
   public:
    explicit Prepared(RecordingGuestHost& host) : m_host(host) {}
    void install() override { ++m_host.installs; }

   private:
    // A reference, so the host must outlive each guest workspace it has prepared.
    RecordingGuestHost& m_host;
  };
  CommandResult<std::unique_ptr<PreparedGuestWorkspace>> prepare_guest_profile() override {
    ++prepares;
    // The count above has already gone up, so prepares includes refused attempts while installs
    // does not.
    if (refuse) return std::unexpected(CommandError::make("WORKSPACE_PROFILE_ERROR", "guest refused"));
    return std::make_unique<Prepared>(*this);
  }
  std::atomic<int> prepares{0};
  std::atomic<int> installs{0};
  bool refuse = false;
};

class AccountRuntimeFixture {
 public:
  // Both variables are built from the origin of double_, which works because double_ is declared
  // before them. Members are destroyed in reverse order, so the environment scopes end before the
  // server goes away.
  AccountRuntimeFixture()
      : m_account_origin(std::string(account::kAccountOriginVariable), double_.server.origin()),
        m_gateway_url(std::string(account::kGatewayUrlVariable), double_.server.origin() + "/") {
    double_.set_profile(kRuntimeProfileU1);
    double_.server.script("/v1/devices",
                          orvo::testing::ScriptedReply::text(200, "application/json", R"({"device":{}})"));
  }

  // A child of the temporary directory that the fixture itself does not create; a test that writes
  // a file there first has to create it.
  std::filesystem::path data_dir() const { return dir.path() / "data"; }

  AccountRuntime make_runtime(AccountRuntimeOptions options = {}) {
    if (!options.keyring) options.keyring = keyring;
    return AccountRuntime::from_environment(kRuntimeDevice, data_dir(), std::move(options));
  }

  // Stores a pair the double minted in `store` (the fixture's keyring when
  // none), as a login would have left it.
  void store_credentials(std::uint64_t access_expires_at = kRuntimeAccessExpiry,
                         std::shared_ptr<platform::CredentialStore> store = nullptr) {
    // The pair comes from the double itself, so the tokens placed in the keyring are ones it
    // issued.
    auto pair = double_.mint();
    auto credentials =
        account::StoredCredentials::with_refresh_state(
            core::SecretText(pair.access_token), core::SecretText(pair.refresh_token), access_expires_at,
            kRuntimeRefreshExpiry, std::string(account::kFullScope), true, std::nullopt)
            .value();
    std::filesystem::create_directories(data_dir());
    auto keychain = account::OsKeychainTokenStore::create(store ? store : keyring,
                                                          std::string(account::kAccountKeyringService),
                                                          data_dir() / account::kInvalidationMarkerName)
                        .value();
    // A fatal assertion returns from this helper only; the calling test carries on after the
    // failure is recorded.
    ASSERT_TRUE(keychain->store(credentials));
  }
  bool keyring_item() const {
    return keyring->peek(account::kAccountKeyringService, account::kAccountKeyringAccount).has_value();
  }
  int requests_to(std::string_view path) const {
    // Counts over the whole server log with an exact path match, so requests made during sign-in
    // are included.
    int n = 0;
    for (const auto& r : double_.server.log()) n += r.path == path ? 1 : 0;
    return n;
  }

  orvo::testing::TrustTestCa trust;
  orvo::testing::TempDirectory dir;
  orvo::testing::AccountDouble double_;
  // Shared with each runtime that brings no keyring of its own, so credentials outlive a single
  // runtime as they would a restart.
  std::shared_ptr<platform::InMemoryCredentialStore> keyring =
      std::make_shared<platform::InMemoryCredentialStore>();
  RecordingGuestHost host;

 private:
  orvo::testing::ScopedEnvironment m_account_origin;
  orvo::testing::ScopedEnvironment m_gateway_url;
};

}  // namespace orvo::desktop::account_runtime
