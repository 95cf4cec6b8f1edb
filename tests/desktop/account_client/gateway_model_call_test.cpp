/*
 * Tests the two steps of a model call: preparing a request, which settles body, headers, timeout
 * and size, and dispatching it as a JSON or a streamed exchange. Preparation errors are plain
 * account errors, while dispatch failures carry details such as a kind or a request id. The
 * fixture signs in with a token good for an hour on a fixed fake clock, so the server log holds
 * model calls and no refreshes. Scripted replies then map statuses, error codes and content types
 * to results, and gates hold replies back to test time limits and a logout in mid-exchange.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <nlohmann/json.hpp>
#include <string>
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
using Kind = GatewayDispatchFailure::Kind;

constexpr std::uint64_t kModelCallNow = 1'800'000'000;

// Every test starts signed in. The configured base path "/base/path/" must not show up in the
// gateway URL, which is built from the origin alone.
class GatewayModelCallTest : public ::testing::Test {
 protected:
  GatewayModelCallTest() {
    auto config =
        AccountClientConfig::create(double_.server.origin(), double_.server.origin() + "/base/path/").value();
    client.emplace(AccountClient::with_transport(
        config, store, http::BlockingHttpTransport::create(),
        AccountClock{[this]() -> AccountResult<std::uint64_t> { return now.load(); }}));
    AccountDouble::Pair pair = double_.mint();
    store->set(StoredCredentials::with_refresh_state(
                   core::SecretText(pair.access_token), core::SecretText(pair.refresh_token), now + 3600,
                   now + 86'400, std::string(kFullScope), true, std::nullopt)
                   .value());
  }

  // The default of 150 seconds lies above the 120-second request timeout, so a call prepared with
  // it is not bound by the task's time. Tests of the time limit pass a smaller value.
  AccountResult<PreparedGatewayCall> prepare(
      const nlohmann::json& body, bool stream = false,
      std::optional<std::chrono::nanoseconds> left = std::chrono::seconds(150),
      std::optional<std::string> organization = std::nullopt) {
    return client->prepare_ai_gateway_request(organization, "device-1", "call-1", body, left, stream);
  }

  orvo::testing::TrustTestCa trust;
  AccountDouble double_;
  std::atomic<std::uint64_t> now{kModelCallNow};
  std::shared_ptr<MemoryTokenStore> store = std::make_shared<MemoryTokenStore>();
  std::optional<AccountClient> client;
  // A minimal body for tests that don't look at it. The streaming tests use it too and select
  // streaming through the `stream` argument.
  const nlohmann::json request = {
      {"messages", nlohmann::json::array()}, {"temperature", 0}, {"stream", false}};
};

TEST_F(GatewayModelCallTest, APreparedCallGoesToTheOriginRootWithItsHeaders) {
  // nlohmann reads a list of pairs that each start with a string as an object, so this is an
  // object with three keys. They are given unsorted on purpose of the comparison below: the sent
  // body has them in alphabetical order, and the zero is kept.
  auto call = prepare({{"temperature", 0.2}, {"maxOutputTokens", 0}, {"messages", nlohmann::json::array()}},
                      false, std::chrono::seconds(150), "org-1");
  ASSERT_TRUE(call);
  EXPECT_EQ(call->request.url.href(), double_.server.origin() + "/v1/ai/responses");
  EXPECT_EQ(call->request.body.view(), R"({"maxOutputTokens":0,"messages":[],"temperature":0.2})");
  // Of the 150 seconds left the request may use 120. Since that cap and not the time left sets the
  // timeout, deadline_bound is false.
  EXPECT_EQ(call->request.timeout, std::chrono::seconds(120));
  EXPECT_FALSE(call->deadline_bound);
  std::vector<std::string> names;
  for (const auto& h : call->request.headers) names.emplace_back(h.name);
  // The organization header is expected because "org-1" was passed to prepare above.
  EXPECT_EQ(names, (std::vector<std::string>{"authorization", "x-orvo-device-id", "idempotency-key",
                                             "content-type", "accept", "x-orvo-organization-id"}));
  // 500 microseconds must round up to 1 ms, not down to a timeout of zero. Real time runs during
  // preparation, so the budget may also be gone, and both outcomes are accepted.
  auto half_ms = prepare(request, false, std::chrono::microseconds(500));
  if (half_ms) {  // the token needed no refresh, so some of the half millisecond may be left
    EXPECT_EQ(half_ms->request.timeout, std::chrono::milliseconds(1));
    EXPECT_TRUE(half_ms->deadline_bound);
  } else {
    EXPECT_EQ(half_ms.error(), E::DeadlineExceeded);
  }
  // An idempotency key of 161 characters is refused during preparation, and so is one with a dot
  // below.
  EXPECT_EQ(client
                ->prepare_ai_gateway_request(std::nullopt, "device-1", std::string(161, 'k'), request,
                                             std::nullopt, false)
                .error(),
            E::InvalidConfiguration);
  EXPECT_EQ(
      client->prepare_ai_gateway_request(std::nullopt, "device-1", "call.1", request, std::nullopt, false)
          .error(),
      E::InvalidConfiguration);
  EXPECT_EQ(prepare(request, false, std::chrono::nanoseconds(0)).error(), E::DeadlineExceeded);
}

// The limit applies to the serialized body, so the text is sized to land exactly on it. 'x' needs
// no escaping and takes one byte each.
TEST_F(GatewayModelCallTest, RequestsUpToFourMebibytesAreSent) {
  // {"messages":"xxx..."} of exactly 4,194,304 bytes, then one more.
  const std::size_t overhead = std::string(R"({"messages":""})").size();
  // The wrapper takes 15 bytes, which leaves 4,194,304 - 15 = 4,194,289 for the text.
  nlohmann::json exact = {{"messages", std::string(kGatewayRequestBytes - overhead, 'x')}};
  nlohmann::json over = {{"messages", std::string(kGatewayRequestBytes - overhead + 1, 'x')}};
  double_.server.script("/v1/ai/responses",
                        ScriptedReply::text(200, "application/json", R"({"requestId":"r-1"})"));
  auto call = prepare(exact);
  ASSERT_TRUE(call);
  EXPECT_EQ(call->request.body.size(), kGatewayRequestBytes);
  auto sent = client->dispatch_ai_gateway(*call);
  ASSERT_TRUE(sent);
  EXPECT_EQ(sent->request_id, "r-1");
  EXPECT_EQ(double_.server.log().back().body.size(), kGatewayRequestBytes);
  // The oversized body already fails in prepare, so nothing is dispatched and the log stays at one
  // entry.
  EXPECT_EQ(prepare(over).error(), E::RequestTooLarge);
  EXPECT_EQ(double_.server.log().size(), 1u);
}

// The status alone does not decide the outcome; the error code in the body can change it. A bare
// 409 is Unavailable, but with either of the two listed codes it is Rejected. In the same way 503
// turns into a rejection when the code says the output was truncated.
TEST_F(GatewayModelCallTest, JsonCallStatusTable) {
  struct Row {
    int status;
    std::string body;
    Kind kind;
    std::optional<std::string> message;  // for Rejected
  };
  // Builds a body such as {"error":{"code":"MODEL_INPUT_TOO_LARGE"}}.
  auto error_body = [](std::string code) { return R"({"error":{"code":")" + code + R"("}})"; };
  // 204, 302 and 201 count as protocol errors even though 201 is a success status: only 200 is
  // taken as a reply.
  const std::vector<Row> rows = {
      {400, "", Kind::Rejected, "AI Gateway 请求被拒绝"},
      {401, "", Kind::Rejected, "AI Gateway 请求被拒绝"},
      {422, "", Kind::Rejected, "AI Gateway 请求被拒绝"},
      {402, error_body("DAILY_QUOTA_EXHAUSTED"), Kind::Rejected, "今日个人 Agent 免费调用次数已用完"},
      {402, "", Kind::Rejected, "今日 Agent 调用次数已用完"},
      {403, "", Kind::Rejected, "当前账户未开通 Agent 或没有使用权限"},
      {408, "", Kind::Unavailable, std::nullopt},
      {409, error_body("IDEMPOTENCY_KEY_REUSED"), Kind::Rejected, "AI Gateway 请求被拒绝"},
      {409, error_body("REQUEST_ALREADY_PROCESSED"), Kind::Rejected, "AI Gateway 请求被拒绝"},
      {409, "", Kind::Unavailable, std::nullopt},
      {413, error_body("MODEL_INPUT_TOO_LARGE"), Kind::Rejected, "模型输入超过当前能力上限"},
      {413, "", Kind::Rejected, "AI Gateway 请求被拒绝"},
      {429, "", Kind::Rejected, "Agent 请求过于频繁，请稍后重试"},
      {503, error_body("MODEL_OUTPUT_TRUNCATED"), Kind::Rejected, "模型输出达到长度限制"},
      {503, "", Kind::Unavailable, std::nullopt},
      {204, "", Kind::Rejected, "服务端响应不符合协议"},
      {302, "", Kind::Rejected, "服务端响应不符合协议"},
      {201, "{}", Kind::Rejected, "服务端响应不符合协议"},
  };
  for (const Row& row : rows) {
    ScriptedReply reply = ScriptedReply::text(row.status, "application/json", row.body);
    reply.headers.emplace_back("X-Request-Id", "hdr-1");
    double_.server.script("/v1/ai/responses", reply);
    auto result = client->dispatch_ai_gateway(prepare(request).value());
    ASSERT_FALSE(result) << row.status << " " << row.body;
    EXPECT_EQ(result.error().kind, row.kind) << row.status << " " << row.body;
    // None of these bodies holds a request id, so the header has to supply it, on failures as
    // well.
    EXPECT_EQ(result.error().request_id, "hdr-1") << row.status;
    if (row.message) {
      EXPECT_EQ(message(result.error().reported()), *row.message) << row.status << " " << row.body;
    } else {
      // Rows without a message are the Unavailable ones, and they share this text whatever their
      // status.
      EXPECT_EQ(message(result.error().reported()), "AI Gateway 暂时不可用；本地功能不受影响");
    }
  }
  // 200 replies: text/plain is unavailable; the body's id wins over the header's unless it breaks the rule.
  ScriptedReply plain = ScriptedReply::text(200, "text/plain", "{}");
  double_.server.script("/v1/ai/responses", plain);
  EXPECT_EQ(client->dispatch_ai_gateway(prepare(request).value()).error().kind, Kind::Unavailable);
  // The body's id has 161 characters and breaks the rule. The call still succeeds and falls back
  // to the id in the header.
  ScriptedReply bad_id =
      ScriptedReply::text(200, "application/json", R"({"requestId":")" + std::string(161, 'r') + "\"}");
  bad_id.headers.emplace_back("X-Request-Id", "hdr-2");
  double_.server.script("/v1/ai/responses", bad_id);
  EXPECT_EQ(client->dispatch_ai_gateway(prepare(request).value())->request_id, "hdr-2");
}

// The held reply is a valid 200, so the logout is the one thing that can make this call fail.
TEST_F(GatewayModelCallTest, ALogoutMidExchangeMakesTheCallUnavailable) {
  auto gate = std::make_shared<Gate>();
  ScriptedReply held = ScriptedReply::text(200, "application/json", R"({"requestId":"r-1"})");
  held.hold = gate;
  double_.server.script("/v1/ai/responses", held);
  auto call = prepare(request).value();
  // The outer optional stays empty until the thread has stored its result; the test reads it only
  // after the join.
  std::optional<std::expected<core::gateway::GatewayResponse, GatewayDispatchFailure>> result;
  std::thread caller([&] { result = client->dispatch_ai_gateway(call); });
  // Makes sure that the request is at the server before the logout. Otherwise the session could
  // end before the exchange began.
  gate->wait_arrivals(1);
  ASSERT_TRUE(client->begin_session_invalidation(false, std::nullopt, false));
  gate->open();
  caller.join();
  ASSERT_TRUE(result && !result->has_value());
  EXPECT_EQ(result->error().kind, Kind::Unavailable);
}

TEST_F(GatewayModelCallTest, AHeldReplyWithinTheTimeLeftIsTheTimeLimitError) {
  auto gate = std::make_shared<Gate>();
  ScriptedReply held = ScriptedReply::text(200, "application/json", "{}");
  held.hold = gate;
  double_.server.script("/v1/ai/responses", held);
  // 300 ms is far below the 120-second cap, so the task's time sets the timeout and its expiry is
  // TimedOut, not Unavailable.
  auto result = client->dispatch_ai_gateway(prepare(request, false, std::chrono::milliseconds(300)).value());
  gate->open();
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().kind, Kind::TimedOut);
  EXPECT_EQ(message(result.error().reported()), "Agent 处理时间已超过当前任务上限");
  // The stream call likewise, also with half a millisecond left.
  auto stream_gate = std::make_shared<Gate>();
  ScriptedReply held_stream = ScriptedReply::text(200, "text/event-stream", "");
  held_stream.hold = stream_gate;
  double_.server.script("/v1/ai/responses", held_stream);
  auto call = prepare(request, true, std::chrono::microseconds(500));
  // Preparation itself may use up the half millisecond; then there is no call to dispatch and this
  // part is skipped.
  if (call) {
    auto streamed = client->dispatch_ai_gateway_stream(*call, {});
    ASSERT_FALSE(streamed);
    EXPECT_EQ(message(streamed.error().error), "Agent 处理时间已超过当前任务上限");
  }
  stream_gate->open();
}

// Differs from the JSON table in places: 408 and a bare 409 are reported here as rejections, not
// as unavailable. A 200 with a JSON content type is a protocol error, because a streamed call must
// be answered with an event stream.
TEST_F(GatewayModelCallTest, StreamCallStatusTable) {
  struct Row {
    int status;
    std::string content_type;
    std::string body;
    std::string message;
  };
  auto error_body = [](std::string code) { return R"({"error":{"code":")" + code + R"("}})"; };
  const std::vector<Row> rows = {
      {402, "application/json", error_body("DAILY_QUOTA_EXHAUSTED"), "今日个人 Agent 免费调用次数已用完"},
      {402, "application/json", "", "今日 Agent 调用次数已用完"},
      {403, "application/json", "", "当前账户未开通 Agent 或没有使用权限"},
      {413, "application/json", error_body("MODEL_INPUT_TOO_LARGE"), "模型输入超过当前能力上限"},
      {413, "application/json", "", "AI Gateway 请求被拒绝"},
      {400, "application/json", "", "AI Gateway 请求被拒绝"},
      {401, "application/json", "", "AI Gateway 请求被拒绝"},
      {408, "application/json", "", "AI Gateway 请求被拒绝"},
      {409, "application/json", "", "AI Gateway 请求被拒绝"},
      {422, "application/json", "", "AI Gateway 请求被拒绝"},
      {429, "application/json", "", "Agent 请求过于频繁，请稍后重试"},
      {502, "application/json", error_body("MODEL_OUTPUT_TRUNCATED"), "模型输出达到长度限制"},
      {502, "application/json", "", "AI Gateway 暂时不可用；本地功能不受影响"},
      {204, "application/json", "", "服务端响应不符合协议"},
      {302, "text/plain", "", "服务端响应不符合协议"},
      {200, "application/json", R"({"message":{"content":"x"}})", "服务端响应不符合协议"},
  };
  for (const Row& row : rows) {
    double_.server.script("/v1/ai/responses", ScriptedReply::text(row.status, row.content_type, row.body));
    // The empty second argument passes no progress callback.
    auto result = client->dispatch_ai_gateway_stream(prepare(request, true).value(), {});
    ASSERT_FALSE(result) << row.status;
    EXPECT_EQ(message(result.error().error), row.message) << row.status << " " << row.body;
  }
  ScriptedReply stream;
  stream.headers.emplace_back("Content-Type", "text/event-stream");
  stream.chunked = true;
  // Two server-sent events, each closed by a blank line. The delta supplies the content "Hi" and
  // the done event the request id; the client joins them into the same message shape that a JSON
  // reply has.
  stream.body = {{"event: delta\ndata: {\"delta\":{\"content\":\"Hi\"}}\n\n", {}},
                 {"event: done\ndata: {\"requestId\":\"req-9\"}\n\n", std::chrono::milliseconds(1)}};
  double_.server.script("/v1/ai/responses", stream);
  int progress = 0;
  auto call = prepare(request, true).value();
  auto result = client->dispatch_ai_gateway_stream(call, [&](GatewayStreamProgress) { ++progress; });
  ASSERT_TRUE(result) << message(result.error().error);
  EXPECT_EQ(result->body.view(), R"({"message":{"content":"Hi"}})");
  EXPECT_EQ(result->request_id, "req-9");
  // The delta counts as progress and the done event does not, so two events give one callback.
  EXPECT_EQ(progress, 1);
  EXPECT_EQ(double_.server.log().back().header("accept"), "text/event-stream");
}

}  // namespace
}  // namespace orvo::desktop::account
