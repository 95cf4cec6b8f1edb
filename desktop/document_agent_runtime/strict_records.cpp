/*
 * Adds two refusals to the plain JSON record reader. read_closed_record checks the keys of one
 * object only, while refuse_repeated_keys walks the whole tree, so a reader that wants both must
 * call both, as read_terminal_action does.
 */
#include <fmt/format.h>

#include <algorithm>
#include <string>
#include <vector>

#include "core/result.h"
#include "desktop/document_agent_runtime/strict_records_internal.h"

namespace orvo::desktop::document_agent_runtime::internal {

using core::json::JsonError;
using core::json::JsonResult;
using core::json::Node;
using core::json::NodeType;

JsonResult<void> read_closed_record(const Node& node, std::string_view expecting,
                                    std::span<const core::json::FieldSpec> fields, std::size_t min_elements) {
  // A positional array has no keys to check and goes straight to read_record.
  if (node.type == NodeType::Object) {
    for (const core::json::Member& member : node.members) {
      const bool listed = std::any_of(fields.begin(), fields.end(),
                                      [&](const core::json::FieldSpec& f) { return f.name == member.key; });
      if (listed) continue;
      // For the fields kind and reason, a key "note" gives "unknown field `note`, expected one of
      // `kind`, `reason`".
      std::string names;
      for (const auto& f : fields) names += fmt::format("{}`{}`", names.empty() ? "" : ", ", f.name);
      return std::unexpected(
          JsonError{fmt::format("unknown field `{}`, expected one of {}", member.key, names)});
    }
  }
  return core::json::read_record(node, expecting, fields, min_elements);
}

JsonResult<void> refuse_repeated_keys(const Node& node) {
  if (node.type == NodeType::Array) {
    for (const Node& element : node.elements) TRY(refuse_repeated_keys(element));
    return {};
  }
  if (node.type != NodeType::Object) return {};
  std::vector<std::string_view> keys;
  keys.reserve(node.members.size());
  for (const core::json::Member& member : node.members) keys.push_back(member.key);
  // Sorting puts equal keys side by side, so one pass finds a repeat; of several repeated keys the
  // first in byte order is named.
  std::sort(keys.begin(), keys.end());
  if (const auto twice = std::adjacent_find(keys.begin(), keys.end()); twice != keys.end()) {
    return std::unexpected(JsonError{fmt::format("duplicate field `{}`", *twice)});
  }
  // Values are entered only after the object's own keys pass, so an outer repeat is reported
  // before an inner one.
  for (const core::json::Member& member : node.members) TRY(refuse_repeated_keys(member.value));
  return {};
}

}  // namespace orvo::desktop::document_agent_runtime::internal
