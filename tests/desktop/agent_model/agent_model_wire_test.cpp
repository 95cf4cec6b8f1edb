// The routed calls over the wire: the account double answering as the AI
// gateway, a loopback own-key endpoint, and Debian's tinyproxy in front of
// the own-key leg.

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <string>
#include <vector>

#include "core/id/new_id.h"
#include "desktop/account_client/account_client.h"
#include "desktop/agent_model/account_gateway_access.h"
#include "desktop/agent_model/agent_model_runtime.h"
#include "desktop/agent_model/gateway_agent_client.h"
#include "desktop/byok/byok_settings_file.h"
#include "desktop/http/blocking_http_transport.h"
#include "tests/support/account_double.h"
#include "tests/support/temp_directory.h"
#include "tests/support/tinyproxy.h"

namespace orvo::desktop::agent_model {
namespace {

using nlohmann::json;
using orvo::testing::ScriptedReply;
using E = account::AccountClientError;

// This instant is 16:00 on 2027-01-15 at +08:00, so it falls on the usage date of the overview
// below, eight hours before its reset at 1'800'028'800.
constexpr std::uint64_t kWireNow = 1'800'000'000;  // 2027-01-15T08:00:00Z
// The personal usage is already at its limit, 20 of 20 requests, which agrees with the 402 refusal
// the fixture scripts.
constexpr std::string_view kWireOverview =
    R"({"mode":"personal","userId":"u1","personal":{"entitlements":{"planCode":"free","model":"m",)"
    R"("dailyRequestLimit":20,"requestsPerMinute":10,"maxOutputTokens":4096},"usage":{"usageDate":"2027-01-15",)"
    R"("requestCount":20,"dailyRequestLimit":20,"resetAt":"2027-01-16T00:00:00+08:00"}},"organization":null})";

// Builds one server-sent event, closed by its blank line. dump() escapes the text, so a whole JSON
// answer can travel as the content string of a delta.
std::string wire_delta(std::string_view text) {
  return "data: " + json{{"choices", json::array({json{{"delta", json{{"content", text}}}}})}}.dump() +
         "\n\n";
}

// Each string becomes a body piece of its own, sent chunked. A string may hold several events: the
// fixture's last one carries both the finish reason and the [DONE] mark.
ScriptedReply wire_stream(std::vector<std::string> events) {
  ScriptedReply reply;
  reply.headers = {{"Content-Type", "text/event-stream; charset=utf-8"}};
  for (std::string& event : events) reply.body.push_back({std::move(event)});
  reply.chunked = true;
  return reply;
}

// Members are built in declaration order and destroyed in reverse. The test CA trust therefore
// outlasts both HTTPS doubles, and keyring must stay above byok_runtime, whose initializer uses
// it.
struct WireFixture {
  orvo::testing::TrustTestCa trust;
  orvo::testing::AccountDouble gateway;
  orvo::testing::HttpsDouble endpoint;
  orvo::testing::TempDirectory dir;
  std::shared_ptr<account::MemoryTokenStore> store = std::make_shared<account::MemoryTokenStore>();
  std::shared_ptr<platform::InMemoryCredentialStore> keyring =
      std::make_shared<platform::InMemoryCredentialStore>();
  std::shared_ptr<byok::ByokRuntime> byok_runtime =
      std::make_shared<byok::ByokRuntime>(std::make_shared<byok::KeyringByokSecretStore>(keyring));
  // Appended to by each runtime this fixture makes, so indexes run on from one attempt to the
  // next.
  std::vector<core::task::AgentModelRoute> routes;

