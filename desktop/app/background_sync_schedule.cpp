/*
 * Turns each tick's clock readings and display state into a go or no-go, and each round's outcome
 * into the next wait. Display sleep and clock jumps lead to a settling wait, failures to a
 * back-off, and both are kept as optional deadlines on the monotonic clock. The wall clock serves
 * only to notice gaps between ticks.
 */
#include "desktop/app/background_sync_schedule.h"

#include <algorithm>
#include <limits>

namespace orvo::desktop::app {

std::chrono::seconds background_sync_interval(MainWindowFocus focus) {
  return focus == MainWindowFocus::Focused ? kBackgroundSyncFocusedInterval
                                           : kBackgroundSyncUnfocusedInterval;
}

std::chrono::seconds background_sync_backoff(std::uint32_t consecutive_failures) {
  // Stopping at 6 doublings keeps the shift small: 0 gives 5 s, 3 gives 40 s, and 6 gives 320 s,
  // cut to 300.
  const std::uint32_t doublings = std::min<std::uint32_t>(consecutive_failures, 6);
  return std::min(kBackgroundSyncBackoffBase * (1 << doublings), kBackgroundSyncBackoffCap);
}

bool BackgroundSyncSchedule::admit_tick(MonotonicInstant now, WallClockTime wall_clock, bool display_active) {
  const WallClockTime previous = m_previous_wall_clock;
  m_previous_wall_clock = wall_clock;
  if (!display_active) {
    m_display_was_active = false;
    m_settle_until.reset();
    return false;
  }
  const bool backwards = wall_clock < previous;
  const bool gap = !backwards && std::chrono::duration_cast<std::chrono::seconds>(wall_clock - previous) >=
                                     kBackgroundSyncWakeGap;
  const bool woke = !m_display_was_active || backwards || gap;
  m_display_was_active = true;
  // Another wake while a deadline is set does not push it back.
  if (woke && !m_settle_until) {
    m_settle_until = now + kBackgroundSyncSettle;
    return false;
  }
  if (m_settle_until && now < *m_settle_until) return false;
  if (m_backoff_until && now < *m_backoff_until) {
    m_settle_until.reset();
    return false;
  }
  return true;
}

bool BackgroundSyncSchedule::round_due(MonotonicInstant now, std::chrono::seconds interval,
                                       bool has_local_work) {
  if (has_local_work) return true;
  m_settle_until.reset();
  return std::chrono::duration_cast<std::chrono::seconds>(now - m_last_round_at) >= interval;
}

void BackgroundSyncSchedule::round_finished(MonotonicInstant ended_at, bool succeeded) {
  if (succeeded) {
    m_backoff_until.reset();
    m_consecutive_failures = 0;
  } else {
    m_backoff_until = ended_at + background_sync_backoff(m_consecutive_failures);
    if (m_consecutive_failures != std::numeric_limits<std::uint32_t>::max()) ++m_consecutive_failures;
  }
  // Set after a failure too: without local work the retry waits for the whole interval, even when
  // the back-off was only 5 s.
  m_last_round_at = ended_at;
  m_settle_until.reset();
}

}  // namespace orvo::desktop::app
