#pragma once
// A person's own OpenAI-compatible model endpoint for end-to-end runs: POST
// "/v1/chat/completions" on its own loopback HTTPS server, playing a reply
// script in the chat-completions format and logging every request.
//
// The settings' compatibility check (a streamed JSON object, then the one
// required tool call) is always answered, without a step. Every other
// request takes the next step:
//   {"text": answer}   the model's text, streamed when the request asks for it
//   {"calls": [{"id","name","arguments"}]}   one tool-calling turn
//   {"coverage": true} the coverage oracle's turn for the phase the request's
//                      last message holds (the scripted document-agent model's
//                      oracle, so a full-coverage run reads as it does natively);
//                      with "refuse": name, the oracle's submission that answers
//                      the phase but is refused ("statusAgainstRelevance",
//                      "digestIdsOutOfOrder" or "rangePastText")
//   {"citeSearch": answer, "match": text}   "submit_answer" with `answer`,
//                      citing the first search hit the request's tool results
//                      hold whose excerpt contains `match` (any hit without it)
//   {"close": true}    a head that promises a body, then the connection ends:
//                      the client cannot know whether the call was processed
//   {"status": n}      that HTTP status with an error body
// Any of them with "hold": true waits until the test releases it. With no
// step left the endpoint answers 503.
//
// Control paths, on the same origin:
//   POST /__test/replies          a JSON array of steps replaces the script; 204, or 400
//   GET  /__test/requests         the log: [{"answer","body"}], "answer" being
//                                 "compatibility", "text", "calls", "coverage",
//                                 "citeSearch", "close", "status" or "unscripted"
//   GET  /__test/held             {"held": n}: held replies not yet released
//   POST /__test/release          opens every held reply; {"released": n}

#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "tests/support/coverage_oracle.h"
#include "tests/support/https_double.h"
#include "tests/support/scripted_document_agent_model.h"

namespace orvo::testing {

class OwnKeyEndpointDouble {
 public:
  OwnKeyEndpointDouble() {
    m_server.handle("/v1/chat/completions", [this](const LoggedRequest& r) { return respond(r); });
    const auto no_content = ScriptedReply::text(204, "", "");
    const auto bad = ScriptedReply::text(400, "", "");
    m_server.handle("/__test/replies", [this, no_content, bad](const LoggedRequest& r) {
      const auto steps = nlohmann::json::parse(r.body, nullptr, false);
      if (!steps.is_array()) return bad;
      for (const auto& step : steps)
        if (!valid_step(step)) return bad;
      std::lock_guard lock(m_mutex);
      m_steps.assign(steps.begin(), steps.end());
      return no_content;
    });
    m_server.handle("/__test/requests", [this](const LoggedRequest&) {
      std::lock_guard lock(m_mutex);
      return ScriptedReply::text(200, "application/json", m_log.dump());
    });
    m_server.handle("/__test/held", [this](const LoggedRequest&) {
      std::lock_guard lock(m_mutex);
      return ScriptedReply::text(200, "application/json", nlohmann::json{{"held", m_held.size()}}.dump());
    });
    m_server.handle("/__test/release", [this](const LoggedRequest&) {
      return ScriptedReply::text(200, "application/json", nlohmann::json{{"released", release()}}.dump());
    });
  }
  OwnKeyEndpointDouble(const OwnKeyEndpointDouble&) = delete;
  OwnKeyEndpointDouble& operator=(const OwnKeyEndpointDouble&) = delete;
  ~OwnKeyEndpointDouble() {
    release();
    m_server.stop();
  }

  // The base URL a person types: ORIGIN "/v1".
  [[nodiscard]] std::string base_url() const { return m_server.origin() + "/v1"; }
  [[nodiscard]] std::string origin() const { return m_server.origin(); }
  void stop() {
    release();
    m_server.stop();
  }

  int release() {
    std::vector<std::shared_ptr<Gate>> gates;
    {
      std::lock_guard lock(m_mutex);
      gates.swap(m_held);
    }
    for (auto& gate : gates) gate->open();
    return static_cast<int>(gates.size());
  }

 private:
  static bool valid_step(const nlohmann::json& step) {
    if (!step.is_object()) return false;
    if (step.contains("text")) return step["text"].is_string();
    if (step.contains("calls")) return step["calls"].is_array();
    if (step.contains("status")) return step["status"].is_number_integer();
    if (step.contains("citeSearch")) return step["citeSearch"].is_string();
    if (step.contains("refuse"))
      return step.value("coverage", false) && step["refuse"].is_string() &&
             refusal(step["refuse"].get<std::string>()).has_value();
    return step.value("coverage", false) || step.value("close", false);
  }

