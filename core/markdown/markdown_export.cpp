#include "core/markdown/markdown_export.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <cctype>
#include <deque>
#include <iterator>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <variant>

#include "core/commonmark/commonmark_parser.h"
#include "core/commonmark/entity_table.h"
#include "core/commonmark/unicode_tables.h"
#include "core/markdown/gfm_autolinks.h"
#include "core/markdown/list_nesting.h"
#include "core/markdown/markdown_import.h"
#include "core/rich_text/inline_markdown.h"
#include "core/rich_text/markdown_lines.h"
#include "core/text/utf8.h"

namespace orvo::core::markdown {
namespace {

using model::Block;
using model::BlockKind;
using rich_text::InlineKind;
using rich_text::InlineNode;
using rich_text::InlineNodes;
using rich_text::LeadingDefinitions;
using rich_text::TableAlignment;
using rich_text::TableRow;

// Where the inline Markdown stands: a paragraph may run over several lines,
// at the start of each of which a reader looks for a block's marker; a list
// item's, to-do's or quote's text stays on its one line, whose start is such
// a place too; a heading's text and a table cell stay on one line that no
// block marker opens (a cell is also trimmed when read back).
enum class LineMode { Flow, SingleLine, Heading, Cell };

bool is_ascii_punctuation(char c) {
  return (c >= 0x21 && c <= 0x2f) || (c >= 0x3a && c <= 0x40) || (c >= 0x5b && c <= 0x60) ||
         (c >= 0x7b && c <= 0x7e);
}

bool is_ascii_alnum(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}

bool is_ascii_letter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

void append_char_reference(std::string& out, char32_t code_point) {
  out += "&#";
  out += std::to_string(static_cast<std::uint32_t>(code_point));
  out += ';';
}

// "&" that could start an entity or character reference.
bool starts_reference(std::string_view text, std::size_t amp) {
  return amp + 1 < text.size() && (text[amp + 1] == '#' || is_ascii_letter(text[amp + 1]));
}

// Where a run of text stands, as far as its escapes depend on it.
struct TextPlace {
  bool line_start = false;
  bool block_start = false;  // at a line start where a reader looks for a block's marker
  bool line_end = false;
  bool after_opening_marker = false;   // right after an emphasis's or strikethrough's opening marker
  bool before_closing_marker = false;  // right before its closing one
  bool before_link = false;
};

// A reference CommonMark reads at `amp`: "&#" and 1 to 7 digits, "&#x" and
// 1 to 6 hex digits, or "&" and an entity's name, then ";".
bool is_character_reference(std::string_view text, std::size_t amp) {
  std::size_t pos = amp + 1;
  if (pos < text.size() && text[pos] == '#') {
    ++pos;
    const bool hex = pos < text.size() && (text[pos] == 'x' || text[pos] == 'X');
    if (hex) ++pos;
    const std::size_t digits_start = pos;
    while (pos < text.size() && pos - digits_start < 8 &&
           (hex ? std::isxdigit(static_cast<unsigned char>(text[pos])) != 0
                : text[pos] >= '0' && text[pos] <= '9'))
      ++pos;
    const std::size_t digits = pos - digits_start;
    return digits > 0 && digits <= (hex ? 6u : 7u) && pos < text.size() && text[pos] == ';';
  }
  const std::size_t name_start = pos;
  while (pos < text.size() && pos - name_start <= 32 && is_ascii_alnum(text[pos])) ++pos;
  return pos > name_start && pos < text.size() && text[pos] == ';' && is_ascii_letter(text[name_start]) &&
         markdown::lookup_entity(text.substr(name_start, pos - name_start)).has_value();
}

// Whether a "<" at `at` may begin raw HTML or an autolink: a letter, "/",
// "!" or "?" follows it.
bool may_open_html(std::string_view text, std::size_t at) {
  return at + 1 < text.size() &&
         (is_ascii_letter(text[at + 1]) || text[at + 1] == '/' || text[at + 1] == '!' || text[at + 1] == '?');
}

// Which web addresses are written as typed (`AddressWriting`): none, those
// whose run holds no bracket, backtick, "*" or "<" (what most often makes a
// text read back otherwise), or all.
enum class BareAddresses : std::uint8_t { None, Plain, All };

// A web address of a text run (as GFM's autolinks find one), to be written
// as typed (`bare`): inside it, and in what follows it up to white space
// (trailing punctuation the reader leaves out of the link, but not a
// backslash before it), only what CommonMark would read otherwise is
// escaped (a backslash before punctuation or at the run's end, "&" that
// starts a character reference), so that a GFM reader, which takes the
// address's characters as written, links what the person typed; a "<"
// right after it that can open no HTML is left bare too, which the reader
// ends the link at. Not `bare`: the address is escaped like the rest of the
// text. An address whose link would run on into a tag or a code span
// (`broken`) gets a backslash before its ":" or its "www." dot instead, the
// same character to CommonMark readers, so that no GFM reader links it:
// that link would take the tag's escape or the span's backtick, and the
// tag, or the code's text, would read as live HTML.
struct AddressWriting {
  std::size_t start = 0;
  std::size_t end = 0;
  std::size_t marker = 0;
  std::size_t bare_angle = std::string_view::npos;  // a "<" after it written bare
  bool bare = false;
  bool broken = false;
  [[nodiscard]] std::size_t extent_end() const {
    return bare_angle == std::string_view::npos ? end : std::max(end, bare_angle + 1);
  }
};

// Appends a run of literal text so that the inline parser reads it back as the
// same characters. Syntax characters get a backslash; line breaks, and
// whitespace at the edges of a line (which Markdown strips and the import
// reads as blank), become character references. Where a reader looks for a
// block's marker (`block_start`), the first punctuation character, and the
// "." or ")" after leading digits, are escaped too, so that no heading, list
// or quote marker, fence, setext underline, table delimiter or thematic break
// can arise there ("1\) first", "\# 1. Introduction"). Next to an emphasis's
// markers, white space would keep them from opening or closing, so it is a
// character reference there too. Before a link a final "!" is escaped, or the
// link would read as an image. Web addresses are written as `addresses`
// says. The offsets of the backslashes written before "*" and "_" go to
// `marker_escapes` when given; `bare_escapes` counts the escapes left out
// inside addresses.
void append_text(std::string& out, std::string_view text, TextPlace place,
                 std::vector<std::size_t>* marker_escapes = nullptr,
                 const std::vector<AddressWriting>* addresses = nullptr,
                 std::size_t* bare_escapes = nullptr) {
  const bool line_start = place.line_start;
  const bool block_start = place.block_start;
  std::size_t digits_end = 0;
  while (block_start && digits_end < text.size() && text[digits_end] >= '0' && text[digits_end] <= '9')
    ++digits_end;
  std::size_t next_address = 0;
  for (std::size_t pos = 0; pos < text.size();) {
    const std::optional<text::DecodedChar> decoded = text::decode_utf8_at(text, pos);
    if (!decoded) {
      out += text[pos++];
      continue;
    }
    const char32_t cp = decoded->code_point;
    const bool first = pos == 0;
    const bool last = pos + decoded->length == text.size();
    const bool at_line_edge = (first && line_start) || (last && place.line_end);
    const bool at_marker = (first && place.after_opening_marker) || (last && place.before_closing_marker);
    if (cp == '\n' || cp == '\r' || (at_line_edge && text::is_unicode_whitespace(cp)) ||
        (at_marker && markdown::is_commonmark_whitespace(cp))) {
      append_char_reference(out, cp);
      pos += decoded->length;
      continue;
    }
    if (cp >= 0x80) {
      out.append(text.substr(pos, decoded->length));
      pos += decoded->length;
      continue;
    }
    const AddressWriting* address = nullptr;
    if (addresses != nullptr) {
      while (next_address < addresses->size() && (*addresses)[next_address].extent_end() <= pos)
        ++next_address;
      if (next_address < addresses->size() && (*addresses)[next_address].start <= pos)
        address = &(*addresses)[next_address];
    }
    const char c = static_cast<char>(cp);
    bool escape = false;
    switch (c) {
      case '\\':
      case '`':
      case '*':
      case '~':
      case '[':
      case ']':
      case '<': escape = true; break;
      case '_':
        escape = !(pos > 0 && is_ascii_alnum(text[pos - 1]) && pos + 1 < text.size() &&
                   is_ascii_alnum(text[pos + 1]));
        break;
      case '&': escape = starts_reference(text, pos); break;
      default: break;
    }
    if (address != nullptr && address->bare && (pos < address->end || pos == address->bare_angle)) {
      bool needed = false;
      if (c == '\\') needed = last || is_ascii_punctuation(text[pos + 1]);
      if (c == '&') needed = is_character_reference(text, pos);
      if (escape && !needed && bare_escapes != nullptr) ++*bare_escapes;
      escape = needed;
    }
    if (address != nullptr && address->broken && pos == address->marker) escape = true;
    if (first && block_start && is_ascii_punctuation(c)) escape = true;
    if (block_start && pos > 0 && pos == digits_end && (c == '.' || c == ')')) escape = true;
    if (last && place.before_link && c == '!') escape = true;
    if (escape) {
      if (marker_escapes != nullptr && (c == '*' || c == '_')) marker_escapes->push_back(out.size());
      out += '\\';
    }
    out += c;
    ++pos;
  }
}

// Merges neighbouring text runs and drops empty ones and the children of
// leaves: the plain text stays the same, and line starts are seen whole.
InlineNodes normalized(const InlineNodes& nodes) {
  InlineNodes result;
  for (const InlineNode& node : nodes) {
    if (node.node.kind == InlineKind::Text) {
      if (node.node.value.empty()) continue;
      if (!result.empty() && result.back().node.kind == InlineKind::Text) {
        result.back().node.value += node.node.value;
        continue;
      }
      result.push_back(InlineNode{node.node, node.source_range, {}});
      continue;
    }
    InlineNode copy{node.node, node.source_range, {}};
    if (node.node.is_container()) copy.children = normalized(node.children);
    result.push_back(std::move(copy));
  }
  return result;
}

// One node of a tree in document order, with its depth: two trees with the
// same steps have the same nodes in the same nesting, wherever in a text
// they were read.
struct TreeStep {
  std::size_t depth = 0;
  const rich_text::InlineNodeKind* kind = nullptr;
  const InlineNode* node = nullptr;  // the node of the tree, when the step is one
  friend bool operator==(const TreeStep& a, const TreeStep& b) {
    return a.depth == b.depth && *a.kind == *b.kind;
  }
};

void append_tree_steps(std::vector<TreeStep>& steps, const InlineNodes& nodes, std::size_t depth) {
  for (const InlineNode& node : nodes) {
    steps.push_back({depth, &node.node, &node});
    append_tree_steps(steps, node.children, depth + 1);
  }
}

std::vector<TreeStep> tree_steps(const InlineNodes& nodes) {
  std::vector<TreeStep> steps;
  append_tree_steps(steps, nodes, 0);
  return steps;
}

// A link destination: bare when it holds nothing that ends or confuses one,
// otherwise between angle brackets.
void append_destination(std::string& out, std::string_view destination) {
  // An empty destination is "<>": written bare, a title after it would be
  // read as the destination.
  const bool angle = destination.empty() || destination.find_first_of(" ()<>") != std::string_view::npos ||
                     std::any_of(destination.begin(), destination.end(),
                                 [](char c) { return static_cast<unsigned char>(c) < 0x20 || c == 0x7f; });
  if (angle) out += '<';
  for (std::size_t pos = 0; pos < destination.size(); ++pos) {
    const char c = destination[pos];
    if (c == '\n' || c == '\r') {
      append_char_reference(out, static_cast<unsigned char>(c));
      continue;
    }
    if (c == '\\' || c == '<' || c == '>' || (c == '&' && starts_reference(destination, pos))) out += '\\';
    out += c;
  }
  if (angle) out += '>';
}

void append_title(std::string& out, std::string_view title) {
  out += " \"";
  for (std::size_t pos = 0; pos < title.size(); ++pos) {
    const char c = title[pos];
    if (c == '\n' || c == '\r') {
      append_char_reference(out, static_cast<unsigned char>(c));
      continue;
    }
    if (c == '"' || c == '\\' || (c == '&' && starts_reference(title, pos))) out += '\\';
    out += c;
  }
  out += '"';
}

// What stands between "<" and ">" for a link written as an autolink: its
// address, when its text is that address (or, for "mailto:", the e-mail
// address) and the autolink grammar reads it back so.
std::optional<std::string_view> autolink_text(const InlineNode& link) {
  if (!link.node.title.empty() || link.children.size() != 1 ||
      link.children.front().node.kind != InlineKind::Text)
    return std::nullopt;
  const std::string_view destination = link.node.value;
  const std::string_view text = link.children.front().node.value;
  const auto valid_in_uri = [](char c) {
    return static_cast<unsigned char>(c) > 0x20 && c != 0x7f && c != '<' && c != '>';
  };
  if (text == destination) {
    const std::size_t colon = text.find(':');
    if (colon == std::string_view::npos || colon < 2 || colon > 32 || !is_ascii_letter(text.front()))
      return std::nullopt;
    const std::string_view scheme = text.substr(0, colon);
    if (!std::all_of(scheme.begin(), scheme.end(),
                     [](char c) { return is_ascii_alnum(c) || c == '+' || c == '.' || c == '-'; }) ||
        !std::all_of(text.begin(), text.end(), valid_in_uri))
      return std::nullopt;
    return text;
  }
  constexpr std::string_view kMailto = "mailto:";
  if (!destination.starts_with(kMailto) || destination.substr(kMailto.size()) != text) return std::nullopt;
  const std::size_t at = text.find('@');
  if (at == 0 || at == std::string_view::npos) return std::nullopt;
  const std::string_view local = text.substr(0, at);
  const std::string_view domain = text.substr(at + 1);
  const bool local_ok = std::all_of(local.begin(), local.end(), [](char c) {
    return is_ascii_alnum(c) || std::string_view(".!#$%&'*+/=?^_`{|}~-").find(c) != std::string_view::npos;
  });
  // Dot-separated labels of letters, digits and inner hyphens, each 1 to 63 long.
  bool domain_ok = !domain.empty();
  for (std::size_t start = 0; domain_ok && start <= domain.size();) {
    const std::size_t end = std::min(domain.find('.', start), domain.size());
    const std::string_view label = domain.substr(start, end - start);
    domain_ok = !label.empty() && label.size() <= 63 && is_ascii_alnum(label.front()) &&
                is_ascii_alnum(label.back()) &&
                std::all_of(label.begin(), label.end(), [](char c) { return is_ascii_alnum(c) || c == '-'; });
    start = end + 1;
  }
  if (!local_ok || !domain_ok) return std::nullopt;
  return text;
}

// A heading's text must not end in what other Markdown readers take for a
// closing sequence of hashes (a run of "#" after a space or on its own).
void escape_closing_hashes(std::string& body) {
  const std::size_t run = body.size() - std::min(body.find_last_not_of('#') + 1, body.size());
  if (run == 0) return;
  const std::size_t start = body.size() - run;
  if (start > 0 && body[start - 1] != ' ' && body[start - 1] != '\t') return;
  std::string escaped;
  for (std::size_t k = 0; k < run; ++k) escaped += "\\#";
  body.replace(start, run, escaped);
}

class InlineWriter {
 public:
  // `bare`: which web addresses in text are written as typed
  // (`AddressWriting`).
  explicit InlineWriter(LineMode mode, BareAddresses bare = BareAddresses::None)
      : m_mode(mode), m_bare(bare) {}

