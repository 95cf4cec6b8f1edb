#pragma once
// Timestamp: a UTC instant with nanosecond precision, carried in JSON and in
// the store as RFC 3339 text. Written in UTC with "Z" and 0, 3, 6 or 9 fraction
// digits; read with any offset. A plain value; safe to share.

#include <compare>
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

namespace orvo::core {

struct TimestampError {
  std::string message;  // names what was wrong with the text, never quotes it
};

class Timestamp {
 public:
  // The Unix epoch.
  constexpr Timestamp() = default;

  // REQUIRES: nanos < 1'000'000'000.
  [[nodiscard]] static Timestamp from_unix(std::int64_t seconds, std::uint32_t nanos = 0);
  [[nodiscard]] static Timestamp from_unix_millis(std::int64_t millis);
  [[nodiscard]] static Timestamp now();

  // Parses RFC 3339 "YYYY-MM-DDTHH:MM:SS[.fraction](Z|+HH:MM|-HH:MM)". The date
  // separator may also be "t" or a space and "Z" may be "z"; fractions longer
  // than nine digits are truncated to nanoseconds. Years 0001 to 9999.
  // Fails on anything else, including a leap second (":60").
  [[nodiscard]] static std::expected<Timestamp, TimestampError> parse_rfc3339(std::string_view text);

  std::int64_t unix_seconds() const { return m_seconds; }
  std::uint32_t subsec_nanos() const { return m_nanos; }
  std::int64_t unix_millis() const;

  // "2026-01-02T03:04:05Z", "...05.500Z", "...05.000001Z", "...05.000000001Z".
  // Years outside 0000-9999, reachable only through an offset or from_unix,
  // are written with a sign and at least five digits ("+10000-01-01T...").
  [[nodiscard]] std::string to_rfc3339() const;

  friend constexpr auto operator<=>(const Timestamp&, const Timestamp&) = default;
  friend constexpr bool operator==(const Timestamp&, const Timestamp&) = default;

 private:
  constexpr Timestamp(std::int64_t seconds, std::uint32_t nanos) : m_seconds(seconds), m_nanos(nanos) {}
  std::int64_t m_seconds = 0;
  std::uint32_t m_nanos = 0;
};

}  // namespace orvo::core
