// Building an engine from the account's sync context, the best-effort round
// and the update event.
#include "desktop/workspace_sync/sync_access.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <string>

#include "desktop/config/app_config.h"
#include "desktop/http/blocking_http_transport.h"
#include "desktop/platform/shell/in_process_shell.h"
#include "tests/desktop/support/recording_diagnostics.h"
#include "tests/support/account_double.h"
#include "tests/support/sync_double.h"
#include "tests/support/temp_directory.h"

namespace orvo::desktop::workspace_sync {
namespace {

using account::AccountClient;
using account::AccountClientConfig;
using account::AccountClock;
using account::AccountResult;
using account::MemoryTokenStore;
using account::StoredCredentials;

// The client's clock returns this fixed reading, and the stored credentials expire 3600 and 86,400
// past it, so neither token is due to expire during a test, whatever the machine's date.
constexpr std::uint64_t kAccessNow = 1'800'000'000;

// Sets ORVO_PLEN_SYNC_URL for one scope (or unsets it) and restores it.
class SyncUrlVariable {
 public:
  explicit SyncUrlVariable(const char* value) {
    // The old value is copied into a string because the setenv or unsetenv below may invalidate
    // the pointer that getenv returned. A variable that was unset leaves m_old empty, which is not
    // the same as one set to an empty string.
    if (const char* old = std::getenv("ORVO_PLEN_SYNC_URL")) m_old = old;
    if (value == nullptr) {
      ::unsetenv("ORVO_PLEN_SYNC_URL");
    } else {
      ::setenv("ORVO_PLEN_SYNC_URL", value, 1);
    }
  }
  // Unsets the variable if it did not exist before; setting it to an empty string instead would
  // leave the process in a different state from the one found.
  ~SyncUrlVariable() {
    if (m_old) {
      ::setenv("ORVO_PLEN_SYNC_URL", m_old->c_str(), 1);
    } else {
      ::unsetenv("ORVO_PLEN_SYNC_URL");
    }
  }
  // A copy would restore the variable a second time from its own destructor, possibly over a value
  // that a later scope had set.
  SyncUrlVariable(const SyncUrlVariable&) = delete;
  SyncUrlVariable& operator=(const SyncUrlVariable&) = delete;

 private:
  std::optional<std::string> m_old;
};

// Joins a real account client to the account and sync doubles. The constructor stores a freshly
// minted token pair in tokens, context() hands a client over that same store to the engine, and
// pulls() reads what reached the sync double.
class SyncAccessTest : public ::testing::Test {
 protected:
  SyncAccessTest() {
    // Members are initialised before this body runs, so the double can mint and tokens already
    // points to a store, although both are declared further down.
    auto pair = account_double.mint();
    tokens->set(StoredCredentials::with_refresh_state(
                    core::SecretText(pair.access_token), core::SecretText(pair.refresh_token),
                    kAccessNow + 3600, kAccessNow + 86'400, std::string(orvo::testing::kTestFullScope), true,
                    std::nullopt)
                    .value());
  }

  account_runtime::WorkspaceSyncContext context() {
    auto config =
        AccountClientConfig::create(account_double.server.origin(), "https://gateway.example/").value();
    AccountClient client = AccountClient::with_transport(
        config, tokens, http::BlockingHttpTransport::create(),
        AccountClock{[]() -> AccountResult<std::uint64_t> { return kAccessNow; }});
    return {client, "user-1", "sync-device-1"};
  }

  // Each call opens the same file under dir, so a test that calls this repeatedly sees what its
  // earlier passes left there.
  storage::ProfileStore store() {
    return storage::ProfileStore::open_durable(dir / "store.sqlite", storage::RecoverInterruptedWork::No)
        .value();
  }

  // Counts over the whole log, not since the last call, so tests compare totals. A log that cannot
  // be opened counts as 0.
  std::size_t pulls() {
    std::ifstream in(sync.log_path());
    std::size_t count = 0;
    std::string line;
    while (std::getline(in, line)) count += line.find("changes:pull") != std::string::npos ? 1 : 0;
    return count;
  }

