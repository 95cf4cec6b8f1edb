#pragma once
// The cloud library commands of the main window: "get_cloud_library_overview",
// "provision_cloud_integration", "list_cloud_documents" and
// "process_cloud_mirror_outbox" (asynchronous; their cloud calls run on the
// worker that serves the call) and "queue_cloud_mirror_upload" (synchronous).
// Bodies in desktop/cloud_integration/cloud_library_commands.h.

#include <vector>

#include "desktop/ipc/command_definition.h"

namespace orvo::desktop::commands::cloud {

[[nodiscard]] std::vector<ipc::CommandDefinition> cloud_commands();

}  // namespace orvo::desktop::commands::cloud
