#include "core/share/private_html_targets.h"

#include <algorithm>
#include <array>
#include <cctype>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "core/commonmark/commonmark_parser.h"
#include "core/share/public_share_markdown.h"
#include "core/text/utf8.h"

namespace orvo::core::share {
namespace {

constexpr std::array<std::string_view, 12> kTargetAttributes = {
    "href",   "xlink:href", "src",  "srcset",     "data",     "poster",
    "action", "formaction", "cite", "background", "longdesc", "ping"};
// Attributes whose target is a picture or a medium (a style's "url(…)" is one
// too, a frame's document a frame's).
constexpr std::array<std::string_view, 7> kPictureAttributes = {"src",        "srcset", "data",  "poster",
                                                                "background", "style",  "srcdoc"};
// Elements of pictures, media and frames.
constexpr std::array<std::string_view, 12> kPictureElements = {"img",    "image",  "picture", "source",
                                                               "video",  "audio",  "track",   "embed",
                                                               "object", "iframe", "frame",   "input"};
// Elements whose content is what their target stands for: a link's text, a
// medium's or frame's fallback.
constexpr std::array<std::string_view, 6> kWholeElements = {"a",      "audio",  "video",
                                                            "object", "iframe", "picture"};
// Documents inside "srcdoc" inside "srcdoc" … read this deep; one deeper is
// not read and counts as holding a target that is not public.
constexpr int kMaxDocumentDepth = 3;

template <std::size_t N>
bool listed(const std::array<std::string_view, N>& names, std::string_view name) {
  return std::find(names.begin(), names.end(), name) != names.end();
}

bool is_ascii_letter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool is_ascii_digit(char c) { return c >= '0' && c <= '9'; }
bool is_html_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f'; }
char lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c; }

std::string lowered(std::string_view text) {
  std::string out(text);
  for (char& c : out) c = lower(c);
  return out;
}

bool starts_with_ignoring_case(std::string_view text, std::string_view prefix) {
  if (text.size() < prefix.size()) return false;
  for (std::size_t i = 0; i < prefix.size(); ++i)
    if (lower(text[i]) != prefix[i]) return false;
  return true;
}

// The first `needle` (lower case) at or after `from`, in any case; npos when
// there is none.
std::size_t find_ignoring_case(std::string_view text, std::string_view needle, std::size_t from) {
  for (std::size_t at = from; at + needle.size() <= text.size(); ++at) {
    if (lower(text[at]) == needle.front() && starts_with_ignoring_case(text.substr(at), needle)) return at;
  }
  return std::string_view::npos;
}

// Whether a start tag, a construct or a text holds a target that is not
// public, and of what kind.
enum class Target : std::uint8_t { None, Link, Picture };

bool public_target(std::string_view url) {
  return is_public_http_destination(url) && is_public_http_destination(markdown::resolve_escapes(url));
}

// --- URLs written into text -------------------------------------------------
// A comment, a processing instruction, a style sheet or an attribute that is
// no link holds no target a browser follows, yet the share shows it as text:
// an address written there is read as a target. Such an address is a token
// with a scheme and "//" (any scheme: "smb://", "ftp://"), an "http:" or
// "https:" one without, a network path ("//host/…"), or an address of the
// application's own ("orvo-doc:…", any "orvo-" scheme). Local file and
// attachment addresses ("file://", "attachment://") are left to the text pass
// that replaces them wherever they stand. An address whose host is not
// public is private; so is one that does not read as an http(s) URL.

bool is_scheme_char(char c) {
  return is_ascii_letter(c) || is_ascii_digit(c) || c == '+' || c == '-' || c == '.';
}

// Where a token that starts at `from` ends. Tabs and line breaks do not end
// it: a URL reader drops them, so "http://1<LF>0.0.0.1" is a host of 10/8.
std::size_t token_end(std::string_view text, std::size_t from) {
  std::size_t i = from;
  while (i < text.size()) {
    const char c = text[i];
    if (c == ' ' || c == '\f' || c == '"' || c == '\'' || c == '<' || c == '>' || c == '`' || c == '(' ||
        c == ')')
      break;
    ++i;
  }
  return i;
}

bool left_to_uri_pass(std::string_view before_colon) {
  return before_colon.ends_with("file") || before_colon.ends_with("attachment");
}

Target written_url_target(std::string_view text) {
  std::size_t run = 0;  // the start of the scheme characters right before `i`
  std::size_t i = 0;
  while (i < text.size()) {
    const char c = text[i];
    if (is_scheme_char(c)) {
      ++i;
      continue;
    }
    if (c == ':' && run < i) {
      const std::string scheme = lowered(text.substr(run, i - run));
      if (scheme.find("orvo-") != std::string::npos) return Target::Link;
      const bool slashes = text.substr(i + 1).starts_with("//");
      const bool http = scheme.ends_with("http") || scheme.ends_with("https");
      // The token is read only for an address, which the scan then skips
      // whole: a run of "a:a:a:…" reads each byte a bounded number of times.
      const bool address = slashes ? !left_to_uri_pass(text.substr(run, i - run))
                                   : http && i + 1 < text.size() && token_end(text, i + 1) > i + 1;
      if (address) {
        const std::size_t end = token_end(text, i + 1);
        // "e.g.http://…" names an http URL all the same.
        const std::size_t start = scheme.ends_with("https") ? i - 5 : scheme.ends_with("http") ? i - 4 : run;
        if (!is_public_http_destination(text.substr(start, end - start))) return Target::Link;
        i = end;
        run = i;
        continue;
      }
    } else if (c == '/' && run == i && text.substr(i).starts_with("//") && i + 2 < text.size() &&
               (is_scheme_char(text[i + 2]) || text[i + 2] == '[' || text[i + 2] == '%' ||
                static_cast<unsigned char>(text[i + 2]) >= 0x80) &&
               (i == 0 || (text[i - 1] != ':' && text[i - 1] != '/' && text[i - 1] != '\\'))) {
      const std::size_t end = token_end(text, i);
      if (!is_public_http_destination("http:" + std::string(text.substr(i, end - i)))) return Target::Link;
      i = end;
      run = i;
      continue;
    }
    ++i;
    run = i;
  }
  return Target::None;
}

// The addresses a text shows, read both as written and as its reader sees
// it (backslash escapes and character references resolved).
Target text_target(std::string_view text) {
  if (text.find_first_of(":/") == std::string_view::npos) return Target::None;
  if (const Target target = written_url_target(text); target != Target::None) return target;
  return written_url_target(markdown::resolve_escapes(text));
}

// --- Style sheets -----------------------------------------------------------

// A style sheet with its escapes resolved ("\75 rl(" is "url(", "\:" is ":").
std::string css_unescaped(std::string_view css) {
  std::string out;
  out.reserve(css.size());
  for (std::size_t i = 0; i < css.size(); ++i) {
    if (css[i] != '\\') {
      out += css[i];
      continue;
    }
    if (i + 1 >= css.size()) break;
    std::size_t j = i + 1;
    char32_t code_point = 0;
    while (j < css.size() && j < i + 7 && std::isxdigit(static_cast<unsigned char>(css[j])) != 0) {
      const char h = lower(css[j]);
      code_point = code_point * 16 + static_cast<char32_t>(is_ascii_digit(h) ? h - '0' : h - 'a' + 10);
      ++j;
    }
    if (j > i + 1) {
      if (code_point == 0 || code_point > 0x10FFFF || (code_point >= 0xD800 && code_point <= 0xDFFF))
        code_point = 0xFFFD;
      text::append_utf8(out, code_point);
      if (j < css.size() && is_html_space(css[j])) ++j;
      i = j - 1;
    } else if (css[j] == '\n' || css[j] == '\r' || css[j] == '\f') {
      i = j;  // a line continued
    } else {
      out += css[j];
      i = j;
    }
  }
  return out;
}

// The value of a "url(…)" or of the string after "@import" at `from`, with
// the blanks around it and its quotes taken off, and where it ends.
std::pair<std::string_view, std::size_t> css_value(std::string_view css, std::size_t from, char close) {
  std::size_t i = from;
  while (i < css.size() && is_html_space(css[i])) ++i;
  if (i < css.size() && (css[i] == '"' || css[i] == '\'')) {
    const char quote = css[i++];
    const std::size_t end = std::min(css.find(quote, i), css.size());
    return {css.substr(i, end - i), end};
  }
  if (close == 0) return {std::string_view(), i};
  const std::size_t end = std::min(css.find(close, i), css.size());
  std::string_view value = css.substr(i, end - i);
  while (!value.empty() && is_html_space(value.back())) value.remove_suffix(1);
  return {value, end};
}

Target css_functions_target(std::string_view css) {
  for (std::size_t at = find_ignoring_case(css, "url(", 0); at != std::string_view::npos;) {
    const auto [value, end] = css_value(css, at + 4, ')');
    if (!public_target(value)) return Target::Picture;
    at = find_ignoring_case(css, "url(", std::max(end, at + 4));
  }
  for (std::size_t at = find_ignoring_case(css, "@import", 0); at != std::string_view::npos;) {
    const auto [value, end] = css_value(css, at + 7, 0);  // "@import url(…)" is read as a "url("
    if (!value.empty() && !public_target(value)) return Target::Picture;
    at = find_ignoring_case(css, "@import", std::max(end, at + 7));
  }
  return Target::None;
}

// A style sheet ("<style>" content, a "style" attribute, its character
// references resolved by the caller): every "url(…)" and "@import" target,
// and every address written into it, read as written and with its escapes
// resolved.
Target css_target(std::string_view css) {
  for (const std::string& text : {std::string(css), css_unescaped(css)}) {
    if (css_functions_target(text) != Target::None) return Target::Picture;
    if (text_target(text) != Target::None) return Target::Picture;
  }
  return Target::None;
}

// --- Tags and constructs ----------------------------------------------------

struct HtmlTag {
  bool closing = false;
  bool self_closing = false;
  std::string name;                                             // lower case
  std::vector<std::pair<std::string, std::string>> attributes;  // lower-case names, values as written
};

// One piece of raw HTML: a start or end tag, a "style" or "script" element
// through its end tag, or a comment, CDATA section, processing instruction or
// declaration, with the target that is not public it holds, if any.
struct Piece {
  std::size_t start = 0;
  std::size_t end = 0;
  HtmlTag tag;              // empty name for a construct
  bool construct = false;   // a comment, CDATA section, processing instruction or declaration
  bool raw_text = false;    // a "style" or "script" element: `end` is past its end tag, if any
  bool raw_closed = false;  // that end tag stands in the text
  Target target = Target::None;
  // An element of `kWholeElements` whose start tag with a target that is not
  // public stands inside the construct where its tags count as markup
  // (markup_start), and whose end tag does not.
  std::optional<std::string> left_open;
};

bool is_raw_text_element(std::string_view name) { return name == "style" || name == "script"; }

// Reads the tag starting at `pos` ("<" then a letter, or "</" then one), as
// leniently as a browser reads one: a tag that never ends runs to the end of
// the text, and so does an attribute value whose quote never closes.
std::pair<HtmlTag, std::size_t> read_tag(std::string_view html, std::size_t pos) {
  HtmlTag tag;
  std::size_t i = pos + 1;
  if (html[i] == '/') {
    tag.closing = true;
    ++i;
  }
  while (i < html.size() && !is_html_space(html[i]) && html[i] != '/' && html[i] != '>')
    tag.name += lower(html[i++]);
  while (i < html.size() && html[i] != '>') {
    if (is_html_space(html[i]) || html[i] == '/') {
      tag.self_closing = html[i] == '/';
      ++i;
      continue;
    }
    tag.self_closing = false;
    std::string name;
    while (i < html.size() && !is_html_space(html[i]) && html[i] != '/' && html[i] != '>' && html[i] != '=')
      name += lower(html[i++]);
    if (name.empty()) name += html[i++];  // a stray "=": a name of its own, as browsers read it
    std::size_t j = i;
    while (j < html.size() && is_html_space(html[j])) ++j;
    std::string value;
    if (j < html.size() && html[j] == '=') {
      ++j;
      while (j < html.size() && is_html_space(html[j])) ++j;
      if (j < html.size() && (html[j] == '"' || html[j] == '\'')) {
        const char quote = html[j++];
        const std::size_t close = std::min(html.find(quote, j), html.size());
        value = html.substr(j, close - j);
        j = std::min(close + 1, html.size());
      } else {
        const std::size_t start = j;
        while (j < html.size() && !is_html_space(html[j]) && html[j] != '>') ++j;
        value = html.substr(start, j - start);
      }
      i = j;
    }
    tag.attributes.emplace_back(std::move(name), std::move(value));
  }
  return {std::move(tag), std::min(i + 1, html.size())};
}

// The URLs an attribute's value names: a candidate list's first pieces for
// "srcset", the white-space separated pieces for "ping", else the value.
std::vector<std::string_view> target_urls(std::string_view attribute, std::string_view value) {
  std::vector<std::string_view> urls;
  const auto pieces = [&](std::string_view text) {
    std::size_t i = 0;
    while (i < text.size()) {
      while (i < text.size() && is_html_space(text[i])) ++i;
      const std::size_t start = i;
      while (i < text.size() && !is_html_space(text[i])) ++i;
      if (i > start) urls.push_back(text.substr(start, i - start));
      if (attribute == "srcset") return;
    }
  };
  if (attribute == "srcset") {
    for (std::size_t start = 0; start <= value.size();) {
      const std::size_t comma = std::min(value.find(',', start), value.size());
      pieces(value.substr(start, comma - start));
      start = comma + 1;
    }
  } else if (attribute == "ping") {
    pieces(value);
  } else {
    urls.push_back(value);
  }
  return urls;
}

Target document_target(std::string_view html, int depth);

// Whether one attribute holds a target that is not public: a link
// attribute's URLs, a style's, a frame's document ("srcdoc", read as the
// HTML it is), and any address written into any attribute's value.
bool private_attribute(std::string_view name, std::string_view value, int depth) {
  if (listed(kTargetAttributes, name)) {
    const std::vector<std::string_view> urls = target_urls(name, value);
    if (!std::all_of(urls.begin(), urls.end(), public_target)) return true;
  }
  if (name == "style" && css_target(markdown::resolve_escapes(value)) != Target::None) return true;
  if (name == "srcdoc" && (document_target(value, depth + 1) != Target::None ||
                           document_target(markdown::resolve_escapes(value), depth + 1) != Target::None))
    return true;
  return text_target(value) != Target::None;
}

Target private_target(const HtmlTag& tag, int depth) {
  if (tag.closing) return Target::None;
  for (const auto& [name, value] : tag.attributes) {
    if (!private_attribute(name, value, depth)) continue;
    return listed(kPictureElements, tag.name) || listed(kPictureAttributes, name) ? Target::Picture
                                                                                  : Target::Link;
  }
  return Target::None;
}

// The end of the construct whose content starts at `from` and ends with
// `terminator`, and where its content ends; the end of the text for both
// when it never ends.
std::pair<std::size_t, std::size_t> construct_end(std::string_view html, std::size_t from,
                                                  std::string_view terminator) {
  const std::size_t at = html.find(terminator, from);
  if (at == std::string_view::npos) return {html.size(), html.size()};
  return {at + terminator.size(), at};
}

struct Erasing {
  std::string name;
  std::size_t depth = 1;
};

// Follows the element being taken out past one piece; true while it lasts.
bool erase_through(Erasing& erasing, const Piece& piece) {
  if (piece.construct || piece.tag.name != erasing.name || piece.tag.self_closing) return true;
  if (piece.raw_text && piece.raw_closed) return true;  // a whole element of its own
  if (!piece.tag.closing) {
    ++erasing.depth;
    return true;
  }
  return --erasing.depth > 0;
}

std::optional<Piece> next_piece(std::string_view html, std::size_t pos, int depth, bool constructs);

// The content of a comment, CDATA section, processing instruction or
// declaration: the addresses written into it, and the tags in it. Each tag
// with a target that is not public makes the construct's; the tags from
// `markup_from` on (markup_start) are read as markup too, so an element
// opened there and not closed inside is left open past the construct.
void read_construct(std::string_view content, std::size_t markup_from, int depth, Piece& piece) {
  std::optional<Erasing> erasing;
  for (std::optional<Piece> inner = next_piece(content, 0, depth, false); inner;
       inner = next_piece(content, inner->end, depth, false)) {
    if (erasing) {
      if (!erase_through(*erasing, *inner)) erasing.reset();
      continue;
    }
    if (inner->target == Target::None) continue;
    if (piece.target == Target::None) piece.target = inner->target;
    if (inner->start >= markup_from && listed(kWholeElements, inner->tag.name) && !inner->tag.self_closing)
      erasing = Erasing{inner->tag.name};
  }
  if (erasing) piece.left_open = erasing->name;
  if (piece.target == Target::None) piece.target = text_target(content);
}

// Where, in a construct's content, tags are read as markup: in a comment,
// after its first "--!>", where a browser ends it (both readers end it at
// "-->", and before that it hides whatever it holds); in a CDATA section, a
// processing instruction or a declaration, which browsers read as bogus
// comments ended at differing places, from its start, as if the construct
// were not there.
std::size_t markup_start(std::string_view content, bool comment) {
  if (!comment) return 0;
  const std::size_t at = content.find("--!>");
  return at == std::string_view::npos ? content.size() : at + 4;
}

// The next piece at or after `pos`; comments and the like are pieces of
// their own only with `constructs` (inside one, they are text).
std::optional<Piece> next_piece(std::string_view html, std::size_t pos, int depth, bool constructs) {
  while (true) {
    pos = html.find('<', pos);
    if (pos == std::string_view::npos || pos + 1 >= html.size()) return std::nullopt;
    const std::string_view rest = html.substr(pos);
    if (constructs && (rest[1] == '!' || rest[1] == '?')) {
      Piece piece;
      piece.start = pos;
      piece.construct = true;
      std::size_t content_start = pos + 2;
      std::pair<std::size_t, std::size_t> end;
      if (rest.starts_with("<!-->")) {
        end = {pos + 5, pos + 4};
        content_start = pos + 4;
      } else if (rest.starts_with("<!--->")) {
        end = {pos + 6, pos + 4};
        content_start = pos + 4;
      } else if (rest.starts_with("<!--")) {
        content_start = pos + 4;
        end = construct_end(html, content_start, "-->");
      } else if (rest.starts_with("<![CDATA[")) {
        content_start = pos + 9;
        end = construct_end(html, content_start, "]]>");
      } else if (rest[1] == '?') {
        end = construct_end(html, content_start, "?>");
      } else {
        end = construct_end(html, content_start, ">");
      }
      piece.end = end.first;
      const std::string_view content = html.substr(content_start, end.second - content_start);
      read_construct(content, markup_start(content, rest.starts_with("<!--")), depth, piece);
      return piece;
    }
    const std::size_t name_at = pos + (rest[1] == '/' ? 2 : 1);
    if (name_at >= html.size() || !is_ascii_letter(html[name_at])) {
      ++pos;
      continue;
    }
    Piece piece;
    piece.start = pos;
    std::tie(piece.tag, piece.end) = read_tag(html, pos);
    piece.target = private_target(piece.tag, depth);
    if (!piece.tag.closing && !piece.tag.self_closing && is_raw_text_element(piece.tag.name)) {
      // Its content is text to the reader, never markup, and a browser
      // shows none of it.
      piece.raw_text = true;
      const std::size_t close = find_ignoring_case(html, "</" + piece.tag.name, piece.end);
      const std::string_view content = html.substr(piece.end, std::min(close, html.size()) - piece.end);
      piece.raw_closed = close != std::string_view::npos;
      piece.end = piece.raw_closed ? read_tag(html, close).second : html.size();
      if (piece.target == Target::None) {
        piece.target =
            piece.tag.name == "style" ? css_target(markdown::resolve_escapes(content)) : text_target(content);
      }
    }
    return piece;
  }
}

// Whether an HTML document (a frame's "srcdoc") holds a target that is not
// public anywhere: its tags, constructs and style sheets.
Target document_target(std::string_view html, int depth) {
  if (html.find('<') == std::string_view::npos) return Target::None;
  if (depth > kMaxDocumentDepth) return Target::Picture;
  for (std::optional<Piece> piece = next_piece(html, 0, depth, true); piece;
       piece = next_piece(html, piece->end, depth, true)) {
    if (piece->target != Target::None) return Target::Picture;
  }
  return Target::None;
}

// The text of inline nodes up to the first raw HTML node that holds the end
// tag `close` (lower case, "</style"), that node's text before it included.
// Returns whether that end tag was found.
bool text_through_end_tag(std::span<const rich_text::InlineNode> nodes, std::string_view close,
                          std::string& out) {
  for (const rich_text::InlineNode& node : nodes) {
    if (node.node.kind == rich_text::InlineKind::RawExtension) {
      const std::size_t at = find_ignoring_case(node.node.value, close, 0);
      out.append(node.node.value, 0, std::min(at, node.node.value.size()));
      if (at != std::string_view::npos) return true;
    } else if (node.node.kind == rich_text::InlineKind::SoftBreak) {
      out += '\n';
    } else {
      out += node.node.value;
    }
    if (text_through_end_tag(node.children, close, out)) return true;
  }
  return false;
}

// Whether an element of `kWholeElements` taken out from after a piece of a
// text's raw HTML ends there: its end tag comes later (`erase_through`
// reaches it). Read over the pieces of every raw HTML node in the order the
// replacement meets them, once, from the back: per element name, the lowest
// count of its start tags less its end tags over the pieces from each one on.
class EndTags {
 public:
  explicit EndTags(const rich_text::InlineNodes& nodes) {
    std::vector<std::pair<std::size_t, int>> steps;  // per piece: the element's index, +1 or -1 (or 0)
    collect(nodes, steps);
    for (std::vector<int>& lowest : m_lowest) lowest.assign(steps.size() + 1, 0);
    for (std::size_t i = steps.size(); i-- > 0;) {
      for (std::size_t k = 0; k < kWholeElements.size(); ++k) {
        const int step = steps[i].first == k ? steps[i].second : 0;
        m_lowest[k][i] = std::min(step, step + m_lowest[k][i + 1]);
      }
    }
  }