  // `tree` as settled() leaves it; it must outlive the writer.
  std::string write(const InlineNodes& tree) {
    std::vector<const InlineNode*> leaves;
    append_leaves(leaves, tree);
    // From the back: whether a code span follows each leaf before anything
    // that surely writes white space or a "<" (a space inside a text, a
    // line break of a paragraph, raw HTML). Markers between write none.
    bool follows = false;
    for (std::size_t i = leaves.size(); i-- > 0;) {
      if (follows) m_code_follows.insert(leaves[i]);
      const rich_text::InlineNodeKind& kind = leaves[i]->node;
      if (kind.kind == InlineKind::InlineCode) {
        follows = true;
      } else if (kind.kind == InlineKind::RawExtension ||
                 (kind.kind == InlineKind::SoftBreak && m_mode == LineMode::Flow) ||
                 (kind.kind == InlineKind::Text && kind.value.size() > 2 &&
                  kind.value.substr(1, kind.value.size() - 2).find_first_of(" \t") != std::string::npos)) {
        follows = false;
      }
    }
    write_list(tree, ListEnd::Line, false);
    if (!m_delimiters.empty()) choose_emphasis_markers(tree);
    return std::move(m_out);
  }

  // The containers written as their content alone, after write(): the
  // emphases and strikethroughs whose markers no choice made read back (the
  // outermost of each run of touching ones), and containers no Markdown
  // holds where they stand (an emphasis of nothing, a link inside a link's
  // text).
  [[nodiscard]] const std::vector<const InlineNode*>& unwritten() const { return m_unwritten; }

  // The leaves written as text, with the text each then reads back as: a
  // line break where no line may break, code no code span holds, math.
  [[nodiscard]] const std::vector<std::pair<const InlineNode*, std::string>>& as_text() const {
    return m_as_text;
  }
  // The escapes left out inside web addresses, after write().
  [[nodiscard]] std::size_t bare_escapes() const { return m_bare_escapes; }

  // The containers other than runs of marks written as their content alone.
  [[nodiscard]] std::size_t unwritable_containers() const { return m_unwritable_containers; }

  // Plain text as one escaped run: line breaks as character references.
  std::string write_plain(std::string_view plain) {
    const std::vector<AddressWriting> addresses = addresses_of(plain, nullptr);
    append_text(m_out, plain, {.line_start = true, .block_start = looks_for_blocks(), .line_end = true},
                nullptr, addresses.empty() ? nullptr : &addresses);
    return std::move(m_out);
  }

 private:
  static constexpr std::size_t kNoParent = static_cast<std::size_t>(-1);
  // The most texts parsed for one run of touching emphases in the search for
  // markers that read back, and for the block as a whole while all its
  // choices are tried together.
  static constexpr std::size_t kMarkerTrials = 256;
  // All choices of a block are tried together only while that parses at
  // most this many bytes in all; beyond it each run is tried on its own.
  static constexpr std::size_t kWholeTrialBytes = std::size_t{1} << 20;
  // A run of siblings with more choices than this is chosen in groups of
  // siblings of about kGroupChoices choices, each group on a window of its
  // own and the group before it.
  static constexpr std::size_t kWholeRunChoices = 32;
  static constexpr std::size_t kGroupChoices = 8;
  // Escaped markers of text that touch an emphasis's run of markers (or
  // each other out from it), nearest first.
  struct MarkerChain {
    std::size_t delimiter = 0;
    std::vector<std::size_t> backslashes;
  };
  // An emphasis's or a strikethrough's markers: the offsets of the opening
  // and the closing one in the text, their character ("*" or "~") and width,
  // and the innermost emphasis or strikethrough around it.
  struct EmphasisDelimiters {
    std::size_t open = 0;
    std::size_t close = 0;
    char marker = '*';
    std::size_t width = 0;
    std::size_t parent = kNoParent;
    const InlineNode* node = nullptr;
  };

  // What ends a list of nodes: nothing in particular, its line, or the
  // closing marker of the emphasis or strikethrough that holds it.
  enum class ListEnd : std::uint8_t { Other, Line, Marker };

  // `more_follows`: something other than a line break is written right
  // after the list on its line (the "](" of a link's text).
  void write_list(const InlineNodes& nodes, ListEnd end, bool more_follows) {
    // From the back: whether a node other than a line break follows, which a
    // real line break needs (a paragraph cannot end in one).
    std::vector<bool> content_follows(nodes.size() + 1, false);
    content_follows[nodes.size()] = more_follows;
    for (std::size_t j = nodes.size(); j > 0; --j)
      content_follows[j - 1] = content_follows[j] || nodes[j - 1].node.kind != InlineKind::SoftBreak;
    for (std::size_t j = 0; j < nodes.size(); ++j) {
      const bool last = j + 1 == nodes.size();
      const InlineKind next = last ? InlineKind::Text : nodes[j + 1].node.kind;
      TextPlace place{.line_start = m_line_start,
                      .block_start = m_line_start && looks_for_blocks(),
                      .line_end = (last && end == ListEnd::Line) || (!last && next == InlineKind::SoftBreak),
                      .after_opening_marker = m_after_opening_marker,
                      .before_closing_marker = last && end == ListEnd::Marker,
                      .before_link = !last && next == InlineKind::Link};
      write_node(nodes[j], place, content_follows[j + 1]);
      m_after_soft_break = nodes[j].node.kind == InlineKind::SoftBreak && m_line_start;
      m_after_opening_marker = false;
    }
  }

  // Whether a reader looks for a block's marker where a line of the text
  // begins.
  [[nodiscard]] bool looks_for_blocks() const {
    return m_mode == LineMode::Flow || m_mode == LineMode::SingleLine;
  }

  // `node`: the leaf written, when it is one of the tree's.
  void text(std::string_view value, const TextPlace& place, const InlineNode* node = nullptr) {
    const std::vector<AddressWriting> addresses = addresses_of(value, node);
    append_text(m_out, value, place, &m_marker_escapes, addresses.empty() ? nullptr : &addresses,
                &m_bare_escapes);
    if (!value.empty()) {
      m_line_start = false;
      m_wrote_more_than_html = true;
    }
  }

  void literal(std::string_view markup) {
    m_out += markup;
    if (!markup.empty()) {
      m_line_start = false;
      m_wrote_more_than_html = true;
    }
  }

  // A leaf no Markdown holds where it stands, written as the text `plain`.
  void leaf_as_text(const InlineNode& node, std::string plain, const TextPlace& place) {
    text(plain, place);
    m_as_text.emplace_back(&node, std::move(plain));
  }

  // A container no Markdown holds where it stands, written as its content.
  void content_alone(const InlineNode& node, ListEnd end) {
    m_unwritten.push_back(&node);
    ++m_unwritable_containers;
    write_list(node.children, end, false);
  }

  // A first line of nothing but one tag is an HTML block to other readers,
  // which takes the lines after it as HTML too; a backslash before its line
  // feed keeps it a line of text. (HTML that opens a block whatever follows
  // it, a comment or a "div", does so whatever the line holds.)
  [[nodiscard]] bool only_a_tag_written() const {
    if (m_wrote_more_than_html || m_out.empty() || m_out.find('\n') != std::string::npos) return false;
    const markdown::HtmlAtLineStart html = markdown::html_at_line_start(m_out);
    return html.opens_block && !html.follows_paragraph;
  }

  void write_node(const InlineNode& node, const TextPlace& place, bool content_follows) {
    const rich_text::InlineNodeKind& k = node.node;
    switch (k.kind) {
      case InlineKind::Text: text(k.value, place, &node); break;
      case InlineKind::RawExtension: html(k.value); break;
      case InlineKind::InlineMath:
        // Dollar signs are text to every reader of the export.
        leaf_as_text(node, k.value, place);
        break;
      case InlineKind::SoftBreak:
        // A real line break only where a later line has something on it.
        // Where the line so far is empty (the text's first, or after another
        // break), right after an opening marker (which a line feed would keep
        // from opening) and after a first line of nothing but a tag, it is
        // a backslash before the line feed: a break all the same. Right
        // before a closing marker (which a line break keeps from closing),
        // at the end of the text and on a line that must stay one, it is a
        // line feed of text.
        if (m_mode == LineMode::Flow && content_follows) {
          m_out += m_line_start || m_after_opening_marker || only_a_tag_written() ? "\\\n" : "\n";
          m_line_start = true;
        } else {
          leaf_as_text(node, "\n", place);
        }
        break;
      case InlineKind::InlineCode: code(node, place); break;
      case InlineKind::Strong: delimited('*', 2, node, place); break;
      case InlineKind::Emphasis: delimited('*', 1, node, place); break;
      case InlineKind::Strikethrough:
        // Inside another strikethrough the markers differ in width, so that
        // the inner opening cannot close the outer one.
        ++m_open_strikethroughs;
        delimited('~', m_open_strikethroughs % 2 == 1 ? 2 : 1, node, place);
        --m_open_strikethroughs;
        break;
      case InlineKind::Image:
      case InlineKind::Link:
        // A link inside another one's text ends it unless it is an autolink,
        // which is the one form of link that link text may hold; any other
        // is written as its text.
        if (k.kind == InlineKind::Link && m_open_links > 0) {
          if (const std::optional<std::string_view> autolink = autolink_text(node)) {
            literal("<");
            m_out += *autolink;
            m_out += '>';
          } else {
            content_alone(node, place.line_end ? ListEnd::Line : ListEnd::Other);
          }
          break;
        }
        if (k.kind == InlineKind::Link) ++m_open_links;
        ++m_open_brackets;
        container(k.kind == InlineKind::Image ? "![" : "[", node.children, "](");
        --m_open_brackets;
        if (k.kind == InlineKind::Link) --m_open_links;
        append_destination(m_out, k.value);
        if (!k.title.empty()) append_title(m_out, k.title);
        m_out += ')';
        break;
    }
  }

