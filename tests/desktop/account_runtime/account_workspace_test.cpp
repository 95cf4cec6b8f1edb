/*
 * Checks how a signed-in session gains an active workspace and which calls that workspace then
 * allows. Activation begins for a user, runs the injected profile switch and marks the workspace
 * ready, provided that the session generation has not moved meanwhile. The wrappers run a body
 * only if the marker fits the current session, and the gateway body registers the device before it
 * sends a model request. Tests that are not about activation itself stamp the marker by hand after
 * signing in.
 */
#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "tests/desktop/account_runtime/account_runtime_fixture.h"
#include "tests/support/command_output.h"

namespace orvo::desktop::account_runtime {
namespace {

using E = account::AccountClientError;
using ::orvo::testing::Gate;
using ::orvo::testing::ScriptedReply;

// Scripted for the overview request that the gateway context sends between registering the device
// and calling the model. The usage, 3 of 20 daily requests, leaves room for the calls made here.
const std::string kWorkspaceOverview =
    R"({"mode":"personal","userId":"u1","personal":{"entitlements":{"planCode":"free","model":"m","dailyRequestLimit":20,"requestsPerMinute":10,"maxOutputTokens":4096},"usage":{"usageDate":"2026-12-14","requestCount":3,"dailyRequestLimit":20,"resetAt":"2026-12-15T00:00:00+08:00"}},"organization":null})";

class AccountWorkspaceTest : public ::testing::Test, public AccountRuntimeFixture {
 protected:
  // Signed in as u1 through a refresh; the switch is counted.
  AccountRuntime signed_in(CommandResult<void> switch_answer = {}) {
    store_credentials();
    AccountRuntimeOptions options;
    // The answer is captured by value because the callback outlives this function inside the
    // returned runtime. The fixture is captured by pointer and outlives the runtime, which is a
    // local of the test body.
    options.profile_switch = [this, switch_answer](std::string_view user_id, const WorkspaceSyncContext& c) {
      switches.push_back(std::string(user_id) + "|" + c.sync_device_id);
      return switch_answer;
    };
    AccountRuntime runtime = make_runtime(std::move(options));
    // A fatal assertion cannot be used in a function that returns a value, so a failed refresh is
    // recorded and the test goes on.
    EXPECT_TRUE(runtime.refresh_session());
    return runtime;
  }
  // Makes the workspace of u1 active without running the switch, so switches stays empty. Call it
  // after sign-in: a later change of generation makes the marker stale.
  static void stamp_active(const AccountRuntime& runtime) {
    auto session = runtime.lock_session().value();
    session->active_workspace = WorkspaceMarker{"u1", session->generation};
  }
  std::vector<std::string> switches;
};

TEST_F(AccountWorkspaceTest, ActivationSwitchesOnceAndHandsOverTheSyncContext) {
  AccountRuntime runtime = signed_in();
  ASSERT_TRUE(activate_authenticated_workspace(runtime, "u1"));
  // The workspace is already active for this user and generation, so this call succeeds without a
  // second switch.
  ASSERT_TRUE(activate_authenticated_workspace(runtime, "u1"));
  ASSERT_EQ(switches.size(), 1u);
  // Recomputes the device id in Python as "sync-" plus the SHA-256 of a label, the device and the
  // user, separated by zero bytes. The byte literals are kept apart on purpose: \0 directly
  // followed by the device's leading digits 01 would be read as one octal escape and change the
  // hash.
  auto reference = orvo::testing::run_command(
      std::string(
          "python3 -c \"import hashlib;print('sync-'+hashlib.sha256(b'orvo-plen-sync-device-v1\\0'+b'") +
      kRuntimeDevice + "'+b'\\0'+b'u1').hexdigest())\"");
  ASSERT_EQ(reference.exit_code, 0);
  reference.out.pop_back();
  EXPECT_EQ(switches[0], "u1|" + reference.out);
  EXPECT_TRUE(runtime.workspace_active_for("u1"));
  auto context = runtime.active_workspace_sync_context("u1");
  ASSERT_TRUE(context);
  EXPECT_EQ(context->sync_device_id, reference.out);
  EXPECT_EQ(runtime.active_workspace_sync_context("u2").error(), E::SessionChanged);
  // Without an injected switch no account workspace becomes active.
  AccountRuntime bare = make_runtime();
  ASSERT_TRUE(bare.refresh_session());
  auto refused = activate_authenticated_workspace(bare, "u1");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().code(), "SYNC_NOT_CONFIGURED");
  EXPECT_EQ(refused.error().message(), "个人云同步尚未配置，请联系管理员。");
  EXPECT_FALSE(bare.workspace_active_for("u1"));
  // No workspace is active here, which gives LoginRequired; asking for another user while one is
  // active gave SessionChanged above.
  EXPECT_EQ(bare.active_workspace_sync_context("u1").error(), E::LoginRequired);
}

TEST_F(AccountWorkspaceTest, AFailingActivationWithdrawsAndKeepsTheActiveWorkspace) {
  AccountRuntime runtime = signed_in(std::unexpected(CommandError::make("WORKSPACE_PROFILE_ERROR", "x")));
  stamp_active(runtime);
  std::uint64_t generation = 0;
  {
    auto session = runtime.lock_session().value();
    // Makes the stamped marker one generation old. Otherwise the activation would find the
    // workspace already active and return before reaching the failing switch.
    generation = ++session->generation;  // a newer session: the workspace is no longer active
  }
  auto failed = activate_authenticated_workspace(runtime, "u1");
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().code(), "WORKSPACE_PROFILE_ERROR");
  auto session = runtime.lock_session().value();
  // The failed attempt must clear its own activation mark, or the session would go on looking as
  // if a switch were under way. The older marker is left exactly as it was, one generation behind.
  EXPECT_FALSE(session->activating_workspace);
  ASSERT_TRUE(session->active_workspace);
  EXPECT_EQ(session->active_workspace->generation, generation - 1);
}

