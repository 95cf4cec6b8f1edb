#pragma once
// What the MCP server tells its client about itself: the answer parts of
// `initialize` and the seven tools of `tools/list`, as fixed texts. The tool
// list is byte-exact: names sorted, each tool {name, description,
// inputSchema, annotations}, no title and no output schema; the schemas are
// JSON Schema 2020-12 and state JSON types only (every other rule belongs to
// the application's operation).

#include <array>
#include <string_view>

namespace orvo::desktop::mcp_server {

inline constexpr std::string_view kServerName = "orvo-plen-mcp";
inline constexpr std::string_view kServerVersion = "0.1.64";
inline constexpr std::string_view kInstructions =
    "Orvo Plen is a local-first document workspace. Read documents first; edits to existing documents are "
    "review-only proposals.";

// The protocol versions this server implements; any other request is
// answered with the latest.
inline constexpr std::array<std::string_view, 4> kProtocolVersions = {"2024-11-05", "2025-03-26",
                                                                      "2025-06-18", "2025-11-25"};
inline constexpr std::string_view kLatestProtocolVersion = "2025-11-25";

// The tools in ascending byte order of their names.
inline constexpr std::array<std::string_view, 7> kToolNames = {
    "create_draft",  "get_change_request", "list_documents",  "propose_document_patch",
    "read_document", "search_documents",   "workspace_status"};

// The `tools` array of the `tools/list` answer, compact.
[[nodiscard]] std::string_view tools_list_json();

}  // namespace orvo::desktop::mcp_server
