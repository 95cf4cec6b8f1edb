/*
 * Tests how the client fetches the gateway overview: it asks first without an organization header
 * and asks again with the chosen organization when the answer says organization mode. The server's
 * handler answers by whether that header is present, and the log shows how many asks were made.
 * Further tests cover refused inputs, status mapping, the response size limit and a sign-out
 * during the request. The last test runs the whole chain from registration through the overview to
 * the model call and fixes the order of the requests.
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
using orvo::testing::ScriptedReply;
using E = AccountClientError;

constexpr std::uint64_t kOverviewNow = 1'800'000'000;

// A complete personal answer. Tests of statuses and sizes reuse it as a body known to parse, so
// that a failure there must come from something else.
const std::string kPersonal =
    R"({"mode":"personal","userId":"user-1","personal":{"entitlements":{"planCode":"free","model":"m","dailyRequestLimit":20,"requestsPerMinute":10,"maxOutputTokens":4096},"usage":{"usageDate":"2026-12-14","requestCount":3,"dailyRequestLimit":20,"resetAt":"2026-12-15T00:00:00+08:00"}},"organization":null})";
// Organization mode with no organization filled in, which is the answer that leads to the second
// ask.
const std::string kOrganizationBare =
    R"({"mode":"organization","userId":"user-1","personal":null,"organization":null})";
// The answer to the second ask. It is read successfully although the product is closed, access is
// revoked, usage is null and the "personal" key is absent.
const std::string kOrganizationChosen =
    R"({"mode":"organization","userId":"user-1","organization":{"organizationId":"org-1","organizationName":"Team","productStatus":"closed","accessStatus":"revoked","entitlements":{"planCode":"team","model":"m","monthlyTokenLimit":100,"requestsPerMinute":5,"maxOutputTokens":100},"usage":null}})";

// Every test starts signed in with an access token good for an hour, so no refresh gets in the way
// of the overview requests.
class GatewayOverviewRequestTest : public ::testing::Test {
 protected:
  GatewayOverviewRequestTest() {
    auto config =
        AccountClientConfig::create(double_.server.origin(), double_.server.origin() + "/base/").value();
    client.emplace(AccountClient::with_transport(
        config, store, http::BlockingHttpTransport::create(),
        AccountClock{[this]() -> AccountResult<std::uint64_t> { return now.load(); }}));
    AccountDouble::Pair pair = double_.mint();
    store->set(StoredCredentials::with_refresh_state(
                   core::SecretText(pair.access_token), core::SecretText(pair.refresh_token), now + 3600,
                   now + 86'400, std::string(kFullScope), true, std::nullopt)
                   .value());
  }

  // Answers the first ask (no header) with `first` and the second with `second`.
  void answer(std::string first, std::string second = "") {
    // The handler runs after answer() has returned, so it captures both texts by value. It decides
    // by the header and not by a count, which lets one test fetch the overview several times.
    double_.server.handle("/v1/agent/overview", [first, second](const orvo::testing::LoggedRequest& r) {
      bool with_header = r.header("x-orvo-organization-id").has_value();
      // When no second text was given, an unexpected second ask gets an empty body.
      return ScriptedReply::text(200, "application/json", with_header ? second : first);
    });
  }
  // Picks the overview requests out of the full log, so their count is unaffected by other calls.
  // It returns copies of the entries logged so far; later requests need a new call.
  std::vector<orvo::testing::LoggedRequest> asks() const {
    std::vector<orvo::testing::LoggedRequest> out;
    for (auto& r : double_.server.log()) {
      if (r.path == "/v1/agent/overview") out.push_back(r);
    }
    return out;
  }

  orvo::testing::TrustTestCa trust;
  AccountDouble double_;
  std::atomic<std::uint64_t> now{kOverviewNow};
  std::shared_ptr<MemoryTokenStore> store = std::make_shared<MemoryTokenStore>();
  std::optional<AccountClient> client;
};

// The chosen organization must not appear in the first ask. As personal mode ends the exchange
// there, "org-1" is never sent.
TEST_F(GatewayOverviewRequestTest, APersonalAnswerEndsAfterOneAskEvenWithAnOrganizationChosen) {
  answer(kPersonal);
  auto overview = client->gateway_overview_before("user-1", std::string("org-1"), std::nullopt);
  ASSERT_TRUE(overview) << error_name(overview.error());
  EXPECT_EQ(overview->mode, "personal");
  ASSERT_EQ(asks().size(), 1u);
  EXPECT_EQ(asks()[0].header("x-orvo-organization-id"), std::nullopt);
  EXPECT_EQ(asks()[0].method, "GET");
}

TEST_F(GatewayOverviewRequestTest, OrganizationModeAsksAgainWithTheChosenOrganization) {
  answer(kOrganizationBare, kOrganizationChosen);
  auto overview = client->gateway_overview_before("user-1", std::string("org-1"), std::chrono::seconds(30));
  ASSERT_TRUE(overview) << error_name(overview.error());
  ASSERT_TRUE(overview->organization);
  EXPECT_EQ(overview->organization->organization_id, "org-1");
  // The first ask returns the bare organization answer and the second, carrying "org-1", returns
  // the filled one.
  ASSERT_EQ(asks().size(), 2u);
  EXPECT_EQ(asks()[1].header("x-orvo-organization-id"), "org-1");
  // Without a chosen organization the bare answer is the result after one ask.
  auto bare = client->gateway_overview_before("user-1", std::nullopt, std::nullopt);
  ASSERT_TRUE(bare);
  EXPECT_FALSE(bare->organization);
  // Two asks from the first fetch and one from this fetch make three.
  EXPECT_EQ(asks().size(), 3u);
  // Another organization in the second answer is refused.
  EXPECT_EQ(client->gateway_overview_before("user-1", std::string("org-2"), std::nullopt).error(),
            E::InvalidResponse);
}

// The first four calls are refused locally: an id with a dot, an empty id, an organization id of
// 129 characters and a budget of zero. The empty list of asks confirms that none was sent.
TEST_F(GatewayOverviewRequestTest, InputsAndStatusesMapToErrors) {
  EXPECT_EQ(client->gateway_overview_before("user.1", std::nullopt, std::nullopt).error(),
            E::InvalidConfiguration);
  EXPECT_EQ(client->gateway_overview_before("", std::nullopt, std::nullopt).error(), E::InvalidConfiguration);
  EXPECT_EQ(client->gateway_overview_before("user-1", std::string(129, 'o'), std::nullopt).error(),
            E::InvalidConfiguration);
  EXPECT_EQ(client->gateway_overview_before("user-1", std::nullopt, std::chrono::nanoseconds(0)).error(),
            E::DeadlineExceeded);
  EXPECT_TRUE(asks().empty());
  struct Row {
    int status;
    std::string type;
    std::string message;
  };
  // Every row is sent with a valid personal body, so the status or the content type alone causes
  // the failure. Here 204 and 302 are rejections, and a 200 needs application/json itself: the
  // related application/problem+json and a missing type are both refused.
  const std::vector<Row> rows = {
      {401, "application/json", "AI Gateway 请求被拒绝"},
      {402, "application/json", "今日 Agent 调用次数已用完"},
      {403, "application/json", "当前账户未开通 Agent 或没有使用权限"},
      {404, "application/json", "AI Gateway 请求被拒绝"},
      {204, "application/json", "AI Gateway 请求被拒绝"},
      {302, "application/json", "AI Gateway 请求被拒绝"},
      {429, "application/json", "Agent 请求过于频繁，请稍后重试"},
      {503, "application/json", "AI Gateway 暂时不可用；本地功能不受影响"},
      {200, "application/problem+json", "服务端响应不符合协议"},
      {200, "", "服务端响应不符合协议"},
  };
  for (const Row& row : rows) {
    double_.server.script("/v1/agent/overview", ScriptedReply::text(row.status, row.type, kPersonal));
    auto overview = client->gateway_overview_before("user-1", std::nullopt, std::nullopt);
    ASSERT_FALSE(overview) << row.status;
    EXPECT_EQ(message(overview.error()), row.message) << row.status << " " << row.type;
  }
  // The media type is matched without regard to case, and the charset parameter does not matter.
  double_.server.script("/v1/agent/overview",
                        ScriptedReply::text(200, "Application/JSON; charset=utf-8", kPersonal));
  EXPECT_TRUE(client->gateway_overview_before("user-1", std::nullopt, std::nullopt));
}

TEST_F(GatewayOverviewRequestTest, AnOverviewOfTheLimitIsReadAndOneByteMoreIsTooLarge) {
  // Spaces after a JSON value are legal whitespace, so the padding brings the body to exactly
  // kAccountResponseBytes without changing what it says.
  std::string exact = kPersonal + std::string(kAccountResponseBytes - kPersonal.size(), ' ');
  double_.server.script("/v1/agent/overview", ScriptedReply::text(200, "application/json", exact));
  EXPECT_TRUE(client->gateway_overview_before("user-1", std::nullopt, std::nullopt));
  // One more space changes nothing but the size, so the error can come only from the limit.
  double_.server.script("/v1/agent/overview", ScriptedReply::text(200, "application/json", exact + " "));
  EXPECT_EQ(message(client->gateway_overview_before("user-1", std::nullopt, std::nullopt).error()),
            "响应正文超过安全上限");
}

// The reply itself is a good 200, but the session it was requested under has ended, so the caller
// must log in again and does not get the overview.
TEST_F(GatewayOverviewRequestTest, ASignOutWhileTheOverviewIsOnItsWayNeedsANewLogin) {
  auto gate = std::make_shared<orvo::testing::Gate>();
  ScriptedReply held = ScriptedReply::text(200, "application/json", kPersonal);
  held.hold = gate;
  double_.server.script("/v1/agent/overview", held);
  // Filled by the caller thread and read after the join.
  std::optional<AccountResult<core::gateway::GatewayOverview>> result;
  std::thread caller([&] { result = client->gateway_overview_before("user-1", std::nullopt, std::nullopt); });
  // The sign-out has to fall between sending the request and receiving the reply; this wait
  // guarantees the first half and the closed gate the second.
  gate->wait_arrivals(1);
  ASSERT_TRUE(client->begin_session_invalidation(false, std::nullopt, false));
  gate->open();
  caller.join();
  ASSERT_TRUE(result && !result->has_value());
  EXPECT_EQ(message(result->error()), "需要重新授权");
}

TEST_F(GatewayOverviewRequestTest, AJsonModelCallLogsRegistrationOverviewAndCall) {
  answer(kOrganizationBare, kOrganizationChosen);
  double_.server.script("/v1/devices", ScriptedReply::text(200, "application/json", R"({"device":{}})"));
  double_.server.script("/v1/ai/responses",
                        ScriptedReply::text(200, "application/json", R"({"requestId":"r-1"})"));
  ASSERT_TRUE(client->register_gateway_device_before("device-1", kGatewayDeviceName, kGatewayDevicePlatform,
                                                     "0.1.64", std::chrono::seconds(60)));
  // Preparing for an account fetches the overview itself, which accounts for both GET requests in
  // the list below. The dispatch adds only the final POST.
  auto call = client->prepare_ai_gateway_for_account_with_timeout("user-1", std::string("org-1"), "device-1",
                                                                  "call-1", nlohmann::json{{"messages", {}}},
                                                                  std::chrono::seconds(60));
  ASSERT_TRUE(call) << error_name(call.error());
  auto reply = client->dispatch_ai_gateway(*call);
  ASSERT_TRUE(reply);
  std::vector<std::string> seen;
  for (auto& r : double_.server.log()) seen.push_back(r.method + " " + r.path);
  // The full list is compared, so an extra request such as a token refresh or a repeated
  // registration would fail the test too.
  EXPECT_EQ(seen, (std::vector<std::string>{"POST /v1/devices", "GET /v1/agent/overview",
                                            "GET /v1/agent/overview", "POST /v1/ai/responses"}));
  // The organization used for the second overview ask is carried on to the model call.
  EXPECT_EQ(double_.server.log().back().header("x-orvo-organization-id"), "org-1");
  // Organization mode without a chosen organization cannot call the model.
  auto refused = client->prepare_ai_gateway_for_account_with_timeout(
      "user-1", std::nullopt, "device-1", "call-2", nlohmann::json::object(), std::chrono::seconds(60));
  // The overview still reports organization mode, and with no organization chosen there is nothing
  // to bill the call to, so preparation fails with a code of its own.
  EXPECT_EQ(code(refused.error()), "AGENT_ORGANIZATION_REQUIRED");
}

}  // namespace
}  // namespace orvo::desktop::account
