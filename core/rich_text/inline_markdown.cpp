#include "core/rich_text/inline_markdown.h"

#include <optional>
#include <string>
#include <vector>

#include "core/markdown/commonmark_parser.h"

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
    case NodeKind::HtmlInline:
    case NodeKind::HtmlBlock: return InlineNodeKind::raw_extension(std::string(tree.literal(id)));
    case NodeKind::SoftBreak:
    case NodeKind::HardBreak: return InlineNodeKind::soft_break();
    case NodeKind::CodeBlock:
      // The code of a fenced or indented block is ordinary text here.
      if (tree.literal(id).empty()) return std::nullopt;
      return InlineNodeKind::text(std::string(tree.literal(id)));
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

  InlineNodes build() {
    TreeWalker walker(m_tree);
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

DomainResult<InlineNodes> parse_inline_markdown(std::string_view text, MarkdownDialect dialect) {
  if (text.find('\0') != std::string_view::npos) {
    return std::unexpected(DomainError::invalid_block("Markdown contains a NUL byte"));
  }
  const CommonMarkTree tree =
      markdown::parse_commonmark(text, {.strikethrough = dialect.strikethrough, .math = dialect.math});
  return TreeBuilder(text, tree, dialect).build();
}

}  // namespace orvo::core::rich_text
