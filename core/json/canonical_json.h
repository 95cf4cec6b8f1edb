#pragma once
// Canonical JSON v1: one byte-exact text per JSON value, used for hashing and
// for measuring the canonical size of a record. Object keys in ascending byte
// order at every depth, no whitespace, integers only (-2^63 .. 2^63-1), only
// quote, backslash and U+0001..U+001F escaped (as \u00XX), NUL refused.
// Byte layout: docs/canonical-json.md.
//
// A domain hash is "sha256:" + 64 lower-case hex digits of SHA-256 over the
// canonical text of {"domain": tag, "payload": record}.
//
// Pure functions; safe from any thread.

#include <nlohmann/json_fwd.hpp>

#include <cstddef>
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

namespace orvo::core::canonical_json {

enum class CanonicalJsonErrc : std::uint8_t { NulInString, UnsupportedNumber, PayloadNotSerializable };

struct CanonicalJsonError {
  CanonicalJsonErrc kind;
  friend bool operator==(const CanonicalJsonError&, const CanonicalJsonError&) = default;
};

template <class T>
using CanonicalResult = std::expected<T, CanonicalJsonError>;

// Appends the canonical text of `value` to `out`. Fails with UnsupportedNumber
// on any float (1.0 included) or an unsigned value above 2^63-1, and with
// NulInString on a NUL in a string or key; the first failure in output order
// wins and `out` then holds a partial text the caller discards.
[[nodiscard]] CanonicalResult<void> write_json_value(const nlohmann::json& value, std::string& out);

// Appends `text` as a canonical string, quotes included. On NulInString
// nothing has been appended.
[[nodiscard]] CanonicalResult<void> write_string(std::string_view text, std::string& out);

// The bytes one byte of a string takes inside its canonical text: 2 for a
// quote or backslash, 6 for a control character, else 1. A string's canonical
// text is 2 (its quotes) plus the sum over its bytes. NUL is counted as 6 but
// refused by write_string: callers that count must refuse it first.
[[nodiscard]] constexpr std::size_t canonical_string_byte_cost(unsigned char byte) {
  return byte == '"' || byte == '\\' ? 2 : byte < 0x20 ? 6 : 1;
}

// The canonical bytes of a record's JSON value; no partial output on failure.
[[nodiscard]] CanonicalResult<std::string> canonical_json_v1_bytes(const nlohmann::json& value);

// The domain hash of a record's JSON value under `domain`.
[[nodiscard]] CanonicalResult<std::string> domain_hash_v1(std::string_view domain,
                                                          const nlohmann::json& payload);

// True exactly for "sha256:" followed by 64 lower-case hexadecimal digits.
[[nodiscard]] bool is_domain_hash_v1(std::string_view text);

// "NulInString", "UnsupportedNumber", "PayloadNotSerializable".
[[nodiscard]] std::string_view canonical_json_errc_name(CanonicalJsonErrc kind);

}  // namespace orvo::core::canonical_json
