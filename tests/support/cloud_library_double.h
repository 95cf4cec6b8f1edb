#pragma once
// The cloud library service on the account double's loopback HTTPS server,
// under "/api/integrations/plen/v1": the session exchange (the account's live
// access token in, a cloud session token out), organizations, provision,
// documents, mirror uploads (a multipart form, read by cpp-httplib's form
// parser) and trash requests (a JSON body). Every cloud call must carry a
// session token the double issued and has not revoked, else it answers 401.
//
// Knobs per operation replace the real answer: status, body, content type
// (or none), a declared length the body never reaches, a delay before the
// head, a redirect. Every request is logged with its operation.

#include <chrono>
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "tests/support/account_double.h"

namespace orvo::testing {

class CloudLibraryDouble {
 public:
  // One operation's answer in place of the real one. Unset fields keep the
  // real answer's; `times` answers only that many requests (-1: all).
  struct Knob {
    std::optional<int> status;
    std::optional<std::string> body;
    // Empty text: no content type at all.
    std::optional<std::string> content_type;
    std::optional<std::uint64_t> declared_length;  // the body is held back
    std::chrono::milliseconds delay{0};
    std::optional<std::string> redirect;  // a Location header
    int times = -1;

    Knob& answer(int value) {
      status = value;
      return *this;
    }
    Knob& with_body(std::string value) {
      body = std::move(value);
      return *this;
    }
    Knob& typed(std::string value) {
      content_type = std::move(value);
      return *this;
    }
    Knob& announced(std::uint64_t value) {
      declared_length = value;
      return *this;
    }
    Knob& located(std::string value) {
      redirect = std::move(value);
      return *this;
    }
  };

  struct Request {
    std::string
        operation;  // "exchange", "organizations", "provision", "documents", "upload", "trash", "other"
    LoggedRequest http;
  };

  explicit CloudLibraryDouble(AccountDouble& account) : m_account(account) {
    account.server.handle(std::string(kPrefix) + "/*", [this](const LoggedRequest& r) { return serve(r); });
  }

  static constexpr std::string_view kPrefix = "/api/integrations/plen/v1";

  void set_knob(const std::string& operation, Knob knob) {
    std::lock_guard lock(m_mutex);
    m_knobs[operation] = std::move(knob);
  }
  void clear_knobs() {
    std::lock_guard lock(m_mutex);
    m_knobs.clear();
  }
  // The session the next exchanges hand out.
  void set_session(std::string token_type, std::string expires_at, std::optional<std::string> token = {}) {
    std::lock_guard lock(m_mutex);
    m_token_type = std::move(token_type);
    m_expires_at = std::move(expires_at);
    m_fixed_token = std::move(token);
  }
  void set_organizations(nlohmann::json organizations) {
    std::lock_guard lock(m_mutex);
    m_organizations = std::move(organizations);
  }
  void set_documents(const std::string& organization_id, nlohmann::json documents) {
    std::lock_guard lock(m_mutex);
    m_documents[organization_id] = std::move(documents);
  }
  // Every session token issued so far stops being accepted.
  void revoke_sessions() {
    std::lock_guard lock(m_mutex);
    m_live.clear();
  }

  [[nodiscard]] std::vector<Request> log() const {
    std::lock_guard lock(m_mutex);
    return m_log;
  }
  [[nodiscard]] int count(const std::string& operation) const {
    std::lock_guard lock(m_mutex);
    int n = 0;
    for (const Request& r : m_log) n += r.operation == operation ? 1 : 0;
    return n;
  }
  // The uploaded files by cloud document id.
  [[nodiscard]] std::map<std::string, std::string> uploaded() const {
    std::lock_guard lock(m_mutex);
    return m_uploaded;
  }

 private:
  static std::string operation_of(const LoggedRequest& r, const std::string& rest) {
    if (rest == "/session/exchange") return "exchange";
    if (rest == "/organizations") return "organizations";
    if (rest == "/provision") return "provision";
    if (rest.starts_with("/organizations/")) {
      if (rest.ends_with("/documents")) return "documents";
      if (rest.ends_with("/trash")) return "trash";
      if (rest.ends_with("/mirrors") && r.method == "POST") return "upload";
    }
    return "other";
  }

