#pragma once
// The appearance commands: the shared appearance session
// ("initialize_appearance_session_snapshot", "set_appearance_session_snapshot"),
// whose failures are answered as a bare JSON string rather than the command
// error object, and the shell's window theme ("plugin:window|set_theme").

#include <vector>

#include "desktop/ipc/command_definition.h"

namespace orvo::desktop::commands::appearance {

[[nodiscard]] std::vector<ipc::CommandDefinition> appearance_commands();

}  // namespace orvo::desktop::commands::appearance
