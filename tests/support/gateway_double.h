#pragma once
// The AI gateway's side of the account double for document-agent runs: the
// overview variants a test needs (with or without agent capabilities and
// coverage limits, any personal quota) and POST "/v1/ai/responses" playing a
// reply script. Each request that carries an idempotency key the double has
// answered with a body gets that first body again without using a step, as
// the gateway answers an idempotent re-send; every other request takes the
// next step: a reply body (built by the scripted model's body builders, so the
// double and the in-process model answer alike), a closed connection after
// the request was read, the daily-quota refusal, any of them held until the
// test releases it. A step that carries the model's text (the answer of a
// conversation or intent call) is served as the gateway streams it, as
// "text/event-stream" with "delta" events and a closing "done", when the
// request asks for a stream or the step says so; as the JSON reply otherwise.
// Every request is logged with its idempotency key.
//
// Control paths, served on the same origin by `serve_controls`:
//   POST /__test/responses          a JSON array of steps replaces the script
//                                   (see `gateway_step_from_json`); 204, or 400
//   GET  /__test/responses          the log: [{"idempotencyKey","answer","body"}]
//   POST /__test/responses/release  opens every held reply; {"released": n}
//   GET  /__test/responses/held     {"held": n}: held replies not yet released
//   POST /__test/overview/variant   the overview of `gateway_overview_variant`
//                                   for the body's options; 204, or 400

#include <algorithm>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "tests/support/https_double.h"
#include "tests/support/scripted_document_agent_model.h"

namespace orvo::testing {

// The agent capabilities of a gateway that offers every document-agent protocol.
inline nlohmann::json full_agent_capabilities(bool coverage_limits = true) {
  nlohmann::json capabilities = {
      {"clientToolLoopVersions", {"document-loop-v1", "document-loop-v1.1", "document-loop-v1.2"}},
      {"resourceWorkspaceVersions", {"resource-workspace-v1"}},
      {"coverageExecutionVersions", nlohmann::json::array()},
      {"maxTools", 32},
      {"maxToolCallsPerTurn", 8},
      {"maxRequestBytes", 4194304},
      {"maxMessages", 200},
      {"maxInputTokens", 200000},
      {"maxOutputTokens", 4096},
      {"supportsToolCallStreaming", false},
      {"inputTokenEstimation", "utf8-bytes-upper-bound-v1"}};
  // The gateway lists the coverage protocol exactly when it sends its limits.
  if (coverage_limits) {
    capabilities["coverageExecutionVersions"] = {"coverage-first-v1"};
    capabilities["coverageLimits"] = {{"maxResources", 17},  {"maxUnits", 32},
                                      {"maxFragments", 36},  {"maxTextUtf8Bytes", 147456},
                                      {"maxModelCalls", 80}, {"maxActiveMs", 1800000}};
  }
  return capabilities;
}

// A personal overview for `user_id`. Options (each optional): "agentCapabilities"
// (false leaves them out, an object replaces them), "coverageLimits" (false:
// capabilities without the coverage protocol and its limits), "maxModelCalls"
// (the coverage limit), "dailyRequestLimit" and "requestCount" (the quota).
inline nlohmann::json gateway_overview_variant(const std::string& user_id,
                                               const nlohmann::json& options = nlohmann::json::object()) {
  const std::uint64_t limit = options.value("dailyRequestLimit", std::uint64_t{200});
  const std::uint64_t used = options.value("requestCount", std::uint64_t{0});
  nlohmann::json overview = {{"mode", "personal"},
                             {"userId", user_id},
                             {"personal",
                              {{"entitlements",
                                {{"planCode", "free"},
                                 {"model", "m"},
                                 {"dailyRequestLimit", limit},
                                 {"requestsPerMinute", 10},
                                 {"maxOutputTokens", 4096}}},
                               {"usage",
                                {{"usageDate", "2026-12-14"},
                                 {"requestCount", used},
                                 {"dailyRequestLimit", limit},
                                 {"resetAt", "2026-12-15T00:00:00+08:00"}}}}},
                             {"organization", nullptr}};
  const auto capabilities = options.find("agentCapabilities");
  if (capabilities != options.end() && capabilities->is_object()) {
    overview["agentCapabilities"] = *capabilities;
  } else if (capabilities == options.end() || *capabilities != false) {
    overview["agentCapabilities"] = full_agent_capabilities(options.value("coverageLimits", true));
    if (options.contains("maxModelCalls") && overview["agentCapabilities"].contains("coverageLimits"))
      overview["agentCapabilities"]["coverageLimits"]["maxModelCalls"] = options["maxModelCalls"];
  }
  return overview;
}

struct GatewayResponseStep {
  enum class Kind : std::uint8_t { Body, Close, Quota };
  Kind kind = Kind::Body;
  std::string body;
  bool hold = false;
  // The model's text when the step is a text reply: it may then be streamed.
  std::optional<std::string> text;
  // A text reply served as a stream whatever the request asked.
  bool stream = false;
  std::string request_id = "req-1";
};

// The JSON reply of a model call that answered `text`.
inline std::string gateway_text_reply_body(const std::string& text, const std::string& request_id = "req-1") {
  const nlohmann::json body = {{"requestId", request_id},
                               {"model", "model-a"},
                               {"message", {{"role", "assistant"}, {"content", text}}},
                               {"finishReason", "stop"},
                               {"usage", {{"inputTokens", 10}, {"outputTokens", 2}}}};
  return body.dump();
}

// `text` as the gateway streams it: "delta" events of a few code points each
// (a character is never split across two), then "done" with the request id.
inline std::vector<std::string> gateway_stream_events(const std::string& text,
                                                      const std::string& request_id) {
  constexpr std::size_t kPieceBytes = 12;
  std::vector<std::string> events;
  std::size_t start = 0;
  while (start < text.size()) {
    std::size_t end = std::min(text.size(), start + kPieceBytes);
    // Back off continuation bytes so the piece ends on a code point boundary.
    while (end < text.size() && end > start + 1 && (static_cast<unsigned char>(text[end]) & 0xC0U) == 0x80U)
      --end;
    const nlohmann::json data = {{"delta", {{"content", text.substr(start, end - start)}}}};
    events.push_back("event: delta\ndata: " + data.dump() + "\n\n");
    start = end;
  }
  events.push_back("event: done\ndata: " + nlohmann::json{{"requestId", request_id}}.dump() + "\n\n");
  return events;
}

// One step of a reply script: {"close": true} closes the connection once the
// request is read (the client cannot know whether it was processed);
// {"quota": true} answers 402 "DAILY_QUOTA_EXHAUSTED"; {"text": answer} the
// model's text, streamed when the request asks for it or the line says
// "stream": true (and "requestId", "req-1" unless given, closes the stream);
// otherwise a reply body in the scripted model's line form ({"calls": [...]},
// {"body": text}, {"bodyBytes": n}). Any of them with "hold": true. None for
// another shape.
inline std::optional<GatewayResponseStep> gateway_step_from_json(const nlohmann::json& line) {
  if (!line.is_object()) return std::nullopt;
  GatewayResponseStep step;
  if (line.contains("text")) {
    if (!line["text"].is_string()) return std::nullopt;
    const auto id = line.value("requestId", std::string("req-1"));
    step.text = line["text"].get<std::string>();
    step.body = gateway_text_reply_body(*step.text, id);
    step.stream = line.value("stream", false);
    step.request_id = id;
  } else if (line.value("close", false)) {
    step.kind = GatewayResponseStep::Kind::Close;
  } else if (line.value("quota", false)) {
    step.kind = GatewayResponseStep::Kind::Quota;
  } else {
    auto scripted = scripted_step_from_json(line);
    if (!scripted || scripted->kind != ScriptedModelStep::Kind::Body) return std::nullopt;
    step.body = std::move(scripted->body);
  }
  step.hold = line.value("hold", false);
  return step;
}

class GatewayResponsesDouble {
 public:
  struct Logged {
    std::string idempotency_key;
    // "body", "replay", "close", "quota" or "unscripted".
    std::string answer;
    std::string body;  // the request's
  };

