#pragma once
// ScriptedDocumentAgentModel: a DocumentAgentModel for the runner's tests and
// orvo-agent-tool that plays a table of replies in order, one per model call
// that is not a re-send: a reply body (real gateway bodies, so the real
// parser reads them, or any bytes: malformed, over 1 MiB), a failure code
// (0-9, 255), a failing prepare, or a gate that holds the dispatch until the
// hook set for it returns. A model call id it has answered with a body gets
// that first body again without using a step, as the gateway answers an
// idempotent re-send; one it has answered with a failure other than 9 (the
// answer is unknown) gets that failure again. Every dispatch is logged with its call id, the request
// hash and whether it was such a replay. One thread at a time.

#include <nlohmann/json.hpp>

#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/agent_protocol/document_agent_model.h"

namespace orvo::testing {

struct ScriptedToolCall {
  std::string id;
  std::string name;
  nlohmann::json arguments = nlohmann::json::object();
};

// A gateway reply body carrying `calls` as one tool-calling turn.
inline std::string gateway_reply_body(const std::vector<ScriptedToolCall>& calls,
                                      std::uint64_t input_tokens = 10, std::uint64_t output_tokens = 2,
                                      std::string request_id = "req-1", std::string model = "model-a") {
  nlohmann::json tool_calls = nlohmann::json::array();
  for (const auto& call : calls) {
    tool_calls.push_back({{"id", call.id},
                          {"type", "function"},
                          {"function", {{"name", call.name}, {"arguments", call.arguments.dump()}}}});
  }
  const nlohmann::json body = {{"requestId", std::move(request_id)},
                               {"model", std::move(model)},
                               {"message", {{"role", "assistant"}, {"tool_calls", std::move(tool_calls)}}},
                               {"finishReason", "tool_calls"},
                               {"usage", {{"inputTokens", input_tokens}, {"outputTokens", output_tokens}}}};
  return body.dump();
}

struct ScriptedModelStep {
  enum class Kind : std::uint8_t { Body, Failure, PrepareFails };
  Kind kind = Kind::Body;
  std::string body;
  core::agent_protocol::DocumentAgentModelFailure failure =
      core::agent_protocol::DocumentAgentModelFailure::Uncertain;
  // The dispatch waits in the model's gate hook before it answers.
  bool hold = false;

  static ScriptedModelStep reply(std::vector<ScriptedToolCall> calls, std::uint64_t input_tokens = 10,
                                 std::uint64_t output_tokens = 2) {
    return raw(gateway_reply_body(calls, input_tokens, output_tokens));
  }
  static ScriptedModelStep raw(std::string body) {
    ScriptedModelStep step;
    step.body = std::move(body);
    return step;
  }
  static ScriptedModelStep fail(std::uint8_t code) {
    ScriptedModelStep step;
    step.kind = Kind::Failure;
    step.failure = static_cast<core::agent_protocol::DocumentAgentModelFailure>(code);
    return step;
  }
  static ScriptedModelStep prepare_fails() {
    ScriptedModelStep step;
    step.kind = Kind::PrepareFails;
    return step;
  }
  ScriptedModelStep held() && {
    hold = true;
    return std::move(*this);
  }
};

// One line of a script file: {"calls": [{"id","name","arguments"}...],
// "inputTokens", "outputTokens"} for a reply, {"body": text} for raw bytes,
// {"bodyBytes": n} for n bytes of a JSON string, {"failure": code},
// {"prepareFails": true}; any of them with "hold": true. None for another shape.
inline std::optional<ScriptedModelStep> scripted_step_from_json(const nlohmann::json& line) {
  if (!line.is_object()) return std::nullopt;
  ScriptedModelStep step;
  if (line.contains("calls") && line["calls"].is_array()) {
    std::vector<ScriptedToolCall> calls;
    for (const auto& call : line["calls"]) {
      if (!call.is_object() || !call.contains("id") || !call.contains("name")) return std::nullopt;
      calls.push_back({call["id"].get<std::string>(), call["name"].get<std::string>(),
                       call.value("arguments", nlohmann::json::object())});
    }
    step = ScriptedModelStep::reply(std::move(calls), line.value("inputTokens", std::uint64_t{10}),
                                    line.value("outputTokens", std::uint64_t{2}));
  } else if (line.contains("body") && line["body"].is_string()) {
    step = ScriptedModelStep::raw(line["body"].get<std::string>());
  } else if (line.contains("bodyBytes") && line["bodyBytes"].is_number_integer() &&
             line["bodyBytes"].get<std::int64_t>() >= 0) {
    const auto n = line["bodyBytes"].get<std::size_t>();
    step = ScriptedModelStep::raw(n < 2 ? std::string(n, '"') : "\"" + std::string(n - 2, 'x') + "\"");
  } else if (line.contains("failure") && line["failure"].is_number_integer() &&
             line["failure"].get<std::int64_t>() >= 0 && line["failure"].get<std::int64_t>() <= 255) {
    step = ScriptedModelStep::fail(line["failure"].get<std::uint8_t>());
  } else if (line.value("prepareFails", false)) {
    step = ScriptedModelStep::prepare_fails();
  } else {
    return std::nullopt;
  }
  step.hold = line.value("hold", false);
  return step;
}

class ScriptedDocumentAgentModel {
 public:
  struct Dispatch {
    std::string model_call_id;
    std::string request_hash;
    bool replayed = false;
  };

