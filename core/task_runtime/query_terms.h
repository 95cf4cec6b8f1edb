#pragma once
// The words a task's instruction and blocks are matched with against source
// chunks, and the pages its instruction names explicitly ("第3页", "page 12",
// "第1-3、第5页"). Pure functions; safe from any thread.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace orvo::core::task_runtime {

// At most this many explicit pages, this many numbers in one reference, and
// one more than the widest range (a range spans at most 63 pages).
inline constexpr std::size_t kMaxExplicitPages = 64;
inline constexpr std::int64_t kMaxPageSpan = 63;

// The terms of `text`: its full lower-case form split at every character that
// is not an ASCII letter or digit (pieces of two or more characters, and
// single digits, are kept), then every character from U+3400 to U+9FFF but
// the 25 stop characters as a term of its own. Distinct, sorted by bytes.
[[nodiscard]] std::vector<std::string> query_terms(std::string_view text);

// A run of ASCII digits at `start` of `chars`: nothing when `start` is at or
// past the end or no digit stands there; else the position after the run and
// the page number when the run is a positive signed 64-bit value.
struct PageNumberToken {
  std::size_t end = 0;
  std::optional<std::int64_t> page;
};
[[nodiscard]] std::optional<PageNumberToken> parse_page_number_token(const std::u32string& chars,
                                                                     std::size_t start);

// Adds `group` to `pages` when the pages held plus the group's entries not yet
// held (counted with repetition) are at most kMaxExplicitPages; otherwise
// leaves `pages` unchanged and answers false.
[[nodiscard]] bool extend_explicit_pages(std::set<std::int64_t>& pages,
                                         const std::vector<std::int64_t>& group);

// The pages the instruction names, read from its full lower-case form. A
// reference that would take the set past kMaxExplicitPages ends the reading;
// the pages read before it stay.
[[nodiscard]] std::set<std::int64_t> explicit_pages(std::string_view instruction);

}  // namespace orvo::core::task_runtime
