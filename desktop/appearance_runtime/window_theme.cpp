#include "desktop/appearance_runtime/window_theme.h"

#include <array>

#include "core/json/json_reader.h"
#include "desktop/platform/shell/shell.h"

namespace orvo::desktop::appearance_runtime {

using platform::shell::WindowTheme;

core::json::JsonResult<std::optional<WindowTheme>> read_window_theme(
    const std::optional<std::string>& value) {
  if (!value) return std::optional<WindowTheme>();
  if (*value == "light") return std::optional<WindowTheme>(WindowTheme::Light);
  if (*value == "dark") return std::optional<WindowTheme>(WindowTheme::Dark);
  static constexpr std::array<std::string_view, 2> kThemes = {"light", "dark"};
  return std::unexpected(core::json::unknown_variant(*value, kThemes));
}

std::expected<void, std::string> set_window_theme(platform::shell::Shell& app, std::string_view label,
                                                  std::optional<WindowTheme> theme) {
  auto applied = app.set_window_theme(label, theme);
  if (!applied) return std::unexpected(applied.error().message);
  return {};
}

}  // namespace orvo::desktop::appearance_runtime
