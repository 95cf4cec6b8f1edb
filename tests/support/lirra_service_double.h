#pragma once
// The sync service's companion link, as the SyncDouble serves it under
// "/v1/lirra/*": the link state (not linked, linked, paused, revoked), the
// imported count, the last sync time, and the transcripts waiting in the
// companion cloud. A sync moves waiting changes (sealed by the test, e.g.
// with the Python reference sealer) into the workspace's pulled changes, at
// most `page` per call, and reports what is left as hasMore. Requests
// without the preference-version header, or with a body other than the
// call's own, are answered 400. Its state is guarded by the SyncDouble's
// mutex; the grant is checked and never kept.

#include <chrono>
#include <ctime>
#include <deque>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "desktop/workspace_sync/lirra_records.h"
#include "desktop/workspace_sync/service_records.h"
#include "tests/support/https_double.h"

namespace orvo::testing {

struct LirraServiceState {
  static constexpr const char* kGuide = "请在 Orvo·Lirra 中使用同一手机号登录后重试。";

  bool linked = false;
  std::string status = "unlinked";
  std::string workspace_id = "lirra-ws-1";
  bool account_found = true;
  bool preference_supported = true;
  bool sync_enabled = true;
  bool automatic_sync_available = false;
  std::optional<std::string> last_synced_at;
  std::uint64_t imported_tasks = 0;
  std::size_t page = 0;  // changes per sync; 0: all
  // Which grants the service accepts.
  std::function<bool(const std::string&)> accepts = [](const std::string& grant) {
    return grant.starts_with("lirra-grant-");
  };
  struct Waiting {
    std::string workspace_id;
    desktop::workspace_sync::PulledChange change;
  };
  std::deque<Waiting> waiting;
  // When each call arrived, in order.
  std::vector<std::chrono::steady_clock::time_point> arrivals;

  using Deliver = std::function<void(const std::string& workspace_id, desktop::workspace_sync::PulledChange)>;

  ScriptedReply answer(const LoggedRequest& r, const Deliver& deliver) {
    namespace ws = desktop::workspace_sync;
    arrivals.push_back(std::chrono::steady_clock::now());
    if (r.header(std::string(ws::kLirraPreferenceVersionHeader)) != std::string(ws::kLirraPreferenceVersion))
      return error(400, "LIRRA_PREFERENCE_VERSION_REQUIRED");
    const bool get = r.method == "GET";
    if (get != (r.path == "/v1/lirra/status")) return error(405, "METHOD_NOT_ALLOWED");
    if (get && (!r.body.empty() || r.header("content-type"))) return error(400, "INVALID_REQUEST");
    if (!get && r.header("content-type") != "application/json") return error(415, "UNSUPPORTED_MEDIA_TYPE");
    nlohmann::json body = get ? nlohmann::json::object() : nlohmann::json::parse(r.body, nullptr, false);
    if (!body.is_object()) return error(400, "INVALID_REQUEST");

    if (r.path == "/v1/lirra/link") {
      if (body.size() != 1 || !body.contains("grant") || !body["grant"].is_string())
        return error(400, "INVALID_REQUEST");
      if (!accepts(body["grant"].get<std::string>())) return error(403, "INVALID_PHONE_VERIFICATION_GRANT");
      nlohmann::json reply;
      if (!account_found) {
        reply = {{"linked", false}, {"status", "lirra_account_not_found"}, {"guide", kGuide}};
      } else {
        linked = true;
        status = "active";
        reply = {{"linked", true}, {"status", "active"}, {"workspaceId", workspace_id}};
      }
      return json(tail(reply));
    }
    if (!body.empty() && r.path != "/v1/lirra/preference") return error(400, "INVALID_REQUEST");
    if (r.path == "/v1/lirra/sync") {
      if (!linked) return error(409, "LIRRA_NOT_LINKED");
      if (preference_supported && !sync_enabled) return error(403, "LIRRA_SYNC_DISABLED");
      std::uint64_t imported = 0;
      while (!waiting.empty() && (page == 0 || imported < page)) {
        deliver(waiting.front().workspace_id, std::move(waiting.front().change));
        waiting.pop_front();
        ++imported;
      }
      imported_tasks += imported;
      last_synced_at = now();
      nlohmann::json reply = {
          {"linked", true},   {"status", "active"}, {"imported", imported},       {"unchanged", 0},
          {"unavailable", 0}, {"skipped", 0},       {"hasMore", !waiting.empty()}};
      return json(tail(reply));
    }
    if (r.path == "/v1/lirra/status") return json(tail(status_reply()));
    if (r.path == "/v1/lirra/preference") {
      if (body.size() != 1 || !body.contains("enabled") || !body["enabled"].is_boolean())
        return error(400, "INVALID_REQUEST");
      if (!preference_supported) return error(404, "NOT_FOUND");
      if (linked) sync_enabled = body["enabled"].get<bool>();
      return json(tail(status_reply()));
    }
    if (r.path == "/v1/lirra/revoke") {
      const bool was_linked = linked;
      linked = false;
      status = "revoked";
      sync_enabled = false;
      return json(tail({{"revoked", was_linked}, {"linked", false}, {"status", "revoked"}}));
    }
    return error(404, "NOT_FOUND");
  }

 private:
  static std::string now() {
    std::time_t t = std::chrono::system_clock::to_time_t(std::chrono::system_clock::now());
    std::tm tm{};
    gmtime_r(&t, &tm);
    char text[32];
    std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%SZ", &tm);
    return text;
  }
  nlohmann::json status_reply() const {
    return {{"linked", linked}, {"status", status}, {"importedTasks", imported_tasks}};
  }
  // The preference fields and the disclaimer, after the record's own.
  nlohmann::json tail(nlohmann::json reply) const {
    if (preference_supported) {
      reply["syncEnabled"] = linked && sync_enabled;
      reply["preferenceSupported"] = true;
      reply["automaticSyncAvailable"] = automatic_sync_available;
      if (last_synced_at) reply["lastSyncedAt"] = *last_synced_at;
    }
    reply["disclaimer"] = std::string(desktop::workspace_sync::kLirraDisclaimer);
    return reply;
  }
  static ScriptedReply json(const nlohmann::json& body) {
    return ScriptedReply::text(200, "application/json", body.dump());
  }
  static ScriptedReply error(int status, const std::string& code) {
    return ScriptedReply::text(
        status, "application/json",
        R"({"error":{"code":")" + code + R"(","message":"refused by the test double"}})");
  }
};

}  // namespace orvo::testing
