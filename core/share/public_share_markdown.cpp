#include "core/share/public_share_markdown.h"

#include <algorithm>
#include <array>
#include <cstdint>
#include <optional>
#include <vector>

#include "core/commonmark/commonmark_parser.h"
#include "core/markdown/markdown_export.h"
#include "core/text/utf8.h"
#include "core/url/url.h"

namespace orvo::core::share {
namespace {

// The length of the White_Space character at `offset`, or 0 when the
// character there is something else (a malformed byte included).
std::size_t whitespace_length_at(std::string_view text, std::size_t offset) {
  const auto decoded = text::decode_utf8_at(text, offset);
  return decoded && text::is_unicode_whitespace(decoded->code_point) ? decoded->length : 0;
}

// The first piece of `area` split at White_Space, leading white space skipped.
std::string_view first_piece(std::string_view area) {
  std::size_t start = 0;
  while (start < area.size()) {
    const std::size_t length = whitespace_length_at(area, start);
    if (length == 0) break;
    start += length;
  }
  std::size_t end = start;
  while (end < area.size() && whitespace_length_at(area, end) == 0) ++end;
  return area.substr(start, end - start);
}

std::string_view trim_angle_brackets(std::string_view text) {
  while (!text.empty() && (text.front() == '<' || text.front() == '>')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == '<' || text.back() == '>')) text.remove_suffix(1);
  return text;
}

bool is_link_blank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

// The ")" that closes an inline link whose destination area starts at
// `start`, read as Markdown reads it: a destination in angle brackets may
// hold ")", a bare one balanced parentheses and escapes, and a title may
// follow in quotes or parentheses. npos when the area is not one link's,
// and then the first ")" closes it. Replacing through the real close leaves
// no piece of the link (a ">)" or ")") behind as text.
std::size_t inline_link_close(std::string_view text, std::size_t start) {
  std::size_t i = start;
  const auto skip_blanks = [&] {
    while (i < text.size() && is_link_blank(text[i])) ++i;
  };
  skip_blanks();
  if (i < text.size() && text[i] == '<') {
    for (++i; i < text.size() && text[i] != '>'; ++i) {
      if (text[i] == '\n' || text[i] == '<') return std::string_view::npos;
      if (text[i] == '\\') ++i;
    }
    if (i >= text.size()) return std::string_view::npos;
    ++i;
  } else {
    int depth = 0;
    for (; i < text.size() && !is_link_blank(text[i]); ++i) {
      if (text[i] == '\\') {
        ++i;
      } else if (text[i] == '(') {
        ++depth;
      } else if (text[i] == ')') {
        if (depth == 0) break;
        --depth;
      }
    }
    if (depth != 0) return std::string_view::npos;
  }
  skip_blanks();
  if (i < text.size() && (text[i] == '"' || text[i] == '\'' || text[i] == '(')) {
    const char end = text[i] == '(' ? ')' : text[i];
    for (++i; i < text.size() && text[i] != end; ++i) {
      if (text[i] == '\\') ++i;
    }
    if (i >= text.size()) return std::string_view::npos;
    ++i;
    skip_blanks();
  }
  return i < text.size() && text[i] == ')' ? i : std::string_view::npos;
}

// A replacement of the bytes [start, end) of a text; a pass's edits come in
// text order and never overlap.
struct Edit {
  std::size_t start = 0;
  std::size_t end = 0;
  std::string replacement;
};

std::string apply_edits(std::string_view text, const std::vector<Edit>& edits) {
  std::string out;
  std::size_t pos = 0;
  for (const Edit& edit : edits) {
    if (edit.start < pos || edit.end > text.size()) continue;  // never overlapping; kept safe anyway
    out.append(text.substr(pos, edit.start - pos));
    out += edit.replacement;
    pos = edit.end;
  }
  out.append(text.substr(pos));
  return out;
}

// Every "[[" through the next "]]".
std::vector<Edit> internal_reference_edits(std::string_view text) {
  std::vector<Edit> edits;
  std::size_t pos = 0;
  while (true) {
    const std::size_t open = text.find("[[", pos);
    if (open == std::string_view::npos) break;
    const std::size_t close = text.find("]]", open + 2);
    if (close == std::string_view::npos) break;
    edits.push_back({open, close + 2, std::string(kInternalReferencePlaceholder)});
    pos = close + 2;
  }
  return edits;
}

constexpr std::array<std::string_view, 3> kPrivateUriPrefixes = {"file://", "orvo-plen://", "attachment://"};

// Every token of one private-URI prefix, left to right. A replacement never
// makes a new match: the placeholder holds no prefix, and no prefix contains
// "[" or the bytes that end a token.
std::vector<Edit> private_uri_edits(std::string_view text, std::string_view prefix) {
  std::vector<Edit> edits;
  std::size_t pos = 0;
  while (true) {
    const std::size_t match = text.find(prefix, pos);
    if (match == std::string_view::npos) break;
    std::size_t end = match + 1;
    while (end < text.size()) {
      const char c = text[end];
      if (c == ')' || c == '>' || c == ']' || whitespace_length_at(text, end) > 0) break;
      ++end;
    }
    edits.push_back({match, end, std::string(kPrivateUriPlaceholder)});
    pos = end;
  }
  return edits;
}

// Every link or image whose destination is not public, as the text reads
// once the earlier ones are replaced: the "[" that opens an element may be
// the first byte of an earlier placeholder, which the element then swallows.
std::vector<Edit> destination_edits(std::string_view text) {
  std::vector<Edit> edits;
  std::size_t scan = 0;
  while (true) {
    const std::size_t bracket = text.find("](", scan);
    if (bracket == std::string_view::npos) break;
    const std::size_t area_start = bracket + 2;
    std::size_t close = inline_link_close(text, area_start);
    if (close == std::string_view::npos) close = text.find(')', area_start);
    if (close == std::string_view::npos) break;
    const std::string_view area = text.substr(area_start, close - area_start);
    scan = close + 1;
    if (is_public_http_destination(trim_angle_brackets(first_piece(area)))) continue;
    // The text before `bracket` is the original from the last replacement's
    // end on, and that replacement's placeholder (one "[", its first byte)
    // before it.
    const std::size_t floor = edits.empty() ? 0 : edits.back().end;
    std::size_t open = bracket > floor ? text.rfind('[', bracket - 1) : std::string_view::npos;
    if (open != std::string_view::npos && open < floor) open = std::string_view::npos;
    if (open == std::string_view::npos) {
      if (edits.empty()) continue;
      open = edits.back().start;
      edits.pop_back();
    }
    // What stands just before the "[": the original text, or the closing
    // bracket of an earlier placeholder.
    const std::size_t before_floor = edits.empty() ? 0 : edits.back().end;
    const bool image = open > before_floor && text[open - 1] == '!';
    const std::size_t start = image ? open - 1 : open;
    edits.push_back(
        {start, close + 1, std::string(image ? kPrivateImagePlaceholder : kPrivateLinkPlaceholder)});
  }
  return edits;
}

// A Markdown text as its reader sees the words in it: a backslash escape or
// a character reference inside a text run stands for the character it
// writes; everything else (markup, code, destinations, HTML) reads as it
// stands. The passes look for what they replace in this view, so the text
// the person wrote is found whatever the export escaped, and each edit of
// the view replaces the Markdown that wrote it: a character's escape goes
// with it, never half of it.
class WrittenText {
 public:
  // A text that is no Markdown (a title): it reads as it stands.
  [[nodiscard]] static WrittenText verbatim(std::string text) {
    WrittenText written(std::move(text));
    written.append_verbatim(0, written.m_markdown.size());
    written.m_origin.push_back(written.m_markdown.size());
    return written;
  }

