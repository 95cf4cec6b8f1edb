#pragma once
// The exchange that carries diagnostic events to the AI gateway: the
// installation key naming the installation in every upload, the batch
// envelope, the answer of the service and the Retry-After rule. Pure
// functions; the uploader (diagnostic_uploader.h) makes the request and
// changes the outbox.
//
// Envelope (compact JSON, keys in this order):
//   {"schemaVersion":1,"installationKey":"sha256:<64 hex>","events":[<event>...]}
// each event in its one JSON form (diagnostic_event_json.h).
//
// Installation key: "sha256:" and the lower-case hex SHA-256 of the
// 31-byte label "orvo-plen-diagnostics-install-1", one zero byte and the
// installation id's UTF-8 bytes. The label is fixed for good: changing it
// would make every installation a new one to the service.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "desktop/diagnostics/diagnostic_event.h"

namespace orvo::desktop::diagnostics {

inline constexpr std::size_t kMaxUploadEvents = 20;
inline constexpr std::size_t kMaxUploadBodyBytes = 65'536;
inline constexpr std::string_view kDiagnosticsUploadPath = "/v1/client-diagnostics";

[[nodiscard]] std::string installation_key(std::string_view installation_id);

// The envelope of a batch; nothing when an event cannot be written.
[[nodiscard]] std::optional<std::string> encode_upload_envelope(std::string_view installation_key,
                                                                const std::vector<DiagnosticEvent>& events);

// The ids a readable 202 answer settles: every accepted id and every
// rejected entry's id, sorted by bytes, without duplicates. Nothing when the
// answer is unreadable: not JSON, a known key twice, a list that is not an
// array of the right elements (null included), a rejected id that is not a
// string. An array of two elements reads as the object (missing ones empty),
// and a one-element array as a rejected entry.
[[nodiscard]] std::optional<std::vector<std::string>> read_upload_answer(std::string_view body);

// The seconds to wait from a "retry-after" value at `now` (Unix seconds): a
// decimal integer in the signed 64-bit range with at most one sign (0 or
// more: that many seconds; negative: none, and no date is tried), else an
// RFC 2822 date-time (the seconds until it, saturating; 0 for the past),
// else none.
[[nodiscard]] std::optional<std::int64_t> parse_retry_after(std::string_view text, std::int64_t now);

// The Unix time of a strict RFC 2822 date-time ("Sun, 06 Nov 1994 08:49:37
// GMT", "6 Nov 1994 08:49 +0100"): optional day name (agreeing with the
// date) and comma, day, month name, four-digit year, hh:mm[:ss], and a zone
// of +hhmm/-hhmm, "UT" or "GMT" or a North American zone name; blanks
// between the parts, nothing else. Nothing for any other text.
[[nodiscard]] std::optional<std::int64_t> parse_rfc2822_date_time(std::string_view text);

}  // namespace orvo::desktop::diagnostics
