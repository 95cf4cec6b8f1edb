/*
 * Checks identifier lists and free texts, reporting failures as error codes. The list checks test
 * the count before any entry, then stop at the first bad one; the text check returns a trimmed
 * copy.
 */
#include "core/agent_tools/tool_validators.h"

#include <algorithm>
#include <unordered_set>

#include "core/text/utf8.h"

namespace orvo::core::agent_tools {
namespace {

using E = DocumentAgentToolInputError;

inline constexpr std::size_t kMaxToolIdBytes = 160;
inline constexpr std::size_t kMaxResourceIdBytes = 64;

bool is_resource_id_byte(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '.' || c == '_' ||
         c == ':' || c == '-';
}

}  // namespace

ToolResult<void> validate_ids(std::span<const std::string> ids, std::size_t max) {
  if (ids.empty() || ids.size() > max) return std::unexpected(E::ToolArgumentLimitExceeded);
  // The views point into the caller's strings, which outlive this set, so nothing is copied.
  std::unordered_set<std::string_view> seen;
  for (const std::string& id : ids) {
    // UTF-8 is tested before the other text helpers see the bytes. An identifier of 161 bytes
    // counts as malformed here, not as a limit error.
    if (!text::is_valid_utf8(id) || text::is_blank(id) || text::trim_unicode_whitespace(id) != id ||
        id.find('\0') != std::string::npos || id.size() > kMaxToolIdBytes || !seen.insert(id).second) {
      return std::unexpected(E::ToolArgumentsInvalid);
    }
  }
  return {};
}

ToolResult<void> validate_resource_ids(std::span<const std::string> ids, std::size_t max) {
  if (ids.empty() || ids.size() > max) return std::unexpected(E::ToolArgumentLimitExceeded);
  std::unordered_set<std::string_view> seen;
  for (const std::string& id : ids) {
    // The permitted bytes are all ASCII without whitespace or NUL, so no separate UTF-8 or
    // trimming test is needed.
    if (id.empty() || id.size() > kMaxResourceIdBytes || !std::ranges::all_of(id, is_resource_id_byte) ||
        !seen.insert(id).second) {
      return std::unexpected(E::ToolArgumentsInvalid);
    }
  }
  return {};
}

ToolResult<std::string> normalized_text(std::string_view text, std::size_t byte_limit,
                                        DocumentAgentToolInputError limit_error) {
  if (!text::is_valid_utf8(text)) return std::unexpected(E::ToolArgumentsInvalid);
  const std::string_view trimmed = text::trim_unicode_whitespace(text);
  if (trimmed.empty() || trimmed.find('\0') != std::string_view::npos) {
    return std::unexpected(E::ToolArgumentsInvalid);
  }
  // Measured after trimming: with a limit of 5, "  hello  " passes although it arrives as 9 bytes.
  if (trimmed.size() > byte_limit) return std::unexpected(limit_error);
  return std::string(trimmed);
}

}  // namespace orvo::core::agent_tools