  [[nodiscard]] static WrittenText of_markdown(std::string text) {
    WrittenText written(std::move(text));
    const std::string& markdown = written.m_markdown;
    const markdown::CommonMarkTree tree = markdown::parse_commonmark(markdown);
    std::size_t pos = 0;
    markdown::TreeWalker walker(tree);
    while (walker.next()) {
      const markdown::NodeId id = walker.node();
      if (tree.kind(id) != markdown::NodeKind::Text) continue;
      const markdown::ByteRange range = tree.range(id);
      const std::string_view literal = tree.literal(id);
      if (range.start < pos || range.end > markdown.size() || range.end <= range.start) continue;
      if (std::string_view(markdown).substr(range.start, range.end - range.start) == literal) continue;
      written.append_verbatim(pos, range.start);
      written.m_view += literal;
      written.m_origin.resize(written.m_view.size(), range.start);
      pos = range.end;
    }
    written.append_verbatim(pos, markdown.size());
    written.m_origin.push_back(markdown.size());
    return written;
  }

  [[nodiscard]] const std::string& view() const { return m_view; }
  [[nodiscard]] const std::string& markdown() const { return m_markdown; }
  [[nodiscard]] std::string take_markdown() { return std::move(m_markdown); }

  // The offset of the view where the Markdown from `offset` on is read.
  [[nodiscard]] std::size_t view_offset(std::size_t offset) const {
    return static_cast<std::size_t>(std::lower_bound(m_origin.begin(), m_origin.end(), offset) -
                                    m_origin.begin());
  }