TEST_F(AccountWorkspaceTest, ActivationsRefuseWhatChangedSinceTheyBegan) {
  AccountRuntime runtime = signed_in();
  // The signed-in user is u1, so an activation for u2 is refused before it starts.
  EXPECT_EQ(runtime.begin_workspace_activation("u2").error(), E::SessionChanged);
  {
    auto first = runtime.begin_workspace_activation("u1");
    ASSERT_TRUE(first);
    {
      auto session = runtime.lock_session().value();
      // Stands for a session change, such as a new sign-in, that happens between begin and ready.
      ++session->generation;
    }
    auto ran = first->with_workspace_sync_context([](const WorkspaceSyncContext&) { return 1; });
    EXPECT_EQ(ran.error(), E::SessionChanged);
    // Consumes the activation, and checks the generation again: the switch may have taken long
    // enough for the session to change, so passing the check at the start is not enough.
    EXPECT_EQ(WorkspaceActivation::mark_ready(std::move(*first)).error(), E::SessionChanged);
  }
  // Taken once the activation's scope has closed, to show that the refused attempt left neither an
  // activation mark nor an active workspace.
  auto session = runtime.lock_session().value();
  EXPECT_FALSE(session->activating_workspace);
  EXPECT_FALSE(session->active_workspace);
}

enum class WrapperState { SignedOut, NotActivated, OlderGeneration, OtherUser, NoClient };

