#pragma once
// The renderer's diagnostics commands: a failure the page reports, the crash
// notice it takes and acknowledges, and the wake-up of the uploader when the
// page sees the network come back.

#include <vector>

#include "desktop/ipc/command_definition.h"

namespace orvo::desktop::commands::diagnostics {

[[nodiscard]] std::vector<ipc::CommandDefinition> diagnostics_commands();

}  // namespace orvo::desktop::commands::diagnostics
