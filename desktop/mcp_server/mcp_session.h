#pragma once
// One MCP session over standard input and output: JSON-RPC 2.0 with one
// message per line, answered by one writer. `initialize` negotiates the
// protocol version (the client's when this server implements it, else the
// latest), `ping` answers {}, `tools/list` the catalogue and `tools/call`
// runs on a worker thread of its own, so a slow application never holds up
// the protocol; `notifications/cancelled` drops that call's answer. Other
// requests get -32601, unreadable input -32700 with id null, and a batch is
// answered element by element. A line over kMaxMessageBytes is not kept but
// read as it passes (OversizedMessage) and answered as the same message of a
// size the application cannot take: a tool call goes on as a call whose
// request is over one frame to the application (McpBridge::call_unkept),
// other requests from their kept members, a batch -32600 and unreadable text
// -32700, both with id null. When the input ends, every call still running
// is answered: with its result when it finishes within the grace period,
// else with the JSON-RPC error -32000 "Connection closed"; none is left
// without an answer.

#include <chrono>
#include <string_view>

#include "desktop/mcp_server/mcp_bridge.h"

namespace orvo::desktop::mcp_server {

// At most this many tool calls run at once; reading waits for a free one.
inline constexpr std::size_t kMaxConcurrentToolCalls = 64;
// A line longer than this is not kept (above).
inline constexpr std::size_t kMaxMessageBytes = 16 * 1024 * 1024;
// How long the calls in flight may still take once the input has ended.
inline constexpr std::chrono::milliseconds kInputEndGrace{5000};
// The answer of a call cut short by the end of the input.
inline constexpr int kConnectionClosed = -32000;
inline constexpr std::string_view kConnectionClosedMessage = "Connection closed";

// Serves until the input ends, then answers the calls in flight (above). The
// exit status: 0 when the session was initialised, 1 when the input ended
// before `initialize` or the output could not be written. A call still
// running when this returns holds its own share of the session and writes
// nothing more.
[[nodiscard]] int serve_mcp_session(const McpBridge& bridge, int input_fd, int output_fd,
                                    std::chrono::milliseconds grace = kInputEndGrace);

}  // namespace orvo::desktop::mcp_server
