/*
 * Maps each tool input error to its fixed code string. The switch has no default, so a value
 * outside the enumeration leaves it and ends in broken_invariant instead of yielding a code.
 */
#include "core/agent_tools/tool_input_error.h"

#include "core/result.h"

namespace orvo::core::agent_tools {

std::string_view tool_input_error_code(DocumentAgentToolInputError error) {
  switch (error) {
    case DocumentAgentToolInputError::ToolRegistryInvalid: return "TOOL_REGISTRY_INVALID";
    case DocumentAgentToolInputError::UnknownTool: return "UNKNOWN_TOOL";
    case DocumentAgentToolInputError::ToolArgumentsInvalid: return "TOOL_ARGUMENTS_INVALID";
    case DocumentAgentToolInputError::ToolArgumentLimitExceeded: return "TOOL_ARGUMENT_LIMIT_EXCEEDED";
    case DocumentAgentToolInputError::ToolBlockKindUnsupported: return "TOOL_BLOCK_KIND_UNSUPPORTED";
  }
  broken_invariant("tool input error out of range");
}

}  // namespace orvo::core::agent_tools
