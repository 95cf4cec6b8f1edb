/*
 * Converts a parse status to its two text forms and reads it back from JSON. Writing and reading
 * share kTexts, so a changed spelling also changes what is accepted.
 */
#include "core/source/source_parse_status.h"

#include <array>

#include "core/json/json_reader.h"
#include "core/result.h"

namespace orvo::core::source {
namespace {

// Both tables are indexed by the enum's value and must keep its order.
constexpr std::array<std::string_view, 5> kTexts = {"pending", "parsing", "ready", "failed", "stale"};
constexpr std::array<std::string_view, 5> kDebugNames = {"Pending", "Parsing", "Ready", "Failed", "Stale"};

}  // namespace

std::string_view source_parse_status_text(SourceParseStatus status) {
  return kTexts[static_cast<std::size_t>(status)];
}

std::string_view source_parse_status_debug_name(SourceParseStatus status) {
  return kDebugNames[static_cast<std::size_t>(status)];
}

json::JsonResult<SourceParseStatus> read_source_parse_status(const json::Node& node) {
  if (node.type != json::NodeType::Object) return json::read_enum<SourceParseStatus>(node, kTexts);
  // The tagged form of a unit variant: {"ready": null}.
  if (node.members.size() != 1) return std::unexpected(json::invalid_type(node, "map with a single key"));
  const json::Member& member = node.members.front();
  // Wrapping the key in a string node sends both forms through the same match. The key is judged
  // first, so an unknown name is reported before a value that is not null.
  json::Node tag;
  tag.type = json::NodeType::String;
  tag.text = member.key;
  const SourceParseStatus status = TRY(json::read_enum<SourceParseStatus>(tag, kTexts));
  if (!member.value.is_null()) return std::unexpected(json::invalid_type(member.value, "unit variant"));
  return status;
}

}  // namespace orvo::core::source
