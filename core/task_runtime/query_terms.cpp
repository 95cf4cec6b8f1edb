/*
 * Turns text into search terms, and an instruction into the set of pages it names, both from the
 * full lower-case form. Terms come from two passes over the UTF-8 bytes, one for ASCII words and
 * one for CJK characters. Pages are read from decoded code points: the scanner moves left to right
 * and at a given position tries a range introduced by "第" first, then a single page or list behind
 * a label. Both readers collect numbers in a local group and commit it whole through
 * extend_explicit_pages, so a broken reference adds nothing and a refused group stops the scan.
 */
#include "core/task_runtime/query_terms.h"

#include <algorithm>

#include "core/text/unicode_case.h"
#include "core/text/utf8.h"

namespace orvo::core::task_runtime {
namespace {

// Characters too common in instructions to tell one chunk from another.
constexpr std::u32string_view kStopCharacters = U"的一是在和了与及或把被将这那请根据进行内容资料文档";

bool is_ascii_alnum(char32_t c) {
  return (c >= U'a' && c <= U'z') || (c >= U'A' && c <= U'Z') || (c >= U'0' && c <= U'9');
}
bool is_ascii_digit(char32_t c) { return c >= U'0' && c <= U'9'; }
bool is_cjk_term(char32_t c) {
  return c >= 0x3400 && c <= 0x9FFF && kStopCharacters.find(c) == std::u32string_view::npos;
}

// The code points of UTF-8 text; an ill-formed byte becomes U+FFFD.
std::u32string decode(std::string_view text) {
  std::u32string out;
  // The byte count is an upper bound on the number of code points, so the pushes below do not
  // reallocate.
  out.reserve(text.size());
  std::size_t at = 0;
  while (at < text.size()) {
    const auto decoded = text::decode_utf8_at(text, at);
    if (!decoded) {
      out.push_back(U'\uFFFD');
      ++at;
      continue;
    }
    out.push_back(decoded->code_point);
    at += decoded->length;
  }
  return out;
}

bool is_whitespace(char32_t c) { return text::is_unicode_whitespace(c); }
bool is_label_filler(char32_t c) {
  return is_whitespace(c) || c == U'#' || c == U'.' || c == U':' || c == U'：' || c == U'。';
}
bool is_range_mark(char32_t c) {
  return c == U'-' || c == U'~' || c == U'\u2013' || c == U'\u2014' || c == U'到' || c == U'至' ||
         c == U'\uFF5E';
}
bool is_list_mark(char32_t c) { return c == U',' || c == U'、' || c == U'，'; }
bool is_end_mark(char32_t c) { return c == U'\n' || c == U';' || c == U'页' || c == U'；'; }

// Reads the explicit page references of one lower-cased instruction.
class PageScanner {
 public:
  explicit PageScanner(std::u32string chars) : m_c(std::move(chars)) {}

  // Good for one call per scanner, since the result is moved out of m_pages.
  std::set<std::int64_t> scan() {
    std::size_t i = 0;
    while (i < m_c.size() && !m_stopped) {
      if (const auto next = range_reference(i)) {
        i = *next;
        continue;
      }
      if (m_stopped) break;
      label_reference(i);
      ++i;
    }
    return std::move(m_pages);
  }

 private:
  enum class Label : std::uint8_t { Di, PageCode, Page, P };

  std::size_t skip(std::size_t at, bool (*accept)(char32_t)) const {
    while (at < m_c.size() && accept(m_c[at])) ++at;
    return at;
  }
  // Just after the first end mark at or after `at`, or the end of the text.
  std::size_t after_end_mark(std::size_t at) const {
    while (at < m_c.size() && !is_end_mark(m_c[at])) ++at;
    return at < m_c.size() ? at + 1 : at;
  }
  // After an optional "第" and its label filler.
  std::size_t skip_optional_di(std::size_t at) const {
    if (at < m_c.size() && m_c[at] == U'第') return skip(at + 1, is_label_filler);
    return at;
  }
  void add(const std::vector<std::int64_t>& group) {
    if (!extend_explicit_pages(m_pages, group)) m_stopped = true;
  }

