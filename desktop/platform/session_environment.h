#pragma once
// What a process started without the user's desktop session environment
// (an MCP server whose agent host passed only HOME, PATH and a few others)
// needs to reach that session: the session bus, and the display the user
// manager knows of.

#include <optional>
#include <string>
#include <vector>

namespace orvo::desktop::platform {

// Sets DBUS_SESSION_BUS_ADDRESS to "unix:path=/run/user/<euid>/bus" when the
// variable is missing and that path is a socket of the effective user.
void default_session_bus_address();

// The DISPLAY, WAYLAND_DISPLAY and XAUTHORITY entries ("NAME=value") of the
// user manager's environment, asked over the session bus within two
// seconds; empty when there is no bus, no manager or no display.
[[nodiscard]] std::vector<std::string> user_manager_display_environment();

}  // namespace orvo::desktop::platform
