// orvo-service-doubles WORK_DIR: the account service (with the AI gateway's
// device and overview calls) and the sync service as one loopback HTTPS
// process, for end-to-end runs of the real application that need a signed-in
// account whose workspace syncs. The same doubles the native tests use, so an
// end-to-end scenario and an integration test agree on what the services do.
//
// Prints one JSON line once they listen:
//   {"account": ORIGIN, "sync": ORIGIN, "ownKey": ORIGIN, "caFile": PATH}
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
// The account origin also serves the companion link's phone verification
// (PhoneVerificationDouble) and the cloud library (CloudLibraryDouble):
// POST /__test/phone {"code": digits} sets the code the verification texts
// and accepts; GET /__test/phone/grants answers the grants issued so far;
// POST /__test/cloud/documents {"organizationId", "documents"} sets an
// organization's cloud documents; GET /__test/cloud/requests answers the
// cloud requests as [{"operation","method","path"}] with "body" (a JSON
// request's) or "form" ([{"name","filename","contentType"}], an upload's);
// POST /__test/cloud/uploads writes every uploaded file to
// WORK_DIR/cloud/DOCUMENT_ID and answers {DOCUMENT_ID: PATH}.
// On the sync origin, POST /__test/lirra/waiting {"userId", "count"} puts
// `count` companion transcripts (the golden import fixture, the first as it
// is, the next ones with their own task and document) in the companion cloud,
// sealed by the Python reference sealer for the account's workspace; the
// next companion syncs deliver them (409 before the workspace is claimed).
// The AI gateway's model calls and overview variants (GatewayResponsesDouble)
// are on the account origin: POST /__test/responses loads a reply script,
// GET /__test/responses answers the log of model calls with their
// idempotency keys, POST /__test/responses/release opens held replies, GET
// /__test/responses/held counts them, and POST /__test/overview/variant sets
// the overview of `gateway_overview_variant` for u-e2e.
// The login texts each phone the last six digits of its number. An own-key
// model endpoint (base URL ACCOUNT_ORIGIN/own-key/v1) passes the settings'
// compatibility check: a streamed JSON answer, then the one required tool call.
// The scripted own-key endpoint (OwnKeyEndpointDouble, base URL OWN_KEY_ORIGIN/v1)
// is a server of its own: the person's endpoint, with its reply script and
// request log on its own origin.

#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>

#include <nlohmann/json.hpp>

#include "tests/support/account_double.h"
#include "tests/support/cloud_library_double.h"
#include "tests/support/gateway_double.h"
#include "tests/support/https_double.h"
#include "tests/support/own_key_endpoint_double.h"
#include "tests/support/phone_verification_double.h"
#include "tests/support/sealed_service_change.h"
#include "tests/support/sync_double.h"
#include "tests/support/test_paths.h"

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

