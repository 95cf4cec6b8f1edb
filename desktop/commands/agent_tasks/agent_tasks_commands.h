#pragma once
// The agent-task commands. Asynchronous: "start_block_task",
// "start_document_task", "start_workspace_task" (each one blocking job that
// takes a run permit and runs the first attempt before it answers) and the
// commands that queue an attempt for the scheduler. Synchronous, on the
// dispatch thread, with no permit and no event: planning, discovery, reading
// and listing tasks, accepting, rejecting and cancelling, finishing a
// conversation, deleting a session, saving a result as a new document and
// turning an answer into an insertion proposal.

#include <vector>

#include "desktop/ipc/command_definition.h"

namespace orvo::desktop::commands::agent_tasks {

[[nodiscard]] std::vector<ipc::CommandDefinition> agent_tasks_commands();

}  // namespace orvo::desktop::commands::agent_tasks
