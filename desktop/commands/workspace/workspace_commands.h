#pragma once
// The workspace commands: reading and changing documents, a block's text,
// notebooks, search, batch status changes, purging, the read-only share
// state, and the Markdown files opened from the operating system or dragged
// onto the window by another application. Every handler takes the state it
// needs, decodes its arguments in order and answers its body's result;
// bodies live in desktop/workspace_commands/ and desktop/system_file_open/.

#include <vector>

#include "desktop/ipc/command_definition.h"

namespace orvo::desktop::commands::workspace {

[[nodiscard]] std::vector<ipc::CommandDefinition> workspace_commands();

}  // namespace orvo::desktop::commands::workspace
