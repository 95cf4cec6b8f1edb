#pragma once
// DocumentAgentToolInputError: the error of building a tool set and of
// reading a tool call. Its text is its code; the executor answers the model
// with it.

#include <cstdint>
#include <expected>
#include <string_view>

namespace orvo::core::agent_tools {

// Code order.
enum class DocumentAgentToolInputError : std::uint8_t {
  ToolRegistryInvalid,
  UnknownTool,
  ToolArgumentsInvalid,
  ToolArgumentLimitExceeded,
  ToolBlockKindUnsupported,
};

// "TOOL_REGISTRY_INVALID", "UNKNOWN_TOOL", "TOOL_ARGUMENTS_INVALID",
// "TOOL_ARGUMENT_LIMIT_EXCEEDED", "TOOL_BLOCK_KIND_UNSUPPORTED".
[[nodiscard]] std::string_view tool_input_error_code(DocumentAgentToolInputError error);

template <class T>
using ToolResult = std::expected<T, DocumentAgentToolInputError>;

}  // namespace orvo::core::agent_tools