  // A range introduced by "第" at `i`: the position to scan on from when the
  // reference was read (added or dropped), nothing when it is no such range.
  std::optional<std::size_t> range_reference(std::size_t i) {
    const std::size_t n = m_c.size();
    if (m_c[i] != U'第') return std::nullopt;
    const auto first = parse_page_number_token(m_c, skip(i + 1, is_label_filler));
    if (!first) return std::nullopt;
    std::size_t p = skip(first->end, is_whitespace);
    if (p == n) return std::nullopt;
    if (m_c[p] == U'页') {
      p = skip(p + 1, is_whitespace);
      if (p == n) return std::nullopt;
    }
    // Up to here nullopt hands the text to label_reference, which reads "第5页". Past the range mark
    // the reference belongs to this method, and a failure resumes after the end mark instead: in
    // "第9-第3页" the backwards range is dropped up to "页", so the second "第" does not yield page 3.
    if (!is_range_mark(m_c[p])) return std::nullopt;
    p = skip_optional_di(skip(p + 1, is_whitespace));
    const auto last = parse_page_number_token(m_c, p);
    if (!last) return after_end_mark(p);
    p = skip(last->end, is_whitespace);
    // The span limit bounds the loop below: 1-64 spans 63 and gives 64 entries, 1-65 is dropped.
    // Both pages are positive, so the subtraction cannot overflow.
    if (!first->page || !last->page || *last->page < *first->page ||
        *last->page - *first->page > kMaxPageSpan) {
      return after_end_mark(p);
    }
    std::vector<std::int64_t> group;
    for (std::int64_t page = *first->page; page <= *last->page; ++page) group.push_back(page);
    // Takes further items until "页" closes the reference. For "第1-3、第5页" the group starts as 1, 2,
    // 3, the list mark and second "第" are skipped, 5 is appended, and "页" commits all four.
    for (;;) {
      p = skip(p, is_whitespace);
      if (p == n) {
        m_stopped = true;  // an unclosed reference ends the reading
        return n;
      }
      const char32_t c = m_c[p];
      if (c == U'页') {
        add(group);
        return p + 1;
      }
      if (!is_list_mark(c) && !is_range_mark(c)) return after_end_mark(p);
      p = skip_optional_di(skip(p + 1, is_whitespace));
      const auto item = parse_page_number_token(m_c, p);
      if (!item || !item->page) return after_end_mark(item ? item->end : p);
      const std::int64_t k = *item->page;
      p = item->end;
      if (is_list_mark(c)) {
        if (std::ranges::find(group, k) != group.end()) continue;
        if (group.size() >= kMaxExplicitPages) return after_end_mark(p);
        group.push_back(k);
        continue;
      }
      // A range mark here extends from the last number appended: in "第1-3、5-7页" the group ends in
      // 5, so 6 and 7 are added.
      const std::int64_t s = group.back();
      if (k < s || k - s > kMaxPageSpan) return after_end_mark(p);
      std::vector<std::int64_t> added;
      for (std::int64_t page = s + 1; page <= k; ++page) {
        if (std::ranges::find(group, page) == group.end()) added.push_back(page);
      }
      if (group.size() + added.size() > kMaxExplicitPages) return after_end_mark(p);
      group.insert(group.end(), added.begin(), added.end());
    }
  }

  std::optional<std::pair<Label, std::size_t>> label_at(std::size_t i) const {
    const std::size_t n = m_c.size();
    if (m_c[i] == U'第') return std::pair{Label::Di, i + 1};
    if (m_c[i] == U'页' && i + 1 < n && m_c[i + 1] == U'码') return std::pair{Label::PageCode, i + 2};
    // The Latin labels must not continue a word or number, so the "p" ending "step 3" is no label.
    // The Chinese labels above need no such boundary.
    if (i > 0 && is_ascii_alnum(m_c[i - 1])) return std::nullopt;
    // Tested before the bare "p", which would otherwise match the start of "page" and then find no
    // digit. Near the end of the text compare uses the shorter remainder, which simply fails to
    // match.
    if (m_c.compare(i, 4, U"page") == 0) return std::pair{Label::Page, i + 4};
    if (m_c[i] == U'p') return std::pair{Label::P, i + 1};
    return std::nullopt;
  }

