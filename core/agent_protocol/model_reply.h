#pragma once
// The document agent's reading of one model reply: accepted only as one
// complete tool-calling turn (an assistant message without text, finished
// with "tool_calls", carrying 1 to the allowed number of function calls, each
// to an offered tool, with an id of its own and a JSON object as arguments,
// a terminal tool only alone). The accepted calls are returned as the runner
// keeps them, each with the SHA-256 of its arguments' compact text. Any other
// reply is one DocumentAgentProtocolError and nothing of it is used.
// Pure; safe from any thread.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "core/agent_protocol/model_request.h"

namespace orvo::core::agent_protocol {

inline constexpr std::size_t kMaxReplyBodyBytes = 1'048'576;
inline constexpr std::uint32_t kMaxReplyToolCalls = 4;

struct DocumentAgentGatewayUsage {
  std::uint64_t input_tokens = 0;
  std::uint64_t output_tokens = 0;
  friend bool operator==(const DocumentAgentGatewayUsage&, const DocumentAgentGatewayUsage&) = default;
};

struct DocumentAgentGatewayResponse {
  std::string request_id;
  std::string model;
  std::vector<DocumentAgentModelToolCall> calls;  // the reply's order
  DocumentAgentGatewayUsage usage;

  // Checks in order: the body's length (ResponseTooLarge) and the allowed
  // number (1..4, else ToolCallCount) before anything is read; the envelope
  // (a member given twice, missing or of the wrong type: InvalidResponse);
  // request id and model as identifiers; "finishReason" "tool_calls"; role
  // "assistant"; no worded content (UnexpectedContent); the call count; each
  // call's type, id, uniqueness, tool and arguments in turn; a terminal tool
  // alone.
  [[nodiscard]] static ProtocolResult<DocumentAgentGatewayResponse> parse(
      std::string_view body, const agent_tools::DocumentAgentToolRegistry& registry,
      std::uint32_t allowed_calls);
};

}  // namespace orvo::core::agent_protocol
