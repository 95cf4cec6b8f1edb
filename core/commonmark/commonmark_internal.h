#pragma once
// Internals shared by the block parser, the inline parser and the scanners of
// the CommonMark engine. Included only from core/markdown/.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "core/commonmark/commonmark_parser.h"
#include "core/commonmark/commonmark_tree.h"

namespace orvo::core::markdown {

// Containers nested deeper than this are read as text of the innermost one.
inline constexpr int kMaxBlockDepth = 64;
// Emphasis, links and images nested deeper than this are flattened: their
// delimiters become text and their children move up.
inline constexpr int kMaxInlineDepth = 32;
// Parentheses nesting inside a bare link destination.
inline constexpr int kMaxDestinationParens = 32;
// Longest link label, in bytes of its source.
inline constexpr std::size_t kMaxLabelLength = 999;

// Mutating access to a tree while it is built.
class TreeBuilder {
 public:
  using Slice = CommonMarkTree::Slice;

  explicit TreeBuilder(CommonMarkTree& tree) : m_tree(tree) {}

  [[nodiscard]] NodeId add(NodeKind kind, ByteRange range) {
    CommonMarkTree::Node node;
    node.kind = kind;
    node.range = range;
    m_tree.m_nodes.push_back(node);
    return static_cast<NodeId>(m_tree.m_nodes.size() - 1);
  }
  // Starts the tree over `input`: the pool begins with a copy of it.
  void set_input(std::string_view input) {
    m_tree.m_input_size = input.size();
    m_tree.m_pool.reserve(input.size() + input.size() / 4);
    m_tree.m_pool.assign(input);
  }
  // Text that stands in the input as it is.
  [[nodiscard]] static Slice input_slice(std::size_t start, std::size_t length) {
    return Slice{start, length};
  }
  void set_extra(NodeId id, Slice first, Slice second) {
    m_tree.m_extras.push_back({first, second});
    m_tree.m_nodes[id].number = static_cast<std::uint32_t>(m_tree.m_extras.size() - 1);
  }
  CommonMarkTree::Node& node(NodeId id) { return m_tree.m_nodes[id]; }
  [[nodiscard]] const CommonMarkTree& tree() const { return m_tree; }

  [[nodiscard]] Slice store(std::string_view text) {
    Slice s{m_tree.m_pool.size(), text.size()};
    m_tree.m_pool.append(text);
    return s;
  }
  std::string& pool() { return m_tree.m_pool; }
  [[nodiscard]] std::string_view view(Slice s) const { return m_tree.slice(s); }

  [[nodiscard]] std::uint32_t add_list(const ListInfo& info) {
    m_tree.m_lists.push_back(info);
    return static_cast<std::uint32_t>(m_tree.m_lists.size() - 1);
  }
  ListInfo& list(NodeId id) { return m_tree.m_lists[m_tree.m_nodes[id].number]; }

  void append_child(NodeId parent, NodeId child) {
    auto& p = node(parent);
    auto& c = node(child);
    c.parent = parent;
    c.next = kNoNode;
    c.prev = p.last_child;
    if (p.last_child != kNoNode) {
      node(p.last_child).next = child;
    } else {
      p.first_child = child;
    }
    p.last_child = child;
  }

  void insert_after(NodeId sibling, NodeId child) {
    auto& s = node(sibling);
    auto& c = node(child);
    c.parent = s.parent;
    c.prev = sibling;
    c.next = s.next;
    if (s.next != kNoNode) {
      node(s.next).prev = child;
    } else if (s.parent != kNoNode) {
      node(s.parent).last_child = child;
    }
    s.next = child;
  }

  void insert_before(NodeId sibling, NodeId child) {
    auto& s = node(sibling);
    auto& c = node(child);
    c.parent = s.parent;
    c.next = sibling;
    c.prev = s.prev;
    if (s.prev != kNoNode) {
      node(s.prev).next = child;
    } else if (s.parent != kNoNode) {
      node(s.parent).first_child = child;
    }
    s.prev = child;
  }

  void unlink(NodeId id) {
    auto& n = node(id);
    if (n.prev != kNoNode) {
      node(n.prev).next = n.next;
    } else if (n.parent != kNoNode) {
      node(n.parent).first_child = n.next;
    }
    if (n.next != kNoNode) {
      node(n.next).prev = n.prev;
    } else if (n.parent != kNoNode) {
      node(n.parent).last_child = n.prev;
    }
    n.parent = n.prev = n.next = kNoNode;
  }

  // Moves the siblings strictly between `first` and `last` into `container`.
  void move_between_into(NodeId first, NodeId last, NodeId container) {
    NodeId cur = node(first).next;
    while (cur != kNoNode && cur != last) {
      const NodeId following = node(cur).next;
      unlink(cur);
      append_child(container, cur);
      cur = following;
    }
  }

 private:
  CommonMarkTree& m_tree;
};

// Maps offsets of a leaf block's inline content (its lines joined by LF,
// indentation and container markers removed) back to input offsets.
class ContentMap {
 public:
  struct Segment {
    std::size_t content = 0;  // offset of the line's first byte in the content
    std::size_t source = 0;   // offset of that byte in the input
  };
  void add_line(std::size_t content_offset, std::size_t source_offset) {
    m_segments.push_back({content_offset, source_offset});
  }
  [[nodiscard]] bool empty() const { return m_segments.empty(); }
  // REQUIRES: segments added in increasing order and `offset` at or after the first.
  [[nodiscard]] std::size_t to_source(std::size_t offset) const;
  // Drops what precedes `offset` (consumed by link reference definitions).
  void drop_before(std::size_t offset);
  [[nodiscard]] const std::vector<Segment>& segments() const { return m_segments; }

