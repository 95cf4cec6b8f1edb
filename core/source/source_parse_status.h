#pragma once
// Where a source file stands in text extraction. Its text form is also its
// JSON string; only frozen source snapshots read it back from JSON.

#include <cstdint>
#include <string_view>

#include "core/json/json_error.h"

namespace orvo::core::json {
struct Node;
}

namespace orvo::core::source {

enum class SourceParseStatus : std::uint8_t { Pending, Parsing, Ready, Failed, Stale };

// "pending", "parsing", "ready", "failed", "stale".
[[nodiscard]] std::string_view source_parse_status_text(SourceParseStatus status);
// The debug name: "Pending", "Parsing", "Ready", "Failed", "Stale".
[[nodiscard]] std::string_view source_parse_status_debug_name(SourceParseStatus status);

// One of the five strings, case included, given as a string or as the single
// key of an object whose value is null ({"ready": null}); anything else fails
// with the JSON reader's variant errors.
[[nodiscard]] json::JsonResult<SourceParseStatus> read_source_parse_status(const json::Node& node);

}  // namespace orvo::core::source
