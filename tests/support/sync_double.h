#pragma once
// The sync service's test double on the loopback HTTPS harness. It checks
// bearer tokens against the account double, keeps versioned workspace keys
// (a rotation keeps the earlier versions), registers devices, claims
// workspaces, sequences pushed changes from 1 (a repeated change id is
// answered with its first sequence), serves them back in pages (the pusher's
// own changes included) and records acknowledgements. It stores only what it
// is sent: envelopes and clear fields, never a plaintext. Its state and a
// JSON-lines log of the requests (no authorization header) are written to a
// directory. POST /__test/faults sets faults: a reply of a given status,
// content type and body for a path, or a tampered envelope in pull replies.

#include <nlohmann/json.hpp>

#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "core/sealed/sealed_object.h"
#include "core/text/base64.h"
#include "core/url/url.h"
#include "desktop/workspace_sync/service_records.h"
#include "tests/support/account_double.h"
#include "tests/support/https_double.h"

namespace orvo::testing {

class SyncDouble {
 public:
  SyncDouble(AccountDouble& account, std::filesystem::path directory)
      : m_account(account), m_directory(std::move(directory)) {
    std::filesystem::create_directories(m_directory);
    add_key();
    route("/v1/keys/recovery", &SyncDouble::recovery_key);
    route("/v1/devices/register", &SyncDouble::register_device);
    route("/v1/workspaces/claim", &SyncDouble::claim);
    route("/v1/sync/changes:push", &SyncDouble::push);
    route("/v1/sync/changes:pull", &SyncDouble::pull);
    route("/v1/sync/acks", &SyncDouble::ack);
    server.handle("/__test/faults", [this](const LoggedRequest& r) {
      set_faults(nlohmann::json::parse(r.body, nullptr, false));
      return ScriptedReply::text(204, "", "");
    });
  }

  ~SyncDouble() { server.stop(); }
  SyncDouble(const SyncDouble&) = delete;
  SyncDouble& operator=(const SyncDouble&) = delete;

  // Faults as POST /__test/faults takes them:
  //   {"path": p, "status": s, "contentType": t|null, "body": b}  every reply for p
  //   {"path": p, "clear": true}                                     the real replies again
  //   {"tamper": "ciphertext"|"aadHash"|"keyVersion"|"schemaVersion"|null}  pulled envelopes
  //   {"rotateKey": true}                                            a new current key version
  void set_faults(const nlohmann::json& fault) {
    std::lock_guard lock(m_mutex);
    if (!fault.is_object()) return;
    if (fault.contains("rotateKey")) add_key_locked();
    if (fault.contains("tamper"))
      m_tamper = fault["tamper"].is_string() ? fault["tamper"].get<std::string>() : "";
    if (fault.contains("path")) {
      std::string path = fault["path"];
      if (fault.value("clear", false)) {
        m_faults.erase(path);
      } else {
        std::string type = fault.contains("contentType") && fault["contentType"].is_string()
                               ? fault["contentType"].get<std::string>()
                               : "";
        m_faults[path] = ScriptedReply::text(fault.value("status", 500), type, fault.value("body", ""));
      }
    }
  }

  std::string origin() const { return server.origin(); }
  // The current key: 32 bytes and its version.
  std::pair<core::sealed::AesKey, std::uint32_t> current_key() const {
    std::lock_guard lock(m_mutex);
    return {m_keys.back(), static_cast<std::uint32_t>(m_keys.size())};
  }
  // The stored changes of a workspace, as the pull serves them.
  std::vector<desktop::workspace_sync::PulledChange> stored(const std::string& workspace_id) const {
    std::lock_guard lock(m_mutex);
    auto it = m_changes.find(workspace_id);
    return it == m_changes.end() ? std::vector<desktop::workspace_sync::PulledChange>{} : it->second;
  }
  std::filesystem::path log_path() const { return m_directory / "requests.jsonl"; }
  std::filesystem::path state_path() const { return m_directory / "state.json"; }

  HttpsDouble server;

 private:
  using Handler = ScriptedReply (SyncDouble::*)(const LoggedRequest&);

  void route(const std::string& path, Handler handler) {
    server.handle(path, [this, path, handler](const LoggedRequest& r) {
      std::lock_guard lock(m_mutex);
      log(r);
      if (!authorized(r)) {
        return ScriptedReply::text(401, "application/json", R"({"error":{"code":"ACCOUNT_TOKEN_INVALID"}})");
      }
      if (auto fault = m_faults.find(path); fault != m_faults.end()) return fault->second;
      ScriptedReply reply = (this->*handler)(r);
      save_state();
      return reply;
    });
  }

  bool authorized(const LoggedRequest& r) {
    std::string authorization = r.header("authorization").value_or("");
    return authorization.starts_with("Bearer ") && m_account.access_token_live(authorization.substr(7));
  }

  static ScriptedReply json(int status, const std::string& body) {
    return ScriptedReply::text(status, "application/json", body);
  }
  static ScriptedReply error(int status, const std::string& code) {
    return json(status, R"({"error":{"code":")" + code + R"(","message":"refused by the test double"}})");
  }

  void add_key() {
    std::lock_guard lock(m_mutex);
    add_key_locked();
  }
  void add_key_locked() {
    core::sealed::AesKey key{};
    for (std::size_t i = 0; i < key.size(); ++i) key[i] = static_cast<std::uint8_t>(i + 0x20 * m_keys.size());
    m_keys.push_back(key);
  }