 private:
  std::vector<Segment> m_segments;
  mutable std::size_t m_hint = 0;
};

struct LinkReference {
  TreeBuilder::Slice destination;
  TreeBuilder::Slice title;
};

// Link reference definitions by normalised label; the first definition wins.
using ReferenceMap = std::unordered_map<std::string, LinkReference>;

// --- Character classes --------------------------------------------------------

[[nodiscard]] inline bool is_space_or_tab(char c) { return c == ' ' || c == '\t'; }
[[nodiscard]] inline bool is_line_end(char c) { return c == '\n' || c == '\r'; }
[[nodiscard]] inline bool is_ascii_punctuation(char c) {
  return (c >= '!' && c <= '/') || (c >= ':' && c <= '@') || (c >= '[' && c <= '`') || (c >= '{' && c <= '~');
}
[[nodiscard]] inline bool is_ascii_alpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
[[nodiscard]] inline bool is_ascii_digit(char c) { return c >= '0' && c <= '9'; }
[[nodiscard]] inline bool is_ascii_alnum(char c) { return is_ascii_alpha(c) || is_ascii_digit(c); }
[[nodiscard]] inline char ascii_lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c; }

// --- Scanners (commonmark_scanners.cpp) -------------------------------------------
// Each takes a text and a position and returns the length matched there, or 0
// (or nullopt) for no match.

// A character reference at text[pos] == '&': its length and characters.
struct CharacterReference {
  std::size_t length = 0;
  std::string utf8;
};
[[nodiscard]] std::optional<CharacterReference> scan_character_reference(std::string_view text,
                                                                         std::size_t pos);

// Resolves backslash escapes and character references; NUL becomes U+FFFD.
void append_unescaped(std::string& out, std::string_view text);

// The normalised form of a link label (case folded, whitespace collapsed).
[[nodiscard]] std::string normalize_label(std::string_view label);

// Link destination at pos: bytes matched and the raw destination
// (without angle brackets). A bare destination may be empty; "<>" matches.
struct ScannedDestination {
  std::size_t length = 0;
  std::string_view raw;
  bool matched = false;
};
[[nodiscard]] ScannedDestination scan_link_destination(std::string_view text, std::size_t pos);
// Link title at pos (starting with ", ' or "("): bytes matched, 0 when none.
[[nodiscard]] std::size_t scan_link_title(std::string_view text, std::size_t pos);
// Link label "[...]" at pos: bytes matched, 0 when none.
[[nodiscard]] std::size_t scan_link_label(std::string_view text, std::size_t pos);

// Spaces, tabs and at most one line ending.
[[nodiscard]] std::size_t scan_spacing_with_one_line_end(std::string_view text, std::size_t pos);

// Autolinks "<scheme:...>" and "<user@host>": full length including brackets.
[[nodiscard]] std::size_t scan_uri_autolink(std::string_view text, std::size_t pos);
[[nodiscard]] std::size_t scan_email_autolink(std::string_view text, std::size_t pos);

// Raw HTML at pos (text[pos] == '<'). `memo` remembers constructs known to be
// unclosed for the rest of the text, so repeated openers stay linear.
struct HtmlScanMemo {
  bool no_comment_end = false;
  bool no_processing_end = false;
  bool no_declaration_end = false;
  bool no_cdata_end = false;
};
[[nodiscard]] std::size_t scan_inline_html(std::string_view text, std::size_t pos, HtmlScanMemo& memo);

// HTML block start condition 1..7 at the line's first non-space, or 0.
[[nodiscard]] int scan_html_block_start(std::string_view line, std::size_t pos, bool interrupts_paragraph);
// Whether `line` holds the end of an HTML block of `type` (1..5).
[[nodiscard]] bool html_block_ends(int type, std::string_view line);

// --- Inline parsing (inline_parser.cpp) ----------------------------------------

// Parses `content` (a paragraph's or heading's inline content) into children
// of `parent`, mapping ranges through `map`.
void parse_inlines(TreeBuilder& builder, NodeId parent, std::string_view content, const ContentMap& map,
                   const ReferenceMap& references, const CommonMarkOptions& options);

// Entries of the bracket and delimiter stacks that parse_inlines has stepped
// over on this thread so far, summed over its calls: the work it does beyond
// reading each byte, which stays within a small multiple of the input on any
// input. Tests compare it with the input's size.
[[nodiscard]] std::size_t inline_stack_steps_on_this_thread();

// Reads link reference definitions at the start of `content`. Returns the
// number of bytes consumed; definitions not yet known are added to `references`.
[[nodiscard]] std::size_t parse_reference_definitions(TreeBuilder& builder, std::string_view content,
                                                      ReferenceMap& references);

// Flattens inline containers nested deeper than kMaxInlineDepth below `block`:
// their delimiters (read from `input`) become text around their children.
void limit_inline_depth(TreeBuilder& builder, NodeId block, std::string_view input);

}  // namespace orvo::core::markdown