  explicit GatewayResponsesDouble(HttpsDouble& server) : m_server(server) {
    server.handle("/v1/ai/responses", [this](const LoggedRequest& r) { return respond(r); });
  }
  GatewayResponsesDouble(const GatewayResponsesDouble&) = delete;
  GatewayResponsesDouble& operator=(const GatewayResponsesDouble&) = delete;
  ~GatewayResponsesDouble() {
    // The server may outlive the double: nothing may reach it afterwards.
    for (const char* path : {"/v1/ai/responses", "/__test/responses", "/__test/responses/release",
                             "/__test/responses/held", "/__test/overview/variant"})
      m_server.script(path, ScriptedReply::text(503, "", ""));
    release();
  }

  // Replaces the steps not yet played; known keys keep replaying their bodies.
  void load(std::vector<GatewayResponseStep> steps) {
    std::lock_guard lock(m_mutex);
    m_steps.assign(std::make_move_iterator(steps.begin()), std::make_move_iterator(steps.end()));
  }
  void add(GatewayResponseStep step) {
    std::lock_guard lock(m_mutex);
    m_steps.push_back(std::move(step));
  }
  void add_reply(const std::vector<ScriptedToolCall>& calls, bool hold = false) {
    GatewayResponseStep step;
    step.body = gateway_reply_body(calls);
    step.hold = hold;
    add(std::move(step));
  }

  [[nodiscard]] std::vector<Logged> log() const {
    std::lock_guard lock(m_mutex);
    return m_log;
  }
  [[nodiscard]] std::size_t steps_left() const {
    std::lock_guard lock(m_mutex);
    return m_steps.size();
  }

  // Held replies handed out and not yet released.
  [[nodiscard]] int held() const {
    std::lock_guard lock(m_mutex);
    return static_cast<int>(m_held.size());
  }
  // Waits until `count` replies are held.
  void wait_held(int count) {
    std::unique_lock lock(m_mutex);
    m_changed.wait(lock, [&] { return static_cast<int>(m_held.size()) >= count; });
  }
  // Opens every held reply; answers how many.
  int release() {
    std::vector<std::shared_ptr<Gate>> gates;
    {
      std::lock_guard lock(m_mutex);
      gates.swap(m_held);
    }
    for (auto& gate : gates) gate->open();
    return static_cast<int>(gates.size());
  }

