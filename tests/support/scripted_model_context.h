#pragma once
// A scripted model access for the callers of an attempt's model calls: every
// call takes the first queued step that matches it (a step may name the
// quick-task operation of the request it answers; one without a name matches
// any), runs the step's hook, settles the step's route through the route
// callback set, waits while the step's gate is closed, sends
// the step's progress ticks, and answers the step's reply body with its
// request id or its failure. Every call is logged with its operation, model
// call id, time limit and the request as the bytes the transport would send.
// No matching step answers GatewayUnavailable. A call whose stop token
// (the access's own, or the borrowing access's) is requested while it waits
// at its gate ends at once with GatewayUnavailable, as an aborted transfer
// would, and is counted. Safe to call from several threads; it counts how
// many calls were open at once.

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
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

  // Closed until opened; a step holding it waits there.
  class Gate {
   public:
    void open() {
      std::lock_guard lock(m_mutex);
      m_open = true;
      m_changed.notify_all();
    }
    void wait() {
      std::unique_lock lock(m_mutex);
      m_changed.wait(lock, [this] { return m_open; });
    }
    // Waits until open or until `stop` is requested; true when opened.
    bool wait(std::stop_token stop) {
      std::unique_lock lock(m_mutex);
      return m_changed.wait(lock, stop, [this] { return m_open; });
    }

   private:
    std::mutex m_mutex;
    std::condition_variable_any m_changed;
    bool m_open = false;
  };

  struct Step {
    ModelCallResult result;
    int progress_ticks = 0;
    std::optional<std::string> operation;  // the request's "operation"; none matches any
    std::function<void()> hook;            // runs when the step is taken, before the answer
    std::shared_ptr<Gate> gate;            // the answer waits until it opens
    // Settled before the answer, through the route callback when one is set.
    std::optional<core::task::AgentModelRoute> route;
  };

  // A step answering the model's text inside the gateway envelope.
  [[nodiscard]] static Step content_step(std::string_view content, int progress_ticks = 1) {
    core::gateway::GatewayResponse response;
    response.body = core::SecretText(nlohmann::json{{"message", {{"content", std::string(content)}}}}.dump());
    response.request_id = std::string("req-scripted");
    return Step{std::move(response), progress_ticks, std::nullopt, nullptr, nullptr, std::nullopt};
  }
  [[nodiscard]] static Step failure_step(E error) {
    return Step{std::unexpected(desktop::agent_model::ModelCallFailure{error, std::nullopt}),
                0,
                std::nullopt,
                nullptr,
                nullptr,
                std::nullopt};
  }
  void add(Step step) { push(std::move(step)); }
  // Where a step's settled route goes (the attempt's route callback).
  void set_route_callback(desktop::agent_model::RouteChangeCallback callback) {
    std::lock_guard lock(m_mutex);
    m_on_route = std::move(callback);
  }

  // The quick-task operation a request names in its payload, if any.
  [[nodiscard]] static std::optional<std::string> operation_of(const nlohmann::json& request) {
    const auto messages = request.find("messages");
    if (messages == request.end() || !messages->is_array()) return std::nullopt;
    for (const nlohmann::json& message : *messages) {
      if (message.value("role", "") != "user" || !message.contains("content")) continue;
      if (!message["content"].is_string()) continue;
      const auto payload = nlohmann::json::parse(message["content"].get<std::string>(), nullptr, false);
      if (payload.is_object() && payload.contains("operation") && payload["operation"].is_string())
        return payload["operation"].get<std::string>();
    }
    return std::nullopt;
  }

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
    push(Step{std::move(response), progress_ticks, std::nullopt, nullptr, nullptr, std::nullopt});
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
    push(Step{std::unexpected(desktop::agent_model::ModelCallFailure{error, std::move(request_id)}),
              progress_ticks, std::nullopt, nullptr, nullptr, std::nullopt});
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
  // Calls open now, and the most that were open at once.
  [[nodiscard]] int open_calls() const {
    std::lock_guard lock(m_mutex);
    return m_open_calls;
  }
  [[nodiscard]] int most_open_calls() const {
    std::lock_guard lock(m_mutex);
    return m_most_open_calls;
  }

  // Calls that ended because their stop token was requested at the gate.
  [[nodiscard]] int stopped_calls() const {
    std::lock_guard lock(m_mutex);
    return m_stopped_calls;
  }

  ModelCallResult invoke_stream(std::string_view model_call_id, const nlohmann::json& request,
                                const desktop::account::GatewayProgressCallback& progress) override {
    return answer_call({Operation::Stream, std::string(model_call_id), request.dump(), std::nullopt},
                       &progress, stop_token());
  }
  ModelCallResult invoke_stream_with_timeout(
      std::string_view model_call_id, const nlohmann::json& request, std::chrono::nanoseconds timeout,
      const desktop::account::GatewayProgressCallback& progress) override {
    return answer_call({Operation::StreamWithTimeout, std::string(model_call_id), request.dump(), timeout},
                       &progress, stop_token());
  }
  ModelCallResult invoke_with_timeout(std::string_view model_call_id, const nlohmann::json& request,
                                      std::chrono::nanoseconds timeout) override {
    return answer_call({Operation::WithTimeout, std::string(model_call_id), request.dump(), timeout}, nullptr,
                       stop_token());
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

  friend class BorrowedModelContext;

  ModelCallResult answer_call(Call call, const desktop::account::GatewayProgressCallback* progress,
                              std::stop_token stop) {
    std::optional<Step> step;
    const std::optional<std::string> operation =
        operation_of(nlohmann::json::parse(call.request, nullptr, false));
    {
      std::lock_guard lock(m_mutex);
      m_calls.push_back(std::move(call));
      for (auto it = m_steps.begin(); it != m_steps.end(); ++it) {
        if (it->operation && it->operation != operation) continue;
        step.emplace(std::move(*it));
        m_steps.erase(it);
        break;
      }
      m_most_open_calls = std::max(m_most_open_calls, ++m_open_calls);
    }
    struct Closing {
      ScriptedModelContext* self;
      ~Closing() {
        std::lock_guard lock(self->m_mutex);
        --self->m_open_calls;
      }
    } closing{this};
    if (!step)
      return std::unexpected(desktop::agent_model::ModelCallFailure{E::GatewayUnavailable, std::nullopt});
    if (step->hook) step->hook();
    if (step->route) {
      desktop::agent_model::RouteChangeCallback on_route;
      {
        std::lock_guard lock(m_mutex);
        on_route = m_on_route;
      }
      if (on_route) (void)on_route(*step->route);
    }
    if (step->gate && !step->gate->wait(stop)) {
      std::lock_guard lock(m_mutex);
      ++m_stopped_calls;
      return std::unexpected(desktop::agent_model::ModelCallFailure{E::GatewayUnavailable, std::nullopt});
    }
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
  desktop::agent_model::RouteChangeCallback m_on_route;
  int m_open_calls = 0;
  int m_most_open_calls = 0;
  int m_stopped_calls = 0;
};

// A model access that forwards every call to a scripted one it does not own,
// with its own stop token, for factories that hand out one model access per
// attempt.
class BorrowedModelContext final : public desktop::agent_model::AgentModelContext {
 public:
  explicit BorrowedModelContext(ScriptedModelContext& model) : m_model(&model) {}
  desktop::agent_model::ModelCallResult invoke_stream(
      std::string_view model_call_id, const nlohmann::json& request,
      const desktop::account::GatewayProgressCallback& progress) override {
    return m_model->answer_call(
        {ScriptedModelContext::Operation::Stream, std::string(model_call_id), request.dump(), std::nullopt},
        &progress, stop_token());
  }
  desktop::agent_model::ModelCallResult invoke_stream_with_timeout(
      std::string_view model_call_id, const nlohmann::json& request, std::chrono::nanoseconds timeout,
      const desktop::account::GatewayProgressCallback& progress) override {
    return m_model->answer_call({ScriptedModelContext::Operation::StreamWithTimeout,
                                 std::string(model_call_id), request.dump(), timeout},
                                &progress, stop_token());
  }
  desktop::agent_model::ModelCallResult invoke_with_timeout(std::string_view model_call_id,
                                                            const nlohmann::json& request,
                                                            std::chrono::nanoseconds timeout) override {
    return m_model->answer_call(
        {ScriptedModelContext::Operation::WithTimeout, std::string(model_call_id), request.dump(), timeout},
        nullptr, stop_token());
  }
  desktop::account::AccountResult<core::gateway::GatewayOverview> overview() override {
    return m_model->overview();
  }

 private:
  ScriptedModelContext* m_model;
};

}  // namespace orvo::testing
