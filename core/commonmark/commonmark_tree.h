#pragma once
// CommonMarkTree: the result of parsing one Markdown text. Every node carries
// the half-open byte range [start, end) of the input it was read from;
// containers cover their delimiters, text runs the bytes they were read from
// (longer than their text where an escape or a character reference was
// resolved). The tree is immutable once built and may be read from any thread.

#include <cstddef>
#include <cstdint>
#include <deque>
#include <string>
#include <string_view>
#include <vector>

namespace orvo::core::markdown {

enum class NodeKind : std::uint8_t {
  // Blocks.
  Document,
  BlockQuote,
  List,
  Item,
  CodeBlock,
  HtmlBlock,
  Paragraph,
  Heading,
  ThematicBreak,
  // Inlines.
  Text,
  SoftBreak,
  HardBreak,
  Code,
  HtmlInline,
  Math,
  Emphasis,
  Strong,
  Strikethrough,
  Link,
  Image,
};

// The name of a kind as written in debug output ("block_quote", "text", ...).
[[nodiscard]] std::string_view node_kind_name(NodeKind kind);

// True for kinds that never have children.
[[nodiscard]] bool is_leaf_kind(NodeKind kind);

struct ByteRange {
  std::size_t start = 0;
  std::size_t end = 0;
  friend bool operator==(const ByteRange&, const ByteRange&) = default;
};

using NodeId = std::uint32_t;
inline constexpr NodeId kNoNode = 0xFFFFFFFFu;

enum class ListDelimiter : std::uint8_t { None, Period, Paren };

struct ListInfo {
  bool ordered = false;
  bool tight = true;
  ListDelimiter delimiter = ListDelimiter::None;
  char bullet = 0;          // '-', '+' or '*' for bullet lists
  std::uint64_t start = 0;  // first number of an ordered list
};

class CommonMarkTree {
 public:
  // The Document node; it spans the whole input.
  [[nodiscard]] NodeId root() const { return 0; }
  [[nodiscard]] std::size_t node_count() const { return m_nodes.size(); }
  [[nodiscard]] std::size_t input_size() const { return m_input_size; }

  [[nodiscard]] NodeKind kind(NodeId id) const { return m_nodes[id].kind; }
  [[nodiscard]] ByteRange range(NodeId id) const { return m_nodes[id].range; }
  [[nodiscard]] NodeId parent(NodeId id) const { return m_nodes[id].parent; }
  [[nodiscard]] NodeId first_child(NodeId id) const { return m_nodes[id].first_child; }
  [[nodiscard]] NodeId last_child(NodeId id) const { return m_nodes[id].last_child; }
  [[nodiscard]] NodeId next_sibling(NodeId id) const { return m_nodes[id].next; }
  [[nodiscard]] NodeId previous_sibling(NodeId id) const { return m_nodes[id].prev; }

  // Text, SoftBreak/HardBreak (empty), Code (the content without backticks),
  // HtmlInline and HtmlBlock (the HTML as written), Math (the formula),
  // CodeBlock (the code, line endings as LF).
  [[nodiscard]] std::string_view literal(NodeId id) const { return slice(m_nodes[id].literal); }
  // Link and Image: the destination, escapes and references resolved; an
  // e-mail autolink has "mailto:" before the address.
  [[nodiscard]] std::string_view destination(NodeId id) const { return slice(extra(id).first); }
  // Link and Image: the title, or the empty text.
  [[nodiscard]] std::string_view title(NodeId id) const { return slice(extra(id).second); }
  // CodeBlock: the info string of a fence, escapes resolved, trimmed.
  [[nodiscard]] std::string_view info(NodeId id) const { return slice(extra(id).first); }
  [[nodiscard]] bool is_fenced(NodeId id) const { return m_nodes[id].flag; }
  // CodeBlock: a fenced block that met its closing fence (an unclosed fence
  // runs to the end of its container).
  [[nodiscard]] bool is_closed_fence(NodeId id) const { return m_nodes[id].closed; }
  // Heading: 1 to 6.
  [[nodiscard]] int heading_level(NodeId id) const { return static_cast<int>(m_nodes[id].number); }
  // Link: written as an autolink ("<https://x>").
  [[nodiscard]] bool is_autolink(NodeId id) const { return m_nodes[id].flag; }
  // List.
  [[nodiscard]] const ListInfo& list_info(NodeId id) const { return m_lists[m_nodes[id].number]; }

 private:
  friend class TreeBuilder;

  struct Slice {
    std::size_t offset = 0;
    std::size_t length = 0;
  };
  // The texts of a link or image (destination, title) or a code block (info).
  struct Extra {
    Slice first;
    Slice second;
  };
  struct Node {
    ByteRange range;
    Slice literal;
    NodeId parent = kNoNode;
    NodeId first_child = kNoNode;
    NodeId last_child = kNoNode;
    NodeId prev = kNoNode;
    NodeId next = kNoNode;
    std::uint32_t number = 0;  // heading level, or index into m_lists or m_extras
    NodeKind kind = NodeKind::Document;
    bool flag = false;    // fenced code block, autolink
    bool closed = false;  // fenced code block: its closing fence was found
  };

  [[nodiscard]] const Extra& extra(NodeId id) const { return m_extras[m_nodes[id].number]; }
  [[nodiscard]] std::string_view slice(Slice s) const {
    return std::string_view(m_pool).substr(s.offset, s.length);
  }

  // A deque: growing never moves or copies a node, and a small tree stays small.
  std::deque<Node> m_nodes;
  std::vector<ListInfo> m_lists;
  std::vector<Extra> m_extras;
  // Every text a node holds, by offset and length. It starts with a copy of
  // the input, so text read verbatim is not copied again.
  std::string m_pool;
  std::size_t m_input_size = 0;
};

// One step of a depth-first walk: containers are entered and left, leaves are
// only entered.
enum class WalkEvent : std::uint8_t { Enter, Exit };

// Walks a tree in document order without recursion, so any depth is safe.
class TreeWalker {
 public:
  explicit TreeWalker(const CommonMarkTree& tree, NodeId start = 0);
  // Advances; false when the walk is over.
  [[nodiscard]] bool next();
  [[nodiscard]] NodeId node() const { return m_node; }
  [[nodiscard]] WalkEvent event() const { return m_event; }

 private:
  const CommonMarkTree& m_tree;
  NodeId m_start;
  NodeId m_node = kNoNode;
  WalkEvent m_event = WalkEvent::Enter;
  bool m_started = false;
  bool m_done = false;
};

}  // namespace orvo::core::markdown
