/*
 * Kills the process at a named step when crash points are enabled and the environment variable
 * equals that step.
 */
#include "desktop/workspace_profiles/failpoint.h"

#include <signal.h>
#include <stdlib.h>
#include <unistd.h>

#include <atomic>
#include <string>

namespace orvo::desktop::workspace_profiles {
namespace {

// Relaxed order is enough, as the flag publishes no other data.
std::atomic<bool> g_failpoints_enabled{false};

}  // namespace

void enable_profile_failpoints() { g_failpoints_enabled.store(true, std::memory_order_relaxed); }

void profile_failpoint(std::string_view step) {
  if (!g_failpoints_enabled.load(std::memory_order_relaxed)) return;
  const char* wanted = ::getenv(std::string(kKillAfterProfileStepVariable).c_str());
  // The whole name must match; a prefix does nothing.
  if (wanted == nullptr || std::string_view(wanted) != step) return;
  ::kill(::getpid(), SIGKILL);
  ::_exit(137);  // not reached: SIGKILL cannot be caught
}

}  // namespace orvo::desktop::workspace_profiles
