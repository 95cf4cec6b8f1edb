/*
 * Finds literal occurrences of the names a question mentions and reports them as byte ranges. A
 * trigger word in the question opens the search; terms are then collected from quotation marks and
 * from the text after naming prefixes, filtered by length, sorted and made unique. Each remaining
 * term is searched for in the text, and the matches are ordered by position. Passing a limit fails
 * the whole call, so a caller never gets a shortened list.
 */
#include "desktop/document_agent_runtime/name_matches.h"

#include <algorithm>
#include <array>
#include <utility>

#include "core/json/json_writer.h"
#include "core/text/utf8.h"

namespace orvo::desktop::document_agent_runtime {

namespace {

// Each entry of kNamePrefixes contains one of these words, so a prefix always opens the search by
// itself; the gate matters for questions that merely quote something.
constexpr std::array<std::string_view, 5> kTriggerWords = {"姓名", "名字", "人名", "名为", "叫"};
// The straight quote opens and closes with the same character, which works because the closing
// search starts after the opening one.
constexpr std::array<std::pair<char32_t, char32_t>, 4> kQuotePairs = {{
    {U'\u201C', U'\u201D'},
    {U'\u300C', U'\u300D'},
    {U'\u300E', U'\u300F'},
    {U'"', U'"'},
}};
// The first prefix contains the third, so one phrase can yield the same term twice; the caller
// removes duplicates.
constexpr std::array<std::string_view, 4> kNamePrefixes = {"姓名为", "名字为", "名为", "叫"};

bool skipped_after_prefix(char32_t c) {
  return core::text::is_unicode_whitespace(c) || c == U'"' || c == U':' || c == U'\u201C' || c == U'\uFF1A';
}

bool ends_prefixed_term(char32_t c) {
  switch (c) {
    case U'!':
    case U'"':
    case U',':
    case U';':
    case U'?':
    case U'\u201D':
    case U'\uFF01':
    case U'\uFF0C':
    case U'\uFF1B':
    case U'\uFF1F':
    case U'\u3002': return true;
    default: return core::text::is_unicode_whitespace(c);
  }
}

struct CharAt {
  char32_t code_point;  // U+FFFD for a malformed byte
  std::size_t length;
};

// A malformed byte counts as one character of length 1, so the scanning loops always move forward.
CharAt char_at(std::string_view text, std::size_t offset) {
  const auto decoded = core::text::decode_utf8_at(text, offset);
  return decoded ? CharAt{decoded->code_point, decoded->length} : CharAt{U'\uFFFD', 1};
}

// The byte offset of the next `wanted` character at or after `from`.
std::size_t find_char(std::string_view text, std::size_t from, char32_t wanted) {
  for (std::size_t at = from; at < text.size();) {
    const CharAt c = char_at(text, at);
    if (c.code_point == wanted) return at;
    at += c.length;
  }
  return std::string_view::npos;
}

// Pairs do not nest, and an opening mark without a closing one ends the scan for that kind of
// quote. Scanning resumes after the closing mark, so "ab" "cd" gives ab and cd, not the space
// between them.
void quoted_terms(std::string_view question, std::vector<std::string>& out) {
  for (const auto& [open, close] : kQuotePairs) {
    std::size_t at = 0;
    while (true) {
      const std::size_t opened = find_char(question, at, open);
      if (opened == std::string_view::npos) break;
      const std::size_t inner = opened + char_at(question, opened).length;
      const std::size_t closed = find_char(question, inner, close);
      if (closed == std::string_view::npos) break;
      out.emplace_back(core::text::trim_unicode_whitespace(question.substr(inner, closed - inner)));
      at = closed + char_at(question, closed).length;
    }
  }
}

// For 叫“甲乙”吗 the opening quote is skipped and the closing one ends the term, giving 甲乙. Without an
// ending character the term runs to the end of the question.
void prefixed_terms(std::string_view question, std::vector<std::string>& out) {
  for (const std::string_view prefix : kNamePrefixes) {
    for (std::size_t found = question.find(prefix); found != std::string_view::npos;
         found = question.find(prefix, found + prefix.size())) {
      std::size_t start = found + prefix.size();
      while (start < question.size()) {
        const CharAt c = char_at(question, start);
        if (!skipped_after_prefix(c.code_point)) break;
        start += c.length;
      }
      std::size_t end = start;
      while (end < question.size()) {
        const CharAt c = char_at(question, end);
        if (ends_prefixed_term(c.code_point)) break;
        end += c.length;
      }
      out.emplace_back(question.substr(start, end - start));
    }
  }
}

// Counts code points, not bytes, so a two-character Chinese name of six bytes passes. This also
// drops the empty terms the collectors can produce.
bool acceptable_term(std::string_view term) {
  const std::size_t chars = core::text::count_code_points(term);
  return chars >= kNameTermMinChars && chars <= kNameTermMaxChars &&
         term.find('\0') == std::string_view::npos;
}

}  // namespace

std::string name_matches_json_text(const std::vector<DeterministicNameMatch>& matches) {
  core::json::JsonWriter writer;
  writer.begin_array();
  for (const auto& match : matches) {
    writer.begin_object()
        .key("term")
        .string(match.term)
        .key("byteStart")
        .unsigned_integer(match.byte_start)
        .key("byteEnd")
        .unsigned_integer(match.byte_end)
        .end_object();
  }
  writer.end_array();
  return writer.take();
}

ResourceResult<std::vector<DeterministicNameMatch>> deterministic_name_matches(std::string_view question,
                                                                               std::string_view text) {
  const bool triggered = std::ranges::any_of(
      kTriggerWords, [&](std::string_view word) { return question.find(word) != std::string_view::npos; });
  if (!triggered) return std::vector<DeterministicNameMatch>{};

  std::vector<std::string> terms;
  quoted_terms(question, terms);
  prefixed_terms(question, terms);
  std::erase_if(terms, [](const std::string& term) { return !acceptable_term(term); });
  // Sorting must come first, since std::unique removes just neighbouring duplicates.
  std::ranges::sort(terms);
  terms.erase(std::unique(terms.begin(), terms.end()), terms.end());

  std::vector<DeterministicNameMatch> matches;
  for (const std::string& term : terms) {
    // Occurrences of one term do not overlap: 甲甲 in 甲甲甲 matches bytes 0 to 6 once. Different terms
    // may overlap, and each is reported. Empty terms are already gone, so the step is never zero.
    for (std::size_t at = text.find(term); at != std::string_view::npos;
         at = text.find(term, at + term.size())) {
      // Tested before adding, so 64 matches are accepted and a 65th fails the call.
      if (matches.size() == kNameMatchesMax)
        return std::unexpected(DocumentAgentResourceError::LimitExceeded);
      matches.push_back({.term = term, .byte_start = at, .byte_end = at + term.size()});
    }
  }
  std::ranges::stable_sort(matches, [](const DeterministicNameMatch& a, const DeterministicNameMatch& b) {
    return std::pair(a.byte_start, a.byte_end) < std::pair(b.byte_start, b.byte_end);
  });
  if (name_matches_json_text(matches).size() > kNameMatchesMaxJsonBytes) {
    return std::unexpected(DocumentAgentResourceError::LimitExceeded);
  }
  return matches;
}

}  // namespace orvo::desktop::document_agent_runtime
