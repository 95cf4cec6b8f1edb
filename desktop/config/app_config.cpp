#include "desktop/config/app_config.h"

#include <array>

namespace orvo::desktop::config {
namespace {

using platform::shell::WindowSize;
using platform::shell::WindowSpec;

// The main window opens hidden and is revealed once its page is ready; the
// quick-capture panel is created on demand by the capture code.
const std::array<WindowSpec, 2> kWindows = {
    WindowSpec{
        .label = "main",
        .url = "index.html",
        .title = "Orvo Plen",
        .create_at_startup = true,
        .size = {1320, 860},
        .min_size = WindowSize{920, 640},
        .center = true,
        .visible = false,
        .focus = true,
        .resizable = true,
        .maximizable = true,
        .minimizable = true,
        .closable = true,
        .decorations = true,
        .always_on_top = false,
        .skip_taskbar = false,
    },
    WindowSpec{
        .label = "quick-capture",
        .url = "index.html?window=quick-capture",
        .title = "Orvo Plen Quick Capture",
        .create_at_startup = false,
        .size = {620, 360},
        .min_size = std::nullopt,
        .center = true,
        .visible = false,
        .focus = false,
        .resizable = false,
        .maximizable = false,
        .minimizable = false,
        .closable = true,
        .decorations = false,
        .always_on_top = true,
        .skip_taskbar = true,
    },
};

}  // namespace

std::span<const WindowSpec> configured_windows() { return kWindows; }

const WindowSpec* find_window(std::string_view label) {
  for (const WindowSpec& spec : kWindows) {
    if (spec.label == label) return &spec;
  }
  return nullptr;
}

}  // namespace orvo::desktop::config