  ScriptedDocumentAgentModel() = default;
  explicit ScriptedDocumentAgentModel(std::vector<ScriptedModelStep> steps)
      : m_steps(steps.begin(), steps.end()) {}

  void add(ScriptedModelStep step) { m_steps.push_back(std::move(step)); }

  core::agent_protocol::DocumentAgentPrepareResult prepare(
      std::string_view model_call_id, const core::agent_protocol::DocumentAgentModelRequest& request) {
    ++m_prepares;
    if (!m_steps.empty() && m_steps.front().kind == ScriptedModelStep::Kind::PrepareFails &&
        !m_first_bodies.contains(std::string(model_call_id))) {
      m_steps.pop_front();
      return std::unexpected(core::agent_protocol::DocumentAgentPrepareFailure{});
    }
    const auto hash = request.request_hash();
    m_hashes[std::string(model_call_id)] = hash ? *hash : std::string();
    m_requests.insert_or_assign(std::string(model_call_id), request);
    requests.push_back(request);
    return core::agent_protocol::prepare_request(model_call_id, request);
  }

  core::agent_protocol::DocumentAgentDispatchResult dispatch(
      core::agent_protocol::PreparedDocumentAgentRequest prepared) {
    const std::string key = prepared.model_call_id;
    const auto known = m_first_bodies.find(key);
    if (known != m_first_bodies.end()) {
      m_dispatches.push_back({key, m_hashes[key], true});
      return known->second;
    }
    m_dispatches.push_back({key, m_hashes[key], false});
    if (m_steps.empty() && responder) {
      // Without a script step the responder answers from the request itself.
      if (auto body = responder(m_requests[key])) {
        m_first_bodies.emplace(key, *body);
        return *std::move(body);
      }
    }
    if (m_steps.empty() || m_steps.front().kind == ScriptedModelStep::Kind::PrepareFails) {
      ++m_unscripted;
      return std::unexpected(core::agent_protocol::DocumentAgentModelFailure::Uncertain);
    }
    ScriptedModelStep step = std::move(m_steps.front());
    m_steps.pop_front();
    if (step.hold && gate) gate();
    if (step.kind == ScriptedModelStep::Kind::Failure) {
      if (step.failure != core::agent_protocol::DocumentAgentModelFailure::Uncertain) {
        m_first_bodies.emplace(key, std::unexpected(step.failure));
      }
      return std::unexpected(step.failure);
    }
    m_first_bodies.emplace(key, step.body);
    return step.body;
  }

  [[nodiscard]] const std::vector<Dispatch>& dispatches() const { return m_dispatches; }
  [[nodiscard]] std::size_t steps_left() const { return m_steps.size(); }
  [[nodiscard]] std::size_t prepares() const { return m_prepares; }
  // Dispatches that found no step (answered as uncertain).
  [[nodiscard]] std::size_t unscripted() const { return m_unscripted; }
  // Whether every re-sent id came with the request hash it was first sent with.
  [[nodiscard]] bool resends_match() const {
    std::map<std::string, std::string> first;
    for (const auto& d : m_dispatches) {
      const auto [it, inserted] = first.emplace(d.model_call_id, d.request_hash);
      if (!inserted && it->second != d.request_hash) return false;
    }
    return true;
  }

  // Called by a held dispatch before it answers.
  std::function<void()> gate;
  // Answers a dispatch the script has no step for (the oracle mode); none
  // leaves it unscripted.
  std::function<std::optional<std::string>(const core::agent_protocol::DocumentAgentModelRequest&)> responder;
  // Every request prepared, in order.
  std::vector<core::agent_protocol::DocumentAgentModelRequest> requests;

 private:
  std::deque<ScriptedModelStep> m_steps;
  std::map<std::string, core::agent_protocol::DocumentAgentDispatchResult> m_first_bodies;
  std::map<std::string, std::string> m_hashes;
  std::map<std::string, core::agent_protocol::DocumentAgentModelRequest> m_requests;
  std::vector<Dispatch> m_dispatches;
  std::size_t m_prepares = 0;
  std::size_t m_unscripted = 0;
};

static_assert(core::agent_protocol::DocumentAgentModel<ScriptedDocumentAgentModel>);

}  // namespace orvo::testing
