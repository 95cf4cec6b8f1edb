/*
 * Tests how AgentModelRuntime routes model calls: they go to the platform gateway until the
 * personal daily quota is used up, then to the user's own endpoint. ScriptedGateway plays the
 * gateway, an HTTPS double plays the endpoint, and RouterFixture joins them with a keyring,
 * settings on disk and a list of recorded routes. The quota mark lives in the ByokRuntime under
 * the account key, so all runtimes made from one fixture share it. Time is simulated: the wall
 * clock stands still, and the steady clock moves only when the gateway answers.
 */
#include "desktop/agent_model/agent_model_runtime.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <deque>
#include <string>
#include <vector>

#include "core/id/new_id.h"
#include "desktop/byok/byok_settings_file.h"
#include "tests/support/https_double.h"
#include "tests/support/temp_directory.h"

namespace orvo::desktop::agent_model {
namespace {

using account::AccountClientError;
using core::task::AgentModelRoute;
using core::task::AgentModelRouteKind;
using nlohmann::json;
using orvo::testing::ScriptedReply;
using E = AccountClientError;

// A gateway whose calls answer from a queue and advance the test's clock.
class ScriptedGateway final : public GatewayModelAccess {
 public:
  // One scripted answer: the steady clock moves on by `takes`, then the progress callback runs
  // `progress_ticks` times, then the result is returned.
  struct Reply {
    ModelCallResult result;
    std::chrono::seconds takes{0};
    int progress_ticks = 0;
  };

  bool organization = false;
  std::deque<Reply> replies;
  std::vector<std::string> calls;  // "json", "stream", "stream-no-limit", "overview"
  std::optional<std::chrono::nanoseconds> last_timeout;
  // Fails unless a test scripts it, so a test that expects a fallback has to supply an overview
  // first.
  account::AccountResult<core::gateway::GatewayOverview> overview_reply =
      std::unexpected(E::GatewayUnavailable);
  // The fixture gives this to the runtime as its steady clock, so a reply's duration counts
  // against the call's time limit without real waiting.
  std::chrono::steady_clock::time_point now{};

  bool has_organization() const override { return organization; }
  ModelCallResult invoke_with_timeout(std::string_view, const json&,
                                      std::chrono::nanoseconds timeout) override {
    calls.push_back("json");
    last_timeout = timeout;
    // The callback is empty here, so a reply meant for a JSON call must leave progress_ticks at 0.
    return next({});
  }
  ModelCallResult invoke_stream_with_timeout(std::string_view, const json&, std::chrono::nanoseconds timeout,
                                             const account::GatewayProgressCallback& progress) override {
    calls.push_back("stream");
    last_timeout = timeout;
    return next(progress);
  }
  ModelCallResult invoke_stream(std::string_view, const json&,
                                const account::GatewayProgressCallback& progress) override {
    calls.push_back("stream-no-limit");
    return next(progress);
  }
  account::AccountResult<core::gateway::GatewayOverview> overview() override {
    calls.push_back("overview");
    return overview_reply;
  }

