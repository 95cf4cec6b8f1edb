#pragma once
// Whether the main display is active (awake), as the background sync schedule
// asks it at every tick. Linux offers no portable display-sleep signal to a
// client, so the production answer is always "active": a machine that slept
// shows up as a wall-clock gap between two ticks, which the schedule treats
// as a wake. Tests drive the answer through their own implementation.
// Callable from any thread.

namespace orvo::desktop::platform {

class DisplayState {
 public:
  virtual ~DisplayState() = default;
  [[nodiscard]] virtual bool main_display_active() = 0;
};

class AlwaysActiveDisplay final : public DisplayState {
 public:
  [[nodiscard]] bool main_display_active() override { return true; }
};

}  // namespace orvo::desktop::platform
