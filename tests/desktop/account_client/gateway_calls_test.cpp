/*
 * Drives the account client's device registration, daily metrics report and diagnostics target
 * against a scripted test server and checks what went out and which error came back. The tests put
 * credentials straight into the memory token store that the client shares, so no login is needed.
 * Token age is judged by a fixed fake clock, while the budgets handed to the calls run out in real
 * time. The server's request log is the evidence for path, headers and body, and an empty log
 * shows that a call was refused locally.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "desktop/account_client/account_client.h"
#include "desktop/http/blocking_http_transport.h"
#include "tests/support/account_double.h"

namespace orvo::desktop::account {
namespace {

using orvo::testing::AccountDouble;
using orvo::testing::Gate;
using orvo::testing::ScriptedReply;
using E = AccountClientError;

constexpr std::uint64_t kCallsNow = 1'800'000'000;

// The second configured URL carries "/base/path/" so that a request built from it would differ
// visibly from one built from the bare origin. The fake clock is never moved: a test changes the
// token's remaining life by storing new credentials.
class GatewayCallsTest : public ::testing::Test {
 protected:
  GatewayCallsTest() {
    auto config =
        AccountClientConfig::create(double_.server.origin(), double_.server.origin() + "/base/path/").value();
    // The clock callback captures the fixture and reads `now` whenever the client asks, so the
    // client must not outlive the fixture.
    client.emplace(AccountClient::with_transport(
        config, store, http::BlockingHttpTransport::create(),
        AccountClock{[this]() -> AccountResult<std::uint64_t> { return now.load(); }}));
  }

  // Replaces the stored credentials with a newly minted pair whose access token expires `seconds`
  // after the fake time. sign_in(59), for example, gives an expiry of 1,800,000,059. The refresh
  // token gets a full day, so only the access token's age varies between tests.
  void sign_in(std::uint64_t seconds) {
    AccountDouble::Pair pair = double_.mint();
    store->set(StoredCredentials::with_refresh_state(
                   core::SecretText(pair.access_token), core::SecretText(pair.refresh_token), now + seconds,
                   now + 86'400, std::string(kFullScope), true, std::nullopt)
                   .value());
  }

  AccountResult<void> do_register(std::optional<std::chrono::nanoseconds> budget = std::nullopt) {
    return client->register_gateway_device_before("device-1", kGatewayDeviceName, kGatewayDevicePlatform,
                                                  "0.1.64", budget);
  }

  // Declared first, so it is constructed before the server and the client and destroyed after
  // both.
  orvo::testing::TrustTestCa trust;
  AccountDouble double_;
  // Atomic because the client may read the clock from a second thread, as the refresher in the
  // last test does.
  std::atomic<std::uint64_t> now{kCallsNow};
  // Shared with the client, so a test can swap the credentials under it and peek at the token it
  // should have sent.
  std::shared_ptr<MemoryTokenStore> store = std::make_shared<MemoryTokenStore>();
  // Optional because the client can be built only after the config exists. Being the last member
  // it is destroyed first, while the clock value, store and server it uses are still there.
  std::optional<AccountClient> client;
};

TEST_F(GatewayCallsTest, RegistrationSendsTheDeviceAtTheOriginRoot) {
  sign_in(3600);
  double_.server.script("/v1/devices", ScriptedReply::text(200, "application/json", R"({"device":{}})"));
  ASSERT_TRUE(do_register());
  auto log = double_.server.log();
  ASSERT_EQ(log.size(), 1u);
  EXPECT_EQ(log[0].method, "POST");
  EXPECT_EQ(log[0].path, "/v1/devices");
  // Comparing the whole text fixes the key order and the absence of spaces as well as the values.
  // The name and platform come from the constants that do_register passes.
  EXPECT_EQ(log[0].body,
            R"({"appVersion":"0.1.64","deviceId":"device-1","name":"Orvo Plen Linux","platform":"linux"})");
  EXPECT_EQ(log[0].header("authorization"), "Bearer " + std::string(store->peek()->access_token().view()));
  EXPECT_EQ(log[0].header("content-type"), "application/json");
  EXPECT_EQ(log[0].header("accept"), "application/json");
  // Every call registers anew.
  ASSERT_TRUE(do_register());
  // One scripted reply serves both calls, and the second log entry shows that a success is not
  // remembered.
  EXPECT_EQ(double_.server.log().size(), 2u);
}

// Each row spoils one field and leaves the others valid, so a refusal can be traced to that field.
TEST_F(GatewayCallsTest, RegistrationRefusesBadDeviceTextsBeforeSending) {
  sign_in(3600);
  struct Row {
    std::string name;
    std::string device_id;
    std::string device_name;
    std::string platform;
    std::string version;
  };
  // The name of 121 and the id of 129 are one over the lengths accepted at the end of this test.
  // The NUL row needs the explicit length 4; without it the string would stop at "0.1" and hold no
  // NUL.
  const std::vector<Row> rows = {
      {"121-byte name", "device-1", std::string(121, 'n'), "linux", "0.1.64"},
      {"blank platform", "device-1", "Orvo Plen Linux", " \t", "0.1.64"},
      {"version with NUL", "device-1", "Orvo Plen Linux", "linux", std::string("0.1\0", 4)},
      {"device id with a dot", "device.1", "Orvo Plen Linux", "linux", "0.1.64"},
      {"device id of 129", std::string(129, 'd'), "Orvo Plen Linux", "linux", "0.1.64"},
  };
  for (const Row& row : rows) {
    auto result = client->register_gateway_device_before(row.device_id, row.device_name, row.platform,
                                                         row.version, std::nullopt);
    ASSERT_FALSE(result) << row.name;
    EXPECT_EQ(code(result.error()), "ACCOUNT_NOT_CONFIGURED") << row.name;
  }
  // A budget of zero is already spent, so it has to fail before the request leaves; the empty log
  // below covers this call too.
  EXPECT_EQ(do_register(std::chrono::nanoseconds(0)).error(), E::DeadlineExceeded);
  EXPECT_TRUE(double_.server.log().empty());
  // The largest accepted lengths, 128 and 120, pass the local checks and reach the server. This
  // must follow the empty-log check because it does send.
  EXPECT_TRUE(client
                  ->register_gateway_device_before(std::string(128, 'd'), std::string(120, 'n'), "linux",
                                                   "0.1.64",
                                                   std::nullopt)
                  .error() == E::GatewayRequestRejected);  // the unscripted path answers 404
}

// A row without a message expects success. Success needs exactly status 200, a JSON content type
// and a non-null device, so a 201 with a good body is still rejected.
TEST_F(GatewayCallsTest, RegistrationRepliesMapToErrors) {
  sign_in(3600);
  struct Row {
    std::string name;
    ScriptedReply reply;
    std::optional<std::string> message;
  };
  const std::vector<Row> rows = {
      {"device object", ScriptedReply::text(200, "application/json", R"({"device":{"id":"x"}})"),
       std::nullopt},
      {"device null", ScriptedReply::text(200, "application/json", R"({"device":null})"),
       "服务端响应不符合协议"},
      {"not JSON", ScriptedReply::text(200, "application/json", "device"), "服务端响应不符合协议"},
      {"text/plain", ScriptedReply::text(200, "text/plain", R"({"device":{}})"), "服务端响应不符合协议"},
      {"201", ScriptedReply::text(201, "application/json", R"({"device":{}})"), "AI Gateway 请求被拒绝"},
      {"401", ScriptedReply::text(401, "", ""), "AI Gateway 请求被拒绝"},
      {"403", ScriptedReply::text(403, "", ""), "当前账户未开通 Agent 或没有使用权限"},
      {"429", ScriptedReply::text(429, "", ""), "Agent 请求过于频繁，请稍后重试"},
      {"503", ScriptedReply::text(503, "", ""), "AI Gateway 暂时不可用；本地功能不受影响"},
      {"302", ScriptedReply::text(302, "", ""), "AI Gateway 请求被拒绝"},
  };
  for (const Row& row : rows) {
    double_.server.script("/v1/devices", row.reply);
    auto result = do_register();
    EXPECT_EQ(result.has_value(), !row.message) << row.name;
    // The error is read only when there is one; a row that wrongly succeeds is reported above and
    // the loop goes on.
    if (row.message && !result) {
      EXPECT_EQ(message(result.error()), *row.message) << row.name;
    }
  }
}

// The gate opens only after the call has returned, so the 300 ms budget is what ends the call and
// not the reply.
TEST_F(GatewayCallsTest, AHeldRegistrationEndsAtTheBudget) {
  sign_in(3600);
  auto gate = std::make_shared<Gate>();
  ScriptedReply held = ScriptedReply::text(200, "application/json", R"({"device":{}})");
  held.hold = gate;
  double_.server.script("/v1/devices", held);
  auto result = do_register(std::chrono::milliseconds(300));
  // Opened before the assertion, because a failing ASSERT leaves the test at once and the reply
  // would stay held.
  gate->open();
  ASSERT_FALSE(result);
  EXPECT_EQ(message(result.error()), "Agent 处理时间已超过当前任务上限");
}

TEST_F(GatewayCallsTest, DailyMetricsGoWithTheirKeysInOrder) {
  sign_in(3600);
  ClientDailyMetricsPayload payload;
  payload.report_date = "2026-12-14";
  payload.workspace_key = "sha256:" + std::string(64, 'a');
  payload.document_count = 1;
  // The largest 64-bit unsigned value, 2^64 - 1. It would not survive a detour through a double or
  // a signed integer.
  payload.local_agent_invocation_count = 18'446'744'073'709'551'615ull;
  struct Row {
    std::string name;
    ScriptedReply reply;
    std::optional<E> error;
  };
  // Both 200 and 202 count, but `accepted` must be the boolean true, not the text "true". Client
  // errors are not one group: 404 and 422 are rejections, while 400 is an invalid response.
  const std::vector<Row> rows = {
      {"202 accepted", ScriptedReply::text(202, "application/json", R"({"accepted":true})"), std::nullopt},
      {"200 accepted", ScriptedReply::text(200, "application/json; charset=utf-8", R"({"accepted":true})"),
       std::nullopt},
      {"accepted false", ScriptedReply::text(202, "application/json", R"({"accepted":false})"),
       E::InvalidResponse},
      {"accepted as text", ScriptedReply::text(202, "application/json", R"({"accepted":"true"})"),
       E::InvalidResponse},
      {"404", ScriptedReply::text(404, "", ""), E::RequestRejected},
      {"422", ScriptedReply::text(422, "", ""), E::RequestRejected},
      {"400", ScriptedReply::text(400, "", ""), E::InvalidResponse},
      {"429", ScriptedReply::text(429, "", ""), E::RateLimited},
      {"503", ScriptedReply::text(503, "", ""), E::AccountUnavailable},
  };
  for (const Row& row : rows) {
    double_.server.script("/v1/analytics/client-daily", row.reply);
    auto result = client->report_client_daily_metrics("device-1", payload);
    EXPECT_EQ(result.has_value(), !row.error) << row.name;
    if (row.error && !result) {
      EXPECT_EQ(result.error(), *row.error) << row.name;
    }
  }
  // The last entry belongs to the 503 row; every row sends the same payload, so its body serves as
  // well as another.
  auto sent = double_.server.log().back();
  EXPECT_EQ(sent.path, "/v1/analytics/client-daily");
  EXPECT_EQ(sent.header("x-orvo-device-id"), "device-1");
  EXPECT_EQ(sent.header("content-type"), "application/json");
  // ordered_json keeps the keys as they stand in the text. Plain nlohmann::json would sort them
  // and hide the order that was sent.
  auto body = nlohmann::ordered_json::parse(sent.body);
  std::vector<std::string> keys;
  for (auto& [key, value] : body.items()) keys.push_back(key);
  // All 21 keys are expected although the test sets only four fields, so counts left at their
  // defaults must be sent too.
  const std::vector<std::string> expected = {"reportDate",
                                             "workspaceKey",
                                             "documentCount",
                                             "activeDocumentCount",
                                             "archivedDocumentCount",
                                             "deletedDocumentCount",
                                             "blockCount",
                                             "notebookCount",
                                             "sourceFileCount",
                                             "readySourceFileCount",
                                             "attachmentCount",
                                             "attachmentBytes",
                                             "taskCount",
                                             "activeTaskCount",
                                             "completedTaskCount",
                                             "failedTaskCount",
                                             "agentRunCount",
                                             "completedAgentRunCount",
                                             "agentModelCallCount",
                                             "agentToolCallCount",
                                             "localAgentInvocationCount"};
  EXPECT_EQ(keys, expected);
  EXPECT_EQ(body["localAgentInvocationCount"].get<std::uint64_t>(), 18'446'744'073'709'551'615ull);
  EXPECT_EQ(client->report_client_daily_metrics("device 1", payload).error(), E::InvalidConfiguration);
}

// Tokens with 59 and 61 seconds left fall on either side of the freshness limit. A stale token
// does not fail the call: the target comes back without one.
TEST_F(GatewayCallsTest, TheDiagnosticsTargetCarriesOnlyAFreshToken) {
  sign_in(59);
  auto target = client->client_diagnostic_upload_target();
  ASSERT_TRUE(target);
  EXPECT_EQ(target->url.href(), double_.server.origin() + "/v1/client-diagnostics");
  EXPECT_FALSE(target->access_token);
  sign_in(61);
  target = client->client_diagnostic_upload_target();
  ASSERT_TRUE(target && target->access_token);
  EXPECT_EQ(target->access_token->view(), store->peek()->access_token().view());
  EXPECT_TRUE(double_.server.log().empty());  // never refreshes

  // While a refresh is in flight: no token, and no waiting for it.
  sign_in(30);
  // With 30 seconds left the stored token is due for a refresh, which this gate keeps unanswered.
  auto gate = std::make_shared<Gate>();
  double_.hold_next_refresh(gate);
  std::thread refresher([&] { (void)client->current_access_token_before(std::nullopt); });
  // Without this wait the target could be requested before the refresh had reached the server, and
  // the check would prove nothing.
  gate->wait_arrivals(1);
  sign_in(3600);  // a fresh token in the store is still not handed out
  target = client->client_diagnostic_upload_target();
  ASSERT_TRUE(target);
  EXPECT_FALSE(target->access_token);
  // The gate must open before the join, since the refresher is blocked on the held reply.
  gate->open();
  refresher.join();
}

}  // namespace
}  // namespace orvo::desktop::account
