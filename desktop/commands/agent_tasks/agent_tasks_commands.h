#pragma once
// The commands that start quick edit tasks: "start_block_task",
// "start_document_task" (asynchronous: each runs as one blocking job on the
// worker pool that takes a run permit, then the account's task access,
// creates the task and runs its first attempt before it answers), and
// "start_workspace_task" (the same, over a new draft document), and on the
// dispatch thread "plan_document_task" and "discover_workspace_task_candidates"
// (they store nothing).

#include <vector>

#include "desktop/ipc/command_definition.h"

namespace orvo::desktop::commands::agent_tasks {

[[nodiscard]] std::vector<ipc::CommandDefinition> agent_tasks_commands();

}  // namespace orvo::desktop::commands::agent_tasks