  // Whether the element `name` taken out from after piece `index` ends.
  [[nodiscard]] bool ends_after(std::size_t index, std::string_view name) const {
    const auto it = std::find(kWholeElements.begin(), kWholeElements.end(), name);
    if (it == kWholeElements.end()) return true;
    const std::vector<int>& lowest = m_lowest[static_cast<std::size_t>(it - kWholeElements.begin())];
    return index + 1 < lowest.size() && lowest[index + 1] < 0;
  }

 private:
  static void collect(const rich_text::InlineNodes& nodes, std::vector<std::pair<std::size_t, int>>& steps) {
    for (const rich_text::InlineNode& node : nodes) {
      if (node.node.kind != rich_text::InlineKind::RawExtension) {
        if (node.node.is_container()) collect(node.children, steps);
        continue;
      }
      const std::string_view text = node.node.value;
      for (std::optional<Piece> piece = next_piece(text, 0, 0, true); piece;
           piece = next_piece(text, piece->end, 0, true)) {
        const auto it = std::find(kWholeElements.begin(), kWholeElements.end(), piece->tag.name);
        const bool counts = !piece->construct && !piece->tag.self_closing &&
                            !(piece->raw_text && piece->raw_closed) && it != kWholeElements.end();
        steps.emplace_back(
            counts ? static_cast<std::size_t>(it - kWholeElements.begin()) : kWholeElements.size(),
            piece->tag.closing ? -1 : 1);
      }
    }
  }

