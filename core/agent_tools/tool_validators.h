#pragma once
// The small checks a tool call's arguments pass after reading: identifier
// lists, resource-identifier lists and normalised free texts. Each gives
// TOOL_ARGUMENT_LIMIT_EXCEEDED for a count or size out of bounds and
// TOOL_ARGUMENTS_INVALID for a malformed entry; the first failure decides.

#include <cstddef>
#include <span>
#include <string>
#include <string_view>

#include "core/agent_tools/tool_input_error.h"

namespace orvo::core::agent_tools {

// 1 to `max` identifiers (else the limit code), each not blank, equal to its
// trimmed form, free of NUL, at most 160 bytes and not repeated.
[[nodiscard]] ToolResult<void> validate_ids(std::span<const std::string> ids, std::size_t max);

// 1 to `max` identifiers (else the limit code), each 1 to 64 bytes of ASCII
// letters, digits, ".", "_", ":" and "-", and not repeated.
[[nodiscard]] ToolResult<void> validate_resource_ids(std::span<const std::string> ids, std::size_t max);

// The text with Unicode whitespace trimmed from both ends: empty or holding a
// NUL gives TOOL_ARGUMENTS_INVALID, more than `byte_limit` bytes
// `limit_error`. Inner whitespace and line breaks stay.
[[nodiscard]] ToolResult<std::string> normalized_text(std::string_view text, std::size_t byte_limit,
                                                      DocumentAgentToolInputError limit_error);

}  // namespace orvo::core::agent_tools
