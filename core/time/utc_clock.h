#pragma once
// UtcClock: where pure code that must know the current UTC time reads it. The
// application passes the system clock; tests pass their own to hold it still or
// set it back. The store's ChangeClock has the same shape.

#include <functional>

#include "core/time/timestamp.h"

namespace orvo::core {

using UtcClock = std::function<Timestamp()>;

// Reads Timestamp::now().
[[nodiscard]] inline UtcClock system_utc_clock() {
  return [] { return Timestamp::now(); };
}

}  // namespace orvo::core
