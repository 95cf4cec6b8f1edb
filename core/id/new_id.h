#pragma once
// Record identifiers: UUID version 7 (RFC 9562) in lower-case 8-4-4-4-12 text.
// The millisecond timestamp leads, so text order is time order. One generator
// per process, behind a lock; callable from any thread.

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace orvo::core {

// A new identifier. Within a process, never carries an earlier millisecond
// than one issued before, even when the wall clock steps back.
[[nodiscard]] std::string new_id();

// True for 36 characters of lower-case hex in 8-4-4-4-12 groups (any version).
[[nodiscard]] bool is_uuid_text(std::string_view text);

// True for a UUID in any standard notation: hyphenated 8-4-4-4-12, 32 plain
// hex digits, either of those in braces, or "urn:uuid:" (any case) before the
// hyphenated form; hex digits of either case.
[[nodiscard]] bool is_uuid_any_notation(std::string_view text);

// The 128-bit value of a UUID in any notation is_uuid_any_notation accepts;
// none for anything else. Two texts name the same UUID exactly when their
// values are equal.
using UuidBytes = std::array<std::uint8_t, 16>;
[[nodiscard]] std::optional<UuidBytes> parse_uuid_any_notation(std::string_view text);

// The pieces new_id() lays out, exposed so tests can drive the clock.
struct UuidV7Fields {
  std::uint64_t unix_ms;  // 48 bits
  std::uint64_t counter;  // 42 bits
  std::uint32_t random;   // 32 bits
};
[[nodiscard]] std::string format_uuid_v7(const UuidV7Fields& fields);

}  // namespace orvo::core
