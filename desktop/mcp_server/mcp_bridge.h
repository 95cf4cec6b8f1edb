#pragma once
// McpBridge: the MCP server process's state, built once at start and copied
// into every tool call. It holds no workspace data: each call opens one
// connection to the application's broker socket, sends one framed request
// with the integration's credentials and the process's session id, reads one
// framed response and closes. When nobody listens, the application is
// started in the background and waited for up to 15 seconds.

#include <nlohmann/json_fwd.hpp>

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "core/json/json_reader.h"
#include "core/local_agent/local_agent_reading.h"
#include "core/text/secret_text.h"

namespace orvo::desktop::mcp_server {

using core::local_agent::LocalAgentError;
using core::local_agent::LocalAgentResult;

// Starts the application in the background; an error is the call's answer.
using ApplicationLauncher = std::function<LocalAgentResult<void>()>;

// A `tools/call` refused before anything is forwarded: JSON-RPC -32602.
struct ToolCallRefusal {
  std::string message;
};

// A call ready to forward: the operation and its arguments as written back.
struct PreparedToolCall {
  std::string operation;
  std::string arguments_json;
};

struct McpBridge {
  std::string integration_id;
  core::SecretText secret;
  std::string session_id;
  std::filesystem::path socket_path;
  ApplicationLauncher launch;

  // Reads the grant id's check, the keyring secret, the data directory and
  // the socket path, in that order; the first failure is the answer.
  [[nodiscard]] static LocalAgentResult<McpBridge> create(std::string_view integration_id);

  // The tool's argument record read from `arguments` (null: the empty
  // object) and written back; "tool not found" or "failed to deserialize
  // parameters: ..." when it cannot be forwarded.
  [[nodiscard]] static std::variant<PreparedToolCall, ToolCallRefusal> prepare(
      std::string_view tool, const core::json::Node* arguments);
  // "tool not found" unless the catalogue lists `tool`: prepare's first check.
  [[nodiscard]] static std::optional<ToolCallRefusal> refuse_unknown_tool(std::string_view tool);

  // One exchange with the broker (blocking). A request whose compact JSON
  // is over one frame (2 MiB) is refused once connected, with nothing
  // written: APP_UNAVAILABLE "无法发送 Orvo Plen 请求。".
  [[nodiscard]] LocalAgentResult<core::json::Node> call_blocking(std::string_view operation,
                                                                 std::string_view arguments_json) const;

  // The MCP tool result of a call: compact JSON of {content, structuredContent,
  // isError}. Never fails: every failure is a result with isError true.
  [[nodiscard]] std::string call(std::string_view operation, std::string_view arguments_json) const;
  // The tool result of a call whose line was too long for the session to
  // keep: it goes the way of any request over one frame (above).
  [[nodiscard]] std::string call_unkept() const;

 private:
  // Connects (or starts the application) and sends `request`; null stands
  // for a request too large to have been kept.
  [[nodiscard]] LocalAgentResult<core::json::Node> exchange(const core::SecretText* request) const;
};

// The tool result for an outcome. A result that is not an object is wrapped
// as {"result": V}, since MCP clients require structuredContent to be one.
[[nodiscard]] std::string tool_result_json(const LocalAgentResult<core::json::Node>& outcome);

}  // namespace orvo::desktop::mcp_server
