#pragma once
// When the background sync thread runs a round: the loop's own state and
// rules, free of clocks, windows and stores so that a test can drive every
// tick. The thread (background_sync.h) reads the clocks and the display after
// each 2-second sleep and asks admit_tick; when it answers true it asks the
// window focus and the local-work question and then round_due; after a round
// it calls round_finished. One schedule belongs to one thread.

#include <chrono>
#include <cstdint>
#include <optional>

namespace orvo::desktop::app {

using MonotonicInstant = std::chrono::steady_clock::time_point;
using WallClockTime = std::chrono::system_clock::time_point;

inline constexpr std::chrono::seconds kBackgroundSyncTick{2};
// A wall-clock gap of this much between two ticks (or one going backwards)
// is a wake: the machine slept, or the previous round took that long.
inline constexpr std::chrono::seconds kBackgroundSyncWakeGap{10};
inline constexpr std::chrono::seconds kBackgroundSyncSettle{15};
inline constexpr std::chrono::seconds kBackgroundSyncFocusedInterval{60};
inline constexpr std::chrono::seconds kBackgroundSyncUnfocusedInterval{300};
inline constexpr std::chrono::seconds kBackgroundSyncBackoffBase{5};
inline constexpr std::chrono::seconds kBackgroundSyncBackoffCap{300};

// The answer to "does window "main" have keyboard focus". A question that
// could not be answered counts as NotFocused.
enum class MainWindowFocus : std::uint8_t { Focused, NotFocused, Missing };

// 60 s while focused; 300 s when not focused, hidden or missing.
[[nodiscard]] std::chrono::seconds background_sync_interval(MainWindowFocus focus);
// The wait after the (n+1)-th failure in a row: 5 × 2^min(n, 6) s, at most 300 s.
[[nodiscard]] std::chrono::seconds background_sync_backoff(std::uint32_t consecutive_failures);

class BackgroundSyncSchedule {
 public:
  BackgroundSyncSchedule(MonotonicInstant start, WallClockTime wall_clock, bool display_active)
      : m_last_round_at(start), m_previous_wall_clock(wall_clock), m_display_was_active(display_active) {}

  // One tick after the sleep, with its clock readings: false while the
  // display sleeps, while settling after a wake and while backing off; true
  // when the tick goes on to choose the interval.
  [[nodiscard]] bool admit_tick(MonotonicInstant now, WallClockTime wall_clock, bool display_active);
  // After admit_tick: whether a round runs now (at once with local work, else
  // once `interval` has passed since the end of the last round).
  [[nodiscard]] bool round_due(MonotonicInstant now, std::chrono::seconds interval, bool has_local_work);
  // After a round, with the monotonic time read when it ended: a success
  // ends the back-off, a failure starts or extends it.
  void round_finished(MonotonicInstant ended_at, bool succeeded);

  [[nodiscard]] std::uint32_t consecutive_failures() const { return m_consecutive_failures; }
  [[nodiscard]] std::optional<MonotonicInstant> backoff_until() const { return m_backoff_until; }
  [[nodiscard]] std::optional<MonotonicInstant> settle_until() const { return m_settle_until; }

 private:
  MonotonicInstant m_last_round_at;
  WallClockTime m_previous_wall_clock;
  bool m_display_was_active;
  std::uint32_t m_consecutive_failures = 0;
  std::optional<MonotonicInstant> m_backoff_until;
  std::optional<MonotonicInstant> m_settle_until;
};

}  // namespace orvo::desktop::app
