#pragma once
// DiagnosticEvent: the one record of client diagnostics. Every kept failure,
// front-end exception and crash becomes one such record, and the outbox, the
// log, the crash file and the upload all hold exactly this record.
//
// The record is privacy-filtered by construction: new_event() keeps a caller's
// text only when it is a short safe token, and drops (or replaces by a fixed
// default) anything else whole; nothing is cleaned or shortened. Events are
// built once and never changed. All functions here are pure apart from the
// clock and the identifier generator, and may run on any thread.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/time/timestamp.h"

namespace orvo::desktop::diagnostics {

enum class DiagnosticSource : std::uint8_t {
  NativeCommand,      // "native_command": a command's error reply carries the id
  NativeBackground,   // "native_background": start-up, background and deferred work
  RendererUnhandled,  // "renderer_unhandled": an exception the front-end did not handle
  NativePanic,        // "native_panic": an internal failure that ended the process
  LegacyImport,       // "legacy_import": a log line in the older layout without a source
};

enum class DiagnosticSeverity : std::uint8_t {
  Error,  // "error": every recorded failure
  Fatal,  // "fatal": crashes only
};

[[nodiscard]] std::string_view source_name(DiagnosticSource source);
[[nodiscard]] std::string_view severity_name(DiagnosticSeverity severity);
[[nodiscard]] std::optional<DiagnosticSource> source_from_name(std::string_view name);
[[nodiscard]] std::optional<DiagnosticSeverity> severity_from_name(std::string_view name);

// The optional values a caller attaches. new_event() drops each one that fails
// its rule without trace.
struct DiagnosticContext {
  std::optional<std::string> user_facing_code;
  std::optional<std::string> fault_fingerprint;
  std::optional<std::string> remote_service;
  std::optional<std::string> remote_request_id;
  std::optional<std::string> client_request_id;
  std::optional<std::uint16_t> http_status;
};

// Fields in their JSON order (diagnostic_event_json.h writes them so).
struct DiagnosticEvent {
  std::string diagnostic_id;
  std::string occurred_at;  // RFC 3339; new_event() writes UTC with milliseconds and "Z"
  std::string category;
  std::string event_code;
  std::optional<std::string> user_facing_code;
  DiagnosticSource source = DiagnosticSource::NativeBackground;
  DiagnosticSeverity severity = DiagnosticSeverity::Error;
  std::optional<std::string> app_version;
  std::optional<std::string> release_channel;
  std::optional<std::string> platform;
  std::optional<std::string> architecture;
  std::optional<std::string> os_version;
  std::optional<std::string> fault_fingerprint;
  std::optional<std::string> remote_service;
  std::optional<std::string> remote_request_id;
  std::optional<std::string> client_request_id;
  std::optional<std::uint16_t> http_status;

  friend bool operator==(const DiagnosticEvent&, const DiagnosticEvent&) = default;
};

// Maximum lengths in bytes of the filtered texts.
inline constexpr std::size_t kMaxCategoryBytes = 80;
inline constexpr std::size_t kMaxEventCodeBytes = 120;
inline constexpr std::size_t kMaxUserFacingCodeBytes = 120;
inline constexpr std::size_t kMaxRemoteServiceBytes = 40;
inline constexpr std::size_t kMaxRequestIdBytes = 160;

inline constexpr std::string_view kDefaultCategory = "client";
inline constexpr std::string_view kDefaultEventCode = "unknown_error";

// True for 1 to `max_bytes` bytes, each an ASCII letter or digit or one of
// "+", "-", ".", ":", "_".
[[nodiscard]] bool is_safe_token(std::string_view text, std::size_t max_bytes);

// True for exactly "sha256:" and 64 lower-case hexadecimal digits.
[[nodiscard]] bool has_fingerprint_form(std::string_view text);

// "sha256:" and the lower-case hex SHA-256 of `text`.
[[nodiscard]] std::string fingerprint_of(std::string_view text);

// The text unchanged when it is a safe token of at most `max_bytes`, else absent.
[[nodiscard]] std::optional<std::string> safe_optional(std::optional<std::string> text,
                                                       std::size_t max_bytes);

// A new filtered event: a fresh UUID version 7, the current UTC time, the
// build facts, and the caller's values where they pass their rules.
[[nodiscard]] DiagnosticEvent new_event(std::string_view category, std::string_view event_code,
                                        DiagnosticSource source, DiagnosticSeverity severity,
                                        DiagnosticContext context);

// Whether a record read back from storage may be trusted: a UUID in any
// standard text form, an RFC 3339 time with an offset, a safe category and
// event code, and a fingerprint that is absent or well formed. Other fields
// are taken as stored, so records of older builds stay valid.
[[nodiscard]] bool valid_event(const DiagnosticEvent& event);

// The clock every diagnostic record and outbox step reads: the system clock
// unless a test sets another. A plain function read atomically, so that any
// thread, the crash path included, may read it.
using DiagnosticsClock = core::Timestamp (*)();
// nullptr restores the system clock.
void set_diagnostics_clock(DiagnosticsClock clock);
[[nodiscard]] core::Timestamp diagnostics_now();

// The diagnostics clock's time in UTC as "YYYY-MM-DDTHH:MM:SS.mmmZ".
[[nodiscard]] std::string now_rfc3339_millis();

}  // namespace orvo::desktop::diagnostics
