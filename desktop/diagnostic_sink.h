#pragma once
// The one door through which the application layer records a diagnostic
// event. Until the diagnostics runtime is wired in (set_diagnostic_recorder at
// start-up), an event is written to standard error as one line and still gets
// a fresh identifier, so errors that point to a diagnostic always carry one.
// Callable from any thread.

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace orvo::desktop {

// The optional identifiers a caller attaches to an event. Never document
// content, never secrets.
struct DiagnosticFacts {
  std::optional<std::string> fault_fingerprint;
  std::optional<std::string> remote_service;
  std::optional<std::string> remote_request_id;
  std::optional<std::string> client_request_id;
  std::optional<std::uint16_t> http_status;
  std::optional<std::string> user_facing_code;
};

struct DiagnosticReport {
  std::string_view category;    // lower snake case: "runtime", "startup_window"
  std::string_view event_code;  // lower snake case: "state_lock_poisoned"
  std::string_view source;      // "native_command" or "native_background"
  std::string_view severity;    // "error"
  DiagnosticFacts facts;
};

inline constexpr std::string_view kSourceNativeCommand = "native_command";
inline constexpr std::string_view kSourceNativeBackground = "native_background";
inline constexpr std::string_view kSeverityError = "error";

// Records the event and answers its diagnostic identifier. Never fails.
using DiagnosticRecorder = std::function<std::string(const DiagnosticReport&)>;

// Replaces the recorder for the rest of the process (or restores the
// standard-error fallback when given an empty function).
void set_diagnostic_recorder(DiagnosticRecorder recorder);

// Records through the current recorder and answers the identifier.
[[nodiscard]] std::string record_diagnostic(const DiagnosticReport& report);

}  // namespace orvo::desktop
