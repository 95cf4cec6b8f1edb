#pragma once
// DiagnosticsError: why a diagnostics store operation failed (the outbox
// database, the JSON-lines log, the crash file). These errors stay inside the
// diagnostics module: recording swallows them, because keeping a diagnostic
// must never fail the operation that reports one. Plain values; copyable.

#include <cstdint>
#include <expected>
#include <string>

namespace orvo::desktop::diagnostics {

enum class DiagnosticsErrc : std::uint8_t {
  Sqlite,         // `system_code` is the SQLite extended result code
  Io,             // `system_code` is the errno value
  Serialization,  // an event could not be written as JSON
};

struct DiagnosticsError {
  DiagnosticsErrc code = DiagnosticsErrc::Io;
  int system_code = 0;
  std::string message;  // names the operation and file kind; never event content
};

template <class T>
using DiagnosticsResult = std::expected<T, DiagnosticsError>;

// An I/O error from the current errno, naming the failed step.
[[nodiscard]] DiagnosticsError io_error(std::string what, int error_number);

}  // namespace orvo::desktop::diagnostics
