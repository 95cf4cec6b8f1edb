#include "desktop/diagnostics/diagnostic_event.h"

#include <array>
#include <atomic>
#include <utility>

#include "core/hash/sha256.h"
#include "core/id/new_id.h"
#include "core/time/timestamp.h"
#include "desktop/diagnostics/build_facts.h"

namespace orvo::desktop::diagnostics {
namespace {

constexpr std::array<std::string_view, 5> kSourceNames = {
    "native_command", "native_background", "renderer_unhandled", "native_panic", "legacy_import"};
constexpr std::array<std::string_view, 2> kSeverityNames = {"error", "fatal"};

constexpr std::string_view kFingerprintPrefix = "sha256:";
constexpr std::size_t kFingerprintBytes = 71;

bool is_safe_byte(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '+' || c == '-' ||
         c == '.' || c == ':' || c == '_';
}

bool is_hex(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

// 8-4-4-4-12 hexadecimal digits of either case.
bool is_hyphenated_uuid(std::string_view text) {
  if (text.size() != 36) return false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const bool dash = i == 8 || i == 13 || i == 18 || i == 23;
    if (dash ? text[i] != '-' : !is_hex(text[i])) return false;
  }
  return true;
}

// The text forms a UUID is commonly written in: hyphenated, 32 digits without
// hyphens, hyphenated in braces, or as a URN.
bool parses_as_uuid(std::string_view text) {
  if (text.size() == 32) {
    for (char c : text) {
      if (!is_hex(c)) return false;
    }
    return true;
  }
  if (text.size() == 38 && text.front() == '{' && text.back() == '}') {
    return is_hyphenated_uuid(text.substr(1, 36));
  }
  constexpr std::string_view kUrn = "urn:uuid:";
  if (text.size() == kUrn.size() + 36 && text.starts_with(kUrn))
    return is_hyphenated_uuid(text.substr(kUrn.size()));
  return is_hyphenated_uuid(text);
}

std::string or_default(std::string_view text, std::size_t max_bytes, std::string_view fallback) {
  return std::string(is_safe_token(text, max_bytes) ? text : fallback);
}

}  // namespace

std::string_view source_name(DiagnosticSource source) { return kSourceNames[std::to_underlying(source)]; }

std::string_view severity_name(DiagnosticSeverity severity) {
  return kSeverityNames[std::to_underlying(severity)];
}

std::optional<DiagnosticSource> source_from_name(std::string_view name) {
  for (std::size_t i = 0; i < kSourceNames.size(); ++i) {
    if (kSourceNames[i] == name) return static_cast<DiagnosticSource>(i);
  }
  return std::nullopt;
}

std::optional<DiagnosticSeverity> severity_from_name(std::string_view name) {
  for (std::size_t i = 0; i < kSeverityNames.size(); ++i) {
    if (kSeverityNames[i] == name) return static_cast<DiagnosticSeverity>(i);
  }
  return std::nullopt;
}

bool is_safe_token(std::string_view text, std::size_t max_bytes) {
  if (text.empty() || text.size() > max_bytes) return false;
  for (char c : text) {
    if (!is_safe_byte(c)) return false;
  }
  return true;
}

bool has_fingerprint_form(std::string_view text) {
  if (text.size() != kFingerprintBytes || !text.starts_with(kFingerprintPrefix)) return false;
  for (char c : text.substr(kFingerprintPrefix.size())) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

std::string fingerprint_of(std::string_view text) {
  return std::string(kFingerprintPrefix) + core::hash::sha256_hex(text);
}

std::optional<std::string> safe_optional(std::optional<std::string> text, std::size_t max_bytes) {
  if (!text || !is_safe_token(*text, max_bytes)) return std::nullopt;
  return text;
}

namespace {

std::atomic<DiagnosticsClock> g_clock{&core::Timestamp::now};

}  // namespace

void set_diagnostics_clock(DiagnosticsClock clock) {
  g_clock.store(clock != nullptr ? clock : &core::Timestamp::now, std::memory_order_relaxed);
}

core::Timestamp diagnostics_now() { return g_clock.load(std::memory_order_relaxed)(); }

std::string now_rfc3339_millis() {
  const auto now = diagnostics_now();
  std::string text = core::Timestamp::from_unix_millis(now.unix_millis()).to_rfc3339();
  // Whole seconds are written without a fraction; the record always has three digits.
  if (text.size() >= 1 && text.find('.') == std::string::npos) text.insert(text.size() - 1, ".000");
  return text;
}

DiagnosticEvent new_event(std::string_view category, std::string_view event_code, DiagnosticSource source,
                          DiagnosticSeverity severity, DiagnosticContext context) {
  DiagnosticEvent event;
  event.diagnostic_id = core::new_id();
  event.occurred_at = now_rfc3339_millis();
  event.category = or_default(category, kMaxCategoryBytes, kDefaultCategory);
  event.event_code = or_default(event_code, kMaxEventCodeBytes, kDefaultEventCode);
  event.user_facing_code = safe_optional(std::move(context.user_facing_code), kMaxUserFacingCodeBytes);
  event.app_version = std::string(kAppVersion);
  event.release_channel = std::string(kReleaseChannel);
  event.platform = std::string(kPlatform);
  event.architecture = std::string(kArchitecture);
  if (context.fault_fingerprint && has_fingerprint_form(*context.fault_fingerprint)) {
    event.fault_fingerprint = std::move(context.fault_fingerprint);
  }
  event.remote_service = safe_optional(std::move(context.remote_service), kMaxRemoteServiceBytes);
  event.remote_request_id = safe_optional(std::move(context.remote_request_id), kMaxRequestIdBytes);
  event.client_request_id = safe_optional(std::move(context.client_request_id), kMaxRequestIdBytes);
  if (context.http_status && *context.http_status >= 100 && *context.http_status <= 599) {
    event.http_status = context.http_status;
  }
  event.source = source;
  event.severity = severity;
  return event;
}

bool valid_event(const DiagnosticEvent& event) {
  if (!parses_as_uuid(event.diagnostic_id)) return false;
  if (!core::Timestamp::parse_rfc3339(event.occurred_at)) return false;
  if (!is_safe_token(event.category, kMaxCategoryBytes)) return false;
  if (!is_safe_token(event.event_code, kMaxEventCodeBytes)) return false;
  return !event.fault_fingerprint || has_fingerprint_form(*event.fault_fingerprint);
}

}  // namespace orvo::desktop::diagnostics
