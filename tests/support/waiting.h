#pragma once
// Waiting in the test programs. A test that waits polls for a condition up to
// a deadline and never sleeps for a guessed time; every deadline is
// multiplied by the machine's factor, the larger of the one scripts/test.sh
// sets from the core count and the load as the run begins
// (ORVO_TEST_TIME_SCALE, which CMake hands every test; 1 when unset) and one
// from the load as the deadline is set (one, and one more per core's worth of
// load), as the end-to-end scripts' waits do (tests/e2e/waiting.py,
// tests/e2e/webdriver.mjs); wait_until reads the load again when its
// deadline comes and waits on if the machine got busier meanwhile. A deadline
// bounds how long a failure takes to show, never how fast a step must be, so
// a busy machine gets longer ones.

#include <sched.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <thread>

namespace orvo::testing {

// The factor on every deadline, read as each deadline is set.
inline double time_scale() {
  double run_scale = 1;
  if (const char* text = std::getenv("ORVO_TEST_TIME_SCALE"); text != nullptr && *text != '\0') {
    char* end = nullptr;
    const double value = std::strtod(text, &end);
    if (end != text && std::isfinite(value)) run_scale = std::max(1.0, value);
  }
  double load = 0;
  cpu_set_t cpus;
  CPU_ZERO(&cpus);
  const int cores = ::sched_getaffinity(0, sizeof cpus, &cpus) == 0 ? CPU_COUNT(&cpus) : 0;
  if (cores <= 0 || ::getloadavg(&load, 1) != 1) return run_scale;
  return std::max(run_scale, 1 + std::floor(load / cores));
}

// `duration` multiplied by the factor, in its own unit (rounded up).
template <class Rep, class Period>
std::chrono::duration<Rep, Period> scaled(std::chrono::duration<Rep, Period> duration) {
  return std::chrono::duration<Rep, Period>(
      static_cast<Rep>(std::ceil(static_cast<double>(duration.count()) * time_scale())));
}

// The moment `duration`, multiplied by the factor, from now.
inline std::chrono::steady_clock::time_point deadline_in(std::chrono::steady_clock::duration duration) {
  return std::chrono::steady_clock::now() + scaled(duration);
}

// Polls `condition` every `poll` until it holds or `within` (multiplied by
// the factor, read again when the deadline comes) has passed; answers
// whether it holds at the end.
template <class Condition>
bool wait_until(Condition condition, std::chrono::steady_clock::duration within,
                std::chrono::steady_clock::duration poll = std::chrono::milliseconds(2)) {
  const auto start = std::chrono::steady_clock::now();
  auto deadline = start + scaled(within);
  while (!condition()) {
    if (std::chrono::steady_clock::now() >= deadline) {
      deadline = std::max(deadline, start + scaled(within));
      if (std::chrono::steady_clock::now() >= deadline) return condition();
    }
    std::this_thread::sleep_for(poll);
  }
  return true;
}

}  // namespace orvo::testing
