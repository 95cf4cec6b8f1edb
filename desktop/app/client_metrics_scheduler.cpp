/*
 * Feeds the account runtime's daily metrics from two sides: a detached thread that checks at a
 * fixed interval, and a hook on the runtime. Both end in schedule_client_daily_metrics, which
 * passes on a callback that builds the counts from the account's store and a spawner for the
 * blocking work. Both reach the application state through a weak pointer, and the thread ends at
 * the first check that finds it gone.
 */
#include "desktop/app/client_metrics_scheduler.h"

#include <pthread.h>

#include <condition_variable>
#include <mutex>
#include <string>
#include <system_error>

#include "desktop/account_runtime/account_runtime.h"
#include "desktop/diagnostic_sink.h"
#include "desktop/platform/shell/shell.h"
#include "desktop/state/account_repository.h"
#include "desktop/state/app_state.h"

namespace orvo::desktop::app {

void schedule_client_daily_metrics(state::AppState& state, std::string_view user_id,
                                   const account_runtime::BlockingSpawner& spawn) {
  const auto& runtime = state.account_runtime();
  if (!runtime) return;
  account_runtime::schedule_client_daily_metrics(
      *runtime, user_id,
      [&](std::string_view report_date) -> CommandResult<account_runtime::ClientMetricsCounts> {
        return state::with_active_account_repository(state, user_id, [&](storage::ProfileStore& store) {
          return account_runtime::build_client_daily_metrics_report(store, report_date);
        });
      },
      spawn);
}

void check_client_metrics(state::AppState& state, const account_runtime::BlockingSpawner& spawn) {
  const auto& runtime = state.account_runtime();
  if (!runtime) return;
  if (std::optional<std::string> user = runtime->active_workspace_user_id())
    schedule_client_daily_metrics(state, *user, spawn);
}

std::jthread spawn_client_metrics_thread(std::function<bool()> check, std::chrono::milliseconds interval) {
  return std::jthread([check = std::move(check), interval](std::stop_token stop) {
    // Linux refuses a thread name longer than 15 bytes instead of cutting it; this one becomes
    // "orvo-plen-clien".
    const std::string name(kClientMetricsThreadName.substr(0, 15));
    pthread_setname_np(pthread_self(), name.c_str());
    std::mutex mutex;
    // The _any variant is needed because std::condition_variable has no wait that takes a stop
    // token.
    std::condition_variable_any woken;
    for (;;) {
      {
        // The predicate is always false, so wait_for answers false after a timeout and after a
        // stop alike; stop_requested tells them apart.
        std::unique_lock lock(mutex);
        // Nothing notifies: only a stop ends the wait early.
        if (woken.wait_for(lock, stop, interval, [] { return false; }) || stop.stop_requested()) return;
      }
      if (!check()) return;
    }
  });
}

account_runtime::BlockingSpawner shell_blocking_spawner(platform::shell::Shell& shell) {
  // Holds the shell by reference, so the spawner must not be called once the shell is gone.
  return [&shell](std::function<void()> task) {
    return shell.spawn("client_daily_metrics", [task = std::move(task)](std::stop_token) { task(); });
  };
}

void start_client_metrics_scheduler(platform::shell::Shell& shell, std::chrono::milliseconds interval) {
  std::weak_ptr<state::AppState> weak = shell.state<state::AppState>();
  account_runtime::BlockingSpawner spawn = shell_blocking_spawner(shell);
  // The hook goes only on a runtime that exists at this point, while the thread looks for one at
  // each check.
  if (auto state = weak.lock(); state && state->account_runtime()) {
    state->account_runtime()->set_client_metrics_hook([weak, spawn](std::string_view user_id) {
      if (auto current = weak.lock()) schedule_client_daily_metrics(*current, user_id, spawn);
    });
  }
  // Starting a std::jthread throws std::system_error on failure. Without detach, the temporary's
  // destructor would request a stop and join right here.
  try {
    spawn_client_metrics_thread(
        [weak, spawn] {
          auto state = weak.lock();
          if (!state) return false;  // the application is gone
          check_client_metrics(*state, spawn);
          return true;
        },
        interval)
        .detach();
  } catch (const std::system_error&) {
    (void)record_diagnostic(DiagnosticReport{"account_analytics", "client_metrics_scheduler_start_failed",
                                             kSourceNativeBackground, kSeverityError, DiagnosticFacts{}});
  }
}

}  // namespace orvo::desktop::app