  WireFixture() {
    gateway.server.script("/v1/devices", ScriptedReply::text(200, "application/json", R"({"device":{}})"));
    gateway.server.script("/v1/agent/overview",
                          ScriptedReply::text(200, "application/json", std::string(kWireOverview)));
    // This refusal is a plain HTTP response that comes before any stream has begun; that is the
    // case that may fall back to the own key.
    gateway.server.script(
        "/v1/ai/responses",
        ScriptedReply::text(402, "application/json", R"({"error":{"code":"DAILY_QUOTA_EXHAUSTED"}})"));
    endpoint.script("/v1/chat/completions",
                    wire_stream({wire_delta(R"({"answer":"from the own endpoint","citedChunkIds":[]})"),
                                 "data: {\"choices\":[{\"delta\":{},\"finish_reason\":\"stop\"}]}\n\ndata: "
                                 "[DONE]\n\n"}));
    auto pair = gateway.mint();
    // Both times lie ahead of the fixed clock, by one hour and by one day.
    store->set(account::StoredCredentials::with_refresh_state(
                   core::SecretText(pair.access_token), core::SecretText(pair.refresh_token), kWireNow + 3600,
                   kWireNow + 86'400, std::string(account::kFullScope), true, std::nullopt)
                   .value());
    core::byok::StoredByokSettings settings;
    settings.base_url = endpoint.origin() + "/v1/";
    settings.endpoint_host = "127.0.0.1";
    settings.model = "own-model";
    // The settings file gets only this id, while the key itself goes into the keyring under the
    // same id. The two must match for the key to be found.
    settings.credential_id = core::new_id();
    keyring->put(byok::kByokKeyringService, settings.credential_id, core::SecretText("sk-wire"));
    // GoogleTest's ASSERT macros return from the function and cannot be used in a constructor,
    // hence EXPECT.
    EXPECT_TRUE(byok::write_settings(dir.path(), settings));
  }

  // Each call makes a new client and runtime over the same token store, BYOK runtime and settings
  // directory, so a quota mark left by one attempt is there for the next. The route callback
  // captures the fixture, which must outlive the runtime.
  std::unique_ptr<AgentModelRuntime> runtime(std::int64_t attempt) {
    auto config =
        account::AccountClientConfig::create(gateway.server.origin(), gateway.server.origin() + "/").value();
    auto client = account::AccountClient::with_transport(
        config, store, http::BlockingHttpTransport::create(),
        account::AccountClock{[]() -> account::AccountResult<std::uint64_t> { return kWireNow; }});
    AgentModelRuntimeSetup setup;
    setup.gateway = std::make_shared<AccountGatewayModelAccess>(
        account_runtime::GatewayContext{std::move(client), "u1", std::nullopt, "device-1"});
    setup.byok = byok_runtime;
    // The quota mark is looked up under this key, so the test must ask for the same string.
    setup.account_key = "profile-1";
    setup.settings_directory = dir.path();
    setup.attempt = attempt;
    setup.on_route_change = [this](const core::task::AgentModelRoute& route) -> account::AccountResult<void> {
      routes.push_back(route);
      return {};
    };
    setup.clock = [] { return core::Timestamp::from_unix(kWireNow); };
    return std::make_unique<AgentModelRuntime>(std::move(setup));
  }

  std::vector<std::string> gateway_paths() const {
    std::vector<std::string> paths;
    for (const auto& request : gateway.server.log()) paths.push_back(request.path);
    return paths;
  }
};

core::quick_task::AgentDocumentContext wire_document() {
  return {"doc-1", "Notes", {{"b1", "first", core::model::BlockKind::Paragraph}}};
}

TEST(AgentModelWire, QuotaFallbackThroughTheProxyToTheOwnEndpoint) {
  if (!orvo::testing::Tinyproxy::available()) GTEST_SKIP() << "tinyproxy is not installed";
  WireFixture f;
  orvo::testing::TempDirectory proxy_dir;
  orvo::testing::Tinyproxy tinyproxy(proxy_dir.path(), f.endpoint.port());
  ASSERT_TRUE(tinyproxy.started());
  orvo::testing::ScopedEnvironment https_proxy("https_proxy", tinyproxy.url());
  // The endpoint is on loopback, and an inherited no_proxy entry for it would let the call pass
  // around the proxy. Both spellings are cleared for that reason.
  orvo::testing::ScopedEnvironment no_proxy("no_proxy", std::nullopt);
  orvo::testing::ScopedEnvironment upper_no_proxy("NO_PROXY", std::nullopt);

  // The stream reads the overview before it is sent; the refusal reads it again.
  auto runtime = f.runtime(1);
  GatewayAgentClient client(*runtime);
  auto answer =
      client.answer_in_context("what now?", {}, wire_document(), {}, 1024, std::chrono::seconds(120), {});
  ASSERT_TRUE(answer) << answer.error().message() << "\n" << tinyproxy.log();
  EXPECT_EQ(answer->answer, "from the own endpoint");

  EXPECT_EQ(f.gateway_paths(), (std::vector<std::string>{"/v1/devices", "/v1/agent/overview",
                                                         "/v1/ai/responses", "/v1/agent/overview"}));
  // Index 2 is the /v1/ai/responses request in the path list just checked.
  const auto responses = f.gateway.server.log().at(2);
  EXPECT_EQ(json::parse(responses.body)["stream"], true);
  ASSERT_EQ(f.endpoint.log().size(), 1u);
  EXPECT_EQ(f.endpoint.log()[0].path, "/v1/chat/completions");
  EXPECT_EQ(f.endpoint.log()[0].header("authorization"), "Bearer sk-wire");
  // Only the own-key leg may use the proxy. The gateway is an HTTPS origin too, yet it must show
  // no CONNECT even though https_proxy is set.
  EXPECT_EQ(tinyproxy.connects_to(f.endpoint.port()), 1) << tinyproxy.log();
  EXPECT_EQ(tinyproxy.connects_to(f.gateway.server.port()), 0) << tinyproxy.log();
  // The first attempt reports two routes, and the second of them carries the reason for the
  // fallback.
  ASSERT_EQ(f.routes.size(), 2u);
  EXPECT_EQ(json::parse(core::task::agent_model_route_json(f.routes[1]))["fallbackReason"],
            "personalDailyQuotaExhausted");
  EXPECT_TRUE(f.byok_runtime->quota_is_exhausted("profile-1", core::Timestamp::from_unix(kWireNow)));

  // The next attempt goes straight to the endpoint while the mark holds.
  auto next = f.runtime(2);
  GatewayAgentClient next_client(*next);
  ASSERT_TRUE(next_client.answer_in_context("and then?", {}, wire_document(), {}, 1024,
                                            std::chrono::seconds(120), {}));
  // Still the four requests of the first attempt: not even the device or overview call is
  // repeated.
  EXPECT_EQ(f.gateway_paths().size(), 4u);
  EXPECT_EQ(f.endpoint.log().size(), 2u);
  EXPECT_EQ(tinyproxy.connects_to(f.endpoint.port()), 2) << tinyproxy.log();
  // One more entry rather than two, since this attempt starts on the own key and has nothing to
  // fall back from.
  ASSERT_EQ(f.routes.size(), 3u);
  EXPECT_EQ(f.routes[2].attempt, 2);
  EXPECT_EQ(f.routes[2].route, core::task::AgentModelRouteKind::Byok);
}

// A quota "error" event inside a stream is the general daily-quota error: no fallback.
TEST(AgentModelWire, QuotaErrorInsideAStreamDoesNotFallBack) {
  WireFixture f;
  // Carries the same error code as the fixture's 402 body, but as an event after the stream has
  // opened.
  f.gateway.server.script(
      "/v1/ai/responses",
      wire_stream({"event: error\ndata: "
                   "{\"error\":{\"code\":\"DAILY_QUOTA_EXHAUSTED\"},\"requestId\":\"req-e\"}\n\n"}));
  auto runtime = f.runtime(1);
  auto result = runtime->invoke_stream("call-1", json{{"messages", json::array()}}, {});
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().error, E::AgentQuotaExceeded);
  EXPECT_TRUE(f.endpoint.log().empty());
  EXPECT_EQ(runtime->route(), AgentModelRuntime::AttemptRoute::Gateway);
  // There is no second overview read here, unlike after the 402 refusal.
  EXPECT_EQ(f.gateway_paths(),
            (std::vector<std::string>{"/v1/devices", "/v1/agent/overview", "/v1/ai/responses"}));
}

}  // namespace
}  // namespace orvo::desktop::agent_model
