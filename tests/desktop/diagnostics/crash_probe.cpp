// diagnostics_crash_probe: a test-only program that starts crash capture the
// way the application does and then fails, so tests can check the crash file
// it leaves and what the next start offers. Usage: PROBE MODE DIR
//   fail        capture, start diagnostics, print the failure site, fail
//   fail-thread the same, failing on a second thread
//   recover     fail and catch the failure, then exit normally
//   escape      let an ordinary exception end the process
//   early       fail before diagnostics have started
//   notice      start diagnostics; take the crash notice twice, acknowledge
//               it, take and acknowledge again; print each answer

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <source_location>
#include <stdexcept>
#include <string>
#include <thread>

#include "desktop/diagnostics/crash_capture.h"
#include "desktop/diagnostics/diagnostics.h"

namespace {

namespace diagnostics = orvo::desktop::diagnostics;

[[noreturn]] void fail_at_known_site() {
  const std::source_location site = std::source_location::current();  // CRASH-PROBE-SITE
  std::printf("%s\n", diagnostics::location_text(site).c_str());
  std::fflush(stdout);
  diagnostics::panic("probe failure with a message that is never recorded", site);
}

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
  if (mode == "notice") return notice();
  return 2;
}
