#pragma once
// The source-file commands: "create_source_file" (a raw-byte envelope in, the
// new pending source out; on the dispatch thread) and "parse_source_file"
// (asynchronous: the extraction runs on the worker pool), and the library's
// synchronous commands: "promote_source_file", "remove_workspace_knowledge_source",
// "delete_source_file", "get_source_locator", the three lists
// ("list_workspace_knowledge_sources" reads no argument and ignores any body).

#include <vector>

#include "desktop/ipc/command_definition.h"

namespace orvo::desktop::commands::sources {

[[nodiscard]] std::vector<ipc::CommandDefinition> sources_commands();

}  // namespace orvo::desktop::commands::sources
