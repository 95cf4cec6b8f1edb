#pragma once
// What the person is handed for an integration: the two command lines that
// connect an external agent to the workspace (the running executable started
// as the MCP server of that integration, and the same line registered with
// the `codex` command-line tool), the integration's secret as it is issued,
// and the JSON of the view. The secret is only ever written to the keyring;
// the store keeps its hash.

#include <optional>
#include <string>
#include <string_view>

#include "core/tasks/local_agent.h"
#include "core/text/secret_text.h"

namespace orvo::core::json {
class JsonWriter;
}

namespace orvo::core::local_agent {

// The keyring service of every integration secret; the account is the id.
inline constexpr std::string_view kLocalAgentSecretService = "com.orvo.plen.local-agent";
// The server name under which `codex` registers the MCP server.
inline constexpr std::string_view kCodexServerName = "orvo-plen";

// The text between single quotes, every single quote in it written as '\''.
// Every text is quoted, one that needs no quoting and the empty one included,
// so the line splits back into exactly the words it was built from.
[[nodiscard]] std::string shell_quote(std::string_view text);

struct LocalAgentCommandLines {
  std::string command;        // 'EXE' mcp --integration 'ID'
  std::string codex_command;  // codex mcp add orvo-plen -- 'EXE' mcp --integration 'ID'
  friend bool operator==(const LocalAgentCommandLines&, const LocalAgentCommandLines&) = default;
};

// `executable` is the path as the operating system gives it: bytes that are
// not UTF-8 become U+FFFD.
[[nodiscard]] LocalAgentCommandLines local_agent_command_lines(std::string_view executable,
                                                               std::string_view integration_id);

// The integration's members, then "command" and "codexCommand".
void write_local_agent_integration_view(json::JsonWriter& out, const task::LocalAgentIntegration& integration,
                                        const LocalAgentCommandLines& lines);
[[nodiscard]] std::string local_agent_integration_view_json(const task::LocalAgentIntegration& integration,
                                                            const LocalAgentCommandLines& lines);

// A new secret: 32 bytes of the operating system's random source as 64
// lower-case hex digits; nullopt when the source fails. The raw bytes are
// wiped before this returns.
[[nodiscard]] std::optional<SecretText> issue_local_agent_secret();
// The hash the store keeps: lower-case hex SHA-256 of the 64 characters.
[[nodiscard]] std::string local_agent_secret_hash(const SecretText& secret);

}  // namespace orvo::core::local_agent