  // Raw HTML, as written. On a line of a paragraph after its first, HTML
  // that would open a block there (and so end the paragraph, to another
  // reader) is indented instead: it then goes on with the paragraph.
  void html(std::string_view value) {
    if (m_line_start && m_after_soft_break) {
      const markdown::HtmlAtLineStart html = markdown::html_at_line_start(value);
      if (html.opens_block && html.follows_paragraph) {
        m_out += "    ";
        m_line_start = false;
      }
    }
    m_out += value;
    if (!value.empty()) m_line_start = false;
  }

  // `marked`: an emphasis or a strikethrough, whose markers open and close
  // only next to something other than white space.
  void container(std::string_view open, const InlineNodes& children, std::string_view close,
                 bool marked = false) {
    literal(open);
    m_after_opening_marker = marked;
    write_list(children, marked ? ListEnd::Marker : ListEnd::Other, !marked);
    m_after_opening_marker = false;
    m_out += close;
    if (!close.empty()) m_line_start = false;
  }

  // Emphasis (one "*"), strong emphasis (two) or strikethrough ("~" or
  // "~~"); `choose_emphasis_markers` turns some "*" into "_" and writes some
  // characters next to the markers as references once the text is complete.
  void delimited(char marker_char, std::size_t width, const InlineNode& node, const TextPlace& place) {
    // Markers around nothing are text.
    if (node.children.empty()) {
      content_alone(node, place.line_end ? ListEnd::Line : ListEnd::Other);
      return;
    }
    const std::size_t index = m_delimiters.size();
    m_delimiters.push_back({m_out.size(), 0, marker_char, width,
                            m_open_emphasis.empty() ? kNoParent : m_open_emphasis.back(), &node});
    m_delimiter_of.emplace(&node, index);
    const std::string marker(width, marker_char);
    m_open_emphasis.push_back(index);
    container(marker, node.children, "", true);
    m_open_emphasis.pop_back();
    m_delimiters[index].close = m_out.size();
    m_out += marker;
    m_line_start = false;
  }

  // One way to write the markers: per emphasis whether it takes "_" and
  // whether the characters outside its runs of markers are references, per
  // chain how many of its escaped markers are written bare.
  struct MarkerTrial {
    std::vector<bool> underscore;
    std::vector<bool> referenced;
    std::vector<std::size_t> unescaped;
  };
  // How one emphasis or strikethrough may be written: with "_" for "*",
  // with references for the letters outside its runs.
  struct MarkerOption {
    bool underscore = false;
    bool referenced = false;
  };
  // A choice of a trial: the ways to write an emphasis or strikethrough
  // (`options`), or a chain (one way more than it holds markers).
  struct MarkerChoice {
    bool is_chain = false;
    std::size_t index = 0;
    std::size_t ways = 2;
    std::vector<MarkerOption> options;
  };

  // Emphasis markers are written "*" and markers in text are escaped. Where
  // that does not read back as the tree, some markers become "_" ("*a**b*"
  // is one emphasis holding "a**b", while "_a_*b*" is two), and escaped
  // markers of text next to an emphasis may join its run bare (the run's
  // length decides what it can match: "***中*文*字" holds a "*" of text and
  // two emphases that "\***中*文*字" does not make), and a letter outside a
  // run may be written as a character reference, so that the run opens or
  // closes only ("*“*&#20013;" is an emphasis holding "“" before "中",
  // "**a **b****&#20013;" two strong emphases nested: a run between two
  // letters both opens and closes, and one between punctuation and a letter
  // neither, which holds for "~" too). Which ones depends on how the runs
  // meet, so the choices are tried against the parser: all together when
  // that parses little, otherwise one run of touching emphases at a time,
  // innermost first, each on a window of the text that holds the run and
  // the characters beside it (the character before and after only decide
  // whether a marker may open or close), so that the work stays in
  // proportion to the text however many emphases it holds. For each run
  // the choice that reads back furthest is kept; a run that no choice makes
  // read back is listed in `m_unwritten`, for the caller to write as its
  // text. An emphasis next to a letter keeps "*" ("_" opens only after
  // white space or punctuation, and closes only before them).
  void choose_emphasis_markers(const InlineNodes& tree) {
    m_chains = marker_chains();
    m_stars = m_out;
    MarkerTrial current{std::vector<bool>(m_delimiters.size(), false),
                        std::vector<bool>(m_delimiters.size(), false),
                        std::vector<std::size_t>(m_chains.size(), 0)};
    Window whole;
    whole.end = m_stars.size();
    whole.last_delimiter = m_delimiters.size();
    whole.last_chain = m_chains.size();
    whole.expected = tree_steps(tree);
    const std::size_t whole_score = whole.expected.size() + 1;
    if (score(whole, current) == whole_score) return;

    std::vector<MarkerRun> runs = marker_runs();
    // Markers that meet take turns ("_a_*b*", "*__b__*"), which is how most
    // touching emphases read back: tried at once, for every run together.
    MarkerTrial alternating = current;
    for (const MarkerRun& run : runs)
      for (std::size_t j = 0; j < run.choices.size(); ++j)
        choose(alternating, run.choices[j], run.alternating[j]);
    if (score(whole, alternating) == whole_score) {
      m_out = marked(whole, alternating);
      return;
    }
    std::vector<MarkerChoice> all;
    std::size_t combinations = 1;
    for (const MarkerRun& run : runs) {
      for (const MarkerChoice& choice : run.choices) {
        all.push_back(choice);
        combinations = std::min(combinations * choice.ways, kMarkerTrials + 1);
      }
    }
    if (combinations <= kMarkerTrials && combinations * m_stars.size() <= kWholeTrialBytes) {
      MarkerTrial trial = current;
      if (search(whole, all, trial) == whole_score) {
        m_out = marked(whole, trial);
        return;
      }
    }
    for (MarkerRun& run : runs) {
      // A run of many siblings is chosen a group at a time; any other as a
      // whole first, and then, where it has siblings, a group at a time.
      const bool siblings = run.outermost.size() > 1;
      if (run.choices.size() <= kWholeRunChoices || !siblings) {
        const Window window = window_of(run);
        std::size_t got = search(window, run.choices, current, &run.alternating);
        // The runs inside this one were chosen alone; what reads back on its
        // own may keep the one around it from reading back ("``x``*__y__*"
        // after an opening "*" closes it), so they are tried again with it.
        if (got != window.expected.size() + 1 && window.last_delimiter - window.first_delimiter > run.members)
          got = search(window, choices_in(window), current);
        if (got == window.expected.size() + 1) continue;
        if (!siblings) {
          m_unwritten.insert(m_unwritten.end(), run.outermost.begin(), run.outermost.end());
          continue;
        }
      }
      choose_in_groups(run, current);
    }
    // Each run was chosen on a window of its own, with stand-ins for what
    // lies around it. Where the whole text still does not read back, the
    // runs on either side of the first place it goes astray lose their
    // marks (and the caller writes the text again), so that the rest of the
    // block keeps its own. (Where something is already left unwritten, the
    // text is written again in any case, and looked at then.)
    if (m_unwritten.empty() && m_as_text.empty()) drop_runs_where_astray(whole, current, runs);
    m_out = marked(whole, current);
  }

  // A stretch of the text with what stands before and after it, and the
  // tree it must read as.
  struct Window {
    std::string pre;  // written before the stretch
    std::size_t begin = 0;
    std::size_t end = 0;
    std::string post;  // written after it
    // The emphases and chains whose markers stand in the stretch.
    std::size_t first_delimiter = 0;
    std::size_t last_delimiter = 0;
    std::size_t first_chain = 0;
    std::size_t last_chain = 0;
    std::deque<rich_text::InlineNodeKind> edges;  // the texts `pre` and `post` read as
    std::vector<TreeStep> expected;
  };

  // Emphases and strikethroughs whose runs of markers touch (or share an
  // escaped marker beside them), with the choices of writing them.
  struct MarkerRun {
    std::size_t depth = 0;                // emphases around the run's outermost ones
    std::size_t members = 0;              // its emphases and strikethroughs
    std::vector<std::size_t> delimiters;  // theirs, by index
    std::vector<const InlineNode*> outermost;
    std::size_t first_open = 0;  // of the outermost ones
    std::size_t last_close_end = 0;
    std::size_t begin = 0;  // with the escaped markers beside the runs
    std::size_t end = 0;
    std::vector<MarkerChoice> choices;
    // A way per choice: an emphasis whose run of markers meets its parent's
    // takes the other marker ("_*a*_", "*__b__*").
    std::vector<std::size_t> alternating;
  };

  // A run of many touching siblings ("*a*_b_" again and again) is chosen a
  // few siblings at a time, left to right: each group on a window that also
  // holds the group before it as already chosen, so that every parse reads
  // a stretch of bounded length and the work grows in proportion to the
  // run. A group that no choice makes read back loses its own marks only.
  void choose_in_groups(const MarkerRun& run, MarkerTrial& current) {
    // The choice's place in the text, as the run's choices are ordered.
    const auto place = [&](const MarkerChoice& choice) {
      return choice.is_chain ? chain_start(m_chains[choice.index]) : m_delimiters[choice.index].open;
    };
    std::vector<MarkerRun> groups;
    std::size_t next_choice = 0;
    for (std::size_t k = 0; k < run.outermost.size(); ++k) {
      const InlineNode* node = run.outermost[k];
      const EmphasisDelimiters& d = delimiters_of(node);
      if (groups.empty() || groups.back().choices.size() >= kGroupChoices) {
        MarkerRun group;
        group.depth = run.depth;
        group.first_open = d.open;
        group.begin = groups.empty() ? run.begin : groups.back().end;
        groups.push_back(std::move(group));
      }
      MarkerRun& group = groups.back();
      group.outermost.push_back(node);
      group.last_close_end = d.close + d.width;
      group.end = k + 1 == run.outermost.size() ? run.end : group.last_close_end;
      while (next_choice < run.choices.size() && place(run.choices[next_choice]) < group.end) {
        group.choices.push_back(run.choices[next_choice]);
        group.alternating.push_back(run.alternating[next_choice]);
        ++next_choice;
      }
      group.members = group.choices.size();
    }
    bool previous_whole = false;
    for (std::size_t g = 0; g < groups.size(); ++g) {
      MarkerRun view = groups[g];
      if (previous_whole) {
        const MarkerRun& before = groups[g - 1];
        view.begin = before.begin;
        view.first_open = before.first_open;
        view.outermost.insert(view.outermost.begin(), before.outermost.begin(), before.outermost.end());
      }
      const Window window = window_of(view);
      previous_whole =
          search(window, groups[g].choices, current, &groups[g].alternating) == window.expected.size() + 1;
      if (!previous_whole)
        m_unwritten.insert(m_unwritten.end(), groups[g].outermost.begin(), groups[g].outermost.end());
    }
  }

  // The delimiters written for an emphasis or strikethrough of the tree.
  [[nodiscard]] const EmphasisDelimiters& delimiters_of(const InlineNode* node) const {
    return m_delimiters[m_delimiter_of.at(node)];
  }