  // Applies edits of the view (in order, not overlapping) to both texts. An
  // edit that begins or ends inside one character's escape takes all of it.
  void apply(const std::vector<Edit>& edits) {
    if (edits.empty()) return;
    std::string markdown;
    std::string view;
    std::vector<std::size_t> origin;
    std::size_t done = 0;
    const auto copy_to = [&](std::size_t end) {
      const std::size_t from = m_origin[done];
      for (std::size_t i = done; i < end; ++i) origin.push_back(m_origin[i] - from + markdown.size());
      markdown.append(m_markdown, from, m_origin[end] - from);
      view.append(m_view, done, end - done);
    };
    for (const Edit& edit : edits) {
      std::size_t start = std::min(edit.start, m_view.size());
      while (start > done && inside(start)) --start;
      start = std::max(start, done);
      std::size_t end = std::clamp(edit.end, start, m_view.size());
      while (end < m_view.size() && inside(end)) ++end;
      copy_to(start);
      for (std::size_t i = 0; i < edit.replacement.size(); ++i) origin.push_back(markdown.size() + i);
      markdown += edit.replacement;
      view += edit.replacement;
      done = end;
    }
    copy_to(m_view.size());
    origin.push_back(markdown.size());
    m_markdown = std::move(markdown);
    m_view = std::move(view);
    m_origin = std::move(origin);
  }

 private:
  explicit WrittenText(std::string markdown) : m_markdown(std::move(markdown)) {}

  void append_verbatim(std::size_t start, std::size_t end) {
    for (std::size_t i = start; i < end; ++i) m_origin.push_back(i);
    m_view.append(m_markdown, start, end - start);
  }

  // A later byte of a character written as one escape.
  [[nodiscard]] bool inside(std::size_t i) const { return i > 0 && m_origin[i] == m_origin[i - 1]; }

