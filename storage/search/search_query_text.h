#pragma once
// Building the text of a search query: splitting the person's query into
// terms, quoting terms for an FTS5 MATCH expression and escaping them for a
// LIKE pattern. Pure functions; none can fail.

#include <string>
#include <string_view>
#include <vector>

namespace orvo::storage {

// The query split at every run of Unicode whitespace (U+0009-U+000D, U+0020,
// U+0085, U+00A0, U+1680, U+2000-U+200A, U+2028, U+2029, U+202F, U+205F,
// U+3000), empty pieces dropped, order and case kept. The terms are slices of
// `query` and must not outlive it.
[[nodiscard]] std::vector<std::string_view> split_search_terms(std::string_view query);

// Each term as an FTS5 string: inner double quotes doubled, the whole
// enclosed in double quotes.
[[nodiscard]] std::vector<std::string> quote_search_terms(const std::vector<std::string_view>& terms);

// The term with every backslash doubled, then every "%" and every "_"
// preceded by a backslash, for LIKE ... ESCAPE '\'.
[[nodiscard]] std::string escape_like(std::string_view term);

}  // namespace orvo::storage