  std::array<std::vector<int>, kWholeElements.size()> m_lowest;
};

// One pass over a text's nodes in order, carrying the element being taken
// out from node to node until its end tag. An element whose end tag never
// comes loses its start tag alone: what follows is the document's own text.
class TargetReplacer {
 public:
  explicit TargetReplacer(const rich_text::InlineNodes& nodes) : m_end_tags(nodes) {}

  bool replace(rich_text::InlineNodes& nodes, bool in_link) {
    rich_text::InlineNodes out;
    out.reserve(nodes.size());
    // Nodes before this index were read as the content of an earlier "style"
    // or "script" element whose end tag stands in a later node.
    std::size_t read_until = 0;
    for (std::size_t i = 0; i < nodes.size(); ++i) {
      rich_text::InlineNode& node = nodes[i];
      if (node.node.kind == rich_text::InlineKind::RawExtension) {
        html(nodes, i, in_link, read_until, out);
        continue;
      }
      if (node.node.is_container()) {
        const bool erasing = m_erasing.has_value();
        replace(node.children, in_link || node.node.kind == rich_text::InlineKind::Link);
        // A container the element began before keeps what follows its end.
        if (erasing && node.children.empty()) continue;
        out.push_back(std::move(node));
        continue;
      }
      if (m_erasing) {
        m_changed = true;
        continue;
      }
      out.push_back(std::move(node));
    }
    nodes = std::move(out);
    return m_changed;
  }

