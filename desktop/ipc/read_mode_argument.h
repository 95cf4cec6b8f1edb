#pragma once
// The `readMode` argument of the task start commands: the JSON string
// "relevant" or "full-coverage", decoded before the command runs. Failures
// are the shell's argument texts, never a command error:
//   invalid args `readMode` for command `{command}`: command {command} missing required key readMode
//   invalid args `readMode` for command `{command}`: unknown variant `x`, expected `relevant` or
//   `full-coverage` invalid args `readMode` for command `{command}`: invalid type: integer `1`, expected
//   `relevant` or `full-coverage`

#include "core/scope/task_scope.h"
#include "desktop/ipc/command_arguments.h"

namespace orvo::desktop::ipc {

[[nodiscard]] ArgumentResult<core::scope::ReadMode> read_mode_argument(const CommandArguments& arguments);

}  // namespace orvo::desktop::ipc