 private:
  ModelCallResult next(const account::GatewayProgressCallback& progress) {
    // Needs a queued reply, since front() on an empty deque is undefined. Each gateway model call
    // a test expects must be scripted beforehand.
    Reply reply = std::move(replies.front());
    replies.pop_front();
    now += reply.takes;
    for (int i = 0; i < reply.progress_ticks; ++i) progress(account::GatewayStreamProgress{});
    return std::move(reply.result);
  }
};

ModelCallResult router_gateway_ok() {
  core::gateway::GatewayResponse response;
  // The content differs from the endpoint's "own", so the body tells which side answered.
  response.body = core::SecretText(R"({"message":{"content":"gateway"}})");
  response.request_id = "req-1";
  return response;
}

ModelCallResult router_gateway_error(E error) {
  // The request id lets a test see whether a gateway failure's id leaks into an error the runtime
  // raised itself.
  return std::unexpected(ModelCallFailure{error, std::string("req-2")});
}

core::gateway::GatewayOverview router_overview(std::uint64_t count, std::uint64_t limit,
                                               std::string reset_at) {
  core::gateway::GatewayOverview overview;
  overview.mode = "personal";
  overview.personal = core::gateway::GatewayPersonalOverview{};
  // The quota counts as used up when the count reaches the limit: 120 of 120 is exhausted, 119 of
  // 120 is not.
  overview.personal->usage.request_count = count;
  overview.personal->usage.daily_request_limit = limit;
  overview.personal->usage.reset_at = std::move(reset_at);
  return overview;
}

// This is 2027-01-15 08:00 UTC, 16 hours before the reset time below, so a mark that lasts until
// the reset still holds at this moment.
const core::Timestamp kRouterNow = core::Timestamp::from_unix(1'800'000'000);
constexpr std::string_view kRouterReset = "2027-01-16T00:00:00Z";

std::string router_json_reply() {
  // The endpoint answers in the chat completions form with a choices list. The runtime must turn
  // it into the gateway's form, where the text is under message.content.
  return json{{"choices", json::array({json{{"finish_reason", "stop"},
                                            {"message", json{{"role", "assistant"}, {"content", "own"}}}}})}}
      .dump();
}

struct RouterFixture {
  orvo::testing::TrustTestCa trust;
  orvo::testing::HttpsDouble endpoint;
  orvo::testing::TempDirectory dir;
  std::shared_ptr<platform::InMemoryCredentialStore> keyring =
      std::make_shared<platform::InMemoryCredentialStore>();
  // Built from keyring in its initializer, so keyring must stay declared above it: members are
  // initialized in order of declaration.
  std::shared_ptr<byok::ByokRuntime> byok_runtime =
      std::make_shared<byok::ByokRuntime>(std::make_shared<byok::KeyringByokSecretStore>(keyring));
  std::shared_ptr<ScriptedGateway> gateway = std::make_shared<ScriptedGateway>();
  std::vector<AgentModelRoute> recorded;
  std::optional<E> callback_failure;
  std::vector<std::optional<std::chrono::nanoseconds>> own_key_limits;

  RouterFixture() {
    // The default answer is JSON. Tests that stream have to script the path again with events.
    endpoint.script("/v1/chat/completions",
                    ScriptedReply::text(200, "application/json", router_json_reply()));
  }

  // Sets up the own endpoint in the two places the runtime needs: the settings file and the secret
  // in the keyring. Every call draws a new credential id, so a second call acts as a re-save with
  // another key.
  core::byok::StoredByokSettings configure() {
    core::byok::StoredByokSettings s;
    s.base_url = endpoint.origin() + "/v1/";
    s.endpoint_host = "127.0.0.1";
    s.model = "own-model";
    s.credential_id = core::new_id();
    keyring->put(byok::kByokKeyringService, s.credential_id, core::SecretText("sk-own"));
    EXPECT_TRUE(byok::write_settings(dir.path(), s));
    return s;
  }

  // Each call makes a separate runtime over the same gateway, ByokRuntime and directory. The
  // callbacks hold `this`, so the fixture must outlive the runtime, and a replaced byok_runtime
  // counts only if it is set before this call.
  std::unique_ptr<AgentModelRuntime> runtime(std::optional<AgentModelRoute> latest = std::nullopt) {
    AgentModelRuntimeSetup setup;
    setup.gateway = gateway;
    setup.byok = byok_runtime;
    setup.account_key = "profile-1";
    setup.settings_directory = dir.path();
    setup.attempt = 1;
    setup.latest_route = std::move(latest);
    setup.on_route_change = [this](const AgentModelRoute& route) -> account::AccountResult<void> {
      // Stands for a route that could not be saved. The route is then not added to `recorded`.
      if (callback_failure) return std::unexpected(*callback_failure);
      recorded.push_back(route);
      return {};
    };
    setup.clock = [] { return kRouterNow; };
    setup.steady_clock = [g = gateway] { return g->now; };
    setup.on_own_key_call = [this](std::optional<std::chrono::nanoseconds> limit) {
      // Keeps the limit of each call to the own endpoint, with nullopt for a call without one.
      own_key_limits.push_back(limit);
    };
    return std::make_unique<AgentModelRuntime>(std::move(setup));
  }
};

json router_request() { return json{{"messages", json::array({json{{"role", "user"}, {"content", "q"}}})}}; }

TEST(AgentModelRouter, FirstCallRecordsThePlatformRouteOnce) {
  RouterFixture f;
  auto runtime = f.runtime();
  f.gateway->replies = {{router_gateway_ok()}, {router_gateway_ok()}};
  EXPECT_TRUE(runtime->invoke_with_timeout("c1", router_request(), std::chrono::seconds(120)));
  EXPECT_TRUE(runtime->invoke_with_timeout("c2", router_request(), std::chrono::seconds(120)));
  // The second call stays on the same route, so it is not reported again.
  ASSERT_EQ(f.recorded.size(), 1u);
  EXPECT_EQ(f.recorded[0].route, AgentModelRouteKind::Platform);
  EXPECT_EQ(f.recorded[0].attempt, 1);
  EXPECT_EQ(f.recorded[0].updated_at, kRouterNow);
  EXPECT_EQ(runtime->route(), AgentModelRuntime::AttemptRoute::Gateway);
}

TEST(AgentModelRouter, PersonalQuotaFallsBackToTheOwnEndpoint) {
  RouterFixture f;
  core::byok::StoredByokSettings settings = f.configure();
  auto runtime = f.runtime();
  // The count equals the limit, which confirms the refusal, and the reset time lies ahead of the
  // fixed clock.
  f.gateway->overview_reply = router_overview(120, 120, std::string(kRouterReset));
  f.gateway->replies = {{router_gateway_error(E::PersonalQuotaExceeded), std::chrono::seconds(20)}};
  auto result = runtime->invoke_with_timeout("c1", router_request(), std::chrono::seconds(120));
  ASSERT_TRUE(result);
  EXPECT_EQ(json::parse(result->body.view())["message"]["content"], "own");
  EXPECT_TRUE(result->request_id->starts_with("byok-"));
  // After the refusal the runtime asks for the overview once and does not try the gateway call
  // again.
  EXPECT_EQ(f.gateway->calls, (std::vector<std::string>{"json", "overview"}));
  // The first entry is the platform route, reported for the first call before the gateway refused
  // it; the second is the switch.
  ASSERT_EQ(f.recorded.size(), 2u);
  EXPECT_EQ(f.recorded[1].route, AgentModelRouteKind::Byok);
  EXPECT_EQ(f.recorded[1].fallback_reason, core::task::AgentModelFallbackReason::PersonalDailyQuotaExhausted);
  EXPECT_EQ(f.recorded[1].endpoint_host, "127.0.0.1");
  EXPECT_EQ(f.recorded[1].model, "own-model");
  EXPECT_EQ(f.recorded[1].configuration_fingerprint, settings.configuration_fingerprint());
  EXPECT_TRUE(f.byok_runtime->quota_is_exhausted("profile-1", kRouterNow));
  EXPECT_EQ(f.endpoint.log().size(), 1u);

  // Later calls of the attempt, and the next attempt while the mark holds, go straight to the endpoint.
  EXPECT_TRUE(runtime->invoke_with_timeout("c2", router_request(), std::chrono::seconds(120)));
  auto next_attempt = f.runtime();
  EXPECT_TRUE(next_attempt->invoke_with_timeout("c3", router_request(), std::chrono::seconds(120)));
  // The new runtime was given no earlier route, so the shared mark alone sends it to the endpoint.
  // The gateway stays at its two calls, and the endpoint has one for each of c1, c2 and c3.
  EXPECT_EQ(f.gateway->calls.size(), 2u);
  EXPECT_EQ(f.endpoint.log().size(), 3u);
}

// 20 of 120 seconds spent on the refused gateway call leave 100 for the own
// endpoint; the call without a limit passes none (the provider's idle limit).
TEST(AgentModelRouter, OwnKeyCallAfterAFallbackGetsTheTimeLeft) {
  struct Row {
    std::string name;
    int operation;  // 0: JSON, 1: stream with a limit, 2: stream without
    std::optional<std::chrono::nanoseconds> limit;
  };
  const std::vector<Row> rows = {
      {"JSON", 0, std::chrono::seconds(100)},
      {"stream with a limit", 1, std::chrono::seconds(100)},
      {"stream without a limit", 2, std::nullopt},
  };
  for (const Row& row : rows) {
    RouterFixture f;
    f.configure();
    // A stream needs server-sent events in place of the fixture's JSON: a piece of text, a finish
    // reason and the closing [DONE].
    if (row.operation != 0) {
      f.endpoint.script("/v1/chat/completions",
                        ScriptedReply::text(200, "text/event-stream",
                                            "data: {\"choices\":[{\"delta\":{\"content\":\"own\"}}]}\n\n"
                                            "data: {\"choices\":[{\"delta\":{},\"finish_reason\":\"stop\"}]}"
                                            "\n\ndata: [DONE]\n\n"));
    }
    f.gateway->overview_reply = router_overview(120, 120, std::string(kRouterReset));
    auto runtime = f.runtime();
    f.gateway->replies = {{router_gateway_error(E::PersonalQuotaExceeded), std::chrono::seconds(20)}};
    ModelCallResult result =
        row.operation == 0 ? runtime->invoke_with_timeout("c1", router_request(), std::chrono::seconds(120))
        : row.operation == 1
            ? runtime->invoke_stream_with_timeout("c1", router_request(), std::chrono::seconds(120), {})
            : runtime->invoke_stream("c1", router_request(), {});
    ASSERT_TRUE(result) << row.name << ": " << account::error_name(result.error().error);
    // The whole list is compared, so there must be exactly one endpoint call, with the expected
    // limit or none.
    EXPECT_EQ(f.own_key_limits, (std::vector<std::optional<std::chrono::nanoseconds>>{row.limit}))
        << row.name;
    ASSERT_EQ(f.recorded.size(), 2u) << row.name;
    // Checks the serialized record too, where the keys are in camel case and the enum values are
    // written as names.
    json record = json::parse(core::task::agent_model_route_json(f.recorded[1]));
    EXPECT_EQ(record["attempt"], 1) << row.name;
    EXPECT_EQ(record["route"], "byok") << row.name;
    EXPECT_EQ(record["fallbackReason"], "personalDailyQuotaExhausted") << row.name;
    EXPECT_EQ(record["model"], "own-model") << row.name;
  }
}

TEST(AgentModelRouter, FallbackEdges) {
  struct Row {
    std::string name;
    bool configure;
    bool organization;
    E gateway_error;
    std::chrono::seconds takes;
    std::optional<E> callback_failure;
    E expected;
    AgentModelRuntime::AttemptRoute route_after;
    std::size_t endpoint_calls;
  };
  using R = AgentModelRuntime::AttemptRoute;
  // Without settings the route stays at the gateway. With 120 of 120 seconds gone the route does
  // switch, but nothing is left for the call and the endpoint is not contacted. An organization's
  // personal quota error and the general quota error pass through without a switch.
  const std::vector<Row> rows = {
      {"nothing configured", false, false, E::PersonalQuotaExceeded, std::chrono::seconds(20), std::nullopt,
       E::ByokNotConfigured, R::Gateway, 0},
      {"whole timeout used", true, false, E::PersonalQuotaExceeded, std::chrono::seconds(120), std::nullopt,
       E::DeadlineExceeded, R::Byok, 0},
      {"organization passes quota errors", true, true, E::PersonalQuotaExceeded, std::chrono::seconds(1),
       std::nullopt, E::PersonalQuotaExceeded, R::Gateway, 0},
      {"general quota passes", true, false, E::AgentQuotaExceeded, std::chrono::seconds(1), std::nullopt,
       E::AgentQuotaExceeded, R::Gateway, 0},
  };
  for (const Row& row : rows) {
    RouterFixture f;
    if (row.configure) f.configure();
    f.gateway->organization = row.organization;
    f.gateway->overview_reply = router_overview(120, 120, std::string(kRouterReset));
    auto runtime = f.runtime();
    f.gateway->replies = {{router_gateway_error(row.gateway_error), row.takes}};
    auto result = runtime->invoke_with_timeout("c1", router_request(), std::chrono::seconds(120));
    ASSERT_FALSE(result) << row.name;
    EXPECT_EQ(result.error().error, row.expected) << row.name;
    EXPECT_EQ(runtime->route(), row.route_after) << row.name;
    EXPECT_EQ(f.endpoint.log().size(), row.endpoint_calls) << row.name;
    // An error that replaces the gateway's own must not carry the gateway's request id, since that
    // id belongs to a different failure.
    if (row.expected != row.gateway_error) {
      EXPECT_EQ(result.error().request_id, std::nullopt) << row.name;
    }
  }
}

TEST(AgentModelRouter, FailingCallbackLeavesTheRouteUnchanged) {
  RouterFixture f;
  f.configure();
  f.gateway->overview_reply = router_overview(120, 120, std::string(kRouterReset));
  auto runtime = f.runtime();
  f.gateway->replies = {{router_gateway_ok()}, {router_gateway_error(E::PersonalQuotaExceeded)}};
  ASSERT_TRUE(runtime->invoke_with_timeout("c1", router_request(), std::chrono::seconds(120)));
  // Set only after the first call, so the platform route is recorded normally and just the switch
  // to the own endpoint fails.
  f.callback_failure = E::CoordinationUnavailable;
  auto result = runtime->invoke_with_timeout("c2", router_request(), std::chrono::seconds(120));
  // The caller gets the callback's error, not the quota error. The endpoint log stays empty, so
  // the route has to be accepted before the own key is used.
  EXPECT_EQ(result.error().error, E::CoordinationUnavailable);
  EXPECT_EQ(runtime->route(), AgentModelRuntime::AttemptRoute::Gateway);
  EXPECT_TRUE(f.endpoint.log().empty());
}

TEST(AgentModelRouter, StreamWithTextDoesNotFallBack) {
  RouterFixture f;
  f.configure();
  auto runtime = f.runtime();
  // One progress tick arrives before the quota error, so the caller has already seen part of an
  // answer. A second answer from the endpoint must not follow it, and the quota error is returned.
  f.gateway->replies = {{router_gateway_error(E::PersonalQuotaExceeded), std::chrono::seconds(1), 1}};
  int ticks = 0;
  auto result = runtime->invoke_stream_with_timeout("c1", router_request(), std::chrono::seconds(120),
                                                    [&](account::GatewayStreamProgress) { ++ticks; });
  EXPECT_EQ(result.error().error, E::PersonalQuotaExceeded);
  EXPECT_EQ(ticks, 1);
  EXPECT_TRUE(f.endpoint.log().empty());
}

TEST(AgentModelRouter, OverviewRenewsOrClearsTheMark) {
  RouterFixture f;
  auto runtime = f.runtime();
  f.byok_runtime->mark_quota_exhausted("profile-1", core::Timestamp::from_unix(1'800'000'100));
  f.gateway->overview_reply = router_overview(120, 120, std::string(kRouterReset));
  ASSERT_TRUE(runtime->overview());
  // The first mark ended at 1'800'000'100, 100 seconds after the fixed clock. That it still holds
  // 100 seconds later shows that the overview extended it to the reset time.
  EXPECT_TRUE(f.byok_runtime->quota_is_exhausted("profile-1", core::Timestamp::from_unix(1'800'000'200)));
  // One request below the limit is enough to clear the mark, long before it would have run out.
  f.gateway->overview_reply = router_overview(119, 120, std::string(kRouterReset));
  ASSERT_TRUE(runtime->overview());
  EXPECT_FALSE(f.byok_runtime->quota_is_exhausted("profile-1", kRouterNow));
  // Without a mark nothing is created.
  f.gateway->overview_reply = router_overview(120, 120, std::string(kRouterReset));
  ASSERT_TRUE(runtime->overview());
  EXPECT_FALSE(f.byok_runtime->quota_is_exhausted("profile-1", kRouterNow));
}

TEST(AgentModelRouter, RecordedByokRouteAfterAResave) {
  RouterFixture f;
  core::byok::StoredByokSettings first = f.configure();
  AgentModelRoute latest;
  latest.attempt = 1;
  latest.route = AgentModelRouteKind::Byok;
  latest.endpoint_host = first.endpoint_host;
  latest.model = first.model;
  // Ties the recorded route to this exact configuration, which a later save with another
  // credential no longer matches.
  latest.configuration_fingerprint = first.configuration_fingerprint();
  f.gateway->organization = true;  // a recorded route keeps the endpoint even now
  EXPECT_TRUE(f.runtime(latest)->invoke_with_timeout("c1", router_request(), std::chrono::seconds(30)));
  f.configure();  // a re-save: same URL and model, a new key
  auto result = f.runtime(latest)->invoke_with_timeout("c2", router_request(), std::chrono::seconds(30));
  // The URL and the model are unchanged, but the new key belongs to another configuration than the
  // recorded one. The call fails, and the empty gateway log shows that it does not go back to the
  // platform either.
  EXPECT_EQ(result.error().error, E::ByokCredentialUnavailable);
  EXPECT_TRUE(f.gateway->calls.empty());
}

TEST(AgentModelRouter, StalledOwnStreamWithoutLimitEnds) {
  RouterFixture f;
  // Replaced before runtime() is called, so the runtime gets the short limit of 500 ms. The call
  // itself has no limit, and this option is what ends it.
  f.byok_runtime =
      std::make_shared<byok::ByokRuntime>(std::make_shared<byok::KeyringByokSecretStore>(f.keyring),
                                          byok::ByokRuntimeOptions{std::chrono::milliseconds(500)});
  f.configure();
  ScriptedReply held = ScriptedReply::text(200, "text/event-stream", "data: [DONE]\n\n");
  // The gate holds the reply back until it is opened, so the stream delivers nothing while the
  // call waits.
  held.hold = std::make_shared<orvo::testing::Gate>();
  f.endpoint.script("/v1/chat/completions", held);
  // A mark far in the future sends the call straight to the endpoint. That is needed here, because
  // no gateway reply is queued.
  f.byok_runtime->mark_quota_exhausted("profile-1", core::Timestamp::from_unix(1'900'000'000));
  auto result = f.runtime()->invoke_stream("c1", router_request(), {});
  // Opened only after the call has returned, so the result below cannot come from the held reply,
  // and the double is not left waiting on the gate.
  held.hold->open();
  EXPECT_EQ(result.error().error, E::ByokUnavailable);
}

}  // namespace
}  // namespace orvo::desktop::agent_model
