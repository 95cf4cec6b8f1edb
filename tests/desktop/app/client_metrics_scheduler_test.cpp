/*
 * Drives daily usage reports from a signed-in account state to a scripted HTTP double, checking
 * when one is sent, what it holds and when it is held back. The fixture owns the clock and the
 * pool, so a test picks the report date by assigning a time and decides whether a send runs at
 * once or stays in flight. User, UTC+8 date and hashed workspace form the key of a report: an
 * accepted report keeps blocking its key, a refused one may go again. The last tests take the key
 * cache, the report builder and the interval thread on their own.
 */
#include "desktop/app/client_metrics_scheduler.h"

#include <gtest/gtest.h>

#include <atomic>
#include <fstream>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "desktop/account_runtime/account_runtime.h"
#include "desktop/account_runtime/client_daily_metrics.h"
#include "desktop/state/account_repository.h"
#include "desktop/state/app_state.h"
#include "desktop/workspace_profiles/guest_startup.h"
#include "tests/desktop/account_runtime/account_runtime_fixture.h"
#include "tests/desktop/profile_installation/installed_account_profile.h"
#include "tests/desktop/support/recording_diagnostics.h"
#include "tests/support/command_output.h"

namespace orvo::desktop::app {
namespace {

using account_runtime::AccountRuntime;
using account_runtime::AccountRuntimeOptions;
using account_runtime::WorkspaceMarker;
using orvo::testing::ScriptedReply;

constexpr std::int64_t kMetrics1630Utc = 1'740'846'600;  // 2025-03-01T16:30:00Z: 00:30 on 2025-03-02 at UTC+8
constexpr const char* kMetricsPath = "/v1/analytics/client-daily";

// Runs a shell command and strips the trailing newlines, so that output compares directly with a
// plain string. A failing exit code is recorded without ending the test, and whatever was printed
// is still returned.
std::string metrics_shell_out(const std::string& command) {
  auto out = orvo::testing::run_command(command);
  EXPECT_EQ(out.exit_code, 0) << command;
  while (!out.out.empty() && out.out.back() == '\n') out.out.pop_back();
  return out.out;
}

// u1 signed in with its workspace active, over an installed account profile
// bound to "w1"; the metrics clock and the blocking pool are the test's.
class ClientMetricsSchedulerTest : public ::testing::Test, public account_runtime::AccountRuntimeFixture {
 protected:
  void SetUp() override {
    store_credentials();
    AccountRuntimeOptions options;
    // The clock reads the atomic at each call, so a test changes the day by assigning `now`,
    // without building another runtime.
    options.metrics_clock = [this] { return now.load(); };
    runtime = std::make_shared<AccountRuntime>(make_runtime(std::move(options)));
    ASSERT_TRUE(runtime->refresh_session());
    {
      // The marker carries the generation of the session that the refresh above produced, so the
      // refresh has to come first. The block ends the guard before the installation steps below
      // run.
      auto session = runtime->lock_session().value();
      session->active_workspace = WorkspaceMarker{"u1", session->generation};
    }
    std::filesystem::create_directories(dir.path() / "profiles");
    auto installed = profile_installation::install_account_profile(dir.path() / "profiles", "u1");
    database = installed.account_profile.database_path;
    state = std::move(installed.state);
    state->set_account_runtime(runtime);
    // Written by a separate sqlite3 process into the database file, so the binding has to be found
    // in the file and not in memory held by `state`.
    profile_sql("UPDATE profile_state SET remote_workspace_id='w1'");
    // The default answer accepts the report; a test that needs another one scripts the same path
    // again.
    double_.server.script(kMetricsPath, ScriptedReply::text(202, "application/json", R"({"accepted":true})"));
  }

  void profile_sql(const std::string& sql) {
    (void)metrics_shell_out("sqlite3 " + orvo::testing::shell_quote(database.string()) + " " +
                            orvo::testing::shell_quote(sql));
  }

  // Filters the server's log by path, so requests made for other purposes do not disturb the
  // counts.
  std::vector<orvo::testing::LoggedRequest> metrics_requests() const {
    std::vector<orvo::testing::LoggedRequest> sent;
    for (auto& request : double_.server.log()) {
      if (request.path == kMetricsPath) sent.push_back(request);
    }
    return sent;
  }

  // Runs each send at once, on the scheduling thread.
  account_runtime::BlockingSpawner inline_pool = [](std::function<void()> task) {
    task();
    // True tells the scheduler that the pool took the task.
    return true;
  };