  ScriptedReply recovery_key(const LoggedRequest&) {
    const auto& key = m_keys.back();
    std::string text =
        core::base64_encode(std::string_view(reinterpret_cast<const char*>(key.data()), key.size()));
    return json(200, R"({"algorithm":"AES-256-GCM","keyVersion":)" + std::to_string(m_keys.size()) +
                         R"(,"recoveryKey":")" + text + "\"}");
  }

  ScriptedReply register_device(const LoggedRequest& r) {
    auto body = nlohmann::json::parse(r.body, nullptr, false);
    if (!body.is_object() || !body.contains("deviceId")) return error(400, "INVALID_REQUEST");
    m_devices.push_back(body["deviceId"]);
    return json(200, nlohmann::json{{"id", body["deviceId"]}}.dump());
  }

  ScriptedReply claim(const LoggedRequest& r) {
    auto body = nlohmann::json::parse(r.body, nullptr, false);
    if (!body.is_object() || !body.contains("claimId")) return error(400, "INVALID_REQUEST");
    std::string workspace = "ws-claimed-" + body["guestWorkspaceId"].get<std::string>();
    return json(201, nlohmann::json{{"workspaceId", workspace}, {"claimed", true}}.dump());
  }

  ScriptedReply push(const LoggedRequest& r) {
    auto request = desktop::workspace_sync::read_push_request(r.body);
    auto device = r.header("x-orvo-device-id");
    if (!request || !device) return error(400, "INVALID_REQUEST");
    auto& changes = m_changes[request->workspace_id];
    nlohmann::json receipts = nlohmann::json::array();
    for (const auto& change : request->changes) {
      std::string id_key = request->workspace_id + "\n" + change.change_id;
      auto first = m_sequence_of.find(id_key);
      bool duplicate = first != m_sequence_of.end();
      std::int64_t sequence = duplicate ? first->second : static_cast<std::int64_t>(changes.size()) + 1;
      if (!duplicate) {
        m_sequence_of[id_key] = sequence;
        changes.push_back({sequence, change.change_id, *device, change.device_sequence, change.document_id,
                           change.base_revision, change.is_tombstone, change.is_purge, change.envelope,
                           change.ciphertext_hash});
      }
      receipts.push_back({{"changeId", change.change_id}, {"serverSeq", sequence}, {"duplicate", duplicate}});
    }
    return json(200, nlohmann::json{{"receipts", receipts}, {"latestServerSeq", changes.size()}}.dump());
  }

  ScriptedReply pull(const LoggedRequest& r) {
    std::string query = r.target.substr(std::min(r.target.size(), r.target.find('?') + 1));
    std::map<std::string, std::string> params;
    for (auto& [k, v] : core::url::decode_form(query)) params[k] = v;
    const auto& changes = m_changes[params["workspaceId"]];
    std::int64_t after = std::stoll(params["after"].empty() ? "0" : params["after"]);
    std::size_t limit = std::stoul(params["limit"].empty() ? "500" : params["limit"]);
    desktop::workspace_sync::PullResponse page;
    for (const auto& change : changes) {
      if (change.server_seq <= after) continue;
      if (page.changes.size() == limit) {
        page.has_more = true;
        break;
      }
      page.changes.push_back(tampered(change));
    }
    page.latest_server_seq = static_cast<std::int64_t>(changes.size());
    return json(200, desktop::workspace_sync::pull_response_json(page));
  }

  desktop::workspace_sync::PulledChange tampered(desktop::workspace_sync::PulledChange change) const {
    if (m_tamper == "ciphertext") {
      change.envelope.ciphertext[0] = change.envelope.ciphertext[0] == 'A' ? 'B' : 'A';
    } else if (m_tamper == "aadHash") {
      change.envelope.aad_hash[0] = change.envelope.aad_hash[0] == '0' ? '1' : '0';
    } else if (m_tamper == "keyVersion") {
      change.envelope.key_version += 1;
    } else if (m_tamper == "schemaVersion") {
      change.envelope.schema_version = 4;
    }
    return change;
  }

  ScriptedReply ack(const LoggedRequest& r) {
    auto body = nlohmann::json::parse(r.body, nullptr, false);
    if (!body.is_object() || !body.contains("serverSeq")) return error(400, "INVALID_REQUEST");
    return json(200, nlohmann::json{{"serverSeq", body["serverSeq"]}}.dump());
  }

  void log(const LoggedRequest& r) {
    nlohmann::json headers = nlohmann::json::object();
    for (const auto& [name, value] : r.headers) {
      if (name != "authorization") headers[name] = value;
    }
    std::ofstream(log_path(), std::ios::app)
        << nlohmann::json{{"method", r.method}, {"target", r.target}, {"headers", headers}}.dump() << "\n";
  }

  void save_state() {
    nlohmann::json state = {
        {"keyVersions", m_keys.size()}, {"devices", m_devices}, {"workspaces", nlohmann::json::object()}};
    for (const auto& [workspace, changes] : m_changes) {
      nlohmann::json list = nlohmann::json::array();
      for (const auto& change : changes)
        list.push_back(nlohmann::json::parse(desktop::workspace_sync::pulled_change_json(change)));
      state["workspaces"][workspace] = list;
    }
    std::ofstream(state_path(), std::ios::trunc) << state.dump();
  }

  AccountDouble& m_account;
  std::filesystem::path m_directory;
  mutable std::mutex m_mutex;
  std::vector<core::sealed::AesKey> m_keys;
  std::vector<std::string> m_devices;
  std::map<std::string, std::vector<desktop::workspace_sync::PulledChange>> m_changes;
  std::map<std::string, std::int64_t> m_sequence_of;
  std::map<std::string, ScriptedReply> m_faults;
  std::string m_tamper;
};

}  // namespace orvo::testing
