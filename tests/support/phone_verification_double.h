#pragma once
// The account service's phone verification for the companion link, added to
// an AccountDouble's server: POST /api/account/phone-verifications/request
// and /verify with the bearer token the account double issued. A request
// "texts" the code (kCode unless set); a verification with that code answers a fresh
// grant for "lirra.link" / "lirra-cloud" that lives 300 s. Bodies other than
// the two the client must send are answered 400. Knobs replace either reply
// or hold the next verification before its head. Nothing is written to disk:
// the code and the grant stay in this process.

#include <chrono>
#include <ctime>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "tests/support/account_double.h"

namespace orvo::testing {

class PhoneVerificationDouble {
 public:
  static constexpr const char* kCode = "12345";
  static constexpr const char* kPhoneMasked = "138****8000";

  explicit PhoneVerificationDouble(AccountDouble& account) : m_account(account) {
    account.server.handle("/api/account/phone-verifications/request",
                          [this](const LoggedRequest& r) { return request(r); });
    account.server.handle("/api/account/phone-verifications/verify",
                          [this](const LoggedRequest& r) { return verify(r); });
  }

  // Every request (verify) gets this reply instead; nullopt: the real behaviour.
  void script_request(std::optional<ScriptedReply> reply) {
    std::lock_guard lock(m_mutex);
    m_request_reply = std::move(reply);
  }
  void script_verify(std::optional<ScriptedReply> reply) {
    std::lock_guard lock(m_mutex);
    m_verify_reply = std::move(reply);
  }
  // The next verification waits at `gate` before its head is sent.
  void hold_next_verify(std::shared_ptr<Gate> gate) {
    std::lock_guard lock(m_mutex);
    m_verify_hold = std::move(gate);
  }
  // The code the next requests text and verifications accept (kCode until set).
  void set_code(std::string code) {
    std::lock_guard lock(m_mutex);
    m_code = std::move(code);
  }
  // The challenge also carries the code, as some services send it back.
  void echo_code(bool echo) {
    std::lock_guard lock(m_mutex);
    m_echo = echo;
  }
  // The grants issued so far, newest last.
  [[nodiscard]] std::vector<std::string> grants() const {
    std::lock_guard lock(m_mutex);
    return m_grants;
  }
  [[nodiscard]] static std::string grant_number(int n) {
    return "lirra-grant-" + std::to_string(n) + "-7f3a9c2e41d8b6a0";
  }

 private:
  static std::string utc_in(std::chrono::seconds delta) {
    std::time_t t = std::chrono::system_clock::to_time_t(std::chrono::system_clock::now() + delta);
    std::tm tm{};
    gmtime_r(&t, &tm);
    char text[32];
    std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%SZ", &tm);
    return text;
  }
  static ScriptedReply refused(int status, const std::string& code) {
    return ScriptedReply::text(status, "application/json",
                               R"({"error":{"code":")" + code + R"(","message":"refused"}})");
  }
  bool authorized(const LoggedRequest& r) {
    std::string authorization = r.header("authorization").value_or("");
    return authorization.starts_with("Bearer ") && m_account.access_token_live(authorization.substr(7));
  }

  ScriptedReply request(const LoggedRequest& r) {
    if (!authorized(r)) return refused(401, "ACCOUNT_TOKEN_INVALID");
    std::lock_guard lock(m_mutex);
    if (m_request_reply) return *m_request_reply;
    if (r.body != R"({"purpose":"lirra.link"})") return refused(400, "INVALID_REQUEST");
    m_requested = true;
    std::string body = std::string(R"({"ok":true,"phone_masked":")") + kPhoneMasked + R"(","expires_at":")" +
                       utc_in(std::chrono::minutes(5)) + "\"";
    if (m_echo) body += R"(,"code":")" + m_code + "\"";
    return ScriptedReply::text(200, "application/json", body + "}");
  }

  ScriptedReply verify(const LoggedRequest& r) {
    if (!authorized(r)) return refused(401, "ACCOUNT_TOKEN_INVALID");
    std::lock_guard lock(m_mutex);
    std::shared_ptr<Gate> hold = std::exchange(m_verify_hold, nullptr);
    ScriptedReply reply;
    if (m_verify_reply) {
      reply = *m_verify_reply;
    } else if (r.body != R"({"code":")" + m_code + R"(","purpose":"lirra.link"})") {
      reply = refused(400, "PHONE_VERIFICATION_CODE_INVALID");
    } else if (!m_requested) {
      reply = refused(409, "PHONE_VERIFICATION_REQUIRED");
    } else {
      m_requested = false;
      m_grants.push_back(grant_number(static_cast<int>(m_grants.size()) + 1));
      reply = ScriptedReply::text(200, "application/json",
                                  R"({"grant":")" + m_grants.back() +
                                      R"(","purpose":"lirra.link","audience":"lirra-cloud","expires_at":")" +
                                      utc_in(std::chrono::minutes(5)) + R"(","expires_in":300})");
    }
    reply.hold = hold;
    return reply;
  }

  AccountDouble& m_account;
  mutable std::mutex m_mutex;
  std::optional<ScriptedReply> m_request_reply;
  std::optional<ScriptedReply> m_verify_reply;
  std::shared_ptr<Gate> m_verify_hold;
  std::string m_code = kCode;
  bool m_echo = false;
  bool m_requested = false;
  std::vector<std::string> m_grants;
};

}  // namespace orvo::testing
