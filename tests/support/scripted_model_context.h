#pragma once
// A scripted model access for the callers of an attempt's model calls: every
// call takes the next queued step (a reply body with its request id, or a
// failure), sends the step's progress ticks first, and is logged with its
// operation, model call id, time limit and the request as the bytes the
// transport would send. An empty queue answers GatewayUnavailable. Safe to
// call from several threads.

#include <chrono>
#include <deque>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "desktop/agent_model/agent_model_runtime.h"

namespace orvo::testing {

class ScriptedModelContext final : public desktop::agent_model::AgentModelContext {
 public:
  using ModelCallResult = desktop::agent_model::ModelCallResult;
  using E = desktop::account::AccountClientError;

  enum class Operation { Stream, StreamWithTimeout, WithTimeout };

  struct Step {
    ModelCallResult result;
    int progress_ticks = 0;
  };

  struct Call {
    Operation operation = Operation::Stream;
    std::string model_call_id;
    std::string request;  // compact JSON text, keys in byte order
    std::optional<std::chrono::nanoseconds> timeout;
  };

  // The reply body as given, with the gateway's request id.
  void reply_body(std::string body, std::optional<std::string> request_id = std::string("req-scripted"),
                  int progress_ticks = 1) {
    core::gateway::GatewayResponse response;
    response.body = core::SecretText(std::move(body));
    response.request_id = std::move(request_id);
    push({std::move(response), progress_ticks});
  }
  // The model's text inside the gateway envelope {"message":{"content":…}}.
  void reply_content(std::string_view content,
                     std::optional<std::string> request_id = std::string("req-scripted"),
                     int progress_ticks = 1) {
    reply_body(nlohmann::json{{"message", {{"content", std::string(content)}}}}.dump(), std::move(request_id),
               progress_ticks);
  }
  // The model's JSON object as the envelope's text.
  void reply_json(const nlohmann::json& record,
                  std::optional<std::string> request_id = std::string("req-scripted")) {
    reply_content(record.dump(), std::move(request_id));
  }
  void fail(E error, std::optional<std::string> request_id = std::nullopt, int progress_ticks = 0) {
    push({std::unexpected(desktop::agent_model::ModelCallFailure{error, std::move(request_id)}),
          progress_ticks});
  }
  void set_overview(desktop::account::AccountResult<core::gateway::GatewayOverview> overview) {
    std::lock_guard lock(m_mutex);
    m_overview = std::move(overview);
  }

  [[nodiscard]] std::vector<Call> calls() const {
    std::lock_guard lock(m_mutex);
    return m_calls;
  }
  [[nodiscard]] std::size_t pending() const {
    std::lock_guard lock(m_mutex);
    return m_steps.size();
  }
  [[nodiscard]] int overview_calls() const {
    std::lock_guard lock(m_mutex);
    return m_overview_calls;
  }

  ModelCallResult invoke_stream(std::string_view model_call_id, const nlohmann::json& request,
                                const desktop::account::GatewayProgressCallback& progress) override {
    return next({Operation::Stream, std::string(model_call_id), request.dump(), std::nullopt}, &progress);
  }
  ModelCallResult invoke_stream_with_timeout(
      std::string_view model_call_id, const nlohmann::json& request, std::chrono::nanoseconds timeout,
      const desktop::account::GatewayProgressCallback& progress) override {
    return next({Operation::StreamWithTimeout, std::string(model_call_id), request.dump(), timeout},
                &progress);
  }
  ModelCallResult invoke_with_timeout(std::string_view model_call_id, const nlohmann::json& request,
                                      std::chrono::nanoseconds timeout) override {
    return next({Operation::WithTimeout, std::string(model_call_id), request.dump(), timeout}, nullptr);
  }
  desktop::account::AccountResult<core::gateway::GatewayOverview> overview() override {
    std::lock_guard lock(m_mutex);
    ++m_overview_calls;
    return m_overview;
  }

 private:
  void push(Step step) {
    std::lock_guard lock(m_mutex);
    m_steps.push_back(std::move(step));
  }

  ModelCallResult next(Call call, const desktop::account::GatewayProgressCallback* progress) {
    std::optional<Step> step;
    {
      std::lock_guard lock(m_mutex);
      m_calls.push_back(std::move(call));
      if (!m_steps.empty()) {
        step.emplace(std::move(m_steps.front()));
        m_steps.pop_front();
      }
    }
    if (!step)
      return std::unexpected(desktop::agent_model::ModelCallFailure{E::GatewayUnavailable, std::nullopt});
    for (int i = 0; i < step->progress_ticks; ++i) {
      if (progress != nullptr && *progress) (*progress)(desktop::account::GatewayStreamProgress{});
    }
    return std::move(step->result);
  }

  mutable std::mutex m_mutex;
  std::deque<Step> m_steps;
  std::vector<Call> m_calls;
  desktop::account::AccountResult<core::gateway::GatewayOverview> m_overview =
      std::unexpected(E::GatewayUnavailable);
  int m_overview_calls = 0;
};

}  // namespace orvo::testing
