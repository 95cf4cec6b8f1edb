#pragma once
// The performance-sampling commands: a milestone the page reached, a timing
// sample it measured, and whether a sampling session runs.

#include <vector>

#include "desktop/ipc/command_definition.h"

namespace orvo::desktop::commands::performance {

[[nodiscard]] std::vector<ipc::CommandDefinition> performance_commands();

}  // namespace orvo::desktop::commands::performance