  static ScriptedReply json_reply(int status, const nlohmann::json& body) {
    return ScriptedReply::text(status, "application/json", body.dump());
  }

  ScriptedReply serve(const LoggedRequest& r) {
    std::unique_lock lock(m_mutex);
    const std::string rest = r.path.substr(kPrefix.size());
    const std::string operation = operation_of(r, rest);
    m_log.push_back({operation, r});
    std::optional<Knob> knob;
    if (auto it = m_knobs.find(operation); it != m_knobs.end() && it->second.times != 0) {
      knob = it->second;
      if (it->second.times > 0) --it->second.times;
    }
    ScriptedReply reply = real_answer(operation, r, rest);
    lock.unlock();
    if (!knob) return reply;
    if (knob->delay.count() > 0) std::this_thread::sleep_for(knob->delay);
    if (knob->status) reply.status = *knob->status;
    if (knob->body) reply.body = {BodyPiece{*knob->body}};
    if (knob->content_type) {
      std::erase_if(reply.headers, [](const auto& header) { return header.first == "Content-Type"; });
      if (!knob->content_type->empty()) reply.headers.emplace_back("Content-Type", *knob->content_type);
    }
    if (knob->declared_length) {
      reply.declared_length = knob->declared_length;
      reply.drop_after_head = true;
      reply.body.clear();
    }
    if (knob->redirect) reply.headers.emplace_back("Location", *knob->redirect);
    return reply;
  }

  // The service's own answer; called with the mutex held.
  ScriptedReply real_answer(const std::string& operation, const LoggedRequest& r, const std::string& rest) {
    const std::string authorization = r.header("authorization").value_or("");
    const std::string bearer = authorization.starts_with("Bearer ") ? authorization.substr(7) : "";
    if (operation == "exchange") {
      if (r.method != "POST" || !m_account.access_token_live(bearer))
        return json_reply(401, {{"error", "UNAUTHORIZED"}});
      const std::string token = m_fixed_token.value_or("cloud-session-" + std::to_string(++m_issued));
      m_live.insert(token);
      return json_reply(
          200, {{"session", {{"token", token}, {"tokenType", m_token_type}, {"expiresAt", m_expires_at}}}});
    }
    if (!m_live.contains(bearer)) return json_reply(401, {{"error", "PLEN_SESSION_EXPIRED"}});
    if (operation == "organizations") return json_reply(200, {{"organizations", m_organizations}});
    if (operation == "provision")
      return json_reply(200, {{"organizations", m_organizations}, {"created", m_organizations.empty()}});
    const std::string organization = rest.substr(15, rest.find('/', 15) - 15);
    if (operation == "documents") {
      auto it = m_documents.find(organization);
      return json_reply(200, {{"documents", it == m_documents.end() ? nlohmann::json::array() : it->second}});
    }
    if (operation == "upload") {
      if (r.form.size() != 3 || r.form[0].name != "sourceFileId" || r.form[1].name != "contentHash" ||
          r.form[2].name != "file")
        return json_reply(400, {{"error", "PLEN_MIRROR_FORM_INVALID"}});
      const std::string id = "cdoc-" + std::to_string(m_uploaded.size() + 1);
      m_uploaded[id] = r.form[2].content;
      return json_reply(201, {{"document", {{"id", id}, {"contentVersion", 1}, {"status", "ready"}}}});
    }
    if (operation == "trash") return json_reply(200, {{"trashed", true}});
    return json_reply(404, {{"error", "NOT_FOUND"}});
  }

  AccountDouble& m_account;
  mutable std::mutex m_mutex;
  std::map<std::string, Knob> m_knobs;
  std::vector<Request> m_log;
  std::set<std::string> m_live;
  std::map<std::string, std::string> m_uploaded;
  std::map<std::string, nlohmann::json> m_documents;
  nlohmann::json m_organizations = nlohmann::json::parse(R"([{"id":"org-1","name":"Team","role":"owner"}])");
  std::string m_token_type = "Bearer";
  std::string m_expires_at = "2100-01-01T00:00:00Z";
  std::optional<std::string> m_fixed_token;
  int m_issued = 0;
};

}  // namespace orvo::testing