  void drop_runs_where_astray(const Window& whole, const MarkerTrial& trial,
                              const std::vector<MarkerRun>& runs) {
    const DomainResult<InlineNodes> read =
        rich_text::parse_inline_markdown(marked(whole, trial), rich_text::kSystemMarkdownDialect);
    if (!read) return;
    const InlineNodes read_tree = normalized(*read);
    const std::vector<TreeStep> steps = tree_steps(read_tree);
    const std::vector<TreeStep>& expected = whole.expected;
    const auto [mismatch, _] = std::mismatch(expected.begin(), expected.end(), steps.begin(), steps.end());
    if (mismatch == expected.end() && steps.size() == expected.size()) return;
    const auto astray = static_cast<std::size_t>(mismatch - expected.begin());
    std::vector<std::size_t> run_of(m_delimiters.size(), runs.size());
    for (std::size_t r = 0; r < runs.size(); ++r)
      for (const std::size_t i : runs[r].delimiters) run_of[i] = r;
    std::vector<bool> dropped(runs.size(), false);
    const auto drop = [&](std::size_t step) {
      const auto it = m_delimiter_of.find(expected[step].node);
      if (it == m_delimiter_of.end() || run_of[it->second] == runs.size() || dropped[run_of[it->second]])
        return;
      dropped[run_of[it->second]] = true;
      const MarkerRun& run = runs[run_of[it->second]];
      m_unwritten.insert(m_unwritten.end(), run.outermost.begin(), run.outermost.end());
    };
    for (std::size_t j = std::min(astray + 1, expected.size()); j > 0; --j) {
      if (m_delimiter_of.contains(expected[j - 1].node)) {
        drop(j - 1);
        break;
      }
    }
    for (std::size_t j = astray; j < expected.size(); ++j) {
      if (m_delimiter_of.contains(expected[j].node)) {
        drop(j);
        break;
      }
    }
  }

  // How many steps of the window's tree a trial's text reads back; one more
  // when it reads back whole.
  [[nodiscard]] std::size_t score(const Window& window, const MarkerTrial& trial) const {
    const DomainResult<InlineNodes> read =
        rich_text::parse_inline_markdown(marked(window, trial), rich_text::kSystemMarkdownDialect);
    if (!read) return 0;
    const InlineNodes read_tree = normalized(*read);
    const std::vector<TreeStep> steps = tree_steps(read_tree);
    const std::vector<TreeStep>& expected = window.expected;
    const auto [mismatch, _] = std::mismatch(expected.begin(), expected.end(), steps.begin(), steps.end());
    const auto matched = static_cast<std::size_t>(mismatch - expected.begin());
    return matched == expected.size() && steps.size() == expected.size() ? matched + 1 : matched;
  }

  static void choose(MarkerTrial& trial, const MarkerChoice& choice, std::size_t way) {
    if (choice.is_chain) {
      trial.unescaped[choice.index] = way;
    } else {
      trial.underscore[choice.index] = choice.options[way].underscore;
      trial.referenced[choice.index] = choice.options[way].referenced;
    }
  }

  // Tries the choices on the window, starting from `trial`, and leaves the
  // best found in it: every combination
  // when they are few, otherwise one choice after the other in text order,
  // each kept where it reads back further, from the better of the first
  // ways and `start`. At most kMarkerTrials parses. Answers the best score.
  std::size_t search(const Window& window, const std::vector<MarkerChoice>& choices, MarkerTrial& trial,
                     const std::vector<std::size_t>* start = nullptr) const {
    const std::size_t whole = window.expected.size() + 1;
    std::size_t best = score(window, trial);
    std::size_t combinations = 1;
    for (const MarkerChoice& choice : choices)
      combinations = std::min(combinations * choice.ways, kMarkerTrials + 1);
    std::size_t budget = kMarkerTrials;
    if (combinations <= kMarkerTrials) {
      MarkerTrial best_trial = trial;
      std::vector<std::size_t> digits(choices.size(), 0);
      while (best < whole && budget > 0) {
        // The next combination, counted up.
        std::size_t k = 0;
        while (k < choices.size() && ++digits[k] == choices[k].ways) digits[k++] = 0;
        if (k == choices.size()) break;
        --budget;
        MarkerTrial next = trial;
        for (std::size_t j = 0; j < choices.size(); ++j) choose(next, choices[j], digits[j]);
        const std::size_t next_score = score(window, next);
        if (next_score > best) {
          best = next_score;
          best_trial = std::move(next);
        }
      }
      trial = std::move(best_trial);
      return best;
    }
    std::vector<std::size_t> kept(choices.size(), 0);
    for (std::size_t j = 0; j < choices.size(); ++j) {
      const MarkerChoice& choice = choices[j];
      if (choice.is_chain) {
        kept[j] = trial.unescaped[choice.index];
        continue;
      }
      for (std::size_t k = 0; k < choice.options.size(); ++k)
        if (choice.options[k].underscore == trial.underscore[choice.index] &&
            choice.options[k].referenced == trial.referenced[choice.index])
          kept[j] = k;
    }
    if (start != nullptr && best < whole) {
      MarkerTrial next = trial;
      for (std::size_t j = 0; j < choices.size(); ++j) choose(next, choices[j], (*start)[j]);
      const std::size_t next_score = score(window, next);
      --budget;
      if (next_score > best) {
        best = next_score;
        kept = *start;
        trial = std::move(next);
      }
    }
    // Each choice with the next one: two emphases that meet often change
    // together ("_" for both), which one change at a time never finds.
    for (int pass = 0; pass < 2 && best < whole && budget > 0; ++pass) {
      for (std::size_t j = 0; j < choices.size() && best < whole && budget > 0; ++j) {
        const std::size_t next_ways = j + 1 < choices.size() ? choices[j + 1].ways : 1;
        const std::size_t was = kept[j];
        const std::size_t next_was = j + 1 < choices.size() ? kept[j + 1] : 0;
        for (std::size_t way = 0; way < choices[j].ways && best < whole && budget > 0; ++way) {
          for (std::size_t next_way = 0; next_way < next_ways && best < whole && budget > 0; ++next_way) {
            if (way == was && next_way == next_was) continue;
            --budget;
            MarkerTrial next = trial;
            choose(next, choices[j], way);
            if (j + 1 < choices.size()) choose(next, choices[j + 1], next_way);
            const std::size_t next_score = score(window, next);
            if (next_score > best) {
              best = next_score;
              kept[j] = way;
              if (j + 1 < choices.size()) kept[j + 1] = next_way;
              trial = std::move(next);
            }
          }
        }
      }
    }
    return best;
  }

  // Every choice of the emphases and chains whose markers stand in the
  // window, in text order.
  [[nodiscard]] std::vector<MarkerChoice> choices_in(const Window& window) const {
    std::vector<std::pair<std::size_t, MarkerChoice>> positioned;
    for (std::size_t i = window.first_delimiter; i < window.last_delimiter; ++i) {
      std::vector<MarkerOption> options = marker_options(m_delimiters[i]);
      if (options.size() > 1)
        positioned.emplace_back(m_delimiters[i].open,
                                MarkerChoice{false, i, options.size(), std::move(options)});
    }
    for (std::size_t c = window.first_chain; c < window.last_chain; ++c)
      positioned.emplace_back(chain_start(m_chains[c]),
                              MarkerChoice{true, c, m_chains[c].backslashes.size() + 1, {}});
    std::stable_sort(positioned.begin(), positioned.end(),
                     [](const auto& a, const auto& b) { return a.first < b.first; });
    std::vector<MarkerChoice> choices;
    for (auto& [position, choice] : positioned) choices.push_back(std::move(choice));
    return choices;
  }

  // The escaped markers of text next to each run of markers, in text order.
  [[nodiscard]] std::vector<MarkerChain> marker_chains() const {
    const std::unordered_set<std::size_t> escapes(m_marker_escapes.begin(), m_marker_escapes.end());
    std::vector<MarkerChain> chains;
    for (std::size_t i = 0; i < m_delimiters.size(); ++i) {
      const EmphasisDelimiters& d = m_delimiters[i];
      if (d.marker != '*') continue;
      for (const std::size_t run : {d.open, d.close}) {
        MarkerChain before{i, {}};
        for (std::size_t at = run; at >= 2 && escapes.contains(at - 2); at -= 2)
          before.backslashes.push_back(at - 2);
        if (!before.backslashes.empty()) chains.push_back(std::move(before));
        MarkerChain after{i, {}};
        for (std::size_t at = run + d.width; escapes.contains(at); at += 2) after.backslashes.push_back(at);
        if (!after.backslashes.empty()) chains.push_back(std::move(after));
      }
    }
    std::stable_sort(chains.begin(), chains.end(), [](const MarkerChain& a, const MarkerChain& b) {
      return chain_start(a) < chain_start(b);
    });
    return chains;
  }

  [[nodiscard]] static std::size_t chain_start(const MarkerChain& chain) {
    return std::min(chain.backslashes.front(), chain.backslashes.back());
  }
  [[nodiscard]] static std::size_t chain_end(const MarkerChain& chain) {
    return std::max(chain.backslashes.front(), chain.backslashes.back()) + 2;
  }

