#pragma once
// The native theme of one window, as the page asks for it: "light", "dark",
// or none to follow the system. The shell stores it with the window and
// applies it as far as the toolkit allows. Any thread.

#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "core/json/json_error.h"
#include "desktop/platform/shell/shell_types.h"

namespace orvo::desktop::platform::shell {
class Shell;
}

namespace orvo::desktop::appearance_runtime {

// "light" or "dark"; none (absent or null) follows the system. Anything else:
// "unknown variant `x`, expected `light` or `dark`".
[[nodiscard]] core::json::JsonResult<std::optional<platform::shell::WindowTheme>> read_window_theme(
    const std::optional<std::string>& value);

// Sets the theme of window `label`. Fails with the shell's text, e.g.
// "no window labelled x".
[[nodiscard]] std::expected<void, std::string> set_window_theme(
    platform::shell::Shell& app, std::string_view label, std::optional<platform::shell::WindowTheme> theme);

}  // namespace orvo::desktop::appearance_runtime