  // Declared ahead of `runtime` and `state`, so it is destroyed after both and the clock callback
  // never reads a dead member through them.
  std::atomic<std::int64_t> now{kMetrics1630Utc};
  std::shared_ptr<AccountRuntime> runtime;
  std::unique_ptr<state::AppState> state;
  std::filesystem::path database;
};

TEST_F(ClientMetricsSchedulerTest, TwoSchedulesOnOneDaySendOneReportWithItsKeysInOrder) {
  // The inline pool finishes the whole send before this returns, so the second call meets a key
  // that is done, not one in flight.
  check_client_metrics(*state, inline_pool);
  check_client_metrics(*state, inline_pool);
  const auto sent = metrics_requests();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].method, "POST");
  EXPECT_EQ(sent[0].header("x-orvo-device-id"), account_runtime::kRuntimeDevice);
  EXPECT_EQ(sent[0].header("content-type"), "application/json");
  const auto body_file = dir.path() / "metrics-body.json";
  // The temporary stream is destroyed at the end of the statement, which flushes and closes the
  // file before jq opens it.
  std::ofstream(body_file) << sent[0].body;
  const std::string quoted = orvo::testing::shell_quote(body_file.string());
  // `keys_unsorted` keeps the order of the body, where jq's `keys` would sort the names and hide a
  // changed order.
  EXPECT_EQ(metrics_shell_out("jq -r 'keys_unsorted|join(\",\")' " + quoted),
            "reportDate,workspaceKey,documentCount,activeDocumentCount,archivedDocumentCount,"
            "deletedDocumentCount,blockCount,notebookCount,sourceFileCount,readySourceFileCount,"
            "attachmentCount,attachmentBytes,taskCount,activeTaskCount,completedTaskCount,failedTaskCount,"
            "agentRunCount,completedAgentRunCount,agentModelCallCount,agentToolCallCount,"
            "localAgentInvocationCount");
  // At 16:30 UTC it is already the next day at UTC+8.
  EXPECT_EQ(metrics_shell_out("jq -r .reportDate " + quoted), "2025-03-02");
  EXPECT_EQ(metrics_shell_out("jq -r .workspaceKey " + quoted),
            "sha256:" + metrics_shell_out("printf %s w1 | sha256sum | cut -d' ' -f1"));
  // Another day is another key.
  now = kMetrics1630Utc + 86'400;
  // One day on, 16:30 UTC on 2 March is 00:30 on 3 March at UTC+8, so the date part of the key
  // differs.
  check_client_metrics(*state, inline_pool);
  EXPECT_EQ(metrics_requests().size(), 2u);
}

TEST_F(ClientMetricsSchedulerTest, AReplyWithoutAcceptanceIsRecordedAndSentAgainAtTheNextTick) {
  desktop::testing::RecordingDiagnostics recorded;
  // The status stays 202; just the body differs, so acceptance has to be read from the JSON and
  // not from the status.
  double_.server.script(kMetricsPath, ScriptedReply::text(202, "application/json", R"({"accepted":false})"));
  check_client_metrics(*state, inline_pool);
  ASSERT_EQ(metrics_requests().size(), 1u);
  const auto records = recorded.records();
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0].category, "account_analytics");
  EXPECT_EQ(records[0].event_code, "client_daily_metrics_deferred");
  EXPECT_EQ(records[0].source, "native_background");
  double_.server.script(kMetricsPath, ScriptedReply::text(202, "application/json", R"({"accepted":true})"));
  check_client_metrics(*state, inline_pool);
  check_client_metrics(*state, inline_pool);
  // One refused and one accepted request. The third check adds none, because acceptance made the
  // key done.
  EXPECT_EQ(metrics_requests().size(), 2u);
}

TEST_F(ClientMetricsSchedulerTest, NothingIsSentWithoutABoundWorkspaceOrWhileTheGuestIsActive) {
  profile_sql("UPDATE profile_state SET remote_workspace_id=NULL");
  check_client_metrics(*state, inline_pool);
  EXPECT_TRUE(metrics_requests().empty());

  profile_sql("UPDATE profile_state SET remote_workspace_id='w1'");
  // Signed in, but the guest workspace is the active one.
  {
    // Clears the active workspace alone; the user stays signed in and the profile is bound to w1
    // again, so the missing marker is what holds the report back.
    auto session = runtime->lock_session().value();
    session->active_workspace.reset();
  }
  check_client_metrics(*state, inline_pool);
  EXPECT_TRUE(metrics_requests().empty());
  // A schedule for another user than the installed profile's is refused too.
  schedule_client_daily_metrics(*state, "u2", inline_pool);
  EXPECT_TRUE(metrics_requests().empty());
}

TEST_F(ClientMetricsSchedulerTest, AnInstalledGuestNeedsALoginEvenWhileAnAccountIsSignedIn) {
  std::filesystem::create_directories(dir.path() / "guest");
  auto guest = std::make_unique<state::AppState>(
      workspace_profiles::open_guest_workspace(dir.path() / "guest").value());
  guest->set_account_runtime(runtime);
  // The shared runtime still names u1, so the login error below comes from the guest state and not
  // from a lost session.
  ASSERT_EQ(runtime->active_workspace_user_id(), std::optional<std::string>("u1"));
  auto user = state::active_account_user_id(*guest);
  ASSERT_FALSE(user);
  EXPECT_EQ(user.error(), CommandError::make("ACCOUNT_LOGIN_REQUIRED", "请先登录后再同步个人文稿。"));
  check_client_metrics(*guest, inline_pool);
  EXPECT_TRUE(metrics_requests().empty());
}

