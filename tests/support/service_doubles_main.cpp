// orvo-service-doubles WORK_DIR: the account service (with the AI gateway's
// device and overview calls) and the sync service as one loopback HTTPS
// process, for end-to-end runs of the real application that need a signed-in
// account whose workspace syncs. The same doubles the native tests use, so an
// end-to-end scenario and an integration test agree on what the services do.
//
// Prints one JSON line once both listen:
//   {"account": ORIGIN, "sync": ORIGIN, "caFile": PATH}
// (point ORVO_PLEN_ACCOUNT_ORIGIN and ORVO_PLEN_GATEWAY_URL at the first,
// ORVO_PLEN_SYNC_URL at the second, SSL_CERT_FILE at the third) and serves
// until standard input closes or the process is signalled. The sync double's
// request log and state go to WORK_DIR/sync/ (requests.jsonl, state.json);
// faults are set by POST /__test/faults on the sync origin (see SyncDouble).
// On the account origin: POST /__test/overview and /__test/profile replace
// the gateway overview and the account profile with the request's JSON body,
// POST /__test/token-lifetime {"seconds": n} sets the lifetime of the access
// tokens minted from then on, and GET /__test/requests answers the account
// server's requests so far as [{"method","path"}].
// The login texts each phone the last six digits of its number. An own-key
// model endpoint (base URL ACCOUNT_ORIGIN/own-key/v1) passes the settings'
// compatibility check: a streamed JSON answer, then the one required tool call.

#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <filesystem>
#include <iostream>

#include <nlohmann/json.hpp>

#include "tests/support/account_double.h"
#include "tests/support/https_double.h"
#include "tests/support/sync_double.h"

namespace {

// The profile every sign-in gets, and the gateway's answer for the same user.
constexpr const char* kProfile =
    R"({"user":{"id":"u-e2e","displayName":"Ada","avatarUrl":"https://example.com/a.png"},"organizations":[]})";
constexpr const char* kOverview =
    R"({"mode":"personal","userId":"u-e2e","personal":{"entitlements":{"planCode":"free","model":"m",)"
    R"("dailyRequestLimit":20,"requestsPerMinute":10,"maxOutputTokens":4096},"usage":{"usageDate":"2026-12-14",)"
    R"("requestCount":3,"dailyRequestLimit":20,"resetAt":"2026-12-15T00:00:00+08:00"}},"organization":null})";

// The compatibility check's two calls: streamed, the JSON object {"ok":true}
// as content; not streamed, the required tool call.
orvo::testing::ScriptedReply own_key_completion(const orvo::testing::LoggedRequest& request) {
  const auto body = nlohmann::json::parse(request.body, nullptr, false);
  if (!body.is_object())
    return orvo::testing::ScriptedReply::text(400, "application/json", R"({"error":{}})");
  if (body.value("stream", false)) {
    const nlohmann::json delta = {{"choices", {{{"delta", {{"content", R"({"ok":true})"}}}}}}};
    return orvo::testing::ScriptedReply::text(
        200, "text/event-stream",
        "data: " + delta.dump() +
            "\n\ndata: {\"choices\":[{\"delta\":{},\"finish_reason\":\"stop\"}]}\n\ndata: [DONE]\n\n");
  }
  const nlohmann::json call = {{"id", "call-1"},
                               {"type", "function"},
                               {"function", {{"name", "byok_compatibility_check"}, {"arguments", "{}"}}}};
  const nlohmann::json reply = {
      {"choices",
       {{{"finish_reason", "tool_calls"}, {"message", {{"role", "assistant"}, {"tool_calls", {call}}}}}}}};
  return orvo::testing::ScriptedReply::text(200, "application/json", reply.dump());
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fputs("usage: orvo-service-doubles WORK_DIR\n", stderr);
    return 2;
  }
  // A scenario that ends while a reply is being written must not take the
  // doubles down with it.
  std::signal(SIGPIPE, SIG_IGN);
  const std::filesystem::path work = argv[1];
  std::filesystem::create_directories(work);

  orvo::testing::AccountDouble account;
  account.set_profile(kProfile);
  account.server.script("/v1/devices",
                        orvo::testing::ScriptedReply::text(200, "application/json", R"({"device":{}})"));
  account.server.script("/v1/agent/overview",
                        orvo::testing::ScriptedReply::text(200, "application/json", kOverview));
  account.server.handle("/own-key/v1/chat/completions", own_key_completion);
  using orvo::testing::LoggedRequest;
  using orvo::testing::ScriptedReply;
  const auto no_content = ScriptedReply::text(204, "", "");
  account.server.handle("/__test/overview", [&account, no_content](const LoggedRequest& r) {
    account.server.script("/v1/agent/overview", ScriptedReply::text(200, "application/json", r.body));
    return no_content;
  });
  account.server.handle("/__test/profile", [&account, no_content](const LoggedRequest& r) {
    account.set_profile(r.body);
    return no_content;
  });
  account.server.handle("/__test/token-lifetime", [&account, no_content](const LoggedRequest& r) {
    const auto body = nlohmann::json::parse(r.body, nullptr, false);
    if (!body.is_object() || !body["seconds"].is_number_integer()) return ScriptedReply::text(400, "", "");
    account.expires_in = body["seconds"].get<int>();
    return no_content;
  });
  account.server.handle("/__test/requests", [&account](const LoggedRequest&) {
    nlohmann::json list = nlohmann::json::array();
    for (const auto& logged : account.server.log())
      if (!logged.path.starts_with("/__test/"))
        list.push_back({{"method", logged.method}, {"path", logged.path}});
    return ScriptedReply::text(200, "application/json", list.dump());
  });
  orvo::testing::SyncDouble sync(account, work / "sync");

  const nlohmann::json ready = {{"account", account.server.origin()},
                                {"sync", sync.origin()},
                                {"caFile", orvo::testing::test_certificates().ca_file.string()}};
  std::cout << ready.dump() << std::endl;

  // Serves until the scenario closes our standard input (or ends us).
  char byte = 0;
  while (::read(STDIN_FILENO, &byte, 1) > 0) {
  }
  sync.server.stop();
  account.server.stop();
  return 0;
}
