#include "desktop/diagnostics/test_crash_sites.h"

#include <cstdlib>
#include <string>

namespace orvo::desktop::diagnostics {
namespace detail {

std::atomic<bool> g_test_crash_sites_enabled{false};
volatile std::uintptr_t g_unmapped_address = 16;

namespace {
// Set once, before the flag, and never changed.
std::string g_requested;
}  // namespace

TestCrash requested_test_crash(std::string_view site) {
  constexpr std::string_view kInvariantSuffix = ":invariant";
  std::string_view requested = g_requested;
  if (requested == site) return TestCrash::Fault;
  if (requested.ends_with(kInvariantSuffix) &&
      requested.substr(0, requested.size() - kInvariantSuffix.size()) == site)
    return TestCrash::Invariant;
  return TestCrash::None;
}

}  // namespace detail

void enable_test_crash_sites() {
  if (detail::g_test_crash_sites_enabled.load(std::memory_order_acquire)) return;
  const char* requested = std::getenv(std::string(kTestCrashSiteVariable).c_str());
  if (requested == nullptr || *requested == '\0') return;
  detail::g_requested = requested;
  detail::g_test_crash_sites_enabled.store(true, std::memory_order_release);
}

}  // namespace orvo::desktop::diagnostics