  std::string m_markdown;
  std::string m_view;
  // Per byte of the view, the offset in the Markdown where its character's
  // writing starts (the same for every byte of one character written as an
  // escape, rising otherwise); one more entry, the Markdown's length, ends it.
  std::vector<std::size_t> m_origin;
};

// The placeholder of a link or image that a Markdown reader finds, or
// nothing when its destination is public.
std::optional<std::string_view> private_link_placeholder(const markdown::CommonMarkTree& tree,
                                                         markdown::NodeId id) {
  const markdown::NodeKind kind = tree.kind(id);
  if (kind != markdown::NodeKind::Link && kind != markdown::NodeKind::Image) return std::nullopt;
  if (is_public_http_destination(tree.destination(id))) return std::nullopt;
  return kind == markdown::NodeKind::Image ? kPrivateImagePlaceholder : kPrivateLinkPlaceholder;
}

// Every outermost link or image of the Markdown whose destination is not
// public, whole: a mention's label (the name of a document) is link text
// however many brackets it holds, which the search for the "[" before "]("
// would cut at the last of them.
std::vector<Edit> private_link_edits(const WrittenText& text) {
  const markdown::CommonMarkTree tree = markdown::parse_commonmark(text.markdown());
  std::vector<Edit> edits;
  std::vector<markdown::NodeId> stack{tree.root()};
  while (!stack.empty()) {
    const markdown::NodeId id = stack.back();
    stack.pop_back();
    if (const auto placeholder = private_link_placeholder(tree, id)) {
      const markdown::ByteRange range = tree.range(id);
      edits.push_back(
          {text.view_offset(range.start), text.view_offset(range.end), std::string(*placeholder)});
      continue;
    }
    for (markdown::NodeId child = tree.last_child(id); child != markdown::kNoNode;
         child = tree.previous_sibling(child))
      stack.push_back(child);
  }
  return edits;
}

// The three text passes in their order, each looking at the text as written;
// in Markdown, before the destination pass, every link a reader finds that
// is not public goes whole.
std::string cleaned(WrittenText text, bool is_markdown) {
  text.apply(internal_reference_edits(text.view()));
  for (const std::string_view prefix : kPrivateUriPrefixes)
    text.apply(private_uri_edits(text.view(), prefix));
  if (is_markdown) text.apply(private_link_edits(text));
  text.apply(destination_edits(text.view()));
  return text.take_markdown();
}

bool ipv4_is_public(const std::array<std::uint8_t, 4>& a) {
  const std::uint32_t value = (std::uint32_t{a[0]} << 24) | (std::uint32_t{a[1]} << 16) |
                              (std::uint32_t{a[2]} << 8) | std::uint32_t{a[3]};
  if (value == 0 || value == 0xFFFFFFFFu) return false;
  struct Net {
    std::uint32_t base;
    int bits;
  };
  static constexpr Net kPrivate[] = {
      {0x0A000000u, 8},  {0x7F000000u, 8},  {0xA9FE0000u, 16}, {0xAC100000u, 12},
      {0xC0A80000u, 16}, {0xE0000000u, 4},  {0x64400000u, 10}, {0xC0000000u, 24},
      {0xC0000200u, 24}, {0xC6120000u, 15}, {0xC6336400u, 24}, {0xCB007100u, 24},
  };
  return std::none_of(std::begin(kPrivate), std::end(kPrivate), [value](const Net& net) {
    const std::uint32_t mask = ~std::uint32_t{0} << (32 - net.bits);
    return (value & mask) == net.base;
  });
}

bool ipv6_is_public(const std::array<std::uint16_t, 8>& p) {
  const bool upper_zero = std::all_of(p.begin(), p.begin() + 5, [](std::uint16_t v) { return v == 0; });
  if (upper_zero && p[5] == 0xFFFF) {
    return ipv4_is_public({static_cast<std::uint8_t>(p[6] >> 8), static_cast<std::uint8_t>(p[6]),
                           static_cast<std::uint8_t>(p[7] >> 8), static_cast<std::uint8_t>(p[7])});
  }
  if (upper_zero && p[5] == 0 && p[6] == 0 && (p[7] == 0 || p[7] == 1)) return false;  // :: and ::1
  if ((p[0] & 0xFFC0) == 0xFE80) return false;                                         // link-local
  if ((p[0] & 0xFF00) == 0xFF00) return false;                                         // multicast
  if ((p[0] & 0xFE00) == 0xFC00) return false;                                         // unique local
  return true;
}

bool domain_is_public(std::string_view domain) {
  // "localhost." names the same host as "localhost" (an absolute DNS name).
  while (!domain.empty() && domain.back() == '.') domain.remove_suffix(1);
  if (domain.find('.') == std::string_view::npos) return false;
  return domain != "localhost" && !domain.ends_with(".localhost") && !domain.ends_with(".local");
}

std::string escaped_html(std::string_view html) {
  std::string out;
  for (const char c : html) {
    if (c == '<') {
      out += "&lt;";
    } else {
      out += c;
    }
  }
  return out;
}

// The placeholder with its brackets escaped: it can neither open a link nor
// be the label of one.
std::string escaped_placeholder(std::string_view placeholder) {
  return "\\[" + std::string(placeholder.substr(1, placeholder.size() - 2)) + "\\]";
}

// A GFM delimiter row ("|---|:--:|"), container markers and indentation
// before it skipped.
bool is_delimiter_row(std::string_view line) {
  const std::size_t start = line.find_first_not_of(" \t>");
  if (start == std::string_view::npos) return false;
  line.remove_prefix(start);
  return line.find('-') != std::string_view::npos &&
         line.find_first_not_of(" \t|:-\r") == std::string_view::npos;
}

// A paragraph or heading that a reader with GFM tables may take for a table:
// a line after its first one is a delimiter row. Such a reader splits the
// lines into cells at every "|" not after a backslash, even inside a code
// span or a link, and what was code or a destination could then read as HTML.
bool may_read_as_table(std::string_view block) {
  std::size_t pos = block.find('\n');
  while (pos != std::string_view::npos) {
    const std::size_t end = block.find('\n', pos + 1);
    if (is_delimiter_row(block.substr(pos + 1, end == std::string_view::npos ? end : end - pos - 1)))
      return true;
    pos = end;
  }
  return false;
}

// `text` with a backslash before every "|" that has none: the same code,
// destination and link text to CommonMark, one cell to a GFM table.
std::optional<std::string> escaped_pipes(std::string_view text) {
  std::string out;
  bool changed = false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '|' && (i == 0 || text[i - 1] != '\\')) {
      out += '\\';
      changed = true;
    }
    out += text[i];
  }
  if (!changed) return std::nullopt;
  return out;
}

