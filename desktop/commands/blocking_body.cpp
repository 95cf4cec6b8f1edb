/*
 * Holds one process-wide test fault behind a mutex: the getter hands out a copy, so the caller
 * runs the fault after the lock has been released.
 */
#include "desktop/commands/blocking_body.h"

#include <mutex>

namespace orvo::desktop::commands {
namespace {

std::mutex g_fault_mutex;
std::function<void(std::string_view)> g_fault;

}  // namespace

std::function<void(std::string_view)> detail::blocking_body_fault() {
  std::lock_guard lock(g_fault_mutex);
  return g_fault;
}

void set_command_blocking_body_fault_for_test(std::function<void(std::string_view command)> fault) {
  std::lock_guard lock(g_fault_mutex);
  g_fault = std::move(fault);
}

}  // namespace orvo::desktop::commands
