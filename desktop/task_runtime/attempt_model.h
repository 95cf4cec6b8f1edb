#pragma once
// How one task attempt gets its model access. The application builds the
// model router over the signed-in account's gateway and the own-key runtime;
// a test installs a factory of scripted model access in the task runtime's
// managed state instead.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "core/tasks/task_detail.h"
#include "desktop/account_runtime/gateway_context.h"
#include "desktop/agent_model/agent_model_runtime.h"

namespace orvo::desktop::byok {
class ByokRuntime;
}

namespace orvo::desktop::task_runtime {

struct AttemptModelSetup {
  account_runtime::GatewayContext gateway;
  std::shared_ptr<byok::ByokRuntime> byok;
  std::string account_key;
  std::filesystem::path settings_directory;
  std::int64_t attempt = 1;
  std::optional<core::task::AgentModelRoute> latest_route;
  agent_model::RouteChangeCallback on_route_change;
};

// The monotonic clock of an attempt's time budget; tests inject their own.
using SteadyNow = std::function<std::chrono::steady_clock::time_point()>;

using AttemptModelFactory =
    std::function<std::unique_ptr<agent_model::AgentModelContext>(AttemptModelSetup setup)>;

// The model router (AgentModelRuntime) over the setup's gateway context.
[[nodiscard]] std::unique_ptr<agent_model::AgentModelContext> router_model(AttemptModelSetup setup);

}  // namespace orvo::desktop::task_runtime
