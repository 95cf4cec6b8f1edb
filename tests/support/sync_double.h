#pragma once
// The sync service's test double on the loopback HTTPS harness (the
// companion link under "/v1/lirra/*" is lirra_service_double.h). It checks
// bearer tokens against the account double, keeps versioned workspace keys
// (a rotation keeps the earlier versions, served with ?keyVersion=K),
// registers devices, claims workspaces, sequences pushed changes from 1 (a
// repeated change id is answered with its first sequence), serves them back in
// pages (the pusher's own changes included), records acknowledgements and
// keeps public shares by generation. It stores only what it is sent:
// envelopes and clear fields, never a plaintext; a share's Markdown is public
// by design. Its state and a JSON-lines log of the requests (no authorization
// header; bodies only of share publishes) are written to a directory.
// POST /__test/faults sets faults (see set_faults).

#include <nlohmann/json.hpp>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "core/sealed/sealed_object.h"
#include "core/text/base64.h"
#include "core/url/url.h"
#include "desktop/workspace_sync/service_records.h"
#include "desktop/workspace_sync/sync_client.h"
#include "tests/support/account_double.h"
#include "tests/support/https_double.h"
#include "tests/support/lirra_service_double.h"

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
    route("/v1/shares/*", &SyncDouble::share);
    for (const char* path :
         {"/v1/lirra/link", "/v1/lirra/sync", "/v1/lirra/status", "/v1/lirra/preference", "/v1/lirra/revoke"})
      route(path, &SyncDouble::lirra);
    server.handle("/__test/faults", [this](const LoggedRequest& r) {
      set_faults(nlohmann::json::parse(r.body, nullptr, false));
      return ScriptedReply::text(204, "", "");
    });
  }

  ~SyncDouble() { server.stop(); }
  SyncDouble(const SyncDouble&) = delete;
  SyncDouble& operator=(const SyncDouble&) = delete;

  // Faults as POST /__test/faults takes them (one object may hold several):
  //   {"path": p, "method": m?, "status": s, "contentType": t|null, "body": b}
  //       every reply for p (a route's path, "/v1/shares/*" for shares), or
  //       only those of method m
  //   {"path": p, "method": m?, "status": s, ..., "afterApply": true}  every
  //       such request is handled as usual, then answered with that reply
  //       instead of its own (a relay or gateway failing after the service
  //       applied it)
  //   {"path": p, "method": m?, "drop": true}       every such request's
  //       connection drops mid-answer (a 200 head, then part of the body),
  //       the request itself left unhandled
  //   {"path": p, "method": m?, "applyThenDrop": true}  every such request is
  //       handled as usual, then its connection closes before any byte of
  //       the answer
  //   {"path": p, "method": m?, "cut": true}        every such request is set
  //       aside unhandled and its connection closed before any byte of an
  //       answer (after the share publish hold, if any), as a relay that
  //       loses the client but keeps the request would
  //   {"path": p, "method": m?, "repeat": true}     every such request is
  //       handled twice, as a relay delivering it again would, and answered
  //       with what the second delivery got
  //   {"reusedOperation": "revisionConflict"|null}  a publish naming the
  //       operation id of the version held is answered as any other stale
  //       publish (else 409 SHARE_OPERATION_ID_REUSED)
  //   {"putShare": {"documentId": d, "operationId": o}}  another device's
  //       publish: a new active version of d's share made by o
  //   {"forwardCut": true}                          the requests set aside
  //       are handled now, in the order they came (the relay passing them on)
  //   {"path": p, "method": m?, "device": d, "status": s, ...}  only the
  //       requests of device d (its x-orvo-device-id) get that reply, as one
  //       device whose network fails while the others' works
  //   {"path": p, "method": m?, "device": d?, "clear": true}  the real replies again
  //   {"dropReused": true|false}: a request that comes on a connection that
  //       carried one before is closed unhandled and unanswered
  //   {"tamper": "ciphertext"|"aadHash"|"keyVersion"|"schemaVersion"|null}  pulled envelopes
  //   {"rotateKey": true}                           a new current key version
  //   {"page": mode|null}: pull pages "latestBelowAfter", "skipFirst" (the
  //       first change left out), "overfull" (501 changes), "emptyHasMore",
  //       "latestAhead" (latestServerSeq one too high), "alwaysHasMore"
  //       (one change a page, hasMore always set); {"pageSize": n|null}
  //   {"receipts": mode|null}: push replies (the changes are stored all the
  //       same) "duplicateSeq", "duplicateChangeId", "zeroSeq", "aboveLatest",
  //       "dropLast", "renameLast" (the last receipt names a change not pushed)
  //   {"ack": "otherSeq"|null}: the acknowledgement answers another sequence
  //   {"revoke": "false"|null}: every share revoke answers revoked false
  //   {"delayMs": n|null}: every request waits n ms before it is handled
  //   {"claims": "perGuest"|null}: every claim answers "ws-claimed-<guest
  //       workspace id>" (else the account's first claimed workspace)
  //   {"lirra": {"accountFound": b, "preferenceSupported": b,
  //              "automaticSyncAvailable": b, "page": n}}  the companion link's knobs
  void set_faults(const nlohmann::json& fault) {
    std::lock_guard lock(m_mutex);
    if (!fault.is_object()) return;
    if (fault.contains("delayMs"))
      m_delay_ms = fault["delayMs"].is_number_unsigned() ? fault["delayMs"].get<std::uint32_t>() : 0;
    if (fault.contains("lirra") && fault["lirra"].is_object()) {
      const nlohmann::json& knobs = fault["lirra"];
      m_lirra.account_found = knobs.value("accountFound", m_lirra.account_found);
      m_lirra.preference_supported = knobs.value("preferenceSupported", m_lirra.preference_supported);
      m_lirra.automatic_sync_available =
          knobs.value("automaticSyncAvailable", m_lirra.automatic_sync_available);
      m_lirra.page = knobs.value("page", m_lirra.page);
    }
    if (fault.contains("rotateKey")) add_key_locked();
    if (fault.value("forwardCut", false)) forward_cut_locked();
    if (fault.contains("putShare") && fault["putShare"].is_object()) {
      const nlohmann::json& put = fault["putShare"];
      const std::string document_id = put.value("documentId", "");
      auto found = m_shares.find(document_id);
      const std::int64_t generation = found == m_shares.end() ? 1 : found->second.metadata.generation + 1;
      // A version over an active one keeps its link, as a publish does.
      std::string token = found != m_shares.end() && found->second.metadata.status == "active"
                              ? found->second.token
                              : share_token(document_id, generation);
      put_share_locked({"share-" + std::to_string(++m_share_count), document_id, put.value("operationId", ""),
                        "active", generation, 0, m_share_time, m_share_time},
                       std::move(token));
    }
    if (fault.contains("dropReused"))
      server.drop_reused(fault["dropReused"].is_boolean() && fault["dropReused"].get<bool>());
    auto mode = [&fault](const char* name, std::string& target) {
      if (fault.contains(name)) target = fault[name].is_string() ? fault[name].get<std::string>() : "";
    };
    mode("tamper", m_tamper);
    mode("page", m_page_mode);
    mode("receipts", m_receipt_mode);
    mode("ack", m_ack_mode);
    mode("revoke", m_revoke_mode);
    mode("claims", m_claim_mode);
    mode("reusedOperation", m_reused_operation_mode);
    if (fault.contains("pageSize"))
      m_page_size = fault["pageSize"].is_number() ? fault["pageSize"].get<std::size_t>() : 0;
    if (fault.contains("path")) {
      std::string key = fault.value("method", "") + " " + fault["path"].get<std::string>() +
                        device_suffix(fault.value("device", std::string()));
      if (fault.value("clear", false)) {
        m_faults.erase(key);
        m_after_apply.erase(key);
        m_apply_then_drop.erase(key);
        m_cut.erase(key);
        m_repeat.erase(key);
      } else if (fault.value("repeat", false)) {
        m_repeat.insert(key);
      } else if (fault.value("applyThenDrop", false)) {
        m_apply_then_drop.insert(key);
      } else if (fault.value("cut", false)) {
        m_cut.insert(key);
      } else {
        std::string type = fault.contains("contentType") && fault["contentType"].is_string()
                               ? fault["contentType"].get<std::string>()
                               : "";
        ScriptedReply reply = ScriptedReply::text(fault.value("status", 500), type, fault.value("body", ""));
        if (fault.value("drop", false)) {
          reply = ScriptedReply::text(200, "application/json", R"({"share":{"shareId")");
          reply.declared_length = 4096;
          reply.drop_after_head = true;
        }
        if (fault.value("afterApply", false)) {
          m_after_apply[key] = std::move(reply);
        } else {
          m_faults[key] = std::move(reply);
        }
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
  // Appends a change the service itself made (a companion import or
  // notice), sequenced after the stored ones; answers its sequence.
  std::int64_t add_service_change(const std::string& workspace_id,
                                  desktop::workspace_sync::PulledChange change) {
    std::lock_guard lock(m_mutex);
    auto& changes = m_changes[workspace_id];
    change.server_seq = static_cast<std::int64_t>(changes.size()) + 1;
    changes.push_back(std::move(change));
    return changes.back().server_seq;
  }
  // The current version of a document's share, if any.
  std::optional<desktop::workspace_sync::PublicShareMetadata> share(const std::string& document_id) const {
    std::lock_guard lock(m_mutex);
    auto it = m_shares.find(document_id);
    if (it == m_shares.end()) return std::nullopt;
    return it->second.metadata;
  }
  // Puts a share version in place, as another device's publish would.
  void put_share(const desktop::workspace_sync::PublicShareMetadata& metadata, std::string token) {
    std::lock_guard lock(m_mutex);
    put_share_locked(metadata, std::move(token));
  }
  // Handles the requests the "cut" fault set aside, in the order they came;
  // answers how many there were.
  std::size_t forward_cut() {
    std::lock_guard lock(m_mutex);
    return forward_cut_locked();
  }
  // Forgets the requests the "cut" fault set aside, as a relay that lost
  // them; answers how many there were.
  std::size_t discard_cut() {
    std::lock_guard lock(m_mutex);
    const std::size_t count = m_set_aside.size();
    m_set_aside.clear();
    return count;
  }
  // Every later share publish is stored at once but answered only once
  // `gate` opens (nullptr: answered at once again).
  void hold_share_publishes(std::shared_ptr<Gate> gate) {
    std::lock_guard lock(m_mutex);
    m_share_hold = std::move(gate);
  }
  // Every later pull is answered only once `gate` opens (nullptr: at once
  // again); what it answers is read before it waits.
  void hold_pulls(std::shared_ptr<Gate> gate) {
    std::lock_guard lock(m_mutex);
    m_pull_hold = std::move(gate);
  }
  // The "publishedAt" and "updatedAt" every later publish stores and answers.
  void set_share_times(std::string text) {
    std::lock_guard lock(m_mutex);
    m_share_time = std::move(text);
  }
  // The workspace the account's first claim made; empty before it.
  std::string account_workspace() const {
    std::lock_guard lock(m_mutex);
    return m_account_workspace;
  }
  // The companion link's state, read or changed under the double's lock.
  void with_lirra(const std::function<void(LirraServiceState&)>& step) {
    std::lock_guard lock(m_mutex);
    step(m_lirra);
  }
  std::filesystem::path log_path() const { return m_directory / "requests.jsonl"; }
  std::filesystem::path state_path() const { return m_directory / "state.json"; }

  HttpsDouble server;

 private:
  using Handler = ScriptedReply (SyncDouble::*)(const LoggedRequest&);

  void route(const std::string& path, Handler handler) {
    server.handle(path, [this, path, handler](const LoggedRequest& r) {
      // Outside the lock: a delayed request must not hold back the fault knobs.
      if (std::uint32_t delay = m_delay_ms.load(); delay > 0)
        std::this_thread::sleep_for(std::chrono::milliseconds(delay));
      std::lock_guard lock(m_mutex);
      log(r);
      if (!authorized(r)) {
        return ScriptedReply::text(401, "application/json", R"({"error":{"code":"ACCOUNT_TOKEN_INVALID"}})");
      }
      if (m_cut.contains(r.method + " " + path) || m_cut.contains(" " + path)) {
        m_set_aside.emplace_back(handler, r);
        ScriptedReply cut;
        cut.drop_before_head = true;
        if (r.method == "PUT" && path == "/v1/shares/*") cut.hold = m_share_hold;
        return cut;
      }
      const std::string device = device_suffix(r.header("x-orvo-device-id").value_or(""));
      for (const std::string& key :
           {r.method + " " + path + device, " " + path + device, r.method + " " + path, " " + path}) {
        if (auto fault = m_faults.find(key); fault != m_faults.end()) return fault->second;
      }
      ScriptedReply reply = (this->*handler)(r);
      if (m_repeat.contains(r.method + " " + path) || m_repeat.contains(" " + path))
        reply = (this->*handler)(r);
      save_state();
      for (const std::string& key : {r.method + " " + path, " " + path}) {
        if (auto after = m_after_apply.find(key); after != m_after_apply.end()) return after->second;
      }
      reply.drop_before_head =
          m_apply_then_drop.contains(r.method + " " + path) || m_apply_then_drop.contains(" " + path);
      return reply;
    });
  }

  void put_share_locked(const desktop::workspace_sync::PublicShareMetadata& metadata, std::string token) {
    m_shares[metadata.document_id] = {metadata, std::move(token)};
    save_state();
  }

  // How a fault's key names the one device it is for (nothing: every device).
  static std::string device_suffix(const std::string& device) { return device.empty() ? "" : " @" + device; }

  std::size_t forward_cut_locked() {
    const std::size_t count = m_set_aside.size();
    for (const auto& [handler, request] : m_set_aside) (void)(this->*handler)(request);
    m_set_aside.clear();
    if (count > 0) save_state();
    return count;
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

  // The current key, or with ?keyVersion=K the key of an earlier version.
  ScriptedReply recovery_key(const LoggedRequest& r) {
    std::size_t version = m_keys.size();
    const auto params = query_parameters(r);
    if (auto asked = params.find("keyVersion"); asked != params.end()) {
      version = std::strtoull(asked->second.c_str(), nullptr, 10);
      if (version < 1 || version > m_keys.size()) return error(404, "KEY_VERSION_NOT_FOUND");
    }
    const auto& key = m_keys[version - 1];
    std::string text =
        core::base64_encode(std::string_view(reinterpret_cast<const char*>(key.data()), key.size()));
    return json(200, R"({"algorithm":"AES-256-GCM","keyVersion":)" + std::to_string(version) +
                         R"(,"recoveryKey":")" + text + "\"}");
  }

  static std::map<std::string, std::string> query_parameters(const LoggedRequest& r) {
    std::map<std::string, std::string> params;
    if (auto mark = r.target.find('?'); mark != std::string::npos) {
      for (auto& [k, v] : core::url::decode_form(r.target.substr(mark + 1))) params[k] = v;
    }
    return params;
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
    // The account has one workspace, made by its first claim; later claims
    // land in it unless each guest is to get a workspace of its own.
    std::string workspace = "ws-claimed-" + body["guestWorkspaceId"].get<std::string>();
    if (m_claim_mode != "perGuest") {
      if (m_account_workspace.empty()) m_account_workspace = workspace;
      workspace = m_account_workspace;
    }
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
    std::int64_t latest = static_cast<std::int64_t>(changes.size());
    if (!receipts.empty()) {
      nlohmann::json& last = receipts.back();
      if (m_receipt_mode == "duplicateSeq" && receipts.size() > 1) {
        last["serverSeq"] = receipts.front()["serverSeq"];
      } else if (m_receipt_mode == "duplicateChangeId" && receipts.size() > 1) {
        last["changeId"] = receipts.front()["changeId"];
      } else if (m_receipt_mode == "zeroSeq") {
        last["serverSeq"] = 0;
      } else if (m_receipt_mode == "aboveLatest") {
        last["serverSeq"] = latest + 1;
      } else if (m_receipt_mode == "dropLast") {
        receipts.erase(receipts.end() - 1);
      } else if (m_receipt_mode == "renameLast") {
        last["changeId"] = "not-pushed";
      }
    }
    return json(200, nlohmann::json{{"receipts", receipts}, {"latestServerSeq", latest}}.dump());
  }

  ScriptedReply pull(const LoggedRequest& r) {
    std::map<std::string, std::string> params = query_parameters(r);
    const auto& changes = m_changes[params["workspaceId"]];
    std::int64_t after = std::stoll(params["after"].empty() ? "0" : params["after"]);
    std::size_t limit = std::stoul(params["limit"].empty() ? "500" : params["limit"]);
    if (m_page_size > 0) limit = std::min(limit, m_page_size);
    if (m_page_mode == "alwaysHasMore") limit = 1;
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
    if (m_page_mode == "latestBelowAfter") {
      page.latest_server_seq = after - 1;
    } else if (m_page_mode == "skipFirst" && !page.changes.empty()) {
      page.changes.erase(page.changes.begin());
    } else if (m_page_mode == "overfull" && !page.changes.empty()) {
      while (page.changes.size() < 501) page.changes.push_back(page.changes.back());
    } else if (m_page_mode == "emptyHasMore") {
      page.changes.clear();
      page.has_more = true;
    } else if (m_page_mode == "latestAhead") {
      page.latest_server_seq += 1;
    } else if (m_page_mode == "alwaysHasMore") {
      page.has_more = true;
      page.latest_server_seq = std::max(page.latest_server_seq, after + 2);
    }
    ScriptedReply reply = json(200, desktop::workspace_sync::pull_response_json(page));
    reply.hold = m_pull_hold;
    return reply;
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
    std::int64_t sequence = body["serverSeq"].get<std::int64_t>();
    if (m_ack_mode == "otherSeq") sequence += 1;
    return json(200, nlohmann::json{{"serverSeq", sequence}}.dump());
  }

  ScriptedReply lirra(const LoggedRequest& r) {
    return m_lirra.answer(
        r, [this](const std::string& workspace_id, desktop::workspace_sync::PulledChange change) {
          auto& changes = m_changes[workspace_id];
          change.server_seq = static_cast<std::int64_t>(changes.size()) + 1;
          changes.push_back(std::move(change));
        });
  }

  // /v1/shares/{documentId}: GET the current version, PUT a new one (the
  // expected generation and the capability token must name the active
  // version, and be absent when there is none), DELETE the named version.
  ScriptedReply share(const LoggedRequest& r) {
    using desktop::workspace_sync::PublicShareMetadata;
    std::string document_id = r.path.substr(std::string_view("/v1/shares/").size());
    if (r.header(std::string(desktop::workspace_sync::kPublicShareVersionHeader)) != "2")
      return error(426, "PUBLIC_SHARE_UPGRADE_REQUIRED");
    auto found = m_shares.find(document_id);
    bool active = found != m_shares.end() && found->second.metadata.status == "active";
    if (r.method == "GET") {
      std::string body =
          found == m_shares.end()
              ? R"({"share":null})"
              : R"({"share":)" + desktop::workspace_sync::public_share_metadata_json(found->second.metadata) +
                    "}";
      return json(200, body);
    }
    if (r.method == "PUT") {
      auto request = desktop::workspace_sync::read_public_share_publish_request(r.body);
      if (!request || request->markdown.empty()) return error(400, "INVALID_REQUEST");
      // An operation id names one publish: a second delivery of it is refused.
      if (found != m_shares.end() && found->second.metadata.operation_id == request->operation_id &&
          m_reused_operation_mode != "revisionConflict")
        return error(409, "SHARE_OPERATION_ID_REUSED");
      if (active) {
        if (request->expected_generation != found->second.metadata.generation)
          return error(409, "SHARE_REVISION_CONFLICT");
        if (request->capability_token != found->second.token) return error(409, "SHARE_TOKEN_MISMATCH");
      } else if (request->expected_generation || request->capability_token) {
        return error(409, "SHARE_REVISION_CONFLICT");
      }
      std::int64_t generation = found == m_shares.end() ? 1 : found->second.metadata.generation + 1;
      std::string token = active ? found->second.token : share_token(document_id, generation);
      PublicShareMetadata metadata{"share-" + std::to_string(++m_share_count),
                                   document_id,
                                   request->operation_id,
                                   "active",
                                   generation,
                                   request->published_revision,
                                   m_share_time,
                                   m_share_time};
      m_shares[document_id] = {metadata, token};
      nlohmann::json reply = {
          {"share", nlohmann::json::parse(desktop::workspace_sync::public_share_metadata_json(metadata))},
          {"url", server.origin() + "/s/" + token}};
      ScriptedReply answer = json(generation == 1 ? 201 : 200, reply.dump());
      answer.hold = m_share_hold;
      return answer;
    }
    if (r.method == "DELETE") {
      const auto params = query_parameters(r);
      auto generation = params.find("expectedGeneration");
      auto operation = params.find("expectedOperationId");
      if (generation == params.end() || operation == params.end()) return error(400, "INVALID_REQUEST");
      bool revoked = m_revoke_mode != "false" && active &&
                     std::to_string(found->second.metadata.generation) == generation->second &&
                     found->second.metadata.operation_id == operation->second;
      if (revoked) found->second.metadata.status = "revoked";
      return json(200, revoked ? R"({"revoked":true})" : R"({"revoked":false})");
    }
    return error(405, "METHOD_NOT_ALLOWED");
  }

  // 43 characters of the URL-safe alphabet, different per document and generation.
  static std::string share_token(const std::string& document_id, std::int64_t generation) {
    std::string token = core::base64_encode(document_id + "#" + std::to_string(generation));
    for (char& c : token) c = c == '+' ? '-' : c == '/' ? '_' : c == '=' ? 'A' : c;
    token.resize(43, 'T');
    return token;
  }

  void log(const LoggedRequest& r) {
    nlohmann::json headers = nlohmann::json::object();
    for (const auto& [name, value] : r.headers) {
      if (name != "authorization") headers[name] = value;
    }
    nlohmann::json line{{"method", r.method}, {"target", r.target}, {"headers", headers}};
    // A share's Markdown is public by design; no other body is logged.
    if (r.method == "PUT" && r.path.starts_with("/v1/shares/")) line["body"] = r.body;
    std::ofstream(log_path(), std::ios::app) << line.dump() << "\n";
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
    state["shares"] = nlohmann::json::object();
    for (const auto& [document, stored] : m_shares)
      state["shares"][document] =
          nlohmann::json::parse(desktop::workspace_sync::public_share_metadata_json(stored.metadata));
    // Written beside and renamed over, so that a test reading the file while
    // the double saves never sees it empty or cut off.
    const std::filesystem::path written = m_directory / "state.json.new";
    std::ofstream(written, std::ios::trunc) << state.dump();
    std::error_code ignored;
    std::filesystem::rename(written, state_path(), ignored);
  }

  AccountDouble& m_account;
  std::filesystem::path m_directory;
  mutable std::mutex m_mutex;
  std::vector<core::sealed::AesKey> m_keys;
  std::vector<std::string> m_devices;
  std::map<std::string, std::vector<desktop::workspace_sync::PulledChange>> m_changes;
  std::map<std::string, std::int64_t> m_sequence_of;
  std::map<std::string, ScriptedReply> m_faults;       // by "METHOD path", or " path" for every method
  std::map<std::string, ScriptedReply> m_after_apply;  // keyed as m_faults
  std::set<std::string> m_apply_then_drop;             // keyed as m_faults
  std::set<std::string> m_cut;                         // keyed as m_faults
  std::set<std::string> m_repeat;                      // keyed as m_faults
  std::vector<std::pair<Handler, LoggedRequest>> m_set_aside;
  std::string m_tamper;
  std::string m_page_mode;
  std::string m_receipt_mode;
  std::string m_ack_mode;
  std::string m_revoke_mode;
  std::string m_claim_mode;
  std::string m_reused_operation_mode;
  std::string m_account_workspace;
  std::shared_ptr<Gate> m_share_hold;
  std::shared_ptr<Gate> m_pull_hold;
  std::string m_share_time = "2026-01-02T03:04:05Z";
  std::size_t m_page_size = 0;
  std::atomic<std::uint32_t> m_delay_ms{0};
  struct StoredShare {
    desktop::workspace_sync::PublicShareMetadata metadata;
    std::string token;
  };
  std::map<std::string, StoredShare> m_shares;
  std::int64_t m_share_count = 0;
  LirraServiceState m_lirra;
};

}  // namespace orvo::testing
