#pragma once
// The MCP server mode of the executable: `orvo-plen mcp --integration <id>`
// serves the Model Context Protocol on standard input and output for one
// local-agent integration, relaying every tool call to the running
// application. Nothing of this mode writes to standard output except the
// protocol; its own lines go to standard error.

#include <optional>
#include <string>
#include <vector>

namespace orvo::desktop::mcp_server {

// Nothing when the first argument after the program is not exactly "mcp";
// otherwise the process's exit status: 0 for "--version" and a session the
// client ended, 2 for a malformed command line, 1 for a failed start.
[[nodiscard]] std::optional<int> run_mcp_if_requested(const std::vector<std::string>& arguments);

}  // namespace orvo::desktop::mcp_server
