#pragma once
// The JSON form of DiagnosticEvent, shared by every place that keeps or sends
// events: one compact object, keys in the record's field order, absent
// optional fields omitted (never null), enums as their names, httpStatus as a
// number. An event therefore has the same text in the outbox, the log, the
// crash file and the upload.
//
// The reader is strict: an unknown or repeated key, a missing required field
// or an unknown enum name refuses the record; null reads as absent for
// optional fields. It applies no filtering: callers check valid_event().

#include <string>
#include <string_view>

#include "core/json/json_error.h"
#include "desktop/diagnostics/diagnostic_event.h"

namespace orvo::core::json {
struct Node;
}

namespace orvo::desktop::diagnostics {

// The compact JSON text of `event`.
[[nodiscard]] std::string to_json(const DiagnosticEvent& event);

// Reads one event written by to_json(), or the same seventeen values as a JSON
// array in field order. Enum values may also be written as an object holding
// the name as its single key with a null value.
[[nodiscard]] core::json::JsonResult<DiagnosticEvent> read_diagnostic_event(std::string_view text);

// Reads a DiagnosticSource or DiagnosticSeverity from a string or from the
// single-key object form. Shared with the legacy log reader.
[[nodiscard]] core::json::JsonResult<DiagnosticSource> read_source(const core::json::Node& node);
[[nodiscard]] core::json::JsonResult<DiagnosticSeverity> read_severity(const core::json::Node& node);

// Reads an httpStatus value: an integer from 0 to 65535.
[[nodiscard]] core::json::JsonResult<std::uint16_t> read_http_status(const core::json::Node& node);

}  // namespace orvo::desktop::diagnostics
