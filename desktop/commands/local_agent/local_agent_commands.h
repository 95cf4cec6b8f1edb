#pragma once
// The local-agent commands, all synchronous and main-window only: the three
// integration commands ("list_local_agent_integrations",
// "create_local_agent_integration", "revoke_local_agent_integration") and the
// four external-agent task commands ("list_external_agent_tasks",
// "get_external_agent_task", "accept_external_agent_proposal",
// "reject_external_agent_proposal"). None goes through an account wrapper, so
// they work signed out.

#include <vector>

#include "desktop/ipc/command_definition.h"

namespace orvo::desktop::commands::local_agent {

[[nodiscard]] std::vector<ipc::CommandDefinition> local_agent_commands();

}  // namespace orvo::desktop::commands::local_agent
