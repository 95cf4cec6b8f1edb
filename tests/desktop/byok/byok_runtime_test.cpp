/*
 * Drives the own-key transport against a scripted local HTTPS server and checks what is sent, how
 * replies are read and when a call is given up. Most tests set a reply for one path, make calls
 * through a PreparedByok and then compare the result with the server's log. Cancellation rests on
 * a generation number: a provider is prepared under one, and raising it ends that provider's
 * calls. The closing tests need no server and cover quota marks and the rules for preparing a
 * provider from saved settings and a stored key.
 */
#include "desktop/byok/byok_runtime.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "core/byok/openai_wire.h"
#include "core/id/new_id.h"
#include "core/json/json_writer.h"
#include "desktop/byok/byok_settings_file.h"
#include "tests/support/https_double.h"
#include "tests/support/temp_directory.h"
#include "tests/support/tinyproxy.h"

namespace orvo::desktop::byok {
namespace {

using account::AccountClientError;
using core::byok::StoredByokSettings;
using nlohmann::json;
using orvo::testing::BodyPiece;
using orvo::testing::HttpsDouble;
using orvo::testing::ScriptedReply;
using E = AccountClientError;

constexpr std::string_view kRuntimePath = "/v1/chat/completions";

// The base URL ends in a slash and the transport appends the rest, which gives kRuntimePath. The
// model "m-1" is repeated in expected bodies and in the size sum of RequestBodyLimit, so it must
// change in all of them together.
StoredByokSettings runtime_settings_for(const HttpsDouble& server) {
  StoredByokSettings s;
  s.base_url = server.origin() + "/v1/";
  s.endpoint_host = "127.0.0.1";
  s.model = "m-1";
  s.credential_id = core::new_id();
  s.validated_at = core::Timestamp::from_unix(1'800'000'000);
  s.automatic_fallback_acknowledged_at = s.validated_at;
  return s;
}

// Members are built in this order and destroyed in reverse. The keyring must stand before the
// runtime, whose initialiser uses it, and the server outlives the runtime that calls it.
struct RuntimeFixture {
  orvo::testing::TrustTestCa trust;
  HttpsDouble server;
  std::shared_ptr<platform::InMemoryCredentialStore> keyring =
      std::make_shared<platform::InMemoryCredentialStore>();
  // The 1500 ms is the idle limit. The timed tests are built around it: their gaps of 300 ms and
  // 1000 ms stay below it, while a held reply runs into it.
  ByokRuntime runtime{std::make_shared<KeyringByokSecretStore>(keyring),
                      ByokRuntimeOptions{std::chrono::milliseconds(1500)}};

  // Reads the current generation on each call. A provider made before a cancellation stays
  // cancelled, while one made afterwards works.
  PreparedByok provider() {
    return runtime.prepared(runtime_settings_for(server), core::SecretText("sk-test"),
                            runtime.cancellation_generation());
  }
};

// Leaves out the model and the stream flag, which the transport fills in from the settings and
// from the entry point used.
json runtime_request() {
  return json{{"messages", json::array({json{{"role", "user"}, {"content", "hi"}}})}};
}

// Carries only the choices, with no id, model or usage, so the tests also show that a reply
// without those is accepted.
std::string runtime_json_reply(std::string_view content) {
  return json{
      {"choices", json::array({json{{"finish_reason", "stop"},
                                    {"message", json{{"role", "assistant"}, {"content", content}}}}})}}
      .dump();
}

std::string runtime_delta(std::string_view text) {
  return "data: " + json{{"choices", json::array({json{{"delta", json{{"content", text}}}}})}}.dump() +
         "\n\n";
}

// The finish chunk and the end marker together. Its empty delta adds neither text nor a progress
// call.
const std::string kRuntimeStreamEnd =
    "data: {\"choices\":[{\"delta\":{},\"finish_reason\":\"stop\"}]}\n\ndata: [DONE]\n\n";

// Each piece may carry a delay, which is how the tests shape the timing of a stream. The charset
// parameter shows that the content type is accepted with parameters after it.
ScriptedReply runtime_stream_reply(std::vector<BodyPiece> pieces) {
  ScriptedReply reply;
  reply.headers = {{"Content-Type", "text/event-stream; charset=utf-8"}};
  reply.body = std::move(pieces);
  reply.chunked = true;
  return reply;
}

// Maps HTTP statuses to errors. A rejected() error keeps a category for the caller, while a
// failed() one already holds the account error.
TEST(ByokTransport, StatusTable) {
  RuntimeFixture f;
  struct Row {
    int status;
    ByokTransportError expected;
  };
  // Even 201 and 204 are refused, although both are in the success range. 418 stands for a status
  // with no row of its own and ends as Request, like 302.
  const std::vector<Row> rows = {
      {401, ByokTransportError::rejected(ByokRejection::Auth)},
      {403, ByokTransportError::rejected(ByokRejection::Auth)},
      {402, ByokTransportError::rejected(ByokRejection::Billing)},
      {404, ByokTransportError::rejected(ByokRejection::Endpoint)},
      {405, ByokTransportError::rejected(ByokRejection::Endpoint)},
      {400, ByokTransportError::rejected(ByokRejection::Parameters)},
      {422, ByokTransportError::rejected(ByokRejection::Parameters)},
      {413, ByokTransportError::failed(E::ByokContextTooLarge)},
      {429, ByokTransportError::failed(E::ByokRateLimited)},
      {503, ByokTransportError::failed(E::ByokUnavailable)},
      {201, ByokTransportError::rejected(ByokRejection::Request)},
      {204, ByokTransportError::rejected(ByokRejection::Request)},
      {302, ByokTransportError::rejected(ByokRejection::Request)},
      {418, ByokTransportError::rejected(ByokRejection::Request)},
  };
  PreparedByok provider = f.provider();
  for (const Row& row : rows) {
    ScriptedReply reply = ScriptedReply::text(row.status, "application/json", runtime_json_reply("x"));
    // The redirect points back at this server, so a transport that followed it would leave a
    // second log entry and fail the count below.
    if (row.status == 302) reply.headers.emplace_back("Location", f.server.origin() + "/elsewhere");
    // A 204 response has no body by the HTTP standard.
    if (row.status == 204) reply.body.clear();
    f.server.script(std::string(kRuntimePath), reply);
    // The log grows across the rows, since they share one server, so the count is compared with
    // the value before the call.
    std::size_t before = f.server.log().size();
    auto result = provider.invoke_detailed(runtime_request(), std::chrono::seconds(20));
    ASSERT_FALSE(result) << row.status;
    EXPECT_EQ(result.error(), row.expected) << row.status;
    // Exactly one new entry means that no status in the table, 429 and 503 included, leads to a
    // retry.
    EXPECT_EQ(f.server.log().size(), before + 1) << row.status;
  }
  // route_error() folds the finer categories into account errors: Request becomes
  // ByokModelIncompatible and Auth becomes ByokRequestRejected. An error made by failed() passes
  // through unchanged.
  EXPECT_EQ(route_error(ByokTransportError::rejected(ByokRejection::Request)), E::ByokModelIncompatible);
  EXPECT_EQ(route_error(ByokTransportError::rejected(ByokRejection::Auth)), E::ByokRequestRejected);
  EXPECT_EQ(route_error(ByokTransportError::failed(E::ByokRateLimited)), E::ByokRateLimited);
}

TEST(ByokTransport, JsonCallSendsHeadersAndNormalises) {
  RuntimeFixture f;
  f.server.script(std::string(kRuntimePath),
                  ScriptedReply::text(200, "application/json", runtime_json_reply("ok")));
  auto result = f.provider().invoke_detailed(runtime_request(), std::chrono::seconds(20));
  ASSERT_TRUE(result);
  EXPECT_EQ(json::parse(result->body.view())["message"]["content"], "ok");
  auto log = f.server.log();
  ASSERT_EQ(log.size(), 1u);
  EXPECT_EQ(log[0].method, "POST");
  EXPECT_EQ(log[0].path, kRuntimePath);
  // Counted over the raw list, because looking the header up by name would not reveal a duplicate.
  int authorizations = 0;
  for (const auto& [name, value] : log[0].headers) authorizations += name == "authorization";
  EXPECT_EQ(authorizations, 1);
  EXPECT_EQ(log[0].header("authorization"), "Bearer sk-test");
  EXPECT_EQ(log[0].header("accept"), "application/json");
  EXPECT_EQ(log[0].header("content-type"), "application/json");
  // The whole body is compared, so an added field would fail. The outer parentheses keep the macro
  // from splitting the braces at their commas.
  EXPECT_EQ(json::parse(log[0].body),
            (json{{"model", "m-1"},
                  {"stream", false},
                  {"messages", json::array({json{{"role", "user"}, {"content", "hi"}}})}}));
}

// A 200 with a web page is typical of a wrong base URL. It counts as an incompatible model, not as
// a rejection.
TEST(ByokTransport, HtmlOn200IsIncompatible) {
  RuntimeFixture f;
  f.server.script(std::string(kRuntimePath), ScriptedReply::text(200, "text/html", "<html></html>"));
  EXPECT_EQ(f.provider().invoke_detailed(runtime_request(), std::chrono::seconds(20)).error(),
            ByokTransportError::failed(E::ByokModelIncompatible));
}

TEST(ByokTransport, JsonReplyLimit) {
  RuntimeFixture f;
  std::string reply = runtime_json_reply("x");
  // JSON allows trailing spaces, so the padding brings the reply to exactly kMaxReplyBytes and
  // leaves it parseable. One more space below puts it over the limit without changing its meaning.
  std::string exact = reply + std::string(core::byok::kMaxReplyBytes - reply.size(), ' ');
  f.server.script(std::string(kRuntimePath), ScriptedReply::text(200, "application/json", exact));
  EXPECT_TRUE(f.provider().invoke_detailed(runtime_request(), std::chrono::seconds(30)));
  f.server.script(std::string(kRuntimePath), ScriptedReply::text(200, "application/json", exact + " "));
  EXPECT_EQ(f.provider().invoke_detailed(runtime_request(), std::chrono::seconds(30)).error(),
            ByokTransportError::failed(E::ResponseTooLarge));
}

TEST(ByokTransport, RequestBodyLimit) {
  RuntimeFixture f;
  f.server.script(std::string(kRuntimePath),
                  ScriptedReply::text(200, "application/json", runtime_json_reply("x")));
  auto request_of = [](std::size_t filler) {
    return json{{"messages", json::array({json{{"role", "user"}, {"content", std::string(filler, 'a')}}})}};
  };
  // The size of the body with empty content. The letter a takes one byte and needs no escape, so
  // the full size is this overhead plus the filler. The model and the stream flag must match those
  // of the real call, or the sum is off.
  std::size_t overhead =
      core::json::to_json_text(*core::byok::openai_request_body("m-1", request_of(0), false)).size();
  json exact = request_of(core::byok::kMaxRequestBodyBytes - overhead);
  ASSERT_TRUE(f.provider().invoke_detailed(exact, std::chrono::seconds(30)));
  ASSERT_EQ(f.server.log().size(), 1u);
  // Confirms the arithmetic: the body that arrived sits exactly on the limit, so the next request,
  // one byte longer, tests the boundary itself.
  EXPECT_EQ(f.server.log()[0].body.size(), core::byok::kMaxRequestBodyBytes);
  json over = request_of(core::byok::kMaxRequestBodyBytes - overhead + 1);
  EXPECT_EQ(f.provider().invoke_detailed(over, std::chrono::seconds(30)).error(),
            ByokTransportError::failed(E::ByokContextTooLarge));
  // The count is still one, so the oversized body was refused before anything was sent.
  EXPECT_EQ(f.server.log().size(), 1u);
}

// The server holds back even the head of the reply, so nothing but the spent budget can end this
// call.
TEST(ByokTransport, ZeroBudgetAgainstHeldHead) {
  RuntimeFixture f;
  ScriptedReply reply = ScriptedReply::text(200, "application/json", runtime_json_reply("x"));
  reply.hold = std::make_shared<orvo::testing::Gate>();
  f.server.script(std::string(kRuntimePath), reply);
  EXPECT_EQ(f.provider().invoke_detailed(runtime_request(), std::chrono::nanoseconds(0)).error(),
            ByokTransportError::failed(E::ByokUnavailable));
  // The gate is shared with the server's copy of the reply. Opening it lets the held reply go
  // before the fixture is torn down.
  reply.hold->open();
}

TEST(ByokTransport, StreamedCallGathersDeltas) {
  RuntimeFixture f;
  f.server.script(std::string(kRuntimePath),
                  runtime_stream_reply({{runtime_delta("Hel")}, {runtime_delta("lo")}, {kRuntimeStreamEnd}}));
  int progress = 0;
  // Progress is reported per delta with text, so "Hel" and "lo" give 2 and the closing piece adds
  // nothing.
  auto result = f.provider().invoke_stream_detailed(runtime_request(), std::chrono::seconds(20),
                                                    [&](account::GatewayStreamProgress) { ++progress; });
  ASSERT_TRUE(result) << account::error_name(route_error(result.error()));
  EXPECT_EQ(json::parse(result->body.view())["message"]["content"], "Hello");
  EXPECT_EQ(progress, 2);
  EXPECT_EQ(f.server.log().at(0).header("accept"), "text/event-stream");
  EXPECT_EQ(json::parse(f.server.log().at(0).body)["stream"], true);
}

// Left alone, the stream would run for about 29 seconds, 29 gaps of 1000 ms. Each gap is below the
// idle limit and there is no budget, so only the cancellation can end it early.
TEST(ByokCancellation, RaiseStopsATricklingStream) {
  RuntimeFixture f;
  std::vector<BodyPiece> pieces;
  for (int i = 0; i < 30; ++i)
    pieces.push_back({runtime_delta("x"), std::chrono::milliseconds(i == 0 ? 0 : 1000)});
  pieces.push_back({kRuntimeStreamEnd});
  f.server.script(std::string(kRuntimePath), runtime_stream_reply(pieces));
  PreparedByok provider = f.provider();
  std::atomic<bool> raised = false;
  std::thread raiser;
  auto result =
      provider.invoke_stream_detailed(runtime_request(), std::nullopt, [&](account::GatewayStreamProgress) {
        // The exchange lets just the first delta start a thread; assigning to a std::thread that
        // is still joinable would terminate the program. Cancelling from another thread means the
        // reading thread is in the midst of its call.
        if (!raised.exchange(true)) raiser = std::thread([&] { f.runtime.cancel_active_requests(); });
      });
  // No thread exists if no delta arrived, and joining such an object would throw.
  if (raiser.joinable()) raiser.join();
  EXPECT_EQ(result.error(), ByokTransportError::failed(E::ByokRequestCancelled));
  // A call after the raise sends nothing.
  std::size_t sent = f.server.log().size();
  // The provider still carries the generation it was prepared with, so it is refused up front and
  // the log does not grow.
  EXPECT_EQ(provider.invoke_detailed(runtime_request(), std::chrono::seconds(5)).error(),
            ByokTransportError::failed(E::ByokRequestCancelled));
  EXPECT_EQ(f.server.log().size(), sent);
}

TEST(ByokCancellation, RaiseStopsAWaitForTheHead) {
  RuntimeFixture f;
  ScriptedReply reply = runtime_stream_reply({{runtime_delta("x") + kRuntimeStreamEnd}});
  reply.hold = std::make_shared<orvo::testing::Gate>();
  f.server.script(std::string(kRuntimePath), reply);
  PreparedByok provider = f.provider();
  std::thread raiser([&] {
    // Waits until the request has reached the server. Cancelling sooner could stop the call before
    // it was sent, which is a different path from waiting for the head.
    reply.hold->wait_arrivals(1);
    f.runtime.cancel_active_requests();
  });
  // The budget of 60 seconds is far off, so it cannot be what ends the call.
  auto result = provider.invoke_stream_detailed(runtime_request(), std::chrono::seconds(60), {});
  raiser.join();
  reply.hold->open();
  EXPECT_EQ(result.error(), ByokTransportError::failed(E::ByokRequestCancelled));
}

// With no budget given, the idle limit of 1500 ms is what ends the wait. The error is
// ByokUnavailable, which tells it apart from a cancellation.
TEST(ByokIdleLimit, StalledStreamWithoutBudgetEnds) {
  RuntimeFixture f;
  ScriptedReply reply = runtime_stream_reply({{runtime_delta("x") + kRuntimeStreamEnd}});
  reply.hold = std::make_shared<orvo::testing::Gate>();
  f.server.script(std::string(kRuntimePath), reply);
  auto result = f.provider().invoke_stream_detailed(runtime_request(), std::nullopt, {});
  reply.hold->open();
  EXPECT_EQ(result.error(), ByokTransportError::failed(E::ByokUnavailable));
}

// Eight gaps of 300 ms add up to 2400 ms, more than the limit of 1500 ms, yet no single gap
// reaches it. The limit therefore has to run from the last data received and not from the start of
// the call.
TEST(ByokIdleLimit, StreamThatKeepsDeliveringIsNeverCut) {
  RuntimeFixture f;
  std::vector<BodyPiece> pieces;
  for (int i = 0; i < 8; ++i) pieces.push_back({runtime_delta("x"), std::chrono::milliseconds(300)});
  pieces.push_back({kRuntimeStreamEnd});
  f.server.script(std::string(kRuntimePath), runtime_stream_reply(pieces));
  auto result = f.provider().invoke_stream_detailed(runtime_request(), std::nullopt, {});
  ASSERT_TRUE(result);
  EXPECT_EQ(json::parse(result->body.view())["message"]["content"], "xxxxxxxx");
}

// The arguments are passed as JSON text, so a caller can supply a wrong kind such as "[]". With
// calls above 1 the same entry is repeated, id included.
std::string runtime_tool_reply(std::string arguments, int calls = 1) {
  json list = json::array();
  for (int i = 0; i < calls; ++i) {
    list.push_back(json{{"id", "c"},
                        {"type", "function"},
                        {"function", json{{"name", "byok_compatibility_check"}, {"arguments", arguments}}}});
  }
  return json{{"choices", json::array({json{{"finish_reason", "tool_calls"},
                                            {"message", json{{"content", nullptr}, {"tool_calls", list}}}}})}}
      .dump();
}

// Compares the raw text and not parsed JSON, so key order counts too: the keys stand in
// alphabetical order at each level. The log also fixes the sequence, with the streamed check first
// and the tool call second.
TEST(ByokCompatibility, SendsTheTwoBodiesExactly) {
  RuntimeFixture f;
  f.server.handle(std::string(kRuntimePath), [](const orvo::testing::LoggedRequest& request) {
    if (json::parse(request.body)["stream"] == true) {
      return runtime_stream_reply({{runtime_delta("{\"ok\":true}") + kRuntimeStreamEnd}});
    }
    return ScriptedReply::text(200, "application/json", runtime_tool_reply("{}"));
  });
  ASSERT_TRUE(f.provider().validate_compatibility());
  auto log = f.server.log();
  ASSERT_EQ(log.size(), 2u);
  EXPECT_EQ(
      log[0].body,
      R"({"max_tokens":256,"messages":[{"content":"Return only a json object.","role":"system"},)"
      R"({"content":"Compatibility check. Return this exact json example: {\"ok\":true}.","role":"user"}],)"
      R"("model":"m-1","response_format":{"type":"json_object"},"stream":true,"temperature":0})");
  EXPECT_EQ(
      log[1].body,
      R"({"max_tokens":256,"messages":[{"content":"Call the required compatibility tool once.","role":"system"},)"
      R"({"content":"Run the compatibility check.","role":"user"}],"model":"m-1","stream":false,)"
      R"("temperature":0,"tool_choice":"required","tools":[{"function":{"description":)"
      R"("Confirm standard function tool calling.","name":"byok_compatibility_check","parameters":)"
      R"({"additionalProperties":false,"properties":{},"type":"object"}},"type":"function"}]})");
}

// Each row gives the reply to the streamed call, the reply to the tool call and the expected
// outcome. A failure must name the stage where it happened.
TEST(ByokCompatibility, StageTable) {
  using Stage = ByokCompatibilityStage;
  struct Row {
    std::string name;
    ScriptedReply first;
    ScriptedReply second;
    std::optional<ByokCompatibilityFailure> expected;
    // The number of requests expected at the server: 1 when the first stage fails, because the
    // tool call is then not sent.
    std::size_t calls;
  };
  const ByokTransportError incompatible = ByokTransportError::failed(E::ByokModelIncompatible);
  auto stream_of = [](std::string content) {
    return runtime_stream_reply({{runtime_delta(content) + kRuntimeStreamEnd}});
  };
  const ScriptedReply good_tool = ScriptedReply::text(200, "application/json", runtime_tool_reply("{}"));
  // Extra keys beside "ok" are accepted, but "ok" must be the boolean true, so the string "true"
  // fails. JSON inside a code fence is not unwrapped. The second stage wants exactly one tool call
  // whose arguments are an object, hence the rows with two calls and with an array.
  const std::vector<Row> rows = {
      {"passes", stream_of(R"({"ok":true,"x":1})"), good_tool, std::nullopt, 2},
      {"401 first", ScriptedReply::text(401, "application/json", "{}"), good_tool,
       ByokCompatibilityFailure{Stage::StreamingJson, ByokTransportError::rejected(ByokRejection::Auth)}, 1},
      {"fenced json", stream_of("```json\n{\"ok\":true}\n```"), good_tool,
       ByokCompatibilityFailure{Stage::StreamingJson, incompatible}, 1},
      {"ok string", stream_of(R"({"ok":"true"})"), good_tool,
       ByokCompatibilityFailure{Stage::StreamingJson, incompatible}, 1},
      {"json instead of stream", ScriptedReply::text(200, "application/json", runtime_json_reply("{}")),
       good_tool, ByokCompatibilityFailure{Stage::StreamingJson, incompatible}, 1},
      {"400 second", stream_of(R"({"ok":true})"), ScriptedReply::text(400, "application/json", "{}"),
       ByokCompatibilityFailure{Stage::RequiredToolCall,
                                ByokTransportError::rejected(ByokRejection::Parameters)},
       2},
      {"two tool calls", stream_of(R"({"ok":true})"),
       ScriptedReply::text(200, "application/json", runtime_tool_reply("{}", 2)),
       ByokCompatibilityFailure{Stage::RequiredToolCall, incompatible}, 2},
      {"array arguments", stream_of(R"({"ok":true})"),
       ScriptedReply::text(200, "application/json", runtime_tool_reply("[]")),
       ByokCompatibilityFailure{Stage::RequiredToolCall, incompatible}, 2},
      {"text answer", stream_of(R"({"ok":true})"),
       ScriptedReply::text(200, "application/json", runtime_json_reply("no")),
       ByokCompatibilityFailure{Stage::RequiredToolCall, incompatible}, 2},
  };
  for (const Row& row : rows) {
    // A new fixture per row starts the log at zero, so the call count can be compared directly.
    // The handler refers to the row, which outlives the fixture.
    RuntimeFixture f;
    f.server.handle(std::string(kRuntimePath), [&row](const orvo::testing::LoggedRequest& request) {
      return json::parse(request.body)["stream"] == true ? row.first : row.second;
    });
    auto result = f.provider().validate_compatibility();
    if (row.expected) {
      ASSERT_FALSE(result) << row.name;
      EXPECT_EQ(result.error(), *row.expected) << row.name;
    } else {
      EXPECT_TRUE(result) << row.name;
    }
    EXPECT_EQ(f.server.log().size(), row.calls) << row.name;
  }
}

// Own-key calls go through the proxy the environment names, one CONNECT each.
TEST(ByokTransport, EnvironmentProxyCarriesEachCall) {
  if (!orvo::testing::Tinyproxy::available()) GTEST_SKIP() << "tinyproxy is not installed";
  RuntimeFixture f;
  orvo::testing::TempDirectory dir;
  orvo::testing::Tinyproxy tinyproxy(dir.path(), f.server.port());
  ASSERT_TRUE(tinyproxy.started());
  orvo::testing::ScopedEnvironment https_proxy("https_proxy", tinyproxy.url());
  // Both spellings are removed, since an inherited exemption that covers the local address would
  // let the calls bypass the proxy and leave the count at zero.
  orvo::testing::ScopedEnvironment no_proxy("no_proxy", std::nullopt);
  orvo::testing::ScopedEnvironment upper_no_proxy("NO_PROXY", std::nullopt);
  f.server.script(std::string(kRuntimePath),
                  ScriptedReply::text(200, "application/json", runtime_json_reply("x")));
  PreparedByok provider = f.provider();
  for (int call = 0; call < 2; ++call) {
    auto result = provider.invoke_detailed(runtime_request(), std::chrono::seconds(20));
    ASSERT_TRUE(result) << account::error_name(route_error(result.error())) << "\n" << tinyproxy.log();
  }
  EXPECT_EQ(tinyproxy.connects_to(f.server.port()), 2) << tinyproxy.log();
}

// Marks are kept per name and end at the reset instant. The times are passed in, so the test needs
// no waiting.
TEST(ByokRuntimeQuota, MarkExpiresAtItsResetInstant) {
  ByokRuntime runtime(
      std::make_shared<KeyringByokSecretStore>(std::make_shared<platform::InMemoryCredentialStore>()));
  core::Timestamp reset = core::Timestamp::from_unix(1'800'000'000, 0);
  runtime.mark_quota_exhausted("p1", reset);
  // One nanosecond before the reset the mark still holds.
  EXPECT_TRUE(runtime.quota_is_exhausted("p1", core::Timestamp::from_unix(1'799'999'999, 999'999'999)));
  EXPECT_FALSE(runtime.quota_is_exhausted("p2", core::Timestamp::from_unix(0)));
  // At the reset instant itself the answer is already no, and asking drops the mark. The next
  // check asks about a much earlier time and still gets no, which shows that the mark was removed
  // and not just compared.
  EXPECT_FALSE(runtime.quota_is_exhausted("p1", reset));
  EXPECT_FALSE(runtime.quota_is_exhausted("p1", core::Timestamp::from_unix(0)));  // the mark is gone
  runtime.mark_quota_exhausted("p1", reset);
  runtime.clear_quota_exhaustion("p1");
  EXPECT_FALSE(runtime.quota_is_exhausted("p1", core::Timestamp::from_unix(0)));
  runtime.mark_quota_exhausted("p1", reset);
  // clear_memory_state() does two things at once: it drops the quota marks and raises the
  // generation by one, so providers prepared earlier are cancelled as well.
  std::uint64_t before = runtime.cancellation_generation();
  runtime.clear_memory_state();
  EXPECT_EQ(runtime.cancellation_generation(), before + 1);
  EXPECT_FALSE(runtime.quota_is_exhausted("p1", core::Timestamp::from_unix(0)));
}

// Walks one settings directory through its states in order: no settings, settings without a key, a
// usable pair, a re-save under a new credential, and a stale generation. Each step builds on what
// the one before left behind.
TEST(ByokRuntimePrepare, PreparationRules) {
  orvo::testing::TempDirectory dir;
  auto keyring = std::make_shared<platform::InMemoryCredentialStore>();
  ByokRuntime runtime(std::make_shared<KeyringByokSecretStore>(keyring));
  EXPECT_EQ(runtime.prepare_for_generation(dir.path(), 0).error(), E::ByokNotConfigured);

  StoredByokSettings first;
  first.base_url = "https://api.example.com/v1/";
  first.endpoint_host = "api.example.com";
  first.model = "m";
  first.credential_id = core::new_id();
  ASSERT_TRUE(write_settings(dir.path(), first));
  // The settings are there now but their key is not, which is a different error from having no
  // settings.
  EXPECT_EQ(runtime.prepare_for_generation(dir.path(), 0).error(), E::ByokCredentialUnavailable);
  keyring->put(kByokKeyringService, first.credential_id, core::SecretText("sk-1"));
  auto prepared = runtime.prepare_for_generation(dir.path(), 0);
  ASSERT_TRUE(prepared);
  ByokTarget target = prepared->target();
  // The target does not depend on the secret: another key under the same settings gives an equal
  // target.
  EXPECT_EQ(target, runtime.prepared(first, core::SecretText("other"), 0).target());
  EXPECT_TRUE(runtime.prepare_matching_for_generation(dir.path(), target, 0));

  // A re-save of the same URL and model has a new credential id.
  StoredByokSettings second = first;
  second.credential_id = core::new_id();
  second.retired_credential_ids = {first.credential_id};
  keyring->put(kByokKeyringService, second.credential_id, core::SecretText("sk-2"));
  ASSERT_TRUE(write_settings(dir.path(), second));
  // The new key is in the keyring and the URL and model are unchanged, yet the old target no
  // longer matches, because the credential id is part of it.
  EXPECT_EQ(runtime.prepare_matching_for_generation(dir.path(), target, 0).error(),
            E::ByokCredentialUnavailable);
  auto fresh = runtime.prepare_for_generation(dir.path(), 0);
  ASSERT_TRUE(fresh);
  EXPECT_FALSE(keyring->peek(kByokKeyringService, first.credential_id));  // retired key cleaned up
  // Preparing also rewrites the settings file, so the retired id is gone from the list as well as
  // from the keyring.
  EXPECT_TRUE(read_settings(dir.path()).value()->retired_credential_ids.empty());

  runtime.clear_memory_state();
  // Settings and key are both usable here. The call fails only because generation 0 was current
  // before clear_memory_state() raised it, and the same call with the present generation succeeds.
  EXPECT_EQ(runtime.prepare_for_generation(dir.path(), 0).error(), E::ByokRequestCancelled);
  EXPECT_TRUE(runtime.prepare_for_generation(dir.path(), runtime.cancellation_generation()));
}

}  // namespace
}  // namespace orvo::desktop::byok
