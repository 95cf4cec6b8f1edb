#pragma once
// The text rules the task records share (internal to core/tasks): a text
// that counts is well-formed UTF-8, holds no NUL and is not blank after
// trimming Unicode White_Space; limits count code points or UTF-8 bytes.

#include <cstddef>
#include <string_view>

#include "core/text/utf8.h"

namespace orvo::core::task {

[[nodiscard]] inline bool has_nul(std::string_view text) { return text.find('\0') != std::string_view::npos; }

// Not blank, no NUL, valid UTF-8.
[[nodiscard]] inline bool is_present_text(std::string_view text) {
  return text::is_valid_utf8(text) && !has_nul(text) && !text::is_blank(text);
}

// Code points of valid UTF-8 text; every byte of a malformed one counts, so
// a malformed text is never shorter than its valid reading.
[[nodiscard]] inline std::size_t code_points(std::string_view text) {
  return text::is_valid_utf8(text) ? text::count_code_points(text) : text.size();
}

}  // namespace orvo::core::task
