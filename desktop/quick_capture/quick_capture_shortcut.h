#pragma once
// Start-up of quick capture and its global shortcut. A press over any
// application starts the quick-capture timing, notes the application in
// front (on the main thread, before the panel shows) and hands the rest to a
// worker: opening the session can wait on the profile-transition lock, which
// must never hold up the main thread.

#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "desktop/platform/shell/shell.h"
#include "desktop/platform/shortcut/global_shortcut.h"

namespace orvo::desktop::quick_capture {

// Registers a fresh QuickCaptureRuntimeState and the panel's window entry as
// managed state, then the global shortcut; the state records whether the
// shortcut was registered. `register_shortcut` stands in for the platform's
// grab in tests.
using RegisterShortcut = std::function<bool(std::string_view accelerator, std::function<void()> on_press)>;
void initialize(platform::shell::Shell& shell,
                RegisterShortcut register_shortcut = platform::shortcut::register_global_shortcut);

// The application whose window was in front, fit to record; none when it is
// this application (by identifier, name or process) or cannot be told.
[[nodiscard]] std::optional<std::string> source_application_of(
    const std::optional<platform::shortcut::FrontWindow>& front);

// The shortcut's press: main thread. `front` is what was in front.
void on_shortcut_pressed(platform::shell::Shell& shell, std::optional<std::string> source_application);

}  // namespace orvo::desktop::quick_capture