bool may_open_html(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '/' || c == '!' || c == '?';
}

// A text run with every "<" that may begin an HTML block written as "&lt;":
// one that is not escaped, comes before a letter, "/", "!" or "?" and has
// only indentation and container or list markers before it on its line.
// CommonMark readers of other versions know other block tag names ("<source"
// opens an HTML block in 0.30, not in 0.31), and such a block needs no
// complete tag. Nothing when the run holds no such "<".
std::optional<std::string> escaped_block_openers(std::string_view text, markdown::ByteRange range) {
  std::string out;
  bool changed = false;
  for (std::size_t i = range.start; i < range.end; ++i) {
    const char c = text[i];
    if (c == '<' && i + 1 < text.size() && may_open_html(text[i + 1])) {
      std::size_t backslashes = 0;
      while (backslashes < i && text[i - 1 - backslashes] == '\\') ++backslashes;
      const std::size_t line_end = text.find_last_of("\r\n", i);
      const std::size_t line_start = line_end == std::string_view::npos ? 0 : line_end + 1;
      const bool at_line_start =
          text.substr(line_start, i - line_start).find_first_not_of(" \t>*+-.)0123456789") ==
          std::string_view::npos;
      if (backslashes % 2 == 0 && at_line_start) {
        out += "&lt;";
        changed = true;
        continue;
      }
    }
    out += c;
  }
  if (!changed) return std::nullopt;
  return out;
}

