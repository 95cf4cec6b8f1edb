#include "core/rich_text/inline_markdown.h"

#include <algorithm>
#include <cctype>
#include <optional>
#include <string>
#include <vector>

#include "core/commonmark/commonmark_parser.h"

namespace orvo::core::rich_text {
namespace {

using markdown::CommonMarkTree;
using markdown::kNoNode;
using markdown::NodeId;
using markdown::NodeKind;
using markdown::TreeWalker;
using markdown::WalkEvent;

std::optional<InlineNodeKind> container_kind(const CommonMarkTree& tree, NodeId id) {
  switch (tree.kind(id)) {
    case NodeKind::Emphasis: return InlineNodeKind::emphasis();
    case NodeKind::Strong: return InlineNodeKind::strong();
    case NodeKind::Strikethrough: return InlineNodeKind::strikethrough();
    case NodeKind::Link:
      return InlineNodeKind::link(std::string(tree.destination(id)), std::string(tree.title(id)));
    case NodeKind::Image:
      return InlineNodeKind::image(std::string(tree.destination(id)), std::string(tree.title(id)));
    default: return std::nullopt;
  }
}

// The leaf node an event makes, if any.
std::optional<InlineNodeKind> leaf_kind(const CommonMarkTree& tree, NodeId id, MarkdownDialect dialect) {
  switch (tree.kind(id)) {
    case NodeKind::Text: return InlineNodeKind::text(std::string(tree.literal(id)));
    case NodeKind::Code: return InlineNodeKind::inline_code(std::string(tree.literal(id)));
    case NodeKind::Math:
      if (!dialect.math) return std::nullopt;
      return InlineNodeKind::inline_math(std::string(tree.literal(id)));
    case NodeKind::HtmlInline: return InlineNodeKind::raw_extension(std::string(tree.literal(id)));
    case NodeKind::SoftBreak:
    case NodeKind::HardBreak: return InlineNodeKind::soft_break();
    default: return std::nullopt;
  }
}

SourceRange range_of(const CommonMarkTree& tree, NodeId id) {
  const auto r = tree.range(id);
  return {r.start, r.end};
}

class TreeBuilder {
 public:
  TreeBuilder(std::string_view text, const CommonMarkTree& tree, MarkdownDialect dialect)
      : m_text(text), m_tree(tree), m_dialect(dialect) {}

  InlineNodes build(NodeId start = 0) {
    TreeWalker walker(m_tree, start);
    while (walker.next()) {
      const NodeId id = walker.node();
      if (auto kind = container_kind(m_tree, id)) {
        if (walker.event() == WalkEvent::Enter) {
          enter(id, std::move(*kind));
        } else {
          leave(id);
        }
      } else if (walker.event() == WalkEvent::Enter) {
        if (auto leaf = leaf_kind(m_tree, id, m_dialect)) {
          append_node(m_roots, m_frames, InlineNode{std::move(*leaf), range_of(m_tree, id), {}});
        }
      }
    }
    return std::move(m_roots);
  }

 private:
  void enter(NodeId id, InlineNodeKind kind) {
    if (m_frames.size() < kMaxInlineNesting) {
      m_frames.push_back(InlineFrame{std::move(kind), {}, m_tree.range(id).start});
      m_kept.push_back(true);
      return;
    }
    // Too deep to keep: the opening delimiter becomes text and the content
    // joins the enclosing container.
    m_kept.push_back(false);
    const std::size_t start = m_tree.range(id).start;
    const NodeId first = m_tree.first_child(id);
    delimiter_text(start, first == kNoNode ? m_tree.range(id).end : m_tree.range(first).start);
  }

  void leave(NodeId id) {
    if (m_kept.empty()) return;
    const bool kept = m_kept.back();
    m_kept.pop_back();
    if (!kept) {
      const NodeId last = m_tree.last_child(id);
      if (last != kNoNode) delimiter_text(m_tree.range(last).end, m_tree.range(id).end);
      return;
    }
    if (m_frames.empty()) return;
    InlineFrame frame = std::move(m_frames.back());
    m_frames.pop_back();
    append_node(
        m_roots, m_frames,
        InlineNode{std::move(frame.kind), {frame.start, m_tree.range(id).end}, std::move(frame.children)});
  }

  void delimiter_text(std::size_t start, std::size_t end) {
    if (end <= start || end > m_text.size()) return;
    append_node(
        m_roots, m_frames,
        InlineNode{InlineNodeKind::text(std::string(m_text.substr(start, end - start))), {start, end}, {}});
  }

  std::string_view m_text;
  const CommonMarkTree& m_tree;
  MarkdownDialect m_dialect;
  InlineNodes m_roots;
  std::vector<InlineFrame> m_frames;
  std::vector<bool> m_kept;  // one entry per open container event: kept as a frame or flattened
};

}  // namespace

DomainResult<InlineNodes> parse_inline_markdown(std::string_view text, MarkdownDialect dialect,
                                                LeadingDefinitions definitions) {
  if (text.find('\0') != std::string_view::npos) {
    return std::unexpected(DomainError::invalid_block("Markdown contains a NUL byte"));
  }
  const CommonMarkTree tree =
      markdown::parse_commonmark_inline(text, {.strikethrough = dialect.strikethrough, .math = dialect.math},
                                        definitions == LeadingDefinitions::Read);
  return TreeBuilder(text, tree, dialect).build();
}

InlineNodes inline_nodes_of(std::string_view text, const markdown::CommonMarkTree& tree,
                            markdown::NodeId block, MarkdownDialect dialect) {
  return TreeBuilder(text, tree, dialect).build(block);
}

std::size_t inline_plain_text_lower_bound(std::string_view text) {
  std::size_t count = 0;
  std::size_t paren_depth = 0;
  bool in_angle = false;
  bool in_entity = false;
  for (std::size_t start = 0; start < text.size();) {
    std::size_t end = text.find('\n', start);
    end = end == std::string_view::npos ? text.size() : end + 1;
    const std::string_view line = text.substr(start, end - start);
    start = end;
    const std::size_t indent = std::min<std::size_t>(line.find_first_not_of(' '), 3);
    const std::string_view opening = indent < line.size() ? line.substr(indent) : std::string_view();
    // A link reference definition drops its destination and title, and the
    // title may run over later lines: nothing is certain then.
    if (opening.starts_with('[') && opening.find("]:") != std::string_view::npos) return 0;
    // A fence's info string is no text.
    if (opening.starts_with("```") || opening.starts_with("~~~")) continue;
    for (const char ch : line) {
      const auto byte = static_cast<unsigned char>(ch);
      if (in_angle) {
        in_angle = ch != '>';
        continue;
      }
      if (in_entity && (std::isalnum(byte) != 0 || ch == '#')) continue;
      in_entity = false;
      if (ch == '<') {
        in_angle = true;
      } else if (ch == '(') {
        ++paren_depth;
      } else if (ch == ')') {
        if (paren_depth > 0) --paren_depth;
      } else if (ch == '&') {
        in_entity = true;
      } else if (paren_depth == 0 && (byte >= 0x80 || std::isalnum(byte) != 0)) {
        ++count;
      }
    }
  }
  return count;
}

}  // namespace orvo::core::rich_text