TEST_F(ClientMetricsSchedulerTest, SixtyFourKeysInFlightDropTheNextUntilOneIsDone) {
  std::vector<std::function<void()>> held;
  account_runtime::BlockingSpawner holding_pool = [&](std::function<void()> task) {
    // Keeps the task without running it, yet reports it as taken, so its key stays in flight until
    // the test calls the task.
    held.push_back(std::move(task));
    return true;
  };
  for (int day = 0; day < 64; ++day) {
    now = kMetrics1630Utc + day * 86'400;
    check_client_metrics(*state, holding_pool);
  }
  ASSERT_EQ(held.size(), 64u);
  // Days 0 to 63 fill the 64 places; day 64 is the 65th distinct key.
  now = kMetrics1630Utc + 64 * 86'400;
  check_client_metrics(*state, holding_pool);
  EXPECT_EQ(held.size(), 64u);  // dropped
  held.front()();               // the first report is sent and done
  // Same day 64 as the dropped attempt: the drop left no trace of its key, so it can be admitted
  // now that day 0 is done.
  check_client_metrics(*state, holding_pool);
  EXPECT_EQ(held.size(), 65u);  // the done key made room
  // The other 64 tasks are still held and never ran, so the server saw one request.
  EXPECT_EQ(metrics_requests().size(), 1u);
}

TEST(ClientMetricsKeyCache, AdmitsEachKeyOnceAndEvictsOnlyDoneKeys) {
  account_runtime::ClientMetricsKeyCache cache;
  EXPECT_TRUE(cache.begin("a"));
  EXPECT_FALSE(cache.begin("a"));
  cache.complete("a");
  EXPECT_FALSE(cache.begin("a"));  // done keys keep blocking repeats
  // Removal, unlike completion, makes the key admissible again.
  cache.remove("a");
  EXPECT_TRUE(cache.begin("a"));
  // "a" from above plus k1 to k63 makes 64 entries, none of them done.
  for (int i = 1; i < 64; ++i) ASSERT_TRUE(cache.begin("k" + std::to_string(i)));
  EXPECT_FALSE(cache.begin("late"));  // 64 in flight
  cache.complete("k5");
  // Takes the place of k5, the one done entry, so the size below stays at 64.
  EXPECT_TRUE(cache.begin("late"));
  EXPECT_EQ(cache.entries().size(), 64u);
  EXPECT_TRUE(std::ranges::none_of(cache.entries(), [](const auto& e) { return e.key == "k5"; }));
}

TEST(ClientMetricsReport, DatesKeysAndTheWorkspaceHash) {
  // Midnight at UTC+8 is 16:00 UTC, so these two neighbouring seconds fall on different report
  // dates.
  EXPECT_EQ(account_runtime::client_metrics_report_date(1'740'844'799), "2025-03-01");  // 15:59:59Z
  EXPECT_EQ(account_runtime::client_metrics_report_date(1'740'844'800), "2025-03-02");  // 16:00:00Z
  const auto report = account_runtime::client_daily_metrics_report("u1", "2025-03-02", "w1", {});
  EXPECT_EQ(report.payload.workspace_key,
            "sha256:" + metrics_shell_out("printf %s w1 | sha256sum | cut -d' ' -f1"));
  EXPECT_EQ(report.payload.report_date, "2025-03-02");
  // The key joins user, date and workspace hash with colons; a change in one of them gives a
  // separate report.
  EXPECT_EQ(report.key, "u1:2025-03-02:" + report.payload.workspace_key);
}

TEST(ClientMetricsThread, ChecksOnlyAfterEachIntervalAndStopsOnRequest) {
  std::atomic<int> checks{0};
  {
    // Leaving the block destroys the jthread, which requests a stop and joins. With an interval of
    // one hour the test would hang here if the wait ignored the stop.
    std::jthread thread = spawn_client_metrics_thread(
        [&] {
          ++checks;
          return true;
        },
        std::chrono::hours(1));
    EXPECT_EQ(checks.load(), 0);  // never at once
  }                               // a stop ends the wait
  EXPECT_EQ(checks.load(), 0);
  std::atomic<int> ended{0};
  std::jthread short_thread = spawn_client_metrics_thread(
      [&] {
        ++ended;
        // False ends the loop from inside, so the join below returns although no stop was
        // requested.
        return false;  // the application is gone
      },
      std::chrono::milliseconds(1));
  short_thread.join();
  // At an interval of one millisecond a loop that ignored the false could have counted further.
  EXPECT_EQ(ended.load(), 1);
}

}  // namespace
}  // namespace orvo::desktop::app