// The edits of one reading, in text order: raw HTML written as text, each
// outermost link or image that is not public replaced, text that another
// reader may take for the start of an HTML block escaped, and the pipes
// inside code spans, links and images of a block that may read as a table
// escaped.
std::vector<Edit> unsafe_markup_edits(std::string_view text, bool escape_placeholders) {
  const markdown::CommonMarkTree tree = markdown::parse_commonmark(text);
  std::vector<Edit> edits;
  struct Visit {
    markdown::NodeId id;
    bool in_table;
  };
  std::vector<Visit> stack{{tree.root(), false}};
  while (!stack.empty()) {
    const auto [id, inherited_table] = stack.back();
    stack.pop_back();
    const markdown::NodeKind kind = tree.kind(id);
    const markdown::ByteRange range = tree.range(id);
    const std::string_view source = text.substr(range.start, range.end - range.start);
    if (kind == markdown::NodeKind::HtmlInline || kind == markdown::NodeKind::HtmlBlock) {
      edits.push_back({range.start, range.end, escaped_html(source)});
      continue;
    }
    if (const auto placeholder = private_link_placeholder(tree, id)) {
      edits.push_back({range.start, range.end,
                       escape_placeholders ? escaped_placeholder(*placeholder) : std::string(*placeholder)});
      continue;
    }
    if (kind == markdown::NodeKind::Text) {
      if (auto escaped = escaped_block_openers(text, range))
        edits.push_back({range.start, range.end, *std::move(escaped)});
      continue;
    }
    if (inherited_table && (kind == markdown::NodeKind::Code || kind == markdown::NodeKind::Link ||
                            kind == markdown::NodeKind::Image)) {
      if (auto escaped = escaped_pipes(source)) {
        edits.push_back({range.start, range.end, *std::move(escaped)});
        continue;
      }
    }
    const bool in_table =
        inherited_table || ((kind == markdown::NodeKind::Paragraph || kind == markdown::NodeKind::Heading) &&
                            may_read_as_table(source));
    const std::size_t first_child_index = stack.size();
    for (markdown::NodeId child = tree.first_child(id); child != markdown::kNoNode;
         child = tree.next_sibling(child)) {
      stack.push_back({child, in_table});
    }
    std::reverse(stack.begin() + static_cast<std::ptrdiff_t>(first_child_index), stack.end());
  }
  return edits;
}

// Readings with the plain placeholders first; should a placeholder keep
// forming a link (a definition labelled like it), escaped ones, which remove
// an unescaped "[" or "<" with every edit; past that, every "[" and "<" is
// written as a character reference, which no reader takes for markup.
constexpr int kPlainReadings = 4;
constexpr int kReadings = 16;

}  // namespace

std::string replace_internal_references(std::string_view text) {
  return apply_edits(text, internal_reference_edits(text));
}

std::string replace_private_uri_tokens(std::string_view text) {
  std::string out(text);
  for (const std::string_view prefix : kPrivateUriPrefixes)
    out = apply_edits(out, private_uri_edits(out, prefix));
  return out;
}

std::string sanitize_markdown_destinations(std::string_view text) {
  return apply_edits(text, destination_edits(text));
}

bool is_public_http_destination(std::string_view destination) {
  if (!destination.empty() && destination.front() == '#') return true;
  const std::optional<url::Url> parsed = url::parse(destination);
  if (!parsed) return false;
  if (!parsed->username.empty() || parsed->password) return false;
  switch (parsed->host_kind) {
    case url::HostKind::Domain: return domain_is_public(parsed->host);
    case url::HostKind::Ipv4: {
      const auto address = url::ipv4_address(*parsed);
      return address && ipv4_is_public(*address);
    }
    case url::HostKind::Ipv6: {
      const auto address = url::ipv6_address(*parsed);
      return address && ipv6_is_public(*address);
    }
  }
  return false;
}

std::string neutralize_share_markup(std::string markdown) {
  for (int reading = 0; reading < kReadings; ++reading) {
    const std::vector<Edit> edits = unsafe_markup_edits(markdown, reading >= kPlainReadings);
    if (edits.empty()) return markdown;
    markdown = apply_edits(markdown, edits);
  }
  std::string flattened;
  for (const char c : markdown) {
    if (c == '<') {
      flattened += "&lt;";
    } else if (c == '[') {
      flattened += "&#91;";
    } else {
      flattened += c;
    }
  }
  return flattened;
}

std::string public_share_markdown(const model::Document& document) {
  std::string title = document.title;
  std::replace(title.begin(), title.end(), '\n', ' ');
  std::replace(title.begin(), title.end(), '\r', ' ');
  title = cleaned(WrittenText::verbatim(std::string(text::trim_unicode_whitespace(title))), false);
  if (title.empty()) title = kUntitledShareTitle;
  const std::string body =
      cleaned(WrittenText::of_markdown(markdown::serialize_markdown(document.blocks, false)), true);
  std::string out = "# " + title + "\n\n";
  out += text::trim_unicode_whitespace(body);
  out += '\n';
  return neutralize_share_markup(std::move(out));
}

}  // namespace orvo::core::share
