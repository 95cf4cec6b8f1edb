// diagnostics_crash_probe: a test-only program that starts crash capture the
// way the application does and then fails, so tests can check the crash file
// it leaves and what the next start offers. Usage: PROBE MODE DIR
//   fail        capture, start diagnostics, print the failure site, fail
//   fail-thread the same, failing on a second thread
//   recover     fail and catch the failure, then exit normally
//   escape      let an ordinary exception end the process
//   escape-there the same, thrown at another site
//   early       fail before diagnostics have started
//   notice      start diagnostics; take the crash notice twice, acknowledge
//               it, take and acknowledge again; print each answer
//   sites       start diagnostics, then pass the test crash sites "first"
//               and "second" (ORVO_PLEN_TEST_CRASH_AT picks one) and exit
//   invariant   break an invariant at a known site, uncaught
//   SIGBUS, SIGFPE, SIGILL, SIGABRT
//               start diagnostics and end by that signal, as a real fault
//               of its kind would (a bus error, a division by zero, a trap,
//               an abort)

#include <signal.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <source_location>
#include <stdexcept>
#include <string>
#include <thread>

#include "desktop/diagnostics/crash_capture.h"
#include "desktop/diagnostics/diagnostics.h"
#include "desktop/diagnostics/test_crash_sites.h"

namespace {

namespace diagnostics = orvo::desktop::diagnostics;

[[noreturn]] void fail_at_known_site() {
  const std::source_location site = std::source_location::current();  // CRASH-PROBE-SITE
  std::printf("%s\n", diagnostics::location_text(site).c_str());
  std::fflush(stdout);
  diagnostics::panic("probe failure with a message that is never recorded", site);
}

[[noreturn]] void break_invariant_at_known_site() {
  const std::source_location site = std::source_location::current();  // INVARIANT-PROBE-SITE
  std::printf("%s\n", diagnostics::location_text(site).c_str());
  std::fflush(stdout);
  orvo::broken_invariant("probe invariant with a message that is never recorded", site);
}

// Ends the process by `name`, through a real fault of that kind where there is
// one (the undefined-behaviour sanitizer would report the division first).
__attribute__((no_sanitize("undefined"))) int end_by_signal(const std::string& name) {
  // Both volatile: with a known dividend the compiler may replace the
  // division by comparisons, which never trap.
  static volatile int dividend = 7;
  static volatile int zero = 0;
  if (name == "SIGFPE") return dividend / zero;
  if (name == "SIGILL") __builtin_trap();
  if (name == "SIGABRT") std::abort();
  if (name == "SIGBUS") {
    // A page past the end of an empty file.
    char path[] = "/tmp/orvo-crash-probe-XXXXXX";
    const int fd = ::mkstemp(path);
    if (fd < 0) return 2;
    ::unlink(path);
    auto* page = static_cast<volatile char*>(::mmap(nullptr, 4096, PROT_READ, MAP_SHARED, fd, 0));
    if (page == MAP_FAILED) return 2;
    return page[0];
  }
  return 2;
}

[[gnu::noinline]] void throw_elsewhere() { throw std::runtime_error("thrown elsewhere"); }

std::string show(const std::optional<std::string>& id) { return id ? *id : "none"; }

int notice() {
  const auto first = diagnostics::take_last_crash_id();
  const auto second = diagnostics::take_last_crash_id();
  const bool acknowledged = first && diagnostics::acknowledge_last_crash_id(*first);
  const auto third = diagnostics::take_last_crash_id();
  const bool again = first && diagnostics::acknowledge_last_crash_id(*first);
  std::printf("take=%s\ntake=%s\nacknowledge=%d\ntake=%s\nacknowledge=%d\n", show(first).c_str(),
              show(second).c_str(), acknowledged ? 1 : 0, show(third).c_str(), again ? 1 : 0);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  diagnostics::install_crash_capture();
  if (argc != 3) {
    std::fprintf(stderr, "usage: diagnostics_crash_probe MODE DIR\n");
    return 2;
  }
  const std::string mode = argv[1];
  const std::filesystem::path dir = argv[2];
  if (mode == "early") fail_at_known_site();
  diagnostics::initialize(dir);
  if (mode == "fail") fail_at_known_site();
  if (mode == "fail-thread") {
    std::thread failing([] { fail_at_known_site(); });
    failing.join();
  }
  if (mode == "recover") {
    try {
      fail_at_known_site();
    } catch (const diagnostics::Panic&) {
      return 0;
    }
  }
  if (mode == "escape") throw std::runtime_error("not raised through panic");
  if (mode == "escape-there") throw_elsewhere();
  if (mode == "notice") return notice();
  if (mode == "sites") {
    diagnostics::enable_test_crash_sites();
    diagnostics::test_crash_site("first");
    diagnostics::test_crash_site("second");
    return 0;
  }
  if (mode == "invariant") break_invariant_at_known_site();
  if (mode.starts_with("SIG")) return end_by_signal(mode);
  return 2;
}
