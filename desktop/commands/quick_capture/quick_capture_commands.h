#pragma once
// The quick-capture commands: the panel's readiness, save and dismissal, and
// the main window's open, focus, preload and hand-over of saved captures.

#include <vector>

#include "desktop/ipc/command_arguments.h"
#include "desktop/ipc/command_definition.h"
#include "desktop/quick_capture/quick_capture_operations.h"

namespace orvo::desktop::commands::quick_capture {

[[nodiscard]] std::vector<ipc::CommandDefinition> quick_capture_commands();

// The argument "kind": the string "paragraph" or "todo", or an object whose
// single key is one of them (with a null value); anything else is an
// argument error naming both.
[[nodiscard]] ipc::ArgumentResult<desktop::quick_capture::QuickCaptureKind> kind_argument(
    const ipc::CommandArguments& arguments);

}  // namespace orvo::desktop::commands::quick_capture
