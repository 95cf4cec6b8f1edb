#pragma once
// The shell and start-up commands of the application: the main window's
// start-up handshake ("main_startup_shell_ready") and the title-bar layout
// ("sync_main_window_traffic_lights").

#include <vector>

#include "desktop/ipc/command_definition.h"

namespace orvo::desktop::commands::application {

[[nodiscard]] std::vector<ipc::CommandDefinition> application_commands();

}  // namespace orvo::desktop::commands::application
