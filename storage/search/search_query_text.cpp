#include "storage/search/search_query_text.h"

#include "core/text/utf8.h"

namespace orvo::storage {

std::vector<std::string_view> split_search_terms(std::string_view query) {
  std::vector<std::string_view> terms;
  std::size_t start = 0;
  std::size_t at = 0;
  while (at < query.size()) {
    const auto decoded = core::text::decode_utf8_at(query, at);
    // A malformed byte is part of a term, never a separator.
    const std::size_t length = decoded ? decoded->length : 1;
    if (decoded && core::text::is_unicode_whitespace(decoded->code_point)) {
      if (at > start) terms.push_back(query.substr(start, at - start));
      start = at + length;
    }
    at += length;
  }
  if (query.size() > start) terms.push_back(query.substr(start));
  return terms;
}

std::vector<std::string> quote_search_terms(const std::vector<std::string_view>& terms) {
  std::vector<std::string> quoted;
  quoted.reserve(terms.size());
  for (std::string_view term : terms) {
    std::string out = "\"";
    for (char c : term) {
      if (c == '"') out += '"';
      out += c;
    }
    out += '"';
    quoted.push_back(std::move(out));
  }
  return quoted;
}

std::string escape_like(std::string_view term) {
  // One pass gives the same text as the three replacements in turn: a
  // backslash added before "%" or "_" is never doubled.
  std::string out;
  out.reserve(term.size());
  for (char c : term) {
    if (c == '\\' || c == '%' || c == '_') out += '\\';
    out += c;
  }
  return out;
}

}  // namespace orvo::storage