  // The runs of touching emphases, innermost first, each with its choices in
  // text order.
  [[nodiscard]] std::vector<MarkerRun> marker_runs() const {
    const std::size_t count = m_delimiters.size();
    std::vector<std::size_t> group_of(count);
    for (std::size_t i = 0; i < count; ++i) group_of[i] = i;
    const auto find = [&](std::size_t i) {
      while (group_of[i] != i) i = group_of[i] = group_of[group_of[i]];
      return i;
    };
    const auto join = [&](std::size_t a, std::size_t b) { group_of[find(a)] = find(b); };
    std::unordered_map<std::size_t, std::size_t> run_starting_at;
    for (std::size_t i = 0; i < count; ++i) {
      run_starting_at[m_delimiters[i].open] = i;
      run_starting_at[m_delimiters[i].close] = i;
    }
    for (std::size_t i = 0; i < count; ++i) {
      const EmphasisDelimiters& d = m_delimiters[i];
      for (const std::size_t end : {d.open + d.width, d.close + d.width}) {
        const auto it = run_starting_at.find(end);
        if (it != run_starting_at.end()) join(i, it->second);
      }
    }
    std::unordered_map<std::size_t, std::size_t> chain_owner;
    for (const MarkerChain& chain : m_chains)
      for (const std::size_t backslash : chain.backslashes) {
        const auto [it, added] = chain_owner.try_emplace(backslash, chain.delimiter);
        if (!added) join(it->second, chain.delimiter);
      }
    std::vector<std::size_t> depth(count, 0);
    for (std::size_t i = 0; i < count; ++i)
      if (m_delimiters[i].parent != kNoParent) depth[i] = depth[m_delimiters[i].parent] + 1;

    std::vector<MarkerRun> runs;
    std::unordered_map<std::size_t, std::size_t> run_index;
    const auto run_for = [&](std::size_t delimiter) -> MarkerRun& {
      const auto [it, added] = run_index.try_emplace(find(delimiter), runs.size());
      if (added) runs.emplace_back();
      return runs[it->second];
    };
    std::vector<std::vector<std::pair<std::size_t, MarkerChoice>>> positioned;
    for (std::size_t i = 0; i < count; ++i) {
      const EmphasisDelimiters& d = m_delimiters[i];
      MarkerRun& run = run_for(i);
      ++run.members;
      run.delimiters.push_back(i);
      const std::size_t parent = d.parent;
      if (parent == kNoParent || find(parent) != find(i)) {
        if (run.outermost.empty()) {
          run.depth = depth[i];
          run.first_open = d.open;
          run.begin = d.open;
        }
        run.outermost.push_back(d.node);
        run.last_close_end = d.close + d.width;
        run.end = std::max(run.end, run.last_close_end);
      }
    }
    positioned.resize(runs.size());
    for (std::size_t i = 0; i < count; ++i) {
      std::vector<MarkerOption> options = marker_options(m_delimiters[i]);
      if (options.size() > 1)
        positioned[run_index.at(find(i))].emplace_back(
            m_delimiters[i].open, MarkerChoice{false, i, options.size(), std::move(options)});
    }
    for (std::size_t c = 0; c < m_chains.size(); ++c) {
      MarkerRun& run = runs[run_index.at(find(m_chains[c].delimiter))];
      run.begin = std::min(run.begin, chain_start(m_chains[c]));
      run.end = std::max(run.end, chain_end(m_chains[c]));
      positioned[run_index.at(find(m_chains[c].delimiter))].emplace_back(
          chain_start(m_chains[c]), MarkerChoice{true, c, m_chains[c].backslashes.size() + 1, {}});
    }
    // Markers that meet take turns: an emphasis takes the other character
    // than a sibling whose closing run touches its opening one, and than a
    // parent whose opening or closing run touches its own. The turns start
    // from the emphases that cannot, or should not, take "_" (beside a
    // strikethrough's marker), so that a chain of siblings ending in one
    // still alternates ("_a_*b*~~c~~"), then from each chain's first
    // emphasis.
    std::unordered_map<std::size_t, std::size_t> run_ending_at;
    for (std::size_t i = 0; i < count; ++i)
      if (m_delimiters[i].marker == '*') run_ending_at[m_delimiters[i].close + m_delimiters[i].width] = i;
    std::vector<std::vector<std::size_t>> meets(count);
    std::vector<bool> can_underscore(count, false);
    for (std::size_t i = 0; i < count; ++i) {
      const EmphasisDelimiters& d = m_delimiters[i];
      if (d.marker != '*') continue;
      if (!beside_strikethrough_marker(d))
        for (const MarkerOption& option : marker_options(d))
          can_underscore[i] = can_underscore[i] || option.underscore;
      const auto link = [&](std::size_t j) {
        meets[i].push_back(j);
        meets[j].push_back(i);
      };
      if (const auto sibling = run_ending_at.find(d.open);
          sibling != run_ending_at.end() && sibling->second < i)
        link(sibling->second);
      if (d.parent == kNoParent) continue;
      const EmphasisDelimiters& p = m_delimiters[d.parent];
      if (p.marker == '*' && (d.open == p.open + p.width || d.close + d.width == p.close)) link(d.parent);
    }
    std::vector<bool> underscore(count, false);
    std::vector<bool> coloured(count, false);
    std::vector<std::size_t> queue;
    const auto colour_from = [&](std::size_t start) {
      if (coloured[start] || m_delimiters[start].marker != '*') return;
      coloured[start] = true;
      queue.assign(1, start);
      for (std::size_t q = 0; q < queue.size(); ++q) {
        const std::size_t i = queue[q];
        for (const std::size_t j : meets[i]) {
          if (coloured[j]) continue;
          coloured[j] = true;
          underscore[j] = !underscore[i] && can_underscore[j];
          queue.push_back(j);
        }
      }
    };
    for (std::size_t i = 0; i < count; ++i)
      if (!can_underscore[i]) colour_from(i);
    for (std::size_t i = 0; i < count; ++i) colour_from(i);
    for (std::size_t r = 0; r < runs.size(); ++r) {
      std::stable_sort(positioned[r].begin(), positioned[r].end(),
                       [](const auto& a, const auto& b) { return a.first < b.first; });
      for (auto& [position, choice] : positioned[r]) {
        std::size_t way = 0;
        if (!choice.is_chain && underscore[choice.index])
          for (std::size_t k = 0; k < choice.options.size(); ++k)
            if (choice.options[k].underscore) way = k;
        runs[r].alternating.push_back(way);
        runs[r].choices.push_back(std::move(choice));
      }
    }
    std::stable_sort(runs.begin(), runs.end(), [](const MarkerRun& a, const MarkerRun& b) {
      return a.depth != b.depth ? a.depth > b.depth : a.begin < b.begin;
    });
    return runs;
  }

  // The window of a run: its stretch of the text, and before and after it a
  // stand-in for the character there of the same kind (white space,
  // punctuation, a line's edge), or that character itself when it is a
  // letter, which a trial may write as a reference. A "x" before keeps the
  // window's first line from starting a block where the text's did not.
  [[nodiscard]] Window window_of(const MarkerRun& run) const {
    Window w;
    w.begin = run.begin;
    w.end = run.end;
    const auto by_open = [](const EmphasisDelimiters& d, std::size_t at) { return d.open < at; };
    w.first_delimiter = static_cast<std::size_t>(
        std::lower_bound(m_delimiters.begin(), m_delimiters.end(), w.begin, by_open) - m_delimiters.begin());
    w.last_delimiter = static_cast<std::size_t>(
        std::lower_bound(m_delimiters.begin(), m_delimiters.end(), w.end, by_open) - m_delimiters.begin());
    const auto by_start = [](const MarkerChain& c, std::size_t at) { return chain_start(c) < at; };
    w.first_chain = static_cast<std::size_t>(
        std::lower_bound(m_chains.begin(), m_chains.end(), w.begin, by_start) - m_chains.begin());
    w.last_chain = static_cast<std::size_t>(
        std::lower_bound(m_chains.begin(), m_chains.end(), w.end, by_start) - m_chains.begin());

    const auto stand_in = [&](std::size_t at) -> std::string {
      std::size_t start = at;
      while (start > 0 && (static_cast<unsigned char>(m_stars[start]) & 0xC0) == 0x80) --start;
      const std::optional<text::DecodedChar> decoded = text::decode_utf8_at(m_stars, start);
      if (!decoded) return ".";
      if (markdown::is_commonmark_whitespace(decoded->code_point)) return " ";
      if (markdown::is_unicode_punctuation(decoded->code_point)) return ".";
      return m_stars.substr(start, decoded->length);
    };
    const auto push_text = [&w](std::string value) {
      if (value.empty()) return;
      w.edges.push_back(rich_text::InlineNodeKind::text(std::move(value)));
      w.expected.push_back({0, &w.edges.back()});
    };
    const std::string escaped_before = m_stars.substr(w.begin, run.first_open - w.begin);
    const std::string escaped_after = m_stars.substr(run.last_close_end, w.end - run.last_close_end);
    if (w.begin > 0 && m_stars[w.begin - 1] == '\n') {
      w.pre = "x\n";
      push_text("x");
      w.edges.push_back(rich_text::InlineNodeKind::soft_break());
      w.expected.push_back({0, &w.edges.back()});
      push_text(markdown::resolve_escapes(escaped_before));
    } else {
      if (w.begin > 0) w.pre = "x" + stand_in(w.begin - 1);
      push_text(markdown::resolve_escapes(w.pre + escaped_before));
    }
    // The outermost emphases are neighbours in one list of nodes, with at
    // most escaped markers of text between them.
    for (const InlineNode* node = run.outermost.front(); node <= run.outermost.back(); ++node) {
      w.expected.push_back({0, &node->node});
      append_tree_steps(w.expected, node->children, 1);
    }
    if (w.end < m_stars.size() && m_stars[w.end] != '\n') w.post = stand_in(w.end) + "x";
    push_text(markdown::resolve_escapes(escaped_after + w.post));
    return w;
  }

  // The window's text with a trial's markers: as written, some markers "_",
  // some backslashes left out, and the characters outside some emphases'
  // runs of markers written as references.
  [[nodiscard]] std::string marked(const Window& window, const MarkerTrial& trial) const {
    std::string base = window.pre;
    base.append(m_stars, window.begin, window.end - window.begin);
    base += window.post;
    // Where a byte of the text stands in `base`.
    const auto at = [&](std::size_t offset) { return offset - window.begin + window.pre.size(); };
    enum Action : char { Keep, Drop, Underscore };
    std::vector<Action> actions(base.size(), Keep);
    // Every run's markers and escaped neighbours lie wholly in its window;
    // anything that does not is left as written.
    const auto inside = [&](std::size_t offset, std::size_t width) {
      return offset >= window.begin && offset + width <= window.end;
    };
    for (std::size_t i = window.first_delimiter; i < window.last_delimiter; ++i) {
      const EmphasisDelimiters& d = m_delimiters[i];
      if (!trial.underscore[i] || !inside(d.open, d.width) || !inside(d.close, d.width)) continue;
      std::fill_n(actions.begin() + static_cast<std::ptrdiff_t>(at(d.open)), d.width, Underscore);
      std::fill_n(actions.begin() + static_cast<std::ptrdiff_t>(at(d.close)), d.width, Underscore);
    }
    for (std::size_t c = window.first_chain; c < window.last_chain; ++c)
      for (std::size_t k = 0; k < trial.unescaped[c]; ++k)
        if (inside(m_chains[c].backslashes[k], 2)) actions[at(m_chains[c].backslashes[k])] = Drop;
    std::string text;
    text.reserve(base.size());
    // Where each byte of `base` (and its end) lands in `text`.
    std::vector<std::size_t> moved(base.size() + 1);
    for (std::size_t pos = 0; pos < base.size(); ++pos) {
      moved[pos] = text.size();
      if (actions[pos] != Drop) text += actions[pos] == Underscore ? '_' : base[pos];
    }
    moved[base.size()] = text.size();
    std::vector<std::size_t> references;
    for (std::size_t i = window.first_delimiter; i < window.last_delimiter; ++i) {
      const EmphasisDelimiters& d = m_delimiters[i];
      if (!trial.referenced[i] || !inside(d.open, d.width) || !inside(d.close, d.width)) continue;
      const auto [before, after] = plain_neighbours(text, moved[at(d.open)], moved[at(d.close)] + d.width);
      if (before) references.push_back(*before);
      if (after) references.push_back(*after);
    }
    if (references.empty()) return text;
    std::sort(references.begin(), references.end());
    std::string out;
    std::size_t done = 0;
    for (const std::size_t ref : references) {
      if (ref < done) continue;
      out.append(text, done, ref - done);
      const std::optional<text::DecodedChar> decoded = text::decode_utf8_at(text, ref);
      append_char_reference(out, decoded->code_point);
      done = ref + decoded->length;
    }
    out.append(text, done);
    return out;
  }
  // A letter (any character but white space and punctuation, or a line's
  // edge) next to a run of markers, outside it: before the run that holds
  // the opening marker at `open` and after the one that holds the closing
  // marker ending at `close_end`. Their offsets; a run of markers is not
  // read past an escaped marker.
  [[nodiscard]] static std::pair<std::optional<std::size_t>, std::optional<std::size_t>> plain_neighbours(
      std::string_view text, std::size_t open, std::size_t close_end) {
    const auto plain = [](std::optional<text::DecodedChar> c) {
      return c && c->code_point != '\n' && !markdown::is_commonmark_whitespace(c->code_point) &&
             !markdown::is_unicode_punctuation(c->code_point);
    };
    std::pair<std::optional<std::size_t>, std::optional<std::size_t>> result;
    const char open_marker = text[open];
    std::size_t start = open;
    while (start > 0 && text[start - 1] == open_marker && !(start >= 2 && text[start - 2] == '\\')) --start;
    if (start > 0) {
      std::size_t lead = start - 1;
      while (lead > 0 && (static_cast<unsigned char>(text[lead]) & 0xC0) == 0x80) --lead;
      if (plain(text::decode_utf8_at(text, lead))) result.first = lead;
    }
    const char close_marker = text[close_end - 1];
    std::size_t end = close_end;
    while (end < text.size() && text[end] == close_marker) ++end;
    if (plain(text::decode_utf8_at(text, end))) result.second = end;
    return result;
  }

  // The ways to write an emphasis's or a strikethrough's markers, as they
  // are first. "_" opens an emphasis only where the character before it is
  // white space or punctuation (or the line starts), and closes one only
  // where the one after it is (or the line ends): a letter there must be a
  // reference for "_". A letter outside the markers may be one for "*" and
  // "~" too.
  [[nodiscard]] std::vector<MarkerOption> marker_options(const EmphasisDelimiters& d) const {
    std::vector<MarkerOption> options{{false, false}};
    const auto [before, after] = plain_neighbours(m_out, d.open, d.close + d.width);
    const bool letters = before.has_value() || after.has_value();
    if (letters) options.push_back({false, true});
    if (d.marker == '*' && (letters || (flanks_freely(character_before(d.open)) &&
                                        flanks_freely(character_after(d.close + d.width)))))
      options.push_back({true, letters});
    return options;
  }