 private:
  // Whether a "style" or "script" element that starts in node `index` and
  // ends in a later one (inline HTML: the Markdown reader ends each node at
  // its tag) holds a target that is not public in the nodes between.
  Target content_target(const rich_text::InlineNodes& nodes, std::size_t index, std::string_view name,
                        std::size_t& read_until) {
    if (index < read_until) return Target::None;  // read already, as an earlier element's content
    std::string content;
    const std::span<const rich_text::InlineNode> rest(nodes.begin() + static_cast<std::ptrdiff_t>(index) + 1,
                                                      nodes.end());
    std::size_t through = nodes.size();
    for (std::size_t j = 0; j < rest.size(); ++j) {
      if (text_through_end_tag(rest.subspan(j, 1), "</" + std::string(name), content)) {
        through = index + 1 + j;
        break;
      }
    }
    read_until = through;
    return name == "style" ? css_target(content) : text_target(content);
  }

  void html(rich_text::InlineNodes& nodes, std::size_t index, bool in_link, std::size_t& read_until,
            rich_text::InlineNodes& out) {
    const rich_text::InlineNode& node = nodes[index];
    const std::string_view text = node.node.value;
    std::size_t kept_from = 0;
    const auto keep = [&](std::size_t end) {
      if (end > kept_from) {
        out.push_back(
            {rich_text::InlineNodeKind::raw_extension(std::string(text.substr(kept_from, end - kept_from))),
             node.source_range,
             {}});
      }
    };
    for (std::optional<Piece> piece = next_piece(text, 0, 0, true); piece;
         piece = next_piece(text, piece->end, 0, true), ++m_piece) {
      if (m_erasing) {
        if (!erase_through(*m_erasing, *piece)) {
          m_erasing.reset();
          kept_from = piece->end;
        }
        continue;
      }
      Target target = piece->target;
      if (target == Target::None && piece->raw_text && !piece->raw_closed)
        target = content_target(nodes, index, piece->tag.name, read_until);
      if (target == Target::None) continue;
      keep(piece->start);
      out.push_back(private_target_node(target == Target::Picture, in_link, node.source_range));
      m_changed = true;
      kept_from = piece->end;
      if (piece->construct) {
        if (piece->left_open && m_end_tags.ends_after(m_piece, *piece->left_open))
          m_erasing = Erasing{*piece->left_open};
      } else if (piece->raw_text ? !piece->raw_closed
                                 : listed(kWholeElements, piece->tag.name) && !piece->tag.self_closing &&
                                       m_end_tags.ends_after(m_piece, piece->tag.name)) {
        m_erasing = Erasing{piece->tag.name};
      }
    }
    if (m_erasing) {
      m_changed = m_changed || kept_from < text.size();
      return;
    }
    keep(text.size());
  }

