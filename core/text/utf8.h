#pragma once
// UTF-8 helpers used wherever text enters the system: validation, decoding one
// code point at a time, and trimming by the Unicode White_Space property.
// Pure functions; safe from any thread.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace orvo::core::text {

// True when `bytes` is well-formed UTF-8: no overlong forms, no surrogates,
// nothing above U+10FFFF, no truncated sequence.
[[nodiscard]] bool is_valid_utf8(std::string_view bytes);

struct DecodedChar {
  char32_t code_point;
  std::size_t length;  // bytes consumed, 1 to 4
};

// Decodes the code point starting at `offset`. nullopt when the bytes there are
// not a well-formed sequence (or `offset` is at or past the end).
[[nodiscard]] std::optional<DecodedChar> decode_utf8_at(std::string_view bytes, std::size_t offset);

// `bytes` with every byte that does not start a well-formed sequence replaced
// by U+FFFD (one replacement character per such byte).
[[nodiscard]] std::string lossy_utf8(std::string_view bytes);

// Appends the UTF-8 form of `code_point` (REQUIRES: a Unicode scalar value).
void append_utf8(std::string& out, char32_t code_point);

// Characters with the Unicode White_Space property (tab, line feed, U+00A0,
// U+3000, the U+2000 range, ...).
[[nodiscard]] bool is_unicode_whitespace(char32_t code_point);

// Removes leading and trailing White_Space characters. REQUIRES: valid UTF-8
// (a malformed sequence stops the trim where it stands).
[[nodiscard]] std::string_view trim_unicode_whitespace(std::string_view text);
[[nodiscard]] std::string_view trim_start_unicode_whitespace(std::string_view text);
[[nodiscard]] std::string_view trim_end_unicode_whitespace(std::string_view text);

// True when the text is empty or holds only White_Space characters.
[[nodiscard]] bool is_blank(std::string_view text);

// The first `count` characters of `text`; a byte that starts no valid
// character counts as one.
[[nodiscard]] std::string_view code_point_prefix(std::string_view text, std::size_t count);

// `text` with every run of White_Space characters turned into one blank and
// none left at either end.
[[nodiscard]] std::string collapse_unicode_whitespace(std::string_view text);

// Number of Unicode scalar values in valid UTF-8 text.
[[nodiscard]] std::size_t count_code_points(std::string_view text);

// True when a byte offset may end or start a range of `text`: 0, the length,
// or an offset in between whose byte does not continue a multi-byte
// character (0x80 to 0xBF). False past the end.
[[nodiscard]] bool is_char_boundary(std::string_view text, std::size_t offset);

}  // namespace orvo::core::text
