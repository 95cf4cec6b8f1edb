#pragma once
// The command table of the application: every command whose body exists in
// this build. Names the permissions allow but this table lacks are answered
// by the shell with "Command {name} not found".

#include "desktop/ipc/command_table.h"

namespace orvo::desktop::ipc {

[[nodiscard]] const CommandTable& application_command_table();

}  // namespace orvo::desktop::ipc
