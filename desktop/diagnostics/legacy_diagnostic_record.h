#pragma once
// LegacyDiagnosticRecord: one line of a diagnostics log, read back at start-up.
// The reader takes lines written by the current writer and lines of the older
// layout, which spelled occurredAt as "timestamp" and eventCode as "detail"
// and had no source or severity. Unknown keys are skipped; a repeated key, or
// a key together with its alias, makes the line unreadable. Values are taken
// as they stand; callers check valid_event() on the converted event.

#include <optional>
#include <string_view>

#include "core/json/json_error.h"
#include "desktop/diagnostics/diagnostic_event.h"

namespace orvo::desktop::diagnostics {

struct LegacyDiagnosticRecord {
  // Every value of the event; `source` and `severity` are absent when the
  // line had none (or null).
  DiagnosticEvent fields;
  std::optional<DiagnosticSource> source;
  std::optional<DiagnosticSeverity> severity;
};

// Reads one line: a JSON object (whitespace around it allowed) or a JSON array
// of the seventeen values with occurredAt first and diagnosticId second.
[[nodiscard]] core::json::JsonResult<LegacyDiagnosticRecord> read_legacy_diagnostic_record(
    std::string_view line);

// The event of a record: absent source becomes "legacy_import", absent
// severity "error"; every other value is carried over unchanged.
[[nodiscard]] DiagnosticEvent to_event(LegacyDiagnosticRecord record);

}  // namespace orvo::desktop::diagnostics
