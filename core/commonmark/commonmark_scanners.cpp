// Scanners of the CommonMark engine: character references, link destinations,
// titles and labels, autolinks and raw HTML. Each looks at a text from a
// position and reports how much it matches; none allocates except where it
// returns text.

#include <array>
#include <charconv>

#include "core/commonmark/commonmark_internal.h"
#include "core/commonmark/entity_table.h"
#include "core/commonmark/unicode_tables.h"
#include "core/text/utf8.h"

namespace orvo::core::markdown {
namespace {

// The UTF-8 bytes of U+FFFD, written for a NUL byte and for a numeric reference that names no
// valid character.
constexpr std::string_view kReplacementCharacter = "\xEF\xBF\xBD";

// Counts form feed as well, which skip_tag_whitespace does not. Labels and unquoted attribute
// values use this wider set.
bool is_whitespace_byte(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f'; }

// Reads past the end as NUL, so the scanners can look ahead without a bounds check. A real NUL
// byte in the text looks the same as the end to callers.
char at(std::string_view text, std::size_t pos) { return pos < text.size() ? text[pos] : '\0'; }

// Only the text is lowered, so `word` must already be lower case. The test of `pos` comes first
// because the unsigned subtraction after it would wrap when `pos` lies beyond the end.
bool starts_with_ci(std::string_view text, std::size_t pos, std::string_view word) {
  if (pos > text.size() || text.size() - pos < word.size()) return false;
  for (std::size_t i = 0; i < word.size(); ++i) {
    if (ascii_lower(text[pos + i]) != word[i]) return false;
  }
  return true;
}

// Whitespace inside a tag: spaces, tabs and line endings.
std::size_t skip_tag_whitespace(std::string_view text, std::size_t pos) {
  while (pos < text.size() && (is_space_or_tab(text[pos]) || is_line_end(text[pos]))) ++pos;
  return pos;
}

// Returns the length of the name, or 0 when the first byte is not an ASCII letter; digits and
// hyphens may only follow that letter.
std::size_t scan_tag_name(std::string_view text, std::size_t pos) {
  if (!is_ascii_alpha(at(text, pos))) return 0;
  std::size_t end = pos + 1;
  while (end < text.size() && (is_ascii_alnum(text[end]) || text[end] == '-')) ++end;
  return end - pos;
}

// An open tag "<name attr...>" or "<name/>" starting at text[pos] == '<'.
std::size_t scan_open_tag(std::string_view text, std::size_t pos) {
  std::size_t p = pos + 1;
  const std::size_t name = scan_tag_name(text, p);
  if (name == 0) return 0;
  p += name;
  while (true) {
    const std::size_t after_space = skip_tag_whitespace(text, p);
    const char c = at(text, after_space);
    if (c == '>') return after_space + 1 - pos;
    // A slash counts only directly before ">". For "<br/>" at 0, after_space is 3 and the length
    // is 3 + 2 = 5, while "<br / >" gives 0.
    if (c == '/') return at(text, after_space + 1) == '>' ? after_space + 2 - pos : 0;
    if (after_space == p) return 0;  // attributes need whitespace before them
    p = after_space;
    // Attribute name.
    if (!(is_ascii_alpha(c) || c == '_' || c == ':')) return 0;
    ++p;
    while (p < text.size() && (is_ascii_alnum(text[p]) || text[p] == '_' || text[p] == '.' ||
                               text[p] == ':' || text[p] == '-')) {
      ++p;
    }
    // Optional value.
    const std::size_t before_equals = skip_tag_whitespace(text, p);
    // An attribute without a value leaves p at the end of its name, not after the whitespace, so
    // the next round sees that whitespace again and accepts it as the separator before the next
    // attribute, as in "<a b c>".
    if (at(text, before_equals) != '=') continue;
    p = skip_tag_whitespace(text, before_equals + 1);
    const char quote = at(text, p);
    if (quote == '"' || quote == '\'') {
      // Quoted values have no escapes and may run over line endings; only the same quote character
      // closes them.
      const std::size_t close = text.find(quote, p + 1);
      if (close == std::string_view::npos) return 0;
      p = close + 1;
    } else {
      const std::size_t start = p;
      while (p < text.size() && !is_whitespace_byte(text[p]) && text[p] != '"' && text[p] != '\'' &&
             text[p] != '=' && text[p] != '<' && text[p] != '>' && text[p] != '`') {
        ++p;
      }
      // An equals sign needs a value after it, so "<a b=>" is no tag.
      if (p == start) return 0;
    }
  }
}

// Expects "</" at pos. Whitespace may follow the name but attributes may not: "</a >" matches with
// length 5, "</a b>" gives 0.
std::size_t scan_closing_tag(std::string_view text, std::size_t pos) {
  std::size_t p = pos + 2;
  const std::size_t name = scan_tag_name(text, p);
  if (name == 0) return 0;
  p = skip_tag_whitespace(text, p + name);
  return at(text, p) == '>' ? p + 1 - pos : 0;
}

// Searches `needle` from `from`; 0 when absent (and remembers that in `flag`).
std::size_t find_end(std::string_view text, std::size_t pos, std::size_t from, std::string_view needle,
                     bool& flag) {
  // One failed search proves the needle absent from there to the end, so later calls return at
  // once and a run of unclosed openers does not rescan the text each time. This holds only while
  // the flag stays with one text and the positions move forward.
  if (flag) return 0;
  const std::size_t found = text.find(needle, from);
  if (found == std::string_view::npos) {
    flag = true;
    return 0;
  }
  // The length counts from the opener at pos, not from where the search began: in "<?a?>" the
  // needle is found at 3, giving 3 + 2 - 0 = 5.
  return found + needle.size() - pos;
}

// Names are compared after lowering, so entries must be lower case. The longest have 10 letters,
// which is the length limit scan_html_block_start applies before it looks here; a longer entry
// would need that limit raised.
constexpr std::array<std::string_view, 62> kBlockTagNames = {
    "address",  "article",    "aside",  "base",    "basefont", "blockquote", "body",     "caption",  "center",
    "col",      "colgroup",   "dd",     "details", "dialog",   "dir",        "div",      "dl",       "dt",
    "fieldset", "figcaption", "figure", "footer",  "form",     "frame",      "frameset", "h1",       "h2",
    "h3",       "h4",         "h5",     "h6",      "head",     "header",     "hr",       "html",     "iframe",
    "legend",   "li",         "link",   "main",    "menu",     "menuitem",   "nav",      "noframes", "ol",
    "optgroup", "option",     "p",      "param",   "search",   "section",    "summary",  "table",    "tbody",
    "td",       "tfoot",      "th",     "thead",   "title",    "tr",         "track",    "ul"};

}  // namespace

// Expects "&" at pos without checking it. Gives the whole length up to and including ";" with the
// decoded UTF-8, or nullopt when the "&" is plain text.
std::optional<CharacterReference> scan_character_reference(std::string_view text, std::size_t pos) {
  std::size_t p = pos + 1;
  if (at(text, p) == '#') {
    ++p;
    const bool hex = at(text, p) == 'x' || at(text, p) == 'X';
    if (hex) ++p;
    const std::size_t digits_start = p;
    // The limits also keep `value` from overflowing: at most 0xFFFFFF in hex and 9999999 in
    // decimal. A further digit then stands where ";" is required, so the reference is refused.
    const std::size_t max_digits = hex ? 6 : 7;
    std::uint32_t value = 0;
    while (p < text.size() && p - digits_start < max_digits) {
      const char c = text[p];
      int digit = -1;
      if (is_ascii_digit(c)) {
        digit = c - '0';
      } else if (hex && c >= 'a' && c <= 'f') {
        digit = c - 'a' + 10;
      } else if (hex && c >= 'A' && c <= 'F') {
        digit = c - 'A' + 10;
      }
      if (digit < 0) break;
      value = value * (hex ? 16 : 10) + static_cast<std::uint32_t>(digit);
      ++p;
    }
    if (p == digits_start || at(text, p) != ';') return std::nullopt;
    CharacterReference ref;
    ref.length = p + 1 - pos;
    // Zero, surrogates and values above U+10FFFF still match and are consumed, but yield the
    // replacement character: "&#0;" has length 4 and becomes U+FFFD.
    if (value == 0 || value > 0x10FFFF || (value >= 0xD800 && value <= 0xDFFF)) {
      ref.utf8 = kReplacementCharacter;
    } else {
      text::append_utf8(ref.utf8, static_cast<char32_t>(value));
    }
    return ref;
  }
  const std::size_t name_start = p;
  while (p < text.size() && p - name_start < 32 && is_ascii_alnum(text[p])) ++p;
  // The semicolon is required, so "&amp" without one stays text.
  if (p == name_start || at(text, p) != ';') return std::nullopt;
  const auto found = lookup_entity(text.substr(name_start, p - name_start));
  if (!found) return std::nullopt;
  return CharacterReference{p + 1 - pos, std::string(*found)};
}

// Copies unchanged stretches whole: `run` marks where the pending stretch starts, and it is
// flushed before each replacement. Replaced text is not read again, so "&amp;lt;" gives "&lt;" and
// not "<".
void append_unescaped(std::string& out, std::string_view text) {
  std::size_t i = 0;
  std::size_t run = 0;
  while (i < text.size()) {
    const char c = text[i];
    // Taking both bytes here keeps an escaped "&" from opening a reference: "\&amp;" gives
    // "&amp;". A backslash before anything but ASCII punctuation stays as it is.
    if (c == '\\' && i + 1 < text.size() && is_ascii_punctuation(text[i + 1])) {
      out.append(text.substr(run, i - run));
      out.push_back(text[i + 1]);
      i += 2;
      run = i;
    } else if (c == '&') {
      if (auto ref = scan_character_reference(text, i)) {
        out.append(text.substr(run, i - run));
        out.append(ref->utf8);
        i += ref->length;
        run = i;
      } else {
        ++i;
      }
    } else if (c == '\0') {
      out.append(text.substr(run, i - run));
      out.append(kReplacementCharacter);
      ++i;
      run = i;
    } else {
      ++i;
    }
  }
  out.append(text.substr(run));
}

// Builds the key under which labels compare equal. A label of whitespace alone gives an empty key.
std::string normalize_label(std::string_view label) {
  // Collapse whitespace runs to one space and trim, then fold case.
  std::string collapsed;
  collapsed.reserve(label.size());
  bool pending_space = false;
  for (const char c : label) {
    if (is_whitespace_byte(c)) {
      // Whitespace is only noted here and written before the next other byte. Leading whitespace
      // is dropped because nothing has been collected yet, trailing because no byte follows: "
      // Foo \n bar " collapses to "Foo bar".
      pending_space = !collapsed.empty();
      continue;
    }
    if (pending_space) collapsed.push_back(' ');
    pending_space = false;
    collapsed.push_back(c);
  }
  std::string folded;
  folded.reserve(collapsed.size());
  append_case_folded(folded, collapsed);
  return folded;
}

// The returned text is raw, with escapes and references unresolved, and views into the input. A
// bare destination may match with length 0, when a space, a control byte, an unmatched ")" or the
// end stands at pos, so callers that need one must check the length.
ScannedDestination scan_link_destination(std::string_view text, std::size_t pos) {
  if (at(text, pos) == '<') {
    std::size_t p = pos + 1;
    while (p < text.size()) {
      const char c = text[p];
      if (c == '\\' && p + 1 < text.size() && is_ascii_punctuation(text[p + 1])) {
        p += 2;
        continue;
      }
      // The length includes both angle brackets while the text leaves them out, so "<>" is a match
      // of length 2 with empty text.
      if (c == '>') return {p + 1 - pos, text.substr(pos + 1, p - pos - 1), true};
      if (c == '<' || is_line_end(c)) return {};
      ++p;
    }
    return {};
  }
  std::size_t p = pos;
  int depth = 0;
  while (p < text.size()) {
    const char c = text[p];
    if (c == '\\' && p + 1 < text.size() && is_ascii_punctuation(text[p + 1])) {
      p += 2;
      continue;
    }
    if (c == '(') {
      if (++depth > kMaxDestinationParens) return {};
    } else if (c == ')') {
      // An unmatched ")" belongs to the surrounding link and ends the destination: "a(b)c)"
      // matches the first 5 bytes.
      if (depth == 0) break;
      --depth;
    } else if (static_cast<unsigned char>(c) <= 0x20 || c == 0x7F) {
      // The unsigned cast matters: where char is signed, bytes from 0x80 up would compare as
      // negative and cut the destination at the first non-ASCII character.
      break;
    }
    ++p;
  }
  // A "(" left open makes the whole destination fail instead of shortening it.
  if (depth != 0) return {};
  return {p - pos, text.substr(pos, p - pos), true};
}

// Returns the length with both delimiters, or 0 when no title opens at pos or it is never closed.
std::size_t scan_link_title(std::string_view text, std::size_t pos) {
  const char open = at(text, pos);
  char close = 0;
  if (open == '"' || open == '\'') {
    close = open;
  } else if (open == '(') {
    close = ')';
  } else {
    return 0;
  }
  std::size_t p = pos + 1;
  while (p < text.size()) {
    const char c = text[p];
    if (c == '\\' && p + 1 < text.size() && is_ascii_punctuation(text[p + 1])) {
      p += 2;
      continue;
    }
    if (c == close) return p + 1 - pos;
    // Parenthesised titles do not nest; an inner "(" must be escaped.
    if (open == '(' && c == '(') return 0;
    // A blank line ends the paragraph, so it cannot occur in a title.
    if (c == '\n') {
      // q skips the next line's spaces and tabs; a line end right there means that line is blank.
      std::size_t q = p + 1;
      while (q < text.size() && is_space_or_tab(text[q])) ++q;
      if (q < text.size() && is_line_end(text[q])) return 0;
    }
    ++p;
  }
  return 0;
}

// Returns the length with both brackets. The content needs at least one byte that is not
// whitespace, so "[ ]" gives 0.
std::size_t scan_link_label(std::string_view text, std::size_t pos) {
  if (at(text, pos) != '[') return 0;
  std::size_t p = pos + 1;
  bool has_content = false;
  // The bound is inclusive so that a "]" right after content of the greatest length is still seen.
  // It also limits what an unclosed "[" costs.
  while (p < text.size() && p - pos - 1 <= kMaxLabelLength) {
    const char c = text[p];
    // An escaped bracket neither opens nor closes: "[a\]b]" matches as one label of 6 bytes.
    if (c == '\\' && p + 1 < text.size() && is_ascii_punctuation(text[p + 1])) {
      has_content = true;
      p += 2;
      continue;
    }
    if (c == '[') return 0;
    if (c == ']') {
      if (!has_content || p - pos - 1 > kMaxLabelLength) return 0;
      return p + 1 - pos;
    }
    if (!is_whitespace_byte(c)) has_content = true;
    ++p;
  }
  return 0;
}

// Stops before a second line end, so it cannot cross a blank line. CR LF counts as one line end:
// before "x", a space, CR LF and two spaces give 5. No spacing at all gives 0.
std::size_t scan_spacing_with_one_line_end(std::string_view text, std::size_t pos) {
  std::size_t p = pos;
  while (p < text.size() && is_space_or_tab(text[p])) ++p;
  if (p < text.size() && is_line_end(text[p])) {
    if (text[p] == '\r' && p + 1 < text.size() && text[p + 1] == '\n') ++p;
    ++p;
    while (p < text.size() && is_space_or_tab(text[p])) ++p;
  }
  return p - pos;
}

std::size_t scan_uri_autolink(std::string_view text, std::size_t pos) {
  std::size_t p = pos + 1;
  if (!is_ascii_alpha(at(text, p))) return 0;
  const std::size_t scheme_start = p;
  ++p;
  while (p < text.size() && (is_ascii_alnum(text[p]) || text[p] == '+' || text[p] == '.' || text[p] == '-')) {
    ++p;
  }
  const std::size_t scheme_length = p - scheme_start;
  // The scheme has 2 to 32 bytes including its first letter, so "<c:x>" is no autolink while
  // "<ab:>" is one of length 5.
  if (scheme_length < 2 || scheme_length > 32 || at(text, p) != ':') return 0;
  ++p;
  while (p < text.size()) {
    const unsigned char c = static_cast<unsigned char>(text[p]);
    if (c == '>') return p + 1 - pos;
    // Spaces and control bytes cannot be escaped here, so they end the attempt; bytes of non-ASCII
    // characters pass.
    if (c <= 0x20 || c == '<' || c == 0x7F) return 0;
    ++p;
  }
  return 0;
}

std::size_t scan_email_autolink(std::string_view text, std::size_t pos) {
  constexpr std::string_view kLocalExtras = ".!#$%&'*+/=?^_`{|}~-";
  std::size_t p = pos + 1;
  const std::size_t local_start = p;
  while (p < text.size() &&
         (is_ascii_alnum(text[p]) || kLocalExtras.find(text[p]) != std::string_view::npos)) {
    ++p;
  }
  if (p == local_start || at(text, p) != '@') return 0;
  ++p;
  while (true) {
    // One label: alphanumeric at both ends, hyphens inside, at most 63 bytes.
    const std::size_t label_start = p;
    if (!is_ascii_alnum(at(text, p))) return 0;
    while (p < text.size() && (is_ascii_alnum(text[p]) || text[p] == '-') && p - label_start < 63) ++p;
    // The first byte was checked above, so p has moved by at least one and text[p - 1] lies in
    // this label.
    if (text[p - 1] == '-') return 0;
    // A label of more than 63 bytes stops the loop above in its middle, so c is then neither ">"
    // nor "." and the address is refused.
    const char c = at(text, p);
    if (c == '>') return p + 1 - pos;
    if (c != '.') return 0;
    ++p;
  }
}

// Expects "<" at pos and picks the construct by the byte after it. The memo keeps one flag for
// each searched end marker, so a missing "?>" does not stop the search for a "-->".
std::size_t scan_inline_html(std::string_view text, std::size_t pos, HtmlScanMemo& memo) {
  const char c = at(text, pos + 1);
  if (is_ascii_alpha(c)) return scan_open_tag(text, pos);
  if (c == '/') return scan_closing_tag(text, pos);
  if (c == '?') return find_end(text, pos, pos + 2, "?>", memo.no_processing_end);
  if (c != '!') return 0;
  if (text.substr(pos).starts_with("<!--")) {
    // These two short comments must be tested first: the general search starts after "<!--", past
    // the hyphens they share between opener and end, and would run on to a later "-->".
    if (text.substr(pos).starts_with("<!-->")) return 5;
    if (text.substr(pos).starts_with("<!--->")) return 6;
    return find_end(text, pos, pos + 4, "-->", memo.no_comment_end);
  }
  if (text.substr(pos).starts_with("<![CDATA["))
    return find_end(text, pos, pos + 9, "]]>", memo.no_cdata_end);
  if (is_ascii_alpha(at(text, pos + 2))) return find_end(text, pos, pos + 3, ">", memo.no_declaration_end);
  return 0;
}

// Returns the kind, 1 to 7, that html_block_ends expects, or 0 for none. The line must start its
// HTML at pos, after any indentation.
int scan_html_block_start(std::string_view line, std::size_t pos, bool interrupts_paragraph) {
  if (at(line, pos) != '<') return 0;
  const std::size_t p = pos + 1;
  for (const std::string_view name : {"script", "pre", "style", "textarea"}) {
    if (starts_with_ci(line, p, name)) {
      const char next = at(line, p + name.size());
      // The name must end here, so "<prefix>" is not taken for "<pre". The NUL stands for the end
      // of the line, which lets a bare "<pre" open a block.
      if (next == '\0' || next == ' ' || next == '\t' || next == '>' || is_line_end(next)) return 1;
    }
  }
  if (line.substr(pos).starts_with("<!--")) return 2;
  if (line.substr(pos).starts_with("<?")) return 3;
  if (line.substr(pos).starts_with("<![CDATA[")) return 5;
  if (at(line, p) == '!' && is_ascii_alpha(at(line, p + 1))) return 4;
  // Closing tags open this kind as well, and the tag need not be complete: "</div" at the end of a
  // line is enough.
  const std::size_t name_start = at(line, p) == '/' ? p + 1 : p;
  std::size_t name_end = name_start;
  while (name_end < line.size() && is_ascii_alnum(line[name_end])) ++name_end;
  if (name_end > name_start && name_end - name_start <= 10) {
    std::string lowered;
    for (std::size_t i = name_start; i < name_end; ++i) lowered.push_back(ascii_lower(line[i]));
    for (const std::string_view name : kBlockTagNames) {
      if (name != lowered) continue;
      const char next = at(line, name_end);
      if (next == '\0' || next == ' ' || next == '\t' || next == '>' || is_line_end(next) ||
          (next == '/' && at(line, name_end + 1) == '>')) {
        return 6;
      }
    }
  }
  // A lone tag of another name inside a paragraph remains inline HTML, so this last kind is not
  // tried there.
  if (!interrupts_paragraph) {
    std::size_t length = 0;
    if (at(line, p) == '/') {
      length = scan_closing_tag(line, pos);
    } else if (is_ascii_alpha(at(line, p))) {
      // Keeps the names of kind 1 out of kind 7. "<pre/>" fails the test above because of its
      // slash and must not come back as a lone tag, while "<pre-x>" has a different name and may.
      bool special = false;
      for (const std::string_view name : {"script", "pre", "style", "textarea"}) {
        if (starts_with_ci(line, p, name) && !is_ascii_alnum(at(line, p + name.size())) &&
            at(line, p + name.size()) != '-') {
          special = true;
        }
      }
      if (!special) length = scan_open_tag(line, pos);
    }
    if (length > 0) {
      std::size_t q = pos + length;
      while (q < line.size() && is_space_or_tab(line[q])) ++q;
      // Only spaces and tabs may follow the tag: "<a> " gives 7, "<a>b" gives 0.
      if (q == line.size()) return 7;
    }
  }
  return 0;
}

// Searches the whole line, so an end marker may overlap its own opener: "<!-->" contains "-->" and
// ends on the line that opens it.
bool html_block_ends(int type, std::string_view line) {
  switch (type) {
    case 1: {
      // Any of the four names ends the block, whichever opened it: "</style>" closes a "<pre>"
      // block. The ">" is part of the match, so "</pre >" does not count.
      for (std::size_t i = line.find("</"); i != std::string_view::npos; i = line.find("</", i + 1)) {
        for (const std::string_view name : {"script>", "pre>", "style>", "textarea>"}) {
          if (starts_with_ci(line, i + 2, name)) return true;
        }
      }
      return false;
    }
    case 2: return line.find("-->") != std::string_view::npos;
    case 3: return line.find("?>") != std::string_view::npos;
    case 4: return line.find('>') != std::string_view::npos;
    case 5: return line.find("]]>") != std::string_view::npos;
    // Kinds 6 and 7 have no end marker; the caller has to end them by another rule.
    default: return false;
  }
}

}  // namespace orvo::core::markdown
