// The gateway double that end-to-end runs and the document-agent command
// tests share, checked through the real account client: what it answers, what
// a re-sent idempotency key gets, and that its overview variants pass the
// client's own overview checks.

#include <gtest/gtest.h>

#include <atomic>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "core/gateway/gateway_overview.h"
#include "desktop/account_client/account_client.h"
#include "desktop/http/blocking_http_transport.h"
#include "tests/support/account_double.h"
#include "tests/support/gateway_double.h"

namespace orvo::desktop::account {
namespace {

using orvo::testing::gateway_step_from_json;
using orvo::testing::GatewayResponsesDouble;
using orvo::testing::GatewayResponseStep;
using DoubleKind = GatewayDispatchFailure::Kind;

// A client that is signed in from the start, on a clock that stands still, with the account double
// and the gateway double behind one server. The members build on each other: the gateway takes the
// account's server and so must be declared after it, and the client waits in an optional until the
// constructor body has the server's origin.
class GatewayResponsesDoubleTest : public ::testing::Test {
 protected:
  GatewayResponsesDoubleTest() {
    auto config = AccountClientConfig::create(account.server.origin(), account.server.origin() + "/").value();
    client.emplace(AccountClient::with_transport(
        config, store, http::BlockingHttpTransport::create(),
        AccountClock{[]() -> AccountResult<std::uint64_t> { return 1'800'000'000; }}));
    const auto pair = account.mint();
    // Puts the credentials in by hand, so no login runs. Against the fixed clock of 1,800,000,000
    // the access token has 3,600 seconds left and the refresh token 86,400, and neither shrinks
    // while a test runs.
    store->set(StoredCredentials::with_refresh_state(
                   core::SecretText(pair.access_token), core::SecretText(pair.refresh_token), 1'800'003'600,
                   1'800'086'400, std::string(kFullScope), true, std::nullopt)
                   .value());
  }

  // The key travels twice, as the idempotency key and inside the body, so a logged body can be
  // matched to its request.
  std::expected<core::gateway::GatewayResponse, GatewayDispatchFailure> send(const std::string& key) {
    const nlohmann::json body = {{"messages", nlohmann::json::array()}, {"key", key}};
    return client->dispatch_ai_gateway(
        client->prepare_ai_gateway_request(std::nullopt, "device-1", key, body, std::nullopt, false).value());
  }

  // A model call as the conversation and intent calls make it: "stream" in
  // the body and an event stream accepted.
  std::expected<core::gateway::GatewayResponse, GatewayFailure> send_stream(const std::string& key,
                                                                            int* progress = nullptr,
                                                                            bool flag = true) {
    nlohmann::json body = {{"messages", nlohmann::json::array()}};
    // Without the flag the body stays silent while the call still expects a stream, which leaves
    // the choice to the step.
    if (flag) body["stream"] = true;
    return client->dispatch_ai_gateway_stream(
        client->prepare_ai_gateway_request(std::nullopt, "device-1", key, body, std::nullopt, true).value(),
        [progress](GatewayStreamProgress) {
          if (progress != nullptr) ++*progress;
        });
  }

  // Works for both kinds of call, because a streamed text comes back in the same message shape as
  // a JSON reply. A missing member throws instead of giving an empty text.
  static std::string content_of(const core::gateway::GatewayResponse& response) {
    return nlohmann::json::parse(response.body.view())["message"]["content"].get<std::string>();
  }

  orvo::testing::TrustTestCa trust;
  orvo::testing::AccountDouble account;
  GatewayResponsesDouble gateway{account.server};
  std::shared_ptr<MemoryTokenStore> store = std::make_shared<MemoryTokenStore>();
  std::optional<AccountClient> client;
};

// Six requests meet four steps. key-1 takes the first and its repeat takes none, key-2 uses up the
// close, the quota refusal and the second reply in turn, and key-3 finds the script empty.
TEST_F(GatewayResponsesDoubleTest, PlaysTheScriptAndReplaysAKnownKeysFirstBody) {
  gateway.add_reply({{"c1", "read_draft", {}}});
  gateway.add(*gateway_step_from_json({{"close", true}}));
  gateway.add(*gateway_step_from_json({{"quota", true}}));
  gateway.add_reply({{"c2", "submit_proposal", {}}});

  const auto first = send("key-1");
  ASSERT_TRUE(first);
  EXPECT_NE(first->body.view().find("read_draft"), std::string_view::npos);
  const auto again = send("key-1");
  ASSERT_TRUE(again);
  EXPECT_EQ(again->body.view(), first->body.view());
  // A closed connection and the quota refusal record no body: their keys take the next step.
  EXPECT_EQ(send("key-2").error().kind, DoubleKind::Unavailable);
  EXPECT_EQ(send("key-2").error().reported(), AccountClientError::PersonalQuotaExceeded);
  const auto last = send("key-2");
  ASSERT_TRUE(last);
  EXPECT_NE(last->body.view().find("submit_proposal"), std::string_view::npos);
  // To the client an empty script looks like a closed connection, both Unavailable; the log below
  // is what tells them apart.
  EXPECT_EQ(send("key-3").error().kind, DoubleKind::Unavailable);

  std::vector<std::string> answers;
  for (const auto& entry : gateway.log()) answers.push_back(entry.idempotency_key + " " + entry.answer);
  EXPECT_EQ(answers, (std::vector<std::string>{"key-1 body", "key-1 replay", "key-2 close", "key-2 quota",
                                               "key-2 body", "key-3 unscripted"}));
  EXPECT_EQ(nlohmann::json::parse(gateway.log_json()[0]["body"].get<std::string>())["key"], "key-1");
}

TEST_F(GatewayResponsesDoubleTest, ATextReplyIsStreamedWhenTheRequestOrTheStepAsks) {
  // Long enough for several events, with characters of one to four bytes at every piece boundary.
  const std::string answer = "发布分三步：冻结、验证、上线。[[cite:1]] a😀é — done";
  // Three steps serve four requests: if the repeat of s-1 took a step, s-2 would get the third
  // text and s-3 nothing.
  gateway.load({*gateway_step_from_json({{"text", answer}, {"requestId", "req-stream-1"}}),
                *gateway_step_from_json({{"text", "二"}}),
                *gateway_step_from_json({{"text", "三"}, {"stream", true}})});

  int progress = 0;
  const auto streamed = send_stream("s-1", &progress);
  ASSERT_TRUE(streamed) << static_cast<int>(streamed.error().error);
  EXPECT_EQ(content_of(*streamed), answer);
  EXPECT_EQ(streamed->request_id, "req-stream-1");
  EXPECT_GT(progress, 1) << "the text arrives in several delta events";
  // The same key again: the same text, streamed again.
  const auto replayed = send_stream("s-1");
  ASSERT_TRUE(replayed);
  EXPECT_EQ(content_of(*replayed), answer);

  // A JSON call gets the text as the model's message.
  const auto plain = send("s-2");
  ASSERT_TRUE(plain);
  EXPECT_EQ(content_of(*plain), "二");
  // This step names no request id, unlike the first, so the double supplies one.
  EXPECT_EQ(plain->request_id, "req-1");
  // A step that says so is streamed though the body does not ask for it.
  const auto forced = send_stream("s-3", nullptr, false);
  ASSERT_TRUE(forced);
  EXPECT_EQ(content_of(*forced), "三");
  EXPECT_EQ(gateway.steps_left(), 0U);
}

TEST_F(GatewayResponsesDoubleTest, AReplyOfToolCallsIsNoStream) {
  // A document-agent reply stays JSON even to a call that accepts a stream.
  gateway.add_reply({{"c1", "read_draft", {}}});
  // The stream call refuses a JSON reply outright instead of reading the tool calls from it.
  EXPECT_EQ(send_stream("c-1").error().error, AccountClientError::InvalidResponse);
}

TEST_F(GatewayResponsesDoubleTest, AHeldReplyWaitsForItsRelease) {
  gateway.add_reply({{"c1", "read_draft", {}}}, true);
  // Written by the caller's thread and read by this one, hence atomic.
  std::atomic<bool> answered = false;
  std::thread caller([&] {
    EXPECT_TRUE(send("held-1"));
    answered = true;
  });
  // Without this wait the next check could pass merely because the request had not reached the
  // double yet.
  gateway.wait_held(1);
  // EXPECT, not ASSERT, until the join: an ASSERT would leave the function, and destroying a
  // thread that is still joinable terminates the process.
  EXPECT_FALSE(answered);
  EXPECT_EQ(gateway.release(), 1);
  caller.join();
  EXPECT_TRUE(answered);
  EXPECT_EQ(gateway.held(), 0);
}

TEST_F(GatewayResponsesDoubleTest, ScriptLinesOfOtherShapesAreRefused) {
  // An array, an unfamiliar key and a value of the wrong type all give no step: text, which takes
  // a string above, is refused as the number 3.
  for (const auto& line :
       {nlohmann::json::array(), nlohmann::json{{"failure", 3}}, nlohmann::json{{"prepareFails", true}},
        nlohmann::json{{"nothing", 1}}, nlohmann::json{{"text", 3}}})
    EXPECT_FALSE(gateway_step_from_json(line)) << line.dump();
  const auto held = gateway_step_from_json({{"body", "{}"}, {"hold", true}});
  ASSERT_TRUE(held);
  EXPECT_EQ(held->kind, GatewayResponseStep::Kind::Body);
  EXPECT_TRUE(held->hold);
}

TEST(GatewayOverviewVariants, PassTheClientsOwnOverviewChecks) {
  // A key left out counts as true for the two switches. The last row has the request count equal
  // to the daily limit, 10 of 10, which the checks must still accept.
  const std::vector<nlohmann::json> options = {
      nlohmann::json::object(),
      {{"agentCapabilities", false}},
      {{"coverageLimits", false}},
      {{"dailyRequestLimit", 10}, {"requestCount", 10}, {"maxModelCalls", 30}},
  };
  for (const auto& option : options) {
    const auto overview = orvo::testing::gateway_overview_variant("u-1", option);
    const auto read = core::gateway::read_gateway_overview(overview.dump());
    ASSERT_TRUE(read) << option.dump();
    EXPECT_TRUE(core::gateway::check_gateway_overview(*read, "u-1", std::nullopt)) << option.dump();
    EXPECT_EQ(read->agent_capabilities.has_value(), option.value("agentCapabilities", true)) << option.dump();
    // With the capabilities off there is nothing to hold the coverage limits, so the second row
    // ends here.
    if (read->agent_capabilities) {
      EXPECT_EQ(read->agent_capabilities->coverage_limits.has_value(), option.value("coverageLimits", true));
    }
  }
}

}  // namespace
}  // namespace orvo::desktop::account
