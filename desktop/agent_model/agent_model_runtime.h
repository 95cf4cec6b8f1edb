#pragma once
// One task attempt's model access. Calls go to the AI gateway of the signed-in
// account until the gateway refuses one because the personal free daily
// quota is used up (and the account has no organization); then the attempt
// moves to the person's own OpenAI-compatible endpoint, the switch is
// recorded and announced through the route callback, and the call is
// repeated there in the time left. A quota mark in the own-key runtime makes
// later attempts start on the own endpoint until the gateway's reset time.
// The route only moves forward. Two mutexes, never held together nor during a
// gateway call or the callback.

#include <nlohmann/json_fwd.hpp>

#include <chrono>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>

#include "core/gateway/gateway_overview.h"
#include "core/gateway/gateway_reply.h"
#include "core/tasks/task_detail.h"
#include "core/time/utc_clock.h"
#include "desktop/account_client/account_client_error.h"
#include "desktop/account_client/gateway_stream.h"
#include "desktop/byok/byok_runtime.h"

namespace orvo::desktop::agent_model {

// A failed model call: the error and the gateway's request id when known.
using ModelCallFailure = account::GatewayFailure;
using ModelCallResult = std::expected<core::gateway::GatewayResponse, ModelCallFailure>;

// The model access every caller of an attempt receives, in slot order.
class AgentModelContext {
 public:
  virtual ~AgentModelContext() = default;
  // Streamed, without a time limit.
  [[nodiscard]] virtual ModelCallResult invoke_stream(std::string_view model_call_id,
                                                      const nlohmann::json& request,
                                                      const account::GatewayProgressCallback& progress) = 0;
  [[nodiscard]] virtual ModelCallResult invoke_stream_with_timeout(
      std::string_view model_call_id, const nlohmann::json& request, std::chrono::nanoseconds timeout,
      const account::GatewayProgressCallback& progress) = 0;
  [[nodiscard]] virtual ModelCallResult invoke_with_timeout(std::string_view model_call_id,
                                                            const nlohmann::json& request,
                                                            std::chrono::nanoseconds timeout) = 0;
  [[nodiscard]] virtual account::AccountResult<core::gateway::GatewayOverview> overview() = 0;

  // The stop token of the attempt that owns this access: once a stop is
  // requested, a call in flight ends at once with a failure (its transfer
  // aborted) and later calls fail without being sent. The attempt, which
  // asked for the stop, does not report that failure.
  void bind_stop(std::stop_token stop) { m_stop = std::move(stop); }
  [[nodiscard]] const std::stop_token& stop_token() const { return m_stop; }

 private:
  std::stop_token m_stop;
};

// The gateway side of the signed-in account, as the router uses it.
class GatewayModelAccess {
 public:
  virtual ~GatewayModelAccess() = default;
  [[nodiscard]] virtual bool has_organization() const = 0;
  [[nodiscard]] virtual ModelCallResult invoke_with_timeout(std::string_view model_call_id,
                                                            const nlohmann::json& request,
                                                            std::chrono::nanoseconds timeout) = 0;
  [[nodiscard]] virtual ModelCallResult invoke_stream_with_timeout(
      std::string_view model_call_id, const nlohmann::json& request, std::chrono::nanoseconds timeout,
      const account::GatewayProgressCallback& progress) = 0;
  // Registers the device, then streams without a time limit.
  [[nodiscard]] virtual ModelCallResult invoke_stream(std::string_view model_call_id,
                                                      const nlohmann::json& request,
                                                      const account::GatewayProgressCallback& progress) = 0;
  [[nodiscard]] virtual account::AccountResult<core::gateway::GatewayOverview> overview() = 0;
  // The stop token of the attempt whose calls follow; an access that cannot
  // end a transfer early ignores it.
  virtual void set_stop(std::stop_token) {}
};

// Records and announces a route; its failure leaves the route unchanged.
using RouteChangeCallback =
    std::function<account::AccountResult<void>(const core::task::AgentModelRoute& route)>;

// The personal usage's reset instant, in personal mode with a parsable "resetAt".
[[nodiscard]] std::optional<core::Timestamp> personal_reset_at(
    const core::gateway::GatewayOverview& overview);

struct AgentModelRuntimeSetup {
  std::shared_ptr<GatewayModelAccess> gateway;
  std::shared_ptr<byok::ByokRuntime> byok;
  std::string account_key;
  std::filesystem::path settings_directory;
  std::int64_t attempt = 1;
  std::optional<core::task::AgentModelRoute> latest_route;
  RouteChangeCallback on_route_change;
  core::UtcClock clock = core::system_utc_clock();
  std::function<std::chrono::steady_clock::time_point()> steady_clock = [] {
    return std::chrono::steady_clock::now();
  };
  // Told the time limit of every own-key call before it is sent (none: the
  // provider's idle limit applies); diagnostics only.
  std::function<void(std::optional<std::chrono::nanoseconds>)> on_own_key_call;
};

class AgentModelRuntime final : public AgentModelContext {
 public:
  enum class AttemptRoute : std::uint8_t { NotChosen, Gateway, Byok };

  explicit AgentModelRuntime(AgentModelRuntimeSetup setup);

  ModelCallResult invoke_stream(std::string_view model_call_id, const nlohmann::json& request,
                                const account::GatewayProgressCallback& progress) override;
  ModelCallResult invoke_stream_with_timeout(std::string_view model_call_id, const nlohmann::json& request,
                                             std::chrono::nanoseconds timeout,
                                             const account::GatewayProgressCallback& progress) override;
  ModelCallResult invoke_with_timeout(std::string_view model_call_id, const nlohmann::json& request,
                                      std::chrono::nanoseconds timeout) override;
  account::AccountResult<core::gateway::GatewayOverview> overview() override;

  [[nodiscard]] AttemptRoute route() const;

 private:
  account::AccountResult<AttemptRoute> initial_route();
  account::AccountResult<void> activate_byok();
  account::AccountResult<void> ensure_prepared_byok();
  void remember_confirmed_exhaustion();
  ModelCallResult invoke_byok(const nlohmann::json& request, std::optional<std::chrono::nanoseconds> budget,
                              const account::GatewayProgressCallback* progress);
  // The gateway failure that moves the attempt to the own endpoint.
  [[nodiscard]] bool falls_back(const ModelCallResult& result) const;
  ModelCallResult fall_back(const nlohmann::json& request, std::optional<std::chrono::nanoseconds> time_left,
                            const account::GatewayProgressCallback* progress);

  AgentModelRuntimeSetup m_setup;
  std::uint64_t m_generation;
  std::optional<byok::ByokTarget> m_recorded_target;
  mutable std::mutex m_route_mutex;
  AttemptRoute m_route = AttemptRoute::NotChosen;
  std::mutex m_prepared_mutex;
  std::optional<byok::PreparedByok> m_prepared;
};

}  // namespace orvo::desktop::agent_model
