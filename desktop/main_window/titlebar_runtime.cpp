/*
 * Turns the zoom factor reported by the front-end into a layout for the window buttons, keeps it
 * in the shared state and posts the window work to the main thread. The command checks the caller,
 * then the factor, and changes the state only when both pass.
 */
#include "desktop/main_window/titlebar_runtime.h"

#include <cmath>

#include "desktop/config/app_config.h"
#include "desktop/main_window/main_window_texts.h"
#include "desktop/platform/shell/shell.h"

namespace orvo::desktop::main_window {

TrafficLightLayout traffic_light_layout(double zoom_factor) {
  // Each measure scales linearly: a zoom of 1.5 gives 27, 42 and 30.
  return TrafficLightLayout{18 * zoom_factor, 28 * zoom_factor, 20 * zoom_factor};
}

std::optional<TrafficLightLayout> TitlebarRuntimeState::current() const {
  std::lock_guard lock(m_mutex);
  return m_layout;
}

void TitlebarRuntimeState::store(const TrafficLightLayout& layout) {
  std::lock_guard lock(m_mutex);
  m_layout = layout;
}

CommandResult<void> sync_main_window_traffic_lights(std::string_view window_label,
                                                    platform::shell::Shell& shell,
                                                    TitlebarRuntimeState& state, double zoom_factor) {
  if (window_label != config::kMainWindowLabel) {
    return std::unexpected(CommandError::make(texts::kInvalidWindowCode, texts::kInvalidWindowMessage));
  }
  // NaN makes both range comparisons false, so it is the finite check that rejects it.
  if (!std::isfinite(zoom_factor) || zoom_factor < 0.8 || zoom_factor > 1.5) {
    return std::unexpected(
        CommandError::make(texts::kInvalidZoomFactorCode, texts::kInvalidZoomFactorMessage));
  }
  TrafficLightLayout layout = traffic_light_layout(zoom_factor);
  // Stored before the post, so the layout stays recorded even when the post fails.
  state.store(layout);
  // Applying the layout is window work, so it is handed to the main thread;
  // GTK's own decorations leave nothing to move.
  if (!shell.post([layout] { (void)layout; })) {
    return std::unexpected(
        CommandError::make(texts::kWindowUnavailableCode, texts::kWindowUnavailableMessage));
  }
  return {};
}

namespace titlebar_runtime {

void initialize(platform::shell::Shell& shell) {
  // When the window does not exist, the binding is left to restore_main_window, which binds after
  // creating it.
  if (shell.has_window(config::kMainWindowLabel)) bind_main_window(shell);
}

void bind_main_window(platform::shell::Shell& /*shell*/) {}

}  // namespace titlebar_runtime

}  // namespace orvo::desktop::main_window
