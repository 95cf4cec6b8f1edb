#pragma once
// The source-file commands: "create_source_file" (a raw-byte envelope in, the
// new pending source out; on the dispatch thread) and "parse_source_file"
// (asynchronous: the extraction runs on the worker pool).

#include <vector>

#include "desktop/ipc/command_definition.h"

namespace orvo::desktop::commands::sources {

[[nodiscard]] std::vector<ipc::CommandDefinition> sources_commands();

}  // namespace orvo::desktop::commands::sources
