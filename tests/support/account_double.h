#pragma once
// The account service's test double on the loopback HTTPS harness: the token
// endpoint with refresh-token rotation (a repeated attempt id replays the pair
// it was first answered with; a rotated-away token is answered 400
// invalid_grant), revocation of one device and of all sessions, GET
// /api/account/me with the bearer token, and a test-only mint of a fresh
// token pair. Knobs let a test hold the next refresh before its head or drop
// the connection after the rotation is committed.

#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "core/url/url.h"
#include "tests/support/https_double.h"

namespace orvo::testing {

inline constexpr const char* kTestFullScope =
    "account.read account.profile.write organizations.read organizations.create account.sessions.revoke "
    "plen.control-plane plen.sync lirra.import";

class AccountDouble {
 public:
  struct Pair {
    std::string access_token;
    std::string refresh_token;
  };

  AccountDouble() {
    server.handle("/api/account/oauth/token", [this](const LoggedRequest& r) { return token(r); });
    server.handle("/api/account/oauth/revoke", [this](const LoggedRequest& r) { return revoke(r); });
    server.handle("/api/account/sessions/revoke-all",
                  [this](const LoggedRequest& r) { return revoke_all(r); });
    server.handle("/api/account/me", [this](const LoggedRequest& r) { return me(r); });
  }

  // A fresh pair the service knows, as a login would have given it.
  Pair mint() {
    std::lock_guard lock(m_mutex);
    Pair pair = next_pair();
    m_live_refresh[pair.refresh_token] = true;
    m_live_access[pair.access_token] = true;
    return pair;
  }

  // The next refresh is held before its head until the gate opens.
  void hold_next_refresh(std::shared_ptr<Gate> gate) {
    std::lock_guard lock(m_mutex);
    m_hold = std::move(gate);
  }
  // The next refresh commits its rotation, then the connection drops.
  void drop_next_refresh() {
    std::lock_guard lock(m_mutex);
    m_drop = true;
  }
  // Every refresh gets this reply instead (nullopt: the real behaviour).
  void override_refresh(std::optional<ScriptedReply> reply) {
    std::lock_guard lock(m_mutex);
    m_override = std::move(reply);
  }
  void set_revoke_all_reply(ScriptedReply reply) {
    std::lock_guard lock(m_mutex);
    m_revoke_all = std::move(reply);
  }
  // Whether the service would accept `token` as a bearer token now (other
  // services' doubles check their callers with it).
  [[nodiscard]] bool access_token_live(const std::string& token) {
    std::lock_guard lock(m_mutex);
    auto it = m_live_access.find(token);
    return it != m_live_access.end() && it->second;
  }

  int expires_in = 3600;
  int refresh_expires_in = 86400;

  [[nodiscard]] int requests_to(const std::string& path) const {
    int count = 0;
    for (const auto& r : server.log()) count += r.path == path ? 1 : 0;
    return count;
  }

  HttpsDouble server;

 private:
  Pair next_pair() {
    ++m_counter;
    return {"access-token-" + std::to_string(m_counter) + "-0123456789abcdef",
            "refresh-token-" + std::to_string(m_counter) + "-0123456789abcdef"};
  }

  ScriptedReply pair_reply(const Pair& pair) {
    std::string body = R"({"token_type":"Bearer","access_token":")" + pair.access_token +
                       R"(","expires_in":)" + std::to_string(expires_in) + R"(,"refresh_token":")" +
                       pair.refresh_token + R"(","refresh_expires_in":)" +
                       std::to_string(refresh_expires_in) + R"(,"scope":")" + kTestFullScope + R"("})";
    ScriptedReply reply = ScriptedReply::text(200, "application/json", body);
    reply.headers.emplace_back("Cache-Control", "no-store");
    reply.headers.emplace_back("Pragma", "no-cache");
    return reply;
  }

  static std::map<std::string, std::string> form(const LoggedRequest& r) {
    std::map<std::string, std::string> out;
    for (auto& [k, v] : core::url::decode_form(r.body)) out[k] = v;
    return out;
  }

  ScriptedReply token(const LoggedRequest& r) {
    std::lock_guard lock(m_mutex);
    std::shared_ptr<Gate> hold = std::exchange(m_hold, nullptr);
    bool drop = std::exchange(m_drop, false);
    ScriptedReply reply;
    if (m_override) {
      reply = *m_override;
    } else {
      auto fields = form(r);
      const std::string& refresh = fields["refresh_token"];
      const std::string& attempt = fields["refresh_attempt_id"];
      if (fields["grant_type"] != "refresh_token" || fields["client_id"] != "orvo-plen-desktop") {
        reply = ScriptedReply::text(400, "application/json", R"({"error":"invalid_request"})");
      } else if (auto replay = m_attempts.find(attempt);
                 replay != m_attempts.end() && replay->second.first == refresh) {
        reply = pair_reply(replay->second.second);
      } else if (m_live_refresh[refresh]) {
        m_live_refresh[refresh] = false;
        Pair pair = next_pair();
        m_live_refresh[pair.refresh_token] = true;
        m_live_access[pair.access_token] = true;
        m_attempts[attempt] = {refresh, pair};
        reply = pair_reply(pair);
      } else {
        reply = ScriptedReply::text(400, "application/json", R"({"error":"invalid_grant"})");
      }
    }
    reply.hold = hold;
    if (drop) {
      reply.drop_after_head = true;
      std::uint64_t size = 0;
      for (auto& piece : reply.body) size += piece.bytes.size();
      reply.declared_length = size + 100;
      reply.body.clear();
    }
    return reply;
  }

  ScriptedReply revoke(const LoggedRequest& r) {
    std::lock_guard lock(m_mutex);
    m_live_refresh[form(r)["token"]] = false;
    return ScriptedReply::text(200, "", "");
  }

  ScriptedReply revoke_all(const LoggedRequest&) {
    std::lock_guard lock(m_mutex);
    if (m_revoke_all) return *m_revoke_all;
    m_live_refresh.clear();
    m_live_access.clear();
    return ScriptedReply::text(204, "", "");
  }

  ScriptedReply me(const LoggedRequest& r) {
    std::lock_guard lock(m_mutex);
    auto authorization = r.header("authorization").value_or("");
    std::string token = authorization.starts_with("Bearer ") ? authorization.substr(7) : "";
    if (!m_live_access[token])
      return ScriptedReply::text(401, "application/json", R"({"error":"unauthorized"})");
    return ScriptedReply::text(200, "application/json", R"({"userId":"user-1"})");
  }

  mutable std::mutex m_mutex;
  int m_counter = 0;
  std::map<std::string, bool> m_live_refresh;
  std::map<std::string, bool> m_live_access;
  std::map<std::string, std::pair<std::string, Pair>> m_attempts;  // attempt id -> (old refresh token, pair)
  std::shared_ptr<Gate> m_hold;
  bool m_drop = false;
  std::optional<ScriptedReply> m_override;
  std::optional<ScriptedReply> m_revoke_all;
};

}  // namespace orvo::testing
