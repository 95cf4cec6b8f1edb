#pragma once
// The account service's test double on the loopback HTTPS harness: the token
// endpoint with refresh-token rotation (a repeated attempt id replays the pair
// it was first answered with; a rotated-away token is answered 400
// invalid_grant), revocation of one device and of all sessions, GET
// /api/account/me with the bearer token, and a test-only mint of a fresh
// token pair. Knobs let a test hold the next refresh before its head or drop
// the connection after the rotation is committed.
//
// The phone-code login: the SMS request and verify endpoints (a fixed code per
// phone, the last six digits; a scripted envelope replaces either reply), the
// authorization-code grant (single-use codes, bound to the client id, the
// redirect URI and the S256 challenge both SMS calls carried) and PATCH of the
// profile's display name.

#include <openssl/evp.h>
#include <openssl/sha.h>

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/url/url.h"
#include "tests/support/https_double.h"

namespace orvo::testing {

inline constexpr const char* kTestFullScope =
    "account.read account.profile.write organizations.read organizations.create account.sessions.revoke "
    "plen.control-plane plen.sync lirra.import";
// The same without "account.profile.write": what sessions granted before profiles could be edited.
inline constexpr const char* kTestLegacyScope =
    "account.read organizations.read organizations.create account.sessions.revoke plen.control-plane "
    "plen.sync lirra.import";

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
    server.handle("/api/account/oauth/native/sms/request",
                  [this](const LoggedRequest& r) { return sms_request(r); });
    server.handle("/api/account/oauth/native/sms/verify",
                  [this](const LoggedRequest& r) { return sms_verify(r); });
  }

  // The code the double texts to a phone.
  static std::string sms_code(const std::string& phone) {
    return phone.size() >= 6 ? phone.substr(phone.size() - 6) : phone;
  }
  // Unpadded base64url of SHA-256, written here independently of the client.
  static std::string s256(const std::string& verifier) {
    unsigned char digest[SHA256_DIGEST_LENGTH];
    SHA256(reinterpret_cast<const unsigned char*>(verifier.data()), verifier.size(), digest);
    unsigned char out[64] = {};
    int n = EVP_EncodeBlock(out, digest, SHA256_DIGEST_LENGTH);
    std::string text(reinterpret_cast<const char*>(out), static_cast<std::size_t>(n));
    while (!text.empty() && text.back() == '=') text.pop_back();
    for (char& c : text) c = c == '+' ? '-' : c == '/' ? '_' : c;
    return text;
  }

  // Replies of the login calls in place of the real behaviour (nullopt: real).
  void script_sms_request(std::optional<ScriptedReply> reply) {
    std::lock_guard lock(m_mutex);
    m_sms_request_reply = std::move(reply);
  }
  // The next code verification waits at `gate` before its answer is sent.
  void hold_next_sms_verify(std::shared_ptr<Gate> gate) {
    std::lock_guard lock(m_mutex);
    m_sms_verify_hold = std::move(gate);
  }
  void script_sms_verify(std::optional<ScriptedReply> reply) {
    std::lock_guard lock(m_mutex);
    m_sms_verify_reply = std::move(reply);
  }
  // The redirect the verify call answers with: given the real code and state,
  // the redirectUri text to send.
  void rewrite_redirect(
      std::function<std::string(const std::string& code, const std::string& state)> rewrite) {
    std::lock_guard lock(m_mutex);
    m_rewrite = std::move(rewrite);
  }
  // The scope an authorization-code grant is answered with.
  void set_login_scope(std::string scope) {
    std::lock_guard lock(m_mutex);
    m_login_scope = std::move(scope);
  }
  // The profile GET and PATCH answer with (PATCH sets its display name).
  void set_profile(std::string json_text) {
    std::lock_guard lock(m_mutex);
    m_profile = nlohmann::json::parse(json_text);
  }
  // Every PATCH of the profile gets this reply instead.
  void script_profile_patch(std::optional<ScriptedReply> reply) {
    std::lock_guard lock(m_mutex);
    m_patch_reply = std::move(reply);
  }
  // Why the double refused a login call, for the test's messages; empty when none.
  [[nodiscard]] std::vector<std::string> login_faults() const {
    std::lock_guard lock(m_mutex);
    return m_faults;
  }
  [[nodiscard]] std::vector<std::string> revoked_tokens() const {
    std::lock_guard lock(m_mutex);
    return m_revoked;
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
      if (fields["grant_type"] == "authorization_code") return exchange_code(fields);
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
    m_revoked.push_back(form(r)["token"]);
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
    if (r.method == "PATCH") {
      if (m_patch_reply) return *m_patch_reply;
      auto body = nlohmann::json::parse(r.body, nullptr, false);
      if (!body.is_object() || body.size() != 1 || !body.contains("displayName") ||
          !body["displayName"].is_string()) {
        return ScriptedReply::text(400, "application/json", R"({"error":"invalid_request"})");
      }
      m_profile["user"]["displayName"] = body["displayName"];
    }
    return ScriptedReply::text(200, "application/json", m_profile.dump());
  }

  // The service's error envelope.
  static ScriptedReply envelope(int status, const std::string& code) {
    return ScriptedReply::text(
        status, "application/json",
        R"({"error":{"code":")" + code + R"(","message":"refused","requestId":"req-1"}})");
  }

  static ScriptedReply no_store_json(int status, std::string body) {
    ScriptedReply reply = ScriptedReply::text(status, "application/json", std::move(body));
    reply.headers.emplace_back("Cache-Control", "no-store");
    reply.headers.emplace_back("Pragma", "no-cache");
    return reply;
  }

  // The authorization object of an SMS call, checked; its challenge, or why not.
  std::optional<std::string> authorization_challenge(const nlohmann::json& body, const std::string& call) {
    auto fault = [&](std::string why) {
      m_faults.push_back(call + ": " + why);
      return std::nullopt;
    };
    if (!body.is_object() || !body.contains("authorization")) return fault("no authorization");
    const auto& a = body["authorization"];
    if (!a.is_object() || a.size() != 7) return fault("authorization shape");
    if (a.value("responseType", "") != "code") return fault("responseType");
    if (a.value("clientId", "") != "orvo-plen-desktop") return fault("clientId");
    if (a.value("redirectUri", "") != "http://127.0.0.1:49152/oauth2/callback") return fault("redirectUri");
    if (a.value("scope", "") != kTestFullScope) return fault("scope");
    if (a.value("codeChallengeMethod", "") != "S256") return fault("codeChallengeMethod");
    if (a.value("state", "").size() != 43 || a.value("codeChallenge", "").size() != 43) {
      return fault("state or challenge length");
    }
    return a["codeChallenge"].get<std::string>();
  }

  ScriptedReply sms_request(const LoggedRequest& r) {
    std::lock_guard lock(m_mutex);
    if (m_sms_request_reply) return *m_sms_request_reply;
    auto body = nlohmann::json::parse(r.body, nullptr, false);
    auto challenge = authorization_challenge(body, "request");
    if (!challenge || !body.contains("phone") || !body["phone"].is_string()) {
      return envelope(400, "ACCOUNT_BAD_REQUEST");
    }
    m_challenges[body["phone"].get<std::string>()] = *challenge;
    return no_store_json(200, R"({"ok":true,"expiresAt":"2026-12-14T01:10:00Z"})");
  }

  ScriptedReply sms_verify(const LoggedRequest& r) {
    std::lock_guard lock(m_mutex);
    if (m_sms_verify_reply) return *m_sms_verify_reply;
    auto body = nlohmann::json::parse(r.body, nullptr, false);
    auto challenge = authorization_challenge(body, "verify");
    if (!challenge || !body.contains("phone") || !body["phone"].is_string() || !body.contains("code") ||
        !body["code"].is_string() || !body.contains("deviceName")) {
      return envelope(400, "ACCOUNT_BAD_REQUEST");
    }
    const std::string phone = body["phone"];
    auto known = m_challenges.find(phone);
    if (known == m_challenges.end() || known->second != *challenge) {
      m_faults.push_back("verify: challenge differs from the request's");
      return envelope(400, "ACCOUNT_LOGIN_REQUEST_MISMATCH");
    }
    if (body["code"] != sms_code(phone)) {
      return envelope(400, "ACCOUNT_CODE_INVALID");
    }
    std::string code = "authorization-code-" + std::to_string(++m_counter) + "-0123456789";
    m_codes[code] = {*challenge, body["authorization"]["redirectUri"].get<std::string>()};
    std::string state = body["authorization"]["state"];
    std::string redirect = m_rewrite
                               ? m_rewrite(code, state)
                               : "http://127.0.0.1:49152/oauth2/callback?code=" + code + "&state=" + state;
    ScriptedReply reply = no_store_json(200, nlohmann::json{{"redirectUri", redirect}}.dump());
    reply.hold = std::exchange(m_sms_verify_hold, nullptr);
    return reply;
  }

  // The authorization-code grant; the caller holds the lock.
  ScriptedReply exchange_code(std::map<std::string, std::string>& fields) {
    auto found = m_codes.find(fields["code"]);
    auto refuse = [&](std::string why) {
      m_faults.push_back("token: " + why);
      return ScriptedReply::text(400, "application/json", R"({"error":"invalid_grant"})");
    };
    if (found == m_codes.end()) return refuse("unknown or used code");
    auto [challenge, redirect] = found->second;
    m_codes.erase(found);  // single use, whatever follows
    if (fields["client_id"] != "orvo-plen-desktop") return refuse("client_id");
    if (fields["redirect_uri"] != redirect) return refuse("redirect_uri");
    if (s256(fields["code_verifier"]) != challenge) return refuse("code_verifier");
    Pair pair = next_pair();
    m_live_refresh[pair.refresh_token] = true;
    m_live_access[pair.access_token] = true;
    ScriptedReply reply = pair_reply(pair);
    if (m_login_scope != kTestFullScope) {
      std::string body = R"({"token_type":"Bearer","access_token":")" + pair.access_token +
                         R"(","expires_in":)" + std::to_string(expires_in) + R"(,"refresh_token":")" +
                         pair.refresh_token + R"(","refresh_expires_in":)" +
                         std::to_string(refresh_expires_in) + R"(,"scope":")" + m_login_scope + R"("})";
      reply = no_store_json(200, body);
    }
    return reply;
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
  std::optional<ScriptedReply> m_sms_request_reply;
  std::optional<ScriptedReply> m_sms_verify_reply;
  std::shared_ptr<Gate> m_sms_verify_hold;
  std::optional<ScriptedReply> m_patch_reply;
  std::function<std::string(const std::string&, const std::string&)> m_rewrite;
  std::string m_login_scope = kTestFullScope;
  std::map<std::string, std::string> m_challenges;                     // phone -> challenge
  std::map<std::string, std::pair<std::string, std::string>> m_codes;  // code -> (challenge, redirect)
  std::vector<std::string> m_faults;
  std::vector<std::string> m_revoked;
  nlohmann::json m_profile = nlohmann::json::parse(
      R"({"user":{"id":"user-1","displayName":"Ada","avatarUrl":""},"organizations":[]})");
};

}  // namespace orvo::testing
