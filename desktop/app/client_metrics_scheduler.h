#pragma once
// The occasions of the daily usage report: a background thread that, every
// interval (300 s; the first check one interval after start), hands the
// account of an active account workspace to the account runtime's daily
// metrics, and the hook through which a workspace activation does the same.
// The thread keeps no state between checks and holds no lock of the
// application state; whether today's report was already scheduled is the
// account runtime's to decide.

#include <chrono>
#include <functional>
#include <memory>
#include <string_view>
#include <thread>

#include "desktop/account_runtime/client_daily_metrics.h"

namespace orvo::desktop::platform::shell {
class Shell;
}
namespace orvo::desktop::state {
class AppState;
}

namespace orvo::desktop::app {

inline constexpr std::string_view kClientMetricsThreadName = "orvo-plen-client-analytics";
inline constexpr std::chrono::milliseconds kClientMetricsInterval = std::chrono::seconds(300);

// Schedules today's report for `user_id`, reading the counts through the
// state's account-bound store access; the send goes to `spawn`. Silent.
void schedule_client_daily_metrics(state::AppState& state, std::string_view user_id,
                                   const account_runtime::BlockingSpawner& spawn);

// One check: when an account workspace is active, schedules its report.
void check_client_metrics(state::AppState& state, const account_runtime::BlockingSpawner& spawn);

// The thread: waits `interval`, then runs `check`, until `check` answers false
// (the application is gone) or a stop is requested. Named
// kClientMetricsThreadName (cut to the system's 15 bytes).
[[nodiscard]] std::jthread spawn_client_metrics_thread(std::function<bool()> check,
                                                       std::chrono::milliseconds interval);

// The blocking pool of the shell's workers as the daily metrics use it.
[[nodiscard]] account_runtime::BlockingSpawner shell_blocking_spawner(platform::shell::Shell& shell);

// Installs the activation hook on the state's account runtime and starts
// the detached thread over the shell's managed AppState (registered before).
// A thread that cannot start is recorded ("client_metrics_scheduler_start_failed");
// the application goes on without it.
void start_client_metrics_scheduler(platform::shell::Shell& shell,
                                    std::chrono::milliseconds interval = kClientMetricsInterval);

}  // namespace orvo::desktop::app
