#pragma once
// The document-agent task commands, all asynchronous, each one blocking job
// inside the account wrapper: "preflight_document_agent_task" and
// "preflight_failed_document_agent_task" (no run permit; nothing stored),
// and "start_document_agent_resource_task", "resume_document_agent_task" and
// "drive_document_agent_loop_v1", which hold one run permit for the whole
// step. Arguments are decoded before the job exists: a missing or ill-typed
// one is the shell's argument error and nothing runs.

#include <vector>

#include "desktop/ipc/command_definition.h"

namespace orvo::desktop::commands::agent_tasks {

[[nodiscard]] std::vector<ipc::CommandDefinition> document_agent_commands();

}  // namespace orvo::desktop::commands::agent_tasks
