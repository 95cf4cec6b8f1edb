#pragma once
// Crash sites for the crash-capture tests: once enabled (test programs and
// driven "--automation" runs only), a site whose name the environment
// variable ORVO_PLEN_TEST_CRASH_AT holds ends the process there, so that a
// test can check the report a real crash leaves and what the next start
// offers. "<site>" ends it with SIGSEGV, by a write to an unmapped address
// made in the caller's own code (the function is always inlined, so every
// site faults at an instruction of its own); "<site>:invariant" through
// orvo::broken_invariant at the caller's location. Disabled, or naming
// another site, a call costs one atomic load.

#include <atomic>
#include <cstdint>
#include <source_location>
#include <string_view>

#include "core/result.h"

namespace orvo::desktop::diagnostics {

inline constexpr std::string_view kTestCrashSiteVariable = "ORVO_PLEN_TEST_CRASH_AT";

// Reads the variable once and lets the sites act on it from now on.
void enable_test_crash_sites();

namespace detail {
enum class TestCrash : std::uint8_t { None, Fault, Invariant };
extern std::atomic<bool> g_test_crash_sites_enabled;
// An address in the never-mapped first page (not null, so that a sanitizer's
// null check does not take the fault's place); read through a volatile so
// the compiler cannot see the write fault.
extern volatile std::uintptr_t g_unmapped_address;
[[nodiscard]] TestCrash requested_test_crash(std::string_view site);
}  // namespace detail

[[gnu::always_inline]] inline void test_crash_site(
    std::string_view site, std::source_location where = std::source_location::current()) {
  if (!detail::g_test_crash_sites_enabled.load(std::memory_order_acquire)) return;
  switch (detail::requested_test_crash(site)) {
    case detail::TestCrash::None: return;
    case detail::TestCrash::Fault:
      *reinterpret_cast<volatile char*>(detail::g_unmapped_address) = static_cast<char>(where.line());
      return;
    case detail::TestCrash::Invariant: orvo::broken_invariant("test crash site reached", where);
  }
}

}  // namespace orvo::desktop::diagnostics