  // The oracle's refused submissions a step may name.
  static std::optional<CoverageOracleFault> refusal(const std::string& name) {
    static const std::pair<const char*, CoverageOracleFault> kRefusals[] = {
        {"statusAgainstRelevance", CoverageOracleFault::StatusAgainstRelevance},
        {"digestIdsOutOfOrder", CoverageOracleFault::DigestIdsOutOfOrder},
        {"rangePastText", CoverageOracleFault::RangePastText},
    };
    for (const auto& [each, fault] : kRefusals)
      if (name == each) return fault;
    return std::nullopt;
  }

  static bool is_compatibility_check(const nlohmann::json& body) {
    if (const auto tools = body.find("tools"); tools != body.end() && tools->is_array()) {
      for (const auto& tool : *tools)
        if (tool.is_object() && tool.contains("function") && tool["function"].is_object() &&
            tool["function"].value("name", "") == "byok_compatibility_check")
          return true;
    }
    const auto messages = body.find("messages");
    if (messages == body.end() || !messages->is_array()) return false;
    for (const auto& message : *messages) {
      if (message.is_object() && message["content"].is_string() &&
          message["content"].get<std::string>().starts_with("Compatibility check."))
        return true;
    }
    return false;
  }

  static ScriptedReply completion(nlohmann::json message, const std::string& finish) {
    const nlohmann::json reply = {
        {"id", "chatcmpl-own-key"},
        {"object", "chat.completion"},
        {"model", "own-model"},
        {"choices", {{{"index", 0}, {"finish_reason", finish}, {"message", std::move(message)}}}},
        {"usage", {{"prompt_tokens", 10}, {"completion_tokens", 2}, {"total_tokens", 12}}}};
    return ScriptedReply::text(200, "application/json", reply.dump());
  }

  static ScriptedReply text_reply(const std::string& text, bool stream) {
    if (!stream) return completion({{"role", "assistant"}, {"content", text}}, "stop");
    ScriptedReply reply;
    reply.status = 200;
    reply.headers.emplace_back("Content-Type", "text/event-stream");
    reply.chunked = true;
    // Pieces of a few code points each; a character is never split across two.
    constexpr std::size_t kPieceBytes = 12;
    std::size_t start = 0;
    while (start < text.size()) {
      std::size_t end = std::min(text.size(), start + kPieceBytes);
      while (end < text.size() && end > start + 1 && (static_cast<unsigned char>(text[end]) & 0xC0U) == 0x80U)
        --end;
      const nlohmann::json delta = {
          {"choices", {{{"index", 0}, {"delta", {{"content", text.substr(start, end - start)}}}}}}};
      reply.body.push_back({"data: " + delta.dump() + "\n\n"});
      start = end;
    }
    reply.body.push_back({"data: {\"choices\":[{\"index\":0,\"delta\":{},\"finish_reason\":\"stop\"}]}\n\n"});
    reply.body.push_back({"data: [DONE]\n\n"});
    return reply;
  }

  static ScriptedReply calls_reply(const std::vector<ScriptedToolCall>& calls) {
    nlohmann::json tool_calls = nlohmann::json::array();
    for (const auto& call : calls)
      tool_calls.push_back({{"id", call.id},
                            {"type", "function"},
                            {"function", {{"name", call.name}, {"arguments", call.arguments.dump()}}}});
    return completion({{"role", "assistant"}, {"content", nullptr}, {"tool_calls", std::move(tool_calls)}},
                      "tool_calls");
  }

  // The phase of a coverage request: its last message's text.
  static std::optional<nlohmann::json> phase_of(const nlohmann::json& body) {
    const auto messages = body.find("messages");
    if (messages == body.end() || !messages->is_array() || messages->empty()) return std::nullopt;
    const auto& last = messages->back();
    if (!last.is_object() || !last["content"].is_string()) return std::nullopt;
    return coverage_phase_of_text(last["content"].get<std::string>());
  }

  // The first object under `value` that reads as a search hit (resource,
  // unit, fragment, its hash and a byte range) whose excerpt holds `match`.
  static const nlohmann::json* find_hit(const nlohmann::json& value, const std::string& match) {
    if (value.is_object()) {
      const bool hit = value.contains("resourceId") && value.contains("unitId") &&
                       value.contains("fragmentId") && value.contains("fragmentHash") &&
                       value.contains("byteStart") && value.contains("byteEnd");
      if (hit && (match.empty() || value.value("excerpt", "").find(match) != std::string::npos))
        return &value;
    }
    if (value.is_structured()) {
      for (const auto& item : value)
        if (const auto* found = find_hit(item, match)) return found;
    }
    return nullptr;
  }