  orvo::testing::TrustTestCa trust;
  orvo::testing::TempDirectory dir;
  orvo::testing::AccountDouble account_double;
  // Must stay below dir and account_double: it is built from both, and members are initialised in
  // declaration order and destroyed in reverse.
  orvo::testing::SyncDouble sync{account_double, dir / "sync"};
  std::shared_ptr<MemoryTokenStore> tokens = std::make_shared<MemoryTokenStore>();
};

TEST_F(SyncAccessTest, AnInvalidOriginIsTheConfigurationErrorWithItsDiagnostic) {
  testing::RecordingDiagnostics diagnostics;
  // The values differ from a bare https origin in one way each: plain http, a path, a query, and a
  // user name before the host.
  for (const char* value : {"http://127.0.0.1/", "https://sync.example/v1/", "https://sync.example/?q",
                            "https://u@sync.example/"}) {
    SyncUrlVariable variable(value);
    auto engine = workspace_sync_engine_from_context(context());
    ASSERT_FALSE(engine.has_value()) << value;
    EXPECT_EQ(engine.error().code(), "SYNC_NOT_CONFIGURED");
    EXPECT_TRUE(engine.error().message().starts_with("个人云同步配置无效，请联系管理员。")) << value;
    EXPECT_TRUE(engine.error().diagnostic_id().has_value());
  }
}

TEST_F(SyncAccessTest, TheDefaultOriginNeverReachesAGuessedHost) {
  // The cast gives all three elements the type const char*; a bare nullptr would stop the list's
  // type from being deduced. It unsets the variable, while the other two set it to empty and to
  // blanks.
  for (const char* value : {static_cast<const char*>(nullptr), "", "   "}) {
    SyncUrlVariable variable(value);
    auto engine = workspace_sync_engine_from_context(context());
    // Building the engine succeeds here, unlike with an invalid origin; the error appears only
    // once a round is run.
    ASSERT_TRUE(engine.has_value());
    auto s = store();
    BorrowedWorkspaceSyncRepository access(s);
    auto round = engine->sync_once_with_access(access, "ws-1");
    ASSERT_FALSE(round.has_value());
    EXPECT_EQ(sync_error_code(round.error()), "ACCOUNT_UNAVAILABLE");
  }
}

TEST_F(SyncAccessTest, BestEffortRegistersThenSyncsAndRecordsAFailure) {
  // The temporary string lives until the end of this statement, which is long enough because
  // setenv copies the value.
  SyncUrlVariable variable((sync.origin() + "/").c_str());
  auto engine = workspace_sync_engine_from_context(context());
  ASSERT_TRUE(engine.has_value());
  auto s = store();
  {
    // The inner scope ends this recorder before the second one below is created, so each holds the
    // records of one call.
    testing::RecordingDiagnostics diagnostics;
    EXPECT_TRUE(sync_account_best_effort(*engine, s, "ws-1"));
    EXPECT_TRUE(diagnostics.records().empty());
  }
  std::ifstream log(sync.log_path());
  std::string first;
  std::getline(log, first);
  EXPECT_NE(first.find("/v1/devices/register"), std::string::npos);
  // One successful call makes two pull requests. This total is the baseline that must stay
  // unchanged after the failed call below.
  EXPECT_EQ(pulls(), 2u);

  // Only the registration path is faulted, so a pull attempted afterwards would still reach the
  // log and raise the count.
  sync.set_faults({{"path", "/v1/devices/register"}, {"status", 503}, {"body", ""}});
  testing::RecordingDiagnostics diagnostics;
  EXPECT_FALSE(sync_account_best_effort(*engine, s, "ws-1"));
  EXPECT_EQ(pulls(), 2u);  // no round after a failed registration
  ASSERT_EQ(diagnostics.records().size(), 1u);
  EXPECT_EQ(diagnostics.records()[0].event_code, "sync_remote_rejected");
  EXPECT_EQ(diagnostics.records()[0].category, "workspace_sync");
  EXPECT_EQ(diagnostics.records()[0].source, "native_background");
}

TEST(SyncAccess, RegistersAsThisApplicationsVersion) {
  // Ties the two constants together, so changing one without the other fails here.
  EXPECT_EQ(account::kGatewayAppVersion, config::kVersion);
}

TEST(SyncAccess, AFailedUpdateEventIsRecorded) {
  platform::shell::InProcessShell shell;
  testing::RecordingDiagnostics diagnostics;
  emit_workspace_sync_updated(shell);
  EXPECT_TRUE(diagnostics.records().empty());
  shell.set_failing(platform::shell::InProcessShell::Operation::Emit, true);
  emit_workspace_sync_updated(shell);
  // The recorder spans both calls, so a count of 1 belongs to the failing emit alone.
  ASSERT_EQ(diagnostics.records().size(), 1u);
  EXPECT_EQ(diagnostics.records()[0].event_code, "workspace_sync_event_emit_failed");
}

}  // namespace
}  // namespace orvo::desktop::workspace_sync