TEST_F(AccountWorkspaceTest, WrappersRefuseBeforeTheBodyRuns) {
  struct Row {
    WrapperState state;
    E gateway;
    std::optional<E> user_id;  // none: the body runs, the user-id wrapper needs no client
    E cloud;
  };
  // The gateway and cloud wrappers need a client as well as a matching workspace, while the
  // user-id wrapper needs only the workspace. That is why NoClient is the one row in which a body
  // runs.
  const std::vector<Row> rows = {
      {WrapperState::SignedOut, E::LoginRequired, E::LoginRequired, E::LoginRequired},
      {WrapperState::NotActivated, E::LoginRequired, E::LoginRequired, E::LoginRequired},
      {WrapperState::OlderGeneration, E::LoginRequired, E::LoginRequired, E::LoginRequired},
      {WrapperState::OtherUser, E::LoginRequired, E::LoginRequired, E::SessionChanged},
      {WrapperState::NoClient, E::InvalidConfiguration, std::nullopt, E::InvalidConfiguration},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(static_cast<int>(row.state));
    std::optional<orvo::testing::ScopedEnvironment> broken;
    if (row.state == WrapperState::NoClient) {
      // Must be in place before the runtime is built, since the origin is read from the
      // environment at that point. Being declared outside the block, it lasts until the runtime of
      // this row is gone.
      broken.emplace(std::string(account::kAccountOriginVariable), "http://plain.example");
    }
    AccountRuntime runtime = make_runtime();
    EXPECT_EQ(runtime.configured(), row.state != WrapperState::NoClient);
    {
      auto session = runtime.lock_session().value();
      if (row.state != WrapperState::SignedOut)
        session->identity = account::parse_account_me(kRuntimeProfileU1).value();
      session->generation = 4;
      // The session is at generation 4, so a marker from generation 3 names the right user but
      // belongs to an earlier session and counts as no active workspace.
      if (row.state == WrapperState::OlderGeneration) session->active_workspace = WorkspaceMarker{"u1", 3};
      if (row.state == WrapperState::OtherUser) session->active_workspace = WorkspaceMarker{"u2", 4};
      if (row.state == WrapperState::NoClient) session->active_workspace = WorkspaceMarker{"u1", 4};
    }
    int ran = 0;
    // For OtherUser the cloud wrapper is asked for u2, which agrees with the marker but not with
    // the signed-in u1. The mismatch is reported as SessionChanged, where the other two wrappers
    // answer LoginRequired.
    const std::string expected_user = row.state == WrapperState::OtherUser ? "u2" : "u1";
    EXPECT_EQ(runtime.with_active_gateway_context([&](GatewayContext&) { return ++ran; }).error(),
              row.gateway);
    // Counted apart from ran, because this body is expected to run in the NoClient row while ran
    // must stay 0 in each row.
    int ran_by_id = 0;
    auto by_id = runtime.with_active_workspace_user_id([&](const std::string&) { return ++ran_by_id; });
    if (row.user_id) {
      EXPECT_EQ(by_id.error(), *row.user_id);
    } else {
      EXPECT_EQ(by_id, 1);
    }
    EXPECT_EQ(runtime
                  .with_active_cloud_integration_context(expected_user,
                                                         [&](CloudIntegrationContext&) { return ++ran; })
                  .error(),
              row.cloud);
    EXPECT_EQ(ran, 0);
    EXPECT_EQ(account::account_error(row.gateway).code(),
              row.gateway == E::LoginRequired ? "ACCOUNT_LOGIN_REQUIRED" : "ACCOUNT_NOT_CONFIGURED");
  }
  AccountRuntime poisoned = make_runtime();
  // A poisoned session lock is reported as CoordinationUnavailable, so it is not mistaken for a
  // missing login.
  poisoned.poison_session_for_test();
  EXPECT_EQ(poisoned.with_active_gateway_context([](GatewayContext&) { return 0; }).error(),
            E::CoordinationUnavailable);
}

TEST_F(AccountWorkspaceTest, AWaitingWriterGoesBeforeReadersThatArriveAfterIt) {
  AccountRuntime runtime = signed_in();
  stamp_active(runtime);
  std::mutex mutex;
  std::condition_variable changed;
  bool reader_in = false;
  bool release_reader = false;
  std::vector<std::string> order;
  auto note = [&](const std::string& what) {
    std::lock_guard lock(mutex);
    order.push_back(what);
  };
  std::thread first([&] {
    auto result = runtime.with_active_workspace_user_id([&](const std::string&) {
      std::unique_lock lock(mutex);
      // Set from inside the body, so the main thread knows that reader 1 holds the identity lock
      // before it starts the writer.
      reader_in = true;
      changed.notify_all();
      changed.wait(lock, [&] { return release_reader; });
      // Pushed directly because this thread already holds the mutex after the wait; note would
      // lock it a second time and deadlock.
      order.push_back("reader 1");
      return 0;
    });
    EXPECT_TRUE(result);
  });
  {
    std::unique_lock lock(mutex);
    changed.wait(lock, [&] { return reader_in; });
  }
  // Asks for the exclusive side of the identity lock and has to wait until reader 1 leaves its
  // body. It changes no session data, so the workspace is still active when reader 2 gets in.
  std::thread writer([&] {
    auto guard = runtime.lock_identity_transition();
    EXPECT_TRUE(guard);
    note("writer");
  });
  while (runtime.identity_lock_for_test().waiting_writers() == 0) std::this_thread::yield();
  // Started only once the writer is counted as waiting. A reader that came earlier could share the
  // lock with reader 1 and be noted ahead of the writer.
  std::thread second([&] {
    auto result = runtime.with_active_workspace_user_id([&](const std::string&) {
      note("reader 2");
      return 0;
    });
    EXPECT_TRUE(result);
  });
  {
    std::lock_guard lock(mutex);
    EXPECT_TRUE(order.empty());  // the writer waits for reader 1, reader 2 for the writer
    // Changed under the mutex that reader 1 waits with, so the wakeup cannot fall between its
    // check and its sleep.
    release_reader = true;
  }
  changed.notify_all();
  first.join();
  writer.join();
  second.join();
  // Read without the mutex, which is fine once the three threads have been joined.
  EXPECT_EQ(order, (std::vector<std::string>{"reader 1", "writer", "reader 2"}));
}

