// Node kind names and the non-recursive tree walk.

#include "core/commonmark/commonmark_tree.h"

namespace orvo::core::markdown {

// Gives each node kind its debug name, sorts kinds into leaves and containers, and steps a
// depth-first cursor through a tree. TreeWalker::next() depends on is_leaf_kind(): a leaf gets
// only an Enter, while a container gets an Enter and later an Exit, even when it has no children.
// The caller reads node() and event() after each next() that returned true.
std::string_view node_kind_name(NodeKind kind) {
  switch (kind) {
    case NodeKind::Document: return "document";
    case NodeKind::BlockQuote: return "block_quote";
    case NodeKind::List: return "list";
    case NodeKind::Item: return "item";
    case NodeKind::CodeBlock: return "code_block";
    case NodeKind::HtmlBlock: return "html_block";
    case NodeKind::Paragraph: return "paragraph";
    case NodeKind::Heading: return "heading";
    case NodeKind::ThematicBreak: return "thematic_break";
    case NodeKind::Text: return "text";
    case NodeKind::SoftBreak: return "softbreak";
    case NodeKind::HardBreak: return "linebreak";
    case NodeKind::Code: return "code";
    case NodeKind::HtmlInline: return "html_inline";
    case NodeKind::Math: return "math";
    case NodeKind::Emphasis: return "emph";
    case NodeKind::Strong: return "strong";
    case NodeKind::Strikethrough: return "strikethrough";
    case NodeKind::Link: return "link";
    case NodeKind::Image: return "image";
  }
  return "unknown";
}

bool is_leaf_kind(NodeKind kind) {
  switch (kind) {
    case NodeKind::CodeBlock:
    case NodeKind::HtmlBlock:
    case NodeKind::ThematicBreak:
    case NodeKind::Text:
    case NodeKind::SoftBreak:
    case NodeKind::HardBreak:
    case NodeKind::Code:
    case NodeKind::HtmlInline:
    case NodeKind::Math: return true;
    default: return false;
  }
}

TreeWalker::TreeWalker(const CommonMarkTree& tree, NodeId start) : m_tree(tree), m_start(start) {}

bool TreeWalker::next() {
  if (m_done) return false;
  if (!m_started) {
    m_started = true;
    m_node = m_start;
    m_event = WalkEvent::Enter;
    return true;
  }
  // A Document holding a Paragraph holding a Text yields Enter Document, Enter Paragraph, Enter
  // Text, Exit Paragraph, Exit Document, then false.
  const bool entered_container = m_event == WalkEvent::Enter && !is_leaf_kind(m_tree.kind(m_node));
  if (entered_container) {
    const NodeId child = m_tree.first_child(m_node);
    if (child != kNoNode) {
      m_node = child;
      m_event = WalkEvent::Enter;
    } else {
      m_event = WalkEvent::Exit;
    }
    return true;
  }
  // Tested before the siblings, so a walk started at an inner node stays inside that node's
  // subtree; a leaf as start gives one Enter and ends here.
  if (m_node == m_start) {
    m_done = true;
    return false;
  }
  const NodeId sibling = m_tree.next_sibling(m_node);
  if (sibling != kNoNode) {
    m_node = sibling;
    m_event = WalkEvent::Enter;
  } else {
    // The last child is done, so its container is left; the parent links make a stack unnecessary.
    m_node = m_tree.parent(m_node);
    m_event = WalkEvent::Exit;
  }
  return true;
}

}  // namespace orvo::core::markdown
