#pragma once
// Window chrome of the main window: the front-end reports its zoom factor and
// the native side stores the matching placement of the window buttons. On
// Linux the windows keep ordinary GTK decorations, so applying a placement
// does nothing; the command keeps its checks and stores the layout.

#include <mutex>
#include <optional>
#include <string_view>

#include "desktop/command_error.h"

namespace orvo::desktop::platform::shell {
class Shell;
}

namespace orvo::desktop::main_window {

struct TrafficLightLayout {
  double button_x = 0;               // 18 × zoom
  double titlebar_extra_height = 0;  // 28 × zoom
  double button_spacing = 0;         // 20 × zoom
  friend bool operator==(const TrafficLightLayout&, const TrafficLightLayout&) = default;
};

[[nodiscard]] TrafficLightLayout traffic_light_layout(double zoom_factor);

// The last accepted layout; nothing until the first accepted command.
class TitlebarRuntimeState {
 public:
  [[nodiscard]] std::optional<TrafficLightLayout> current() const;
  void store(const TrafficLightLayout& layout);

 private:
  mutable std::mutex m_mutex;  // held only to copy or store the layout
  std::optional<TrafficLightLayout> m_layout;
};

// The command body: only "main" ("INVALID_WINDOW"), a finite factor in
// [0.8, 1.5] ("INVALID_ZOOM_FACTOR"); stores the layout, then hands it to the
// main thread ("WINDOW_UNAVAILABLE" when that fails).
[[nodiscard]] CommandResult<void> sync_main_window_traffic_lights(std::string_view window_label,
                                                                  platform::shell::Shell& shell,
                                                                  TitlebarRuntimeState& state,
                                                                  double zoom_factor);

namespace titlebar_runtime {

// Binds the main window's event handler when "main" exists. Never fails.
void initialize(platform::shell::Shell& shell);
// Re-applies the stored layout on the main window's move, resize and focus
// events; with GTK decorations there is nothing to re-apply.
void bind_main_window(platform::shell::Shell& shell);

}  // namespace titlebar_runtime

}  // namespace orvo::desktop::main_window