  // Whether a strikethrough's marker touches the emphasis's runs of markers,
  // inside or outside. A reader of GitHub's Markdown takes "~" there for a
  // letter beside "_" ("_b_~~d~~" is no emphasis to it), so such an
  // emphasis keeps "*" where the markers around it allow. (A "~" of text is
  // written escaped.)
  [[nodiscard]] bool beside_strikethrough_marker(const EmphasisDelimiters& d) const {
    const auto tilde = [&](std::size_t at) { return at < m_out.size() && m_out[at] == '~'; };
    return (d.open > 0 && tilde(d.open - 1)) || tilde(d.open + d.width) ||
           (d.close > 0 && tilde(d.close - 1)) || tilde(d.close + d.width);
  }

  // The character that ends before `offset`, or nothing at the start of the
  // text or of a line.
  [[nodiscard]] std::optional<char32_t> character_before(std::size_t offset) const {
    if (offset == 0) return std::nullopt;
    std::size_t start = offset - 1;
    while (start > 0 && (static_cast<unsigned char>(m_out[start]) & 0xC0) == 0x80) --start;
    const std::optional<text::DecodedChar> decoded = text::decode_utf8_at(m_out, start);
    if (!decoded || decoded->code_point == '\n') return std::nullopt;
    return decoded->code_point;
  }

  [[nodiscard]] std::optional<char32_t> character_after(std::size_t offset) const {
    if (offset >= m_out.size()) return std::nullopt;
    const std::optional<text::DecodedChar> decoded = text::decode_utf8_at(m_out, offset);
    if (!decoded || decoded->code_point == '\n') return std::nullopt;
    return decoded->code_point;
  }

  // White space, punctuation or the edge of a line, next to which "_" may
  // open or close.
  [[nodiscard]] static bool flanks_freely(std::optional<char32_t> c) {
    return !c || markdown::is_commonmark_whitespace(*c) || markdown::is_unicode_punctuation(*c);
  }

  // A code span whose fence is longer or shorter than every backtick run in
  // the code. Code that no span can hold is written as text: empty code, a
  // line break (a span reads one as a space) and, where a paragraph's line
  // begins, a fence of three backticks or more (which the import takes for a
  // code block's).
  void code(const InlineNode& node, const TextPlace& place) {
    const std::string_view value = node.node.value;
    std::vector<bool> used(value.size() + 2, false);
    for (std::size_t pos = 0; pos < value.size();) {
      if (value[pos] != '`') {
        ++pos;
        continue;
      }
      const std::size_t run_end = std::min(value.find_first_not_of('`', pos), value.size());
      used[run_end - pos] = true;
      pos = run_end;
    }
    std::size_t fence = 1;
    while (used[fence]) ++fence;
    if (value.empty() || value.find_first_of("\r\n") != std::string_view::npos ||
        (m_mode == LineMode::Flow && m_line_start && fence >= 3)) {
      leaf_as_text(node, std::string(value), place);
      return;
    }
    const bool all_spaces = value.find_first_not_of(' ') == std::string_view::npos;
    const bool pad = value.front() == '`' || value.back() == '`' ||
                     (value.front() == ' ' && value.back() == ' ' && !all_spaces);
    const std::string delimiter(fence, '`');
    literal(delimiter);
    if (pad) m_out += ' ';
    m_out += value;
    if (pad) m_out += ' ';
    m_out += delimiter;
  }

  // The leaves of the tree in text order.
  static void append_leaves(std::vector<const InlineNode*>& leaves, const InlineNodes& nodes) {
    for (const InlineNode& node : nodes) {
      if (node.node.is_container()) {
        append_leaves(leaves, node.children);
      } else {
        leaves.push_back(&node);
      }
    }
  }

  // How the web addresses of a text run are written (`AddressWriting`):
  // none inside a link's text or an image's description, where no GFM
  // reader looks for one.
  [[nodiscard]] std::vector<AddressWriting> addresses_of(std::string_view value,
                                                         const InlineNode* node) const {
    std::vector<AddressWriting> out;
    if (m_open_brackets > 0 || value.find_first_of(":w@") == std::string_view::npos) return out;
    for (const GfmAutolink& link : gfm_autolinks(value)) {
      // A web address's whole run: its trailing punctuation, which the
      // reader leaves out of the link, would keep a backslash before it
      // in the link.
      AddressWriting writing{link.start, link.email ? link.end : link.run_end, link.marker};
      if (!link.email) {
        const bool angle = link.run_end < value.size() && value[link.run_end] == '<';
        writing.broken = (angle && may_open_html(value, link.run_end)) ||
                         (link.run_end == value.size() && m_code_follows.contains(node));
      }
      writing.bare = !writing.broken &&
                     (m_bare == BareAddresses::All ||
                      (m_bare == BareAddresses::Plain &&
                       value.substr(writing.start, writing.end - writing.start).find_first_of("[]`*<") ==
                           std::string_view::npos));
      if (writing.bare && !link.email && link.run_end < value.size() && value[link.run_end] == '<')
        writing.bare_angle = link.run_end;
      out.push_back(writing);
    }
    return out;
  }