  // "submit_answer" citing the newest tool result's hit, or none.
  static std::optional<ScriptedToolCall> cited_answer(const nlohmann::json& body, const std::string& answer,
                                                      const std::string& match, const std::string& call_id) {
    const auto messages = body.find("messages");
    if (messages == body.end() || !messages->is_array()) return std::nullopt;
    for (auto it = messages->rbegin(); it != messages->rend(); ++it) {
      if (!it->is_object() || it->value("role", "") != "tool" || !(*it)["content"].is_string()) continue;
      const auto result = nlohmann::json::parse((*it)["content"].get<std::string>(), nullptr, false);
      const auto* hit = find_hit(result, match);
      if (hit == nullptr) continue;
      const nlohmann::json citation = {
          {"resourceId", (*hit)["resourceId"]}, {"unitId", (*hit)["unitId"]},
          {"fragmentId", (*hit)["fragmentId"]}, {"expectedFragmentHash", (*hit)["fragmentHash"]},
          {"byteStart", (*hit)["byteStart"]},   {"byteEnd", (*hit)["byteEnd"]}};
      return ScriptedToolCall{call_id, "submit_answer", {{"answer", answer}, {"citations", {citation}}}};
    }
    return std::nullopt;
  }

  ScriptedReply respond(const LoggedRequest& request) {
    const auto body = nlohmann::json::parse(request.body, nullptr, false);
    std::lock_guard lock(m_mutex);
    const auto log = [&](const char* answer) {
      m_log.push_back({{"answer", answer}, {"body", request.body}});
    };
    if (!body.is_object()) {
      log("status");
      return ScriptedReply::text(400, "application/json", R"({"error":{"message":"not JSON"}})");
    }
    const bool stream = body.value("stream", false);
    if (is_compatibility_check(body)) {
      log("compatibility");
      if (stream) return text_reply(R"({"ok":true})", true);
      return calls_reply({{"call-1", "byok_compatibility_check", nlohmann::json::object()}});
    }
    if (m_steps.empty()) {
      log("unscripted");
      return ScriptedReply::text(503, "application/json", R"({"error":{"message":"no scripted reply"}})");
    }
    const nlohmann::json step = std::move(m_steps.front());
    m_steps.pop_front();
    ScriptedReply reply;
    if (step.contains("text")) {
      log("text");
      reply = text_reply(step["text"].get<std::string>(), stream);
    } else if (step.contains("calls")) {
      log("calls");
      std::vector<ScriptedToolCall> calls;
      for (const auto& call : step["calls"])
        calls.push_back({call.value("id", "call-" + std::to_string(++m_call)), call.value("name", ""),
                         call.value("arguments", nlohmann::json::object())});
      reply = calls_reply(calls);
    } else if (step.value("coverage", false)) {
      log("coverage");
      const auto fault =
          step.contains("refuse") ? *refusal(step["refuse"].get<std::string>()) : CoverageOracleFault::None;
      const auto calls =
          coverage_oracle_phase_calls(phase_of(body), fault, "call-" + std::to_string(++m_call));
      reply = calls ? calls_reply(*calls)
                    : ScriptedReply::text(500, "application/json",
                                          R"({"error":{"message":"no coverage phase"}})");
    } else if (step.contains("citeSearch")) {
      log("citeSearch");
      const auto call = cited_answer(body, step["citeSearch"].get<std::string>(), step.value("match", ""),
                                     "call-" + std::to_string(++m_call));
      reply = call ? calls_reply({*call})
                   : ScriptedReply::text(500, "application/json", R"({"error":{"message":"no search hit"}})");
    } else if (step.value("close", false)) {
      log("close");
      reply = ScriptedReply::text(200, "application/json", "");
      reply.declared_length = 64;
      reply.drop_after_head = true;
    } else {
      log("status");
      reply = ScriptedReply::text(step["status"].get<int>(), "application/json",
                                  R"({"error":{"message":"scripted failure"}})");
    }
    if (step.value("hold", false)) {
      reply.hold = std::make_shared<Gate>();
      m_held.push_back(reply.hold);
    }
    return reply;
  }

  HttpsDouble m_server;
  std::mutex m_mutex;
  std::deque<nlohmann::json> m_steps;
  nlohmann::json m_log = nlohmann::json::array();
  std::vector<std::shared_ptr<Gate>> m_held;
  int m_call = 0;
};

}  // namespace orvo::testing
