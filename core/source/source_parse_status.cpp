#include "core/source/source_parse_status.h"

#include <array>

#include "core/json/json_reader.h"

namespace orvo::core::source {
namespace {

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
  return json::read_enum<SourceParseStatus>(node, kTexts);
}

}  // namespace orvo::core::source