  EndTags m_end_tags;
  std::size_t m_piece = 0;  // the index of the piece being read, over the whole text
  std::optional<Erasing> m_erasing;
  bool m_changed = false;
};

}  // namespace

rich_text::InlineNode private_target_node(bool image, bool in_link, rich_text::SourceRange range) {
  rich_text::InlineNode placeholder{rich_text::InlineNodeKind::text(std::string(
                                        image ? kPrivateImagePlaceholder : kPrivateLinkPlaceholder)),
                                    range,
                                    {}};
  if (in_link) return placeholder;
  return {image ? rich_text::InlineNodeKind::image("", "") : rich_text::InlineNodeKind::link("", ""),
          range,
          {std::move(placeholder)}};
}

bool replace_private_html_targets(rich_text::InlineNodes& nodes) {
  return TargetReplacer(nodes).replace(nodes, false);
}

std::optional<std::string_view> private_html_placeholder(std::string_view html) {
  for (std::optional<Piece> piece = next_piece(html, 0, 0, true); piece;
       piece = next_piece(html, piece->end, 0, true)) {
    if (piece->target == Target::Picture) return kPrivateImagePlaceholder;
    if (piece->target == Target::Link) return kPrivateLinkPlaceholder;
  }
  return std::nullopt;
}

}  // namespace orvo::core::share