  // The control paths of the file comment, and the overview variants for `user_id`.
  void serve_controls(std::string user_id) {
    const auto no_content = ScriptedReply::text(204, "", "");
    const auto bad = ScriptedReply::text(400, "", "");
    m_server.handle("/__test/responses", [this, no_content, bad](const LoggedRequest& r) {
      if (r.method == "GET") return ScriptedReply::text(200, "application/json", log_json().dump());
      const auto body = nlohmann::json::parse(r.body, nullptr, false);
      if (!body.is_array()) return bad;
      std::vector<GatewayResponseStep> steps;
      for (const auto& line : body) {
        auto step = gateway_step_from_json(line);
        if (!step) return bad;
        steps.push_back(std::move(*step));
      }
      load(std::move(steps));
      return no_content;
    });
    m_server.handle("/__test/responses/release", [this](const LoggedRequest&) {
      return ScriptedReply::text(200, "application/json", nlohmann::json{{"released", release()}}.dump());
    });
    m_server.handle("/__test/responses/held", [this](const LoggedRequest&) {
      return ScriptedReply::text(200, "application/json", nlohmann::json{{"held", held()}}.dump());
    });
    m_server.handle("/__test/overview/variant", [this, user_id, no_content, bad](const LoggedRequest& r) {
      const auto options =
          r.body.empty() ? nlohmann::json::object() : nlohmann::json::parse(r.body, nullptr, false);
      if (!options.is_object()) return bad;
      m_server.script(
          "/v1/agent/overview",
          ScriptedReply::text(200, "application/json", gateway_overview_variant(user_id, options).dump()));
      return no_content;
    });
  }

  [[nodiscard]] nlohmann::json log_json() const {
    nlohmann::json list = nlohmann::json::array();
    for (const auto& entry : log())
      list.push_back(
          {{"idempotencyKey", entry.idempotency_key}, {"answer", entry.answer}, {"body", entry.body}});
    return list;
  }

 private:
  static bool asks_for_stream(const LoggedRequest& request) {
    const auto body = nlohmann::json::parse(request.body, nullptr, false);
    return body.is_object() && body.value("stream", false) == true;
  }

  // A body step's reply: its text streamed event by event, or its JSON body.
  static ScriptedReply body_reply(const GatewayResponseStep& step, const LoggedRequest& request) {
    if (!step.text || !(step.stream || asks_for_stream(request)))
      return ScriptedReply::text(200, "application/json", step.body);
    ScriptedReply reply;
    reply.status = 200;
    reply.headers.emplace_back("Content-Type", "text/event-stream");
    reply.chunked = true;
    for (auto& event : gateway_stream_events(*step.text, step.request_id))
      reply.body.push_back({std::move(event)});
    return reply;
  }

  ScriptedReply respond(const LoggedRequest& request) {
    const std::string key = request.header("idempotency-key").value_or("");
    std::lock_guard lock(m_mutex);
    const auto known = key.empty() ? m_first_bodies.end() : m_first_bodies.find(key);
    if (known != m_first_bodies.end()) {
      m_log.push_back({key, "replay", request.body});
      return body_reply(known->second, request);
    }
    if (m_steps.empty()) {
      m_log.push_back({key, "unscripted", request.body});
      return ScriptedReply::text(503, "application/json", R"({"error":{"code":"NO_SCRIPTED_REPLY"}})");
    }
    GatewayResponseStep step = std::move(m_steps.front());
    m_steps.pop_front();
    ScriptedReply reply;
    switch (step.kind) {
      case GatewayResponseStep::Kind::Body:
        if (!key.empty()) m_first_bodies.emplace(key, step);
        m_log.push_back({key, "body", request.body});
        reply = body_reply(step, request);
        break;
      case GatewayResponseStep::Kind::Close:
        // A head that promises a body, then the connection ends.
        m_log.push_back({key, "close", request.body});
        reply = ScriptedReply::text(200, "application/json", "");
        reply.declared_length = 64;
        reply.drop_after_head = true;
        break;
      case GatewayResponseStep::Kind::Quota:
        m_log.push_back({key, "quota", request.body});
        reply = ScriptedReply::text(402, "application/json", R"({"error":{"code":"DAILY_QUOTA_EXHAUSTED"}})");
        break;
    }
    if (step.hold) {
      reply.hold = std::make_shared<Gate>();
      m_held.push_back(reply.hold);
      m_changed.notify_all();
    }
    return reply;
  }

  HttpsDouble& m_server;
  mutable std::mutex m_mutex;
  std::condition_variable m_changed;
  std::deque<GatewayResponseStep> m_steps;
  // The first body step each idempotency key was answered with.
  std::map<std::string, GatewayResponseStep> m_first_bodies;
  std::vector<Logged> m_log;
  std::vector<std::shared_ptr<Gate>> m_held;
};

}  // namespace orvo::testing