TEST_F(AccountWorkspaceTest, EveryModelCallRegistersTheDeviceFirst) {
  AccountRuntime runtime = signed_in();
  stamp_active(runtime);
  double_.server.script("/v1/agent/overview",
                        ScriptedReply::text(200, "application/json", kWorkspaceOverview));
  double_.server.script("/v1/ai/responses",
                        ScriptedReply::text(200, "application/json", R"({"requestId":"r-1"})"));
  // Marks the end of the sign-in traffic, which has a device registration of its own that must not
  // be counted below.
  const auto before = double_.server.log().size();
  for (int i = 0; i < 2; ++i) {
    auto answer = runtime.with_active_gateway_context([&](GatewayContext& c) {
      return c.invoke_with_timeout("key-" + std::to_string(i), nlohmann::json{{"input", "hi"}},
                                   std::chrono::seconds(20));
    });
    ASSERT_TRUE(answer);
    // Two results are nested: the outer one says whether the wrapper let the body run, the inner
    // one whether the model call succeeded.
    ASSERT_TRUE(*answer) << account::error_name(answer->error().error);
  }
  std::vector<std::string> paths;
  const auto log = double_.server.log();
  for (std::size_t i = before; i < log.size(); ++i) paths.push_back(log[i].path);
  // Two calls give the same three requests twice. Neither the registration from sign-in nor the
  // one from the first call is reused for the next.
  EXPECT_EQ(paths, (std::vector<std::string>{"/v1/devices", "/v1/agent/overview", "/v1/ai/responses",
                                             "/v1/devices", "/v1/agent/overview", "/v1/ai/responses"}));
}

TEST_F(AccountWorkspaceTest, ARefusedOrSlowRegistrationSendsNoModelRequest) {
  AccountRuntime runtime = signed_in();
  stamp_active(runtime);
  double_.server.script("/v1/agent/overview",
                        ScriptedReply::text(200, "application/json", kWorkspaceOverview));
  // Scripted after sign-in, so the refresh still registered with the fixture's 200 reply and only
  // the model call meets the refusal.
  double_.server.script("/v1/devices",
                        ScriptedReply::text(403, "application/json", R"({"error":"forbidden"})"));
  auto refused = runtime.with_active_gateway_context([](GatewayContext& c) {
    return c.invoke_with_timeout("key-1", nlohmann::json{{"input", "hi"}}, std::chrono::seconds(20));
  });
  ASSERT_TRUE(refused);
  // The body did run, so the outer result holds a value; the refusal is found in the inner one.
  ASSERT_FALSE(*refused);
  EXPECT_EQ(requests_to("/v1/ai/responses"), 0);

  auto gate = std::make_shared<Gate>();
  ScriptedReply held = ScriptedReply::text(200, "application/json", R"({"device":{}})");
  // The double keeps this reply back until the gate opens, so the registration uses up the whole
  // 300 milliseconds given to the call below.
  held.hold = gate;
  double_.server.script("/v1/devices", held);
  const auto before = double_.server.log().size();
  auto late = runtime.with_active_gateway_context([](GatewayContext& c) {
    return c.invoke_with_timeout("key-2", nlohmann::json{{"input", "hi"}}, std::chrono::milliseconds(300));
  });
  // Opened before the assertions, so that an early return from a failed one cannot leave the
  // server holding the reply.
  gate->open();
  ASSERT_TRUE(late);
  ASSERT_FALSE(*late);
  EXPECT_EQ(account::account_error(late->error().error).code(), "AGENT_CONTEXT_TOO_LARGE");
  // The one new entry is the held registration. The time limit covers the whole sequence, so once
  // it has run out neither the overview nor the model request is sent.
  EXPECT_EQ(double_.server.log().size(), before + 1);
  EXPECT_EQ(requests_to("/v1/ai/responses"), 0);
}

}  // namespace
}  // namespace orvo::desktop::account_runtime
