#pragma once
// ChangeClock: where the change log reads the current UTC time (applied_at,
// undone_at, the creation time of an undo). The store passes the system
// clock; tests pass their own to set the clock back or hold it still.

#include <functional>

#include "core/time/timestamp.h"

namespace orvo::storage {

using ChangeClock = std::function<core::Timestamp()>;

// Reads core::Timestamp::now().
[[nodiscard]] inline ChangeClock system_change_clock() {
  return [] { return core::Timestamp::now(); };
}

}  // namespace orvo::storage
