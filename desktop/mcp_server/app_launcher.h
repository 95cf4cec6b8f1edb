#pragma once
// Starting the application for an agent: the running executable
// (/proc/self/exe) spawned detached in a session of its own, its standard
// streams on /dev/null (the MCP protocol owns this process's), without
// arguments (arguments are Markdown files to open) and with the start-hidden
// marker, so no window shows until the person activates it. A host that
// stripped the environment leaves no display: it is then asked of the user
// manager over the session bus; with none at all, starting fails at once.

#include "core/local_agent/local_agent_reading.h"

namespace orvo::desktop::mcp_server {

// "APP_UNAVAILABLE" "无法启动 Orvo Plen。" when there is no display or the
// spawn fails; success once the process exists.
[[nodiscard]] core::local_agent::LocalAgentResult<void> start_application_hidden();

}  // namespace orvo::desktop::mcp_server