  // A single page or a list behind a label at `i`; added when complete.
  void label_reference(std::size_t i) {
    const std::size_t n = m_c.size();
    const auto label = label_at(i);
    if (!label) return;
    // "第" also introduces things other than pages, so it needs a closing "页": "第3章" and a final
    // "第3" add nothing, while "page 3" may end with the text.
    const bool di = label->first == Label::Di;
    const auto first = parse_page_number_token(m_c, skip(label->second, is_label_filler));
    if (!first || !first->page) return;
    std::vector<std::int64_t> group{*first->page};
    std::size_t e = first->end;
    for (;;) {
      const std::size_t q = skip(e, is_whitespace);
      if (q == n) {
        if (di) return;
        break;
      }
      const char32_t c = m_c[q];
      if (c == U'页' && di) break;
      if (is_list_mark(c) || is_range_mark(c)) {
        const auto item = parse_page_number_token(m_c, skip(q + 1, is_whitespace));
        if (!item || !item->page) return;
        const std::int64_t k = *item->page;
        e = item->end;
        if (is_list_mark(c)) {
          if (std::ranges::find(group, k) != group.end()) continue;
          if (group.size() >= kMaxExplicitPages) return;
          group.push_back(k);
          continue;
        }
        const std::int64_t s = group.back();
        if (k < s || k - s > kMaxPageSpan) return;
        if (group.size() + static_cast<std::size_t>(k - s) > kMaxExplicitPages) return;
        // Unlike the range reader, this keeps repeats: "p5,1-6" gives 5, 1, 2, 3, 4, 5, 6. The set
        // absorbs the second 5, but it still counts toward the limit as a seventh entry.
        for (std::int64_t page = s + 1; page <= k; ++page) group.push_back(page);
        continue;
      }
      // Looks at the character directly after the digits, not after the whitespace, so "p3a" is
      // rejected and "p3 a" names page 3.
      if (di || (e < n && is_ascii_alnum(m_c[e]))) return;
      break;
    }
    add(group);
  }

  std::u32string m_c;
  std::set<std::int64_t> m_pages;
  bool m_stopped = false;
};

}  // namespace

std::vector<std::string> query_terms(std::string_view text) {
  const std::string lower = text::to_lower_full(text);
  std::vector<std::string> terms;
  std::size_t start = 0;
  // Ends the piece that began at `start`. Neighbouring separators give length 0 and are dropped;
  // "page 7 of a" keeps "page", "7" and "of" but not "a".
  const auto close_piece = [&](std::size_t end) {
    const std::size_t length = end - start;
    if (length >= 2 || (length == 1 && is_ascii_digit(static_cast<unsigned char>(lower[start])))) {
      terms.emplace_back(lower.substr(start, length));
    }
  };
  // Going byte by byte is enough, because the bytes of a multi-byte UTF-8 character are all above
  // the ASCII range and so act as separators.
  for (std::size_t at = 0; at < lower.size(); ++at) {
    if (!is_ascii_alnum(static_cast<unsigned char>(lower[at]))) {
      close_piece(at);
      start = at + 1;
    }
  }
  close_piece(lower.size());
  std::size_t at = 0;
  while (at < lower.size()) {
    const auto decoded = text::decode_utf8_at(lower, at);
    if (!decoded) {
      ++at;
      continue;
    }
    if (is_cjk_term(decoded->code_point)) terms.emplace_back(lower.substr(at, decoded->length));
    at += decoded->length;
  }
  // unique removes only neighbouring repeats, so the sort must come first.
  std::ranges::sort(terms);
  const auto repeated = std::ranges::unique(terms);
  terms.erase(repeated.begin(), repeated.end());
  return terms;
}

std::optional<PageNumberToken> parse_page_number_token(const std::u32string& chars, std::size_t start) {
  if (start >= chars.size() || !is_ascii_digit(chars[start])) return std::nullopt;
  std::size_t end = start;
  std::int64_t value = 0;
  bool overflow = false;
  while (end < chars.size() && is_ascii_digit(chars[end])) {
    const std::int64_t digit = chars[end] - U'0';
    // Checked before multiplying, since signed overflow is undefined. After an overflow the loop
    // still consumes digits, so `end` lies past the whole run and callers do not resume inside the
    // number.
    if (!overflow && value > (INT64_MAX - digit) / 10) overflow = true;
    if (!overflow) value = value * 10 + digit;
    ++end;
  }
  PageNumberToken token{end, std::nullopt};
  // A run of zeros or an overflowing one gives a token without a page, which callers tell apart
  // from finding no digits at all.
  if (!overflow && value > 0) token.page = value;
  return token;
}

bool extend_explicit_pages(std::set<std::int64_t>& pages, const std::vector<std::int64_t>& group) {
  std::size_t count = pages.size();
  for (const std::int64_t page : group) {
    if (!pages.contains(page)) ++count;
  }
  // Decided before inserting, so a refusal leaves the set untouched: with 60 pages held, five new
  // ones make 65 and none is added.
  if (count > kMaxExplicitPages) return false;
  pages.insert(group.begin(), group.end());
  return true;
}

std::set<std::int64_t> explicit_pages(std::string_view instruction) {
  return PageScanner(decode(text::to_lower_full(instruction))).scan();
}

}  // namespace orvo::core::task_runtime