  LineMode m_mode;
  BareAddresses m_bare = BareAddresses::None;
  // The leaves of the tree a code span follows, with nothing between that
  // surely writes white space or a "<": a GFM reader's address running to
  // the end of one would take the span's backtick.
  std::unordered_set<const InlineNode*> m_code_follows;
  std::size_t m_bare_escapes = 0;
  std::size_t m_open_brackets = 0;
  std::string m_out;
  bool m_line_start = true;
  std::vector<EmphasisDelimiters> m_delimiters;
  std::unordered_map<const InlineNode*, std::size_t> m_delimiter_of;
  std::vector<std::size_t> m_open_emphasis;
  // The offsets of the backslashes that escape a "*" or "_" of text.
  std::vector<std::size_t> m_marker_escapes;
  // While the markers are chosen: the text as first written, and the
  // escaped markers beside runs of markers, by where they start.
  std::string m_stars;
  std::vector<MarkerChain> m_chains;
  std::vector<const InlineNode*> m_unwritten;
  std::vector<std::pair<const InlineNode*, std::string>> m_as_text;
  std::size_t m_unwritable_containers = 0;
  std::size_t m_open_strikethroughs = 0;
  std::size_t m_open_links = 0;
  bool m_after_opening_marker =
      false;  // nothing written since an emphasis's or strikethrough's opening marker
  bool m_wrote_more_than_html = false;
  bool m_after_soft_break = false;  // the line was begun by a line break of the text
};

bool property_true(const Block& block, const char* key) {
  const auto& object = block.properties.value();
  const auto it = object.find(key);
  return it != object.end() && it->is_boolean() && it->get<bool>();
}

// A non-negative JSON integer, or nullopt.
std::optional<std::uint64_t> property_count(const Block& block, const char* key) {
  const auto& object = block.properties.value();
  const auto it = object.find(key);
  if (it == object.end()) return std::nullopt;
  if (it->is_number_unsigned()) return it->get<std::uint64_t>();
  if (it->is_number_integer() && it->get<std::int64_t>() >= 0)
    return static_cast<std::uint64_t>(it->get<std::int64_t>());
  return std::nullopt;
}

std::string prefix_of(const Block& block) {
  switch (block.kind) {
    case BlockKind::Heading1:
    case BlockKind::Heading2:
    case BlockKind::Heading3:
    case BlockKind::Heading4:
    case BlockKind::Heading5:
    case BlockKind::Heading6:
      return std::string(
                 static_cast<std::size_t>(block.kind) - static_cast<std::size_t>(BlockKind::Heading1) + 1,
                 '#') +
             " ";
    // A list item's indentation depends on the items before it
    // (`ListNesting`): the caller writes it.
    case BlockKind::UnorderedListItem:
    case BlockKind::OrderedListItem:
    case BlockKind::Todo: return list_line(block)->marker;
    case BlockKind::Quote: return "> ";
    default: return "";
  }
}

// Kinds the import makes from one line or a paragraph.
bool is_text_kind(BlockKind kind) {
  return kind == BlockKind::Paragraph || (kind >= BlockKind::Heading1 && kind <= BlockKind::Quote);
}

bool reads_back_as(const std::string& markdown, BlockKind kind, const std::string& content) {
  const DomainResult<model::Blocks> blocks = parse_markdown(markdown);
  return blocks && blocks->size() == 1 && blocks->front().kind == kind && blocks->front().content == content;
}

// Whether `read` has the nodes of `expected` (as normalized() leaves it) in
// the same nesting and order: marks, links and their targets, code, text.
bool same_tree(const InlineNodes& read, const InlineNodes& expected) {
  const InlineNodes read_tree = normalized(read);
  return tree_steps(read_tree) == tree_steps(expected);
}

// Whether `markdown` reads back as one block of `kind` whose inline tree is
// `tree`.
bool reads_back_as_tree(const std::string& markdown, BlockKind kind, const InlineNodes& tree) {
  const DomainResult<model::Blocks> blocks = parse_markdown(markdown);
  if (!blocks || blocks->size() != 1 || blocks->front().kind != kind) return false;
  const model::Block& back = blocks->front();
  const auto* body = back.body ? std::get_if<rich_text::InlineContent>(&*back.body) : nullptr;
  return same_tree(body != nullptr ? body->inlines : InlineNodes{}, tree);
}

// A tree without the given containers, each one's children standing in its
// place, and with the given leaves as the text they were written as.
InlineNodes without(const InlineNodes& nodes, const std::unordered_set<const InlineNode*>& dropped,
                    const std::unordered_map<const InlineNode*, std::string>& as_text) {
  InlineNodes out;
  for (const InlineNode& node : nodes) {
    if (const auto it = as_text.find(&node); it != as_text.end()) {
      out.push_back(InlineNode{rich_text::InlineNodeKind::text(it->second), node.source_range, {}});
      continue;
    }
    InlineNodes children = without(node.children, dropped, as_text);
    if (dropped.contains(&node)) {
      std::move(children.begin(), children.end(), std::back_inserter(out));
      continue;
    }
    out.push_back(InlineNode{node.node, node.source_range, std::move(children)});
  }
  return out;
}

// Raw HTML as the inline reading of a block finds it in its text: the pieces
// that a "<" opens stay raw, the text between them is text and its line
// feeds are line breaks. A node read from a block's text as a whole document
// (as stored blocks were once read) may hold the text of an HTML block
// ("<!-- c --> #", "<div>\nx\n</div>"); written as it stands, it then reads
// back as these pieces, with the same characters and its HTML still raw.
InlineNodes settled(const InlineNodes& nodes) {
  InlineNodes out;
  out.reserve(nodes.size());
  for (const InlineNode& node : nodes) {
    if (node.node.kind != InlineKind::RawExtension) {
      out.push_back(InlineNode{node.node, node.source_range, settled(node.children)});
      continue;
    }
    const std::string_view html = node.node.value;
    const std::vector<markdown::ByteRange> pieces = markdown::inline_html_pieces(html);
    if (pieces.size() == 1 && pieces.front().start == 0 && pieces.front().end == html.size()) {
      out.push_back(InlineNode{node.node, node.source_range, {}});
      continue;
    }
    const auto between = [&](std::size_t start, std::size_t end) {
      while (start < end) {
        const std::size_t line_end = std::min(html.find('\n', start), end);
        if (line_end > start)
          out.push_back(
              InlineNode{rich_text::InlineNodeKind::text(std::string(html.substr(start, line_end - start))),
                         node.source_range,
                         {}});
        if (line_end == end) break;
        out.push_back(InlineNode{rich_text::InlineNodeKind::soft_break(), node.source_range, {}});
        start = line_end + 1;
      }
    };
    std::size_t done = 0;
    for (const markdown::ByteRange& piece : pieces) {
      between(done, piece.start);
      out.push_back(InlineNode{rich_text::InlineNodeKind::raw_extension(
                                   std::string(html.substr(piece.start, piece.end - piece.start))),
                               node.source_range,
                               {}});
      done = piece.end;
    }
    between(done, html.size());
  }
  return out;
}

// A tree written as inline Markdown, and the tree that text stands for: the
// same, but for what no Markdown holds where it stands, which loses its form
// alone, everything around it kept: the runs of touching emphases whose
// markers no choice made read back (`unwritten_runs`) and other containers
// (an emphasis of nothing, a link inside a link's text) are written as their
// content, and leaves (a line break where no line may break, code no span
// holds, math) as their text (`unwritable`).
// `bare_escapes`: the escapes left out inside web addresses written as
// typed (`BareAddresses`); a text written so is kept only where it reads
// back, and written again with fewer addresses so where it does not.
struct WrittenInlines {
  std::string markdown;
  InlineNodes tree;
  std::size_t unwritten_runs = 0;
  std::size_t unwritable = 0;
  std::size_t bare_escapes = 0;
};

WrittenInlines write_inlines(const InlineNodes& nodes, LineMode mode,
                             BareAddresses bare = BareAddresses::None) {
  WrittenInlines written{{}, normalized(settled(nodes)), 0, 0, 0};
  // Dropping a run's marks changes what stands beside the runs around it;
  // a few rounds settle it.
  for (int round = 0;; ++round) {
    InlineWriter writer(mode, bare);
    written.markdown = writer.write(written.tree);
    written.bare_escapes = writer.bare_escapes();
    if ((writer.unwritten().empty() && writer.as_text().empty()) || round == 5) return written;
    const std::unordered_set<const InlineNode*> dropped(writer.unwritten().begin(), writer.unwritten().end());
    const std::unordered_map<const InlineNode*, std::string> as_text(writer.as_text().begin(),
                                                                     writer.as_text().end());
    written.unwritten_runs += dropped.size() - writer.unwritable_containers();
    written.unwritable += writer.unwritable_containers() + as_text.size();
    InlineNodes kept = normalized(without(written.tree, dropped, as_text));
    written.tree = std::move(kept);
  }
}

void count(ExportFallbacks* fallbacks, std::size_t ExportFallbacks::*field, std::size_t n = 1) {
  if (fallbacks != nullptr) fallbacks->*field += n;
}

std::string escaped_pipes(const std::string& markdown) {
  std::string escaped;
  for (const char c : markdown) {
    if (c == '|') escaped += '\\';
    escaped += c;
  }
  return escaped;
}

// A cell as a table row of its own reads it: split at its pipes, then read
// as inline Markdown.
bool cell_reads_back(const std::string& markdown, const InlineNodes& tree) {
  const std::vector<std::string> cells = rich_text::split_table_row("| " + markdown + " |");
  if (cells.size() != 1) return false;
  const DomainResult<InlineNodes> read = rich_text::parse_inline_markdown(
      cells.front(), rich_text::kSystemMarkdownDialect, LeadingDefinitions::Text);
  return read && same_tree(*read, tree);
}

// A cell's Markdown with its "|" escaped: written from its tree where that
// reads back as the tree, otherwise (or with `plain_cells`) as its text
// alone, so a cell that cannot be written leaves its neighbours be. The
// trees the cells stand for go to `trees`, row by row.
std::string table_text(const std::vector<TableAlignment>& alignments, const std::vector<TableRow>& rows,
                       bool plain_cells, std::vector<InlineNodes>* trees = nullptr,
                       ExportFallbacks* fallbacks = nullptr) {
  const auto cell_text = [&](const rich_text::TableCell& cell) {
    const std::string plain = rich_text::inline_plain_text(cell.inlines);
    if (!plain_cells) {
      WrittenInlines written;
      std::string markdown;
      for (const BareAddresses bare : {BareAddresses::All, BareAddresses::Plain, BareAddresses::None}) {
        written = write_inlines(cell.inlines, LineMode::Cell, bare);
        markdown = escaped_pipes(written.markdown);
        if (written.bare_escapes == 0 || cell_reads_back(markdown, written.tree)) break;
      }
      if (cell_reads_back(markdown, written.tree)) {
        count(fallbacks, &ExportFallbacks::unwritten, written.unwritten_runs);
        count(fallbacks, &ExportFallbacks::runs, written.unwritten_runs);
        count(fallbacks, &ExportFallbacks::nodes, written.unwritable);
        if (trees != nullptr) trees->push_back(std::move(written.tree));
        return markdown;
      }
      count(fallbacks, &ExportFallbacks::cells);
    }
    if (trees != nullptr)
      trees->push_back(normalized({InlineNode{rich_text::InlineNodeKind::text(plain), {}, {}}}));
    return escaped_pipes(InlineWriter(LineMode::Cell).write_plain(plain));
  };
  const auto row_text = [&](const TableRow& row, std::size_t width) {
    std::string line = "| ";
    for (std::size_t j = 0; j < width; ++j) {
      if (j > 0) line += " | ";
      if (j < row.size()) line += cell_text(row[j]);
    }
    return line + " |\n";
  };
  std::string out =
      rows.empty() ? row_text({}, alignments.size()) : row_text(rows.front(), rows.front().size());
  out += "| ";
  for (std::size_t j = 0; j < alignments.size(); ++j) {
    if (j > 0) out += " | ";
    static constexpr std::string_view kMarkers[] = {"---", ":---", ":---:", "---:"};
    out += kMarkers[static_cast<std::size_t>(alignments[j])];
  }
  out += " |\n";
  for (std::size_t r = 1; r < rows.size(); ++r) out += row_text(rows[r], rows[r].size());
  return out;
}

std::string quote_lines(const std::string& text) {
  std::string out;
  for (const std::string_view line : rich_text::split_markdown_lines(text)) {
    out += "> ";
    out += rich_text::line_content(line);
    out += '\n';
  }
  return out;
}

// Whether `markdown` reads back as one table whose cells, row by row, have
// the trees `trees`.
bool table_reads_back(const std::string& markdown, const std::vector<InlineNodes>& trees) {
  const DomainResult<model::Blocks> blocks = parse_markdown(markdown);
  if (!blocks || blocks->size() != 1 || !blocks->front().body) return false;
  const auto* table = std::get_if<rich_text::TableContent>(&*blocks->front().body);
  if (table == nullptr) return false;
  std::size_t k = 0;
  for (const TableRow& row : table->rows)
    for (const rich_text::TableCell& cell : row)
      if (k >= trees.size() || !same_tree(cell.inlines, trees[k++])) return false;
  return k == trees.size();
}

std::string table_block(const Block& block, const rich_text::TableContent& table,
                        ExportFallbacks* fallbacks) {
  const bool quoted = property_true(block, "quoted");
  std::vector<InlineNodes> trees;
  ExportFallbacks counted;
  std::string text = table_text(table.alignments, table.rows, false, &trees, &counted);
  if (quoted) text = quote_lines(text);
  if (reads_back_as(text, BlockKind::Table, block.content) && table_reads_back(text, trees)) {
    count(fallbacks, &ExportFallbacks::unwritten, counted.unwritten);
    count(fallbacks, &ExportFallbacks::runs, counted.runs);
    count(fallbacks, &ExportFallbacks::nodes, counted.nodes);
    count(fallbacks, &ExportFallbacks::cells, counted.cells);
    return text;
  }
  count(fallbacks, &ExportFallbacks::blocks);
  text = table_text(table.alignments, table.rows, true);
  return quoted ? quote_lines(text) : text;
}

// A fence longer than every backtick run that begins a line of the code, so
// that no code line can close it.
std::string code_block(const rich_text::CodeContent& code) {
  std::size_t fence = 3;
  for (const std::string_view line : rich_text::split_markdown_lines(code.text)) {
    const std::size_t run = std::min(line.find_first_not_of('`'), line.size());
    fence = std::max(fence, run + 1);
  }
  const std::string delimiter(fence, '`');
  std::string out = delimiter;
  if (code.language.starts_with('`')) out += ' ';
  out += code.language;
  out += '\n';
  // Empty code gets no line at all: an empty line would be code to any other
  // reader of the text.
  if (!code.text.empty()) {
    out += code.text;
    out += '\n';
  }
  out += delimiter;
  out += '\n';
  return out;
}

// A block's own Markdown where its tree alone would drop what the person
// wrote: link reference definitions, which no reader shows and no tree
// keeps, at the start of its source, written as they stand before the
// tree's Markdown (or alone, as the whole source, where the block holds
// nothing else). Not for a heading, whose line holds no definition, nor
// with `definitions` false (a share's export). Nothing when the source
// opens with no definition.
std::optional<std::string> kept_source(const Block& block, const std::string& written, bool definitions) {
  if (!definitions || !block.markdown_source ||
      model::inline_definitions(block.kind) != LeadingDefinitions::Read)
    return std::nullopt;
  const std::string_view source = *block.markdown_source;
  if (source.find("]:") == std::string_view::npos) return std::nullopt;
  const markdown::CommonMarkTree tree = markdown::parse_commonmark_inline(source);
  const markdown::NodeId first = tree.first_child(tree.root());
  if (first == markdown::kNoNode) return written.empty() ? std::optional<std::string>(source) : std::nullopt;
  // The definitions end with the line before the text's first.
  const std::size_t text_start = std::min(tree.range(first).start, source.size());
  const std::size_t line_start =
      text_start == 0 ? std::string_view::npos : source.rfind('\n', text_start - 1);
  if (line_start == std::string_view::npos) return std::nullopt;
  const std::string_view leading = source.substr(0, line_start + 1);
  if (text::is_blank(leading)) return std::nullopt;
  return std::string(leading) + written;
}

// A block's own Markdown (its text after the kind's marker) as other
// readers must see it to take it for that one block, where that changes
// nothing the import reads: at its start, a "#", ">", "-", "+", "=" or a
// fence of tildes that could open a block there, or the "." or ")" after
// leading digits, gets a backslash (which the caller checks reads back as
// before: only a run of tildes means anything inline, and only where it is
// one or two long), and a lone tag on a
// paragraph's first line a backslash before its line feed (a break all the
// same). Each later line of a paragraph that begins with punctuation or a
// digit (and so might open a block: "1) x", "~~~", "> x", "===") is
// indented by four spaces, which such a reader takes for the paragraph's
// going on, and which the import and the inline reading, which strip a
// line's leading white space, read past.
std::string source_for_readers(std::string_view text, LineMode mode) {
  std::string out;
  out.reserve(text.size() + 8);
  for (std::size_t start = 0; start < text.size();) {
    std::size_t end = text.find('\n', start);
    end = end == std::string_view::npos ? text.size() : end + 1;
    const std::string_view line = text.substr(start, end - start);
    const std::size_t first = line.find_first_not_of(" \t");
    if (start > 0) {
      // (A line indented four columns already is written as it stands.)
      const bool indented =
          line.substr(0, std::min(first, line.size())).find('\t') != std::string_view::npos ||
          (first != std::string_view::npos && first >= 4);
      if (first != std::string_view::npos && !indented &&
          (is_ascii_punctuation(line[first]) || (line[first] >= '0' && line[first] <= '9')))
        out += "    ";
      out += line;
    } else if (first != std::string_view::npos) {
      std::size_t digits = first;
      while (digits < line.size() && line[digits] >= '0' && line[digits] <= '9') ++digits;
      std::size_t escape = std::string_view::npos;
      if (digits > first && digits < line.size() && (line[digits] == '.' || line[digits] == ')')) {
        escape = digits;
      } else if (std::string_view("#>-+=").find(line[first]) != std::string_view::npos ||
                 line.substr(first).starts_with("~~~")) {
        escape = first;
      }
      const std::string_view content = rich_text::line_content(line);
      const markdown::HtmlAtLineStart html = markdown::html_at_line_start(content);
      if (escape != std::string_view::npos) {
        out.append(line.substr(0, escape));
        out += '\\';
        out.append(line.substr(escape));
      } else if (mode == LineMode::Flow && end < text.size() && html.opens_block && !html.follows_paragraph) {
        out.append(content);
        out += '\\';
        out.append(line.substr(content.size()));
      } else {
        out += line;
      }
    } else {
      out += line;
    }
    start = end;
  }
  return out;
}

// Whether a CommonMark reader of the whole file (as every other Markdown
// reader reads an exported one) takes `markdown`, the text written for
// `block`, for one block of its kind holding `tree`: no line of it opens
// another block there. Tables, code, thematic breaks and list items that
// CommonMark reads otherwise whatever their text (indented two levels or
// more, ordinals of ten digits or more) are not looked at.
bool commonmark_reads_as(std::string_view markdown, const Block& block, const InlineNodes& tree) {
  using markdown::kNoNode;
  using markdown::NodeId;
  using markdown::NodeKind;
  if (!is_text_kind(block.kind)) return true;
  const std::optional<ListLine> list = list_line(block);
  const std::uint64_t ordinal = property_count(block, "ordinal").value_or(1);
  if (list && (list->indent > 1 || (block.kind == BlockKind::OrderedListItem && ordinal > 999'999'999)))
    return true;
  const markdown::CommonMarkTree doc = markdown::parse_commonmark(markdown, {.strikethrough = true});
  // The one child of `parent` of the given kind, kNoNode for none at all;
  // nothing for several or another kind.
  const auto lone_child = [&doc](NodeId parent, NodeKind kind) -> std::optional<NodeId> {
    const NodeId child = doc.first_child(parent);
    if (child == kNoNode) return kNoNode;
    if (doc.next_sibling(child) != kNoNode || doc.kind(child) != kind) return std::nullopt;
    return child;
  };
  const bool heading = block.kind >= BlockKind::Heading1 && block.kind <= BlockKind::Heading6;
  const NodeKind leaf = heading ? NodeKind::Heading : NodeKind::Paragraph;
  std::optional<NodeId> node;
  if (list) {
    const std::optional<NodeId> items = lone_child(doc.root(), NodeKind::List);
    if (!items || *items == kNoNode) return false;
    const markdown::ListInfo& info = doc.list_info(*items);
    if (info.ordered != (block.kind == BlockKind::OrderedListItem) || (info.ordered && info.start != ordinal))
      return false;
    const std::optional<NodeId> item = lone_child(*items, NodeKind::Item);
    if (!item || *item == kNoNode) return false;
    node = lone_child(*item, leaf);
  } else if (block.kind == BlockKind::Quote) {
    const std::optional<NodeId> quote = lone_child(doc.root(), NodeKind::BlockQuote);
    if (!quote || *quote == kNoNode) return false;
    node = lone_child(*quote, leaf);
  } else {
    node = lone_child(doc.root(), leaf);
  }
  if (!node) return false;
  InlineNodes read;
  if (*node != kNoNode) {
    if (heading &&
        doc.heading_level(*node) != static_cast<int>(block.kind) - static_cast<int>(BlockKind::Heading1) + 1)
      return false;
    read = normalized(rich_text::inline_nodes_of(markdown, doc, *node, rich_text::kSystemMarkdownDialect));
  }
  if (block.kind == BlockKind::Todo) {
    // A reader without task lists shows the box as text.
    const std::string_view box = property_true(block, "checked") ? "[x]" : "[ ]";
    if (read.empty() || read.front().node.kind != InlineKind::Text ||
        !read.front().node.value.starts_with(box))
      return false;
    std::string& first = read.front().node.value;
    first.erase(0, first.size() > box.size() ? box.size() + 1 : box.size());
    read = normalized(read);
  }
  return tree_steps(read) == tree_steps(normalized(tree));
}

std::string text_block(const Block& block, bool definitions, ExportFallbacks* fallbacks) {
  const bool heading = block.kind >= BlockKind::Heading1 && block.kind <= BlockKind::Heading6;
  const LineMode mode = block.kind == BlockKind::Paragraph || !is_text_kind(block.kind) ? LineMode::Flow
                        : heading                                                       ? LineMode::Heading
                                  : LineMode::SingleLine;
  const std::string prefix = prefix_of(block);
  const auto* inlines = block.body ? std::get_if<rich_text::InlineContent>(&*block.body) : nullptr;
  if (inlines != nullptr) {
    // The block as written, with the definitions its source opens with
    // (where it reads back so), or whole: nothing when it does not read back
    // as its tree.
    const auto as_written = [&](WrittenInlines& written) -> std::optional<std::string> {
      if (const std::optional<std::string> source = kept_source(block, written.markdown, definitions);
          source && written.unwritten_runs == 0) {
        std::string out = prefix + *source + "\n";
        if (reads_back_as_tree(out, block.kind, written.tree)) {
          count(fallbacks, &ExportFallbacks::nodes, written.unwritable);
          return out;
        }
      }
      std::string out = prefix + written.markdown + "\n";
      const bool whole = written.unwritten_runs == 0 && written.unwritable == 0;
      if (whole && reads_back_as_tree(out, block.kind, written.tree)) return out;
      return std::nullopt;
    };
    // Web addresses are written as typed where the block then reads back
    // as written: all, or else those that hold little syntax; otherwise
    // escaped as the rest of its text.
    WrittenInlines written;
    for (const BareAddresses bare : {BareAddresses::All, BareAddresses::Plain, BareAddresses::None}) {
      written = write_inlines(inlines->inlines, mode, is_text_kind(block.kind) ? bare : BareAddresses::None);
      if (heading) escape_closing_hashes(written.markdown);
      if (written.bare_escapes == 0) break;
      if (std::optional<std::string> out = as_written(written)) return *std::move(out);
    }
    if (!is_text_kind(block.kind)) return prefix + written.markdown + "\n";
    if (std::optional<std::string> out = as_written(written)) return *std::move(out);
    std::string out = prefix + written.markdown + "\n";
    // What the writer could not write (a run of marks, a node no Markdown
    // holds where it stands, or the block as a whole) is not lost where the
    // block's own source (what the person wrote, or the import read) reads
    // back as the whole tree, to the import and to other readers alike:
    // that is written then. Otherwise only what the writer could not write
    // loses its form.
    count(fallbacks, &ExportFallbacks::unwritten, written.unwritten_runs);
    // (Definitions in it are left out as above: not written at all.)
    if (block.markdown_source && (definitions || block.markdown_source->find("]:") == std::string::npos)) {
      std::string source = mode == LineMode::Heading ? *block.markdown_source
                                                     : source_for_readers(*block.markdown_source, mode);
      if (heading) escape_closing_hashes(source);
      std::string source_out = prefix + source + "\n";
      const InlineNodes tree = normalized(settled(inlines->inlines));
      if (reads_back_as_tree(source_out, block.kind, tree) && commonmark_reads_as(source_out, block, tree)) {
        count(fallbacks, &ExportFallbacks::sources);
        return source_out;
      }
    }
    if (reads_back_as_tree(out, block.kind, written.tree)) {
      count(fallbacks, &ExportFallbacks::runs, written.unwritten_runs);
      count(fallbacks, &ExportFallbacks::nodes, written.unwritable);
      return out;
    }
  } else {
    std::string body =
        block.markdown_source ? *block.markdown_source : InlineWriter(mode).write_plain(block.content);
    if (heading) escape_closing_hashes(body);
    std::string out = prefix + body + "\n";
    if (!is_text_kind(block.kind) || reads_back_as(out, block.kind, block.content)) return out;
  }
  // The structure does not read back as written (a body that the inline
  // parser could not have made): keep the text and drop the formatting.
  count(fallbacks, &ExportFallbacks::blocks);
  return prefix + InlineWriter(mode).write_plain(block.content) + "\n";
}

std::string block_text(const Block& block, bool definitions, ExportFallbacks* fallbacks) {
  if (block.body) {
    if (const auto* table = std::get_if<rich_text::TableContent>(&*block.body))
      return table_block(block, *table, fallbacks);
    if (const auto* code = std::get_if<rich_text::CodeContent>(&*block.body)) return code_block(*code);
  }
  if (block.kind == BlockKind::ThematicBreak) return "---\n";
  return text_block(block, definitions, fallbacks);
}

// Whether a block is written as a list item's line: a list kind whose body
// is not a table or code.
bool written_as_list_item(const Block& block) {
  if (!list_line(block)) return false;
  return !block.body || (!std::holds_alternative<rich_text::TableContent>(*block.body) &&
                         !std::holds_alternative<rich_text::CodeContent>(*block.body));
}

// A block's text, a list item's indented as `nesting` places it (and, with
// `as_readers_nest`, nested no deeper than a CommonMark reader can nest it);
// `nesting` then learns what the block opened or closed.
std::string placed_block_text(const Block& block, bool definitions, ExportFallbacks* fallbacks,
                              ListNesting& nesting, bool as_readers_nest) {
  std::string text = block_text(block, definitions, fallbacks);
  if (!written_as_list_item(block)) {
    if (text.find_first_not_of(" \t\r\n") != std::string::npos) nesting.close_all();
    return text;
  }
  const ListLine line = *list_line(block);
  const std::uint64_t level = as_readers_nest ? nesting.as_readers_nest(line.indent) : line.indent;
  const std::size_t spaces = nesting.write(level);
  const std::size_t line_end = std::min(text.find('\n'), text.size());
  if (line_end + 1 < text.size()) {
    // Its later lines are read afresh: they close every item.
    nesting.close_all();
  } else {
    const std::string_view written = std::string_view(text).substr(0, line_end);
    const bool todo = block.kind == BlockKind::Todo;
    if (ListNesting::opens(line.marker, written.substr(std::min(line.marker.size(), written.size())), todo))
      nesting.open(level, spaces + (todo ? 2 : line.marker.size()));
  }
  return std::string(spaces, ' ') + text;
}

std::string blocks_text(const model::Blocks& blocks, bool regenerate, bool definitions,
                        ExportFallbacks* fallbacks, bool as_readers_nest = false) {
  std::string out;
  ListNesting nesting;
  for (const Block& block : blocks) {
    if (!regenerate && block.original_markdown) {
      out += *block.original_markdown;
      nesting.close_all();
      continue;
    }
    out += placed_block_text(block, definitions, fallbacks, nesting, as_readers_nest);
    if (out.empty() || !out.ends_with('\n')) out += '\n';
    if (!out.ends_with("\n\n")) out += '\n';
  }
  return out;
}

}  // namespace

std::optional<ListLine> list_line(const model::Block& block) {
  switch (block.kind) {
    case BlockKind::UnorderedListItem: return ListLine{property_count(block, "indent").value_or(0), "- "};
    case BlockKind::Todo:
      return ListLine{property_count(block, "indent").value_or(0),
                      property_true(block, "checked") ? "- [x] " : "- [ ] "};
    case BlockKind::OrderedListItem:
      return ListLine{property_count(block, "indent").value_or(0),
                      std::to_string(property_count(block, "ordinal").value_or(1)) + ". "};
    default: return std::nullopt;
  }
}

std::string serialize_markdown(const model::Blocks& blocks, bool reuse_original) {
  return serialize_markdown_with_policy(blocks, !reuse_original);
}

std::string serialize_markdown_with_policy(const model::Blocks& blocks, bool regenerate) {
  return blocks_text(blocks, regenerate, false, nullptr);
}

std::string serialize_markdown_nested_as_read(const model::Blocks& blocks) {
  return blocks_text(blocks, true, false, nullptr, true);
}

std::string serialize_document_markdown(const model::Blocks& blocks) {
  return blocks_text(blocks, true, true, nullptr);
}

std::string serialize_markdown_counting(const model::Blocks& blocks, ExportFallbacks& fallbacks) {
  return blocks_text(blocks, true, true, &fallbacks);
}

bool commonmark_reads_as_block(std::string_view markdown, const model::Block& block) {
  const auto* inlines = block.body ? std::get_if<rich_text::InlineContent>(&*block.body) : nullptr;
  return commonmark_reads_as(markdown, block,
                             inlines != nullptr ? normalized(settled(inlines->inlines)) : InlineNodes{});
}

std::string serialize_block(const Block& block) {
  ListNesting nesting;
  return placed_block_text(block, false, nullptr, nesting, false);
}

std::string serialize_table(const std::vector<TableAlignment>& alignments,
                            const std::vector<TableRow>& rows) {
  return table_text(alignments, rows, false);
}

}  // namespace orvo::core::markdown