// The golden companion import, numbered: the first is the fixture itself,
// the n-th has its own task, document and title.
nlohmann::json companion_transcript(const nlohmann::json& fixture, int n, std::string& document_id) {
  nlohmann::json payload = fixture;
  if (n > 1) {
    const std::string task = "task-" + std::to_string(n);
    document_id = "doc-lirra-" + std::to_string(n);
    payload["source"]["taskId"] = task;
    payload["cloudResult"]["task_id"] = task;
    payload["sourceDocumentId"] = document_id;
    payload["suggestedUpdateDocumentId"] = document_id;
    payload["cloudResult"]["document"]["title"] = "周会记录 " + std::to_string(n);
  } else {
    document_id = payload["sourceDocumentId"].get<std::string>();
  }
  return payload;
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
  orvo::testing::GatewayResponsesDouble gateway(account.server);
  gateway.serve_controls("u-e2e");
  orvo::testing::PhoneVerificationDouble phone(account);
  account.server.handle("/__test/phone", [&phone, no_content](const LoggedRequest& r) {
    const auto body = nlohmann::json::parse(r.body, nullptr, false);
    if (!body.is_object() || !body["code"].is_string()) return ScriptedReply::text(400, "", "");
    phone.set_code(body["code"].get<std::string>());
    return no_content;
  });
  account.server.handle("/__test/phone/grants", [&phone](const LoggedRequest&) {
    return ScriptedReply::text(200, "application/json", nlohmann::json(phone.grants()).dump());
  });

  orvo::testing::CloudLibraryDouble cloud(account);
  account.server.handle("/__test/cloud/documents", [&cloud, no_content](const LoggedRequest& r) {
    const auto body = nlohmann::json::parse(r.body, nullptr, false);
    if (!body.is_object() || !body["organizationId"].is_string() || !body["documents"].is_array())
      return ScriptedReply::text(400, "", "");
    cloud.set_documents(body["organizationId"].get<std::string>(), body["documents"]);
    return no_content;
  });
  account.server.handle("/__test/cloud/requests", [&cloud](const LoggedRequest&) {
    nlohmann::json list = nlohmann::json::array();
    for (const auto& request : cloud.log()) {
      nlohmann::json entry = {
          {"operation", request.operation}, {"method", request.http.method}, {"path", request.http.path}};
      if (!request.http.form.empty()) {
        entry["form"] = nlohmann::json::array();
        for (const auto& part : request.http.form)
          entry["form"].push_back(
              {{"name", part.name}, {"filename", part.filename}, {"contentType", part.content_type}});
      } else if (!request.http.body.empty()) {
        entry["body"] = request.http.body;
      }
      list.push_back(std::move(entry));
    }
    return ScriptedReply::text(200, "application/json", list.dump());
  });
  const std::filesystem::path uploads = work / "cloud";
  account.server.handle("/__test/cloud/uploads", [&cloud, uploads](const LoggedRequest&) {
    std::filesystem::create_directories(uploads);
    nlohmann::json written = nlohmann::json::object();
    for (const auto& [id, content] : cloud.uploaded()) {
      const std::filesystem::path file = uploads / id;
      std::ofstream(file, std::ios::binary | std::ios::trunc) << content;
      written[id] = file.string();
    }
    return ScriptedReply::text(200, "application/json", written.dump());
  });

  orvo::testing::SyncDouble sync(account, work / "sync");
  const std::filesystem::path scratch = work / "seal";
  std::filesystem::create_directories(scratch);
  int transcripts = 0;
  sync.server.handle("/__test/lirra/waiting", [&sync, &transcripts, scratch](const LoggedRequest& r) {
    const auto body = nlohmann::json::parse(r.body, nullptr, false);
    if (!body.is_object() || !body["userId"].is_string() || !body["count"].is_number_unsigned())
      return ScriptedReply::text(400, "", "");
    const std::string workspace = sync.account_workspace();
    if (workspace.empty()) return ScriptedReply::text(409, "", "");
    std::ifstream file(std::string(ORVO_SOURCE_DIR) + "/tests/reference/golden/lirra/import_payload.json");
    std::stringstream text;
    text << file.rdbuf();
    const nlohmann::json fixture = nlohmann::json::parse(text.str());
    const auto [key, key_version] = sync.current_key();
    const orvo::testing::ServiceChangeSeal seal{key, key_version, body["userId"].get<std::string>(),
                                                workspace};
    for (std::size_t i = 0; i < body["count"].get<std::size_t>(); ++i) {
      const int n = ++transcripts;
      std::string document_id;
      const nlohmann::json payload = companion_transcript(fixture, n, document_id);
      auto change = orvo::testing::sealed_service_change(seal, scratch, "lirra-change-" + std::to_string(n),
                                                         "lirra_import", payload, document_id, n);
      if (change.change_id.empty()) return ScriptedReply::text(500, "text/plain", "the sealer failed");
      sync.with_lirra([&](orvo::testing::LirraServiceState& lirra) {
        lirra.waiting.push_back({workspace, std::move(change)});
      });
    }
    return ScriptedReply::text(204, "", "");
  });

  orvo::testing::OwnKeyEndpointDouble own_key;
  const nlohmann::json ready = {{"account", account.server.origin()},
                                {"sync", sync.origin()},
                                {"ownKey", own_key.origin()},
                                {"caFile", orvo::testing::test_certificates().ca_file.string()}};
  std::cout << ready.dump() << std::endl;

  // Serves until the scenario closes our standard input (or ends us).
  char byte = 0;
  while (::read(STDIN_FILENO, &byte, 1) > 0) {
  }
  own_key.stop();
  sync.server.stop();
  account.server.stop();
  return 0;
}
