// Renders a CommonMarkTree as HTML in the form of the conformance examples.

#include "core/commonmark/html_renderer.h"

#include <array>
#include <string_view>

namespace orvo::core::markdown {
namespace {

// Turns a tree into an HTML string by feeding the steps of a TreeWalker to one switch over the
// node kinds. Containers write their opening tag on Enter and their closing tag on Exit, and
// leaves write everything at once. The output string is shared state: cr() looks at its last byte
// to decide on a line break. While an image is open, a second mode writes its content as plain
// text into the alt attribute. Text and attribute values go through the two escaping helpers, raw
// HTML does not.
void escape_html(std::string& out, std::string_view text) {
  std::size_t run = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    std::string_view replacement;
    switch (text[i]) {
      case '&': replacement = "&amp;"; break;
      case '<': replacement = "&lt;"; break;
      case '>': replacement = "&gt;"; break;
      case '"': replacement = "&quot;"; break;
      default: continue;
    }
    // Copies the untouched bytes since the last replacement in one piece; for a<b that is the
    // single byte before the bracket, and run then moves to 2.
    out.append(text.substr(run, i - run));
    out.append(replacement);
    run = i + 1;
  }
  out.append(text.substr(run));
}

// Percent-encodes what may not stand in a URL, keeping reserved characters
// and existing escapes; '&' and '\'' are written as HTML references.
void escape_href(std::string& out, std::string_view url) {
  // The percent sign is in this set, so an escape such as %20 is kept and does not become %2520.
  static constexpr std::string_view kSafe = "-_.+!*(),%#@?=;:/,+$~";
  static constexpr std::string_view kHex = "0123456789ABCDEF";
  for (const char c : url) {
    const auto byte = static_cast<unsigned char>(c);
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
        kSafe.find(c) != std::string_view::npos) {
      out.push_back(c);
    } else if (c == '&') {
      out.append("&amp;");
    } else if (c == '\'') {
      out.append("&#x27;");
    } else {
      // Works byte by byte, so a multi-byte character becomes several escapes: é, the bytes C3 A9,
      // is written as %C3%A9.
      out.push_back('%');
      out.push_back(kHex[byte >> 4]);
      out.push_back(kHex[byte & 0xF]);
    }
  }
}

class HtmlRenderer {
 public:
  explicit HtmlRenderer(const CommonMarkTree& tree) : m_tree(tree) {}

  std::string run() {
    TreeWalker walker(m_tree);
    while (walker.next()) render(walker.node(), walker.event() == WalkEvent::Enter);
    // Moves the buffer out, so a renderer serves for one run.
    return std::move(m_out);
  }

 private:
  void cr() {
    // Does nothing on empty output or at a line start, so neighbouring blocks never get a blank
    // line between them from here.
    if (!m_out.empty() && m_out.back() != '\n') m_out.push_back('\n');
  }

  // Looks exactly two levels up, paragraph to item to list. A paragraph in a block quote inside a
  // tight item has the item as its grandparent, so it keeps its p tags.
  bool in_tight_list(NodeId paragraph) const {
    const NodeId item = m_tree.parent(paragraph);
    if (item == kNoNode) return false;
    const NodeId list = m_tree.parent(item);
    return list != kNoNode && m_tree.kind(list) == NodeKind::List && m_tree.list_info(list).tight;
  }

  // Emphasis, links and nested images add nothing themselves, but the walker still visits their
  // children, so their text reaches the alt attribute.
  void render_plain(NodeId id, bool entering) {
    if (!entering) return;
    switch (m_tree.kind(id)) {
      case NodeKind::Text:
      case NodeKind::Code:
      case NodeKind::HtmlInline:
      case NodeKind::Math: escape_html(m_out, m_tree.literal(id)); break;
      case NodeKind::SoftBreak:
      case NodeKind::HardBreak: m_out.push_back(' '); break;
      default: break;
    }
  }

  void render(NodeId id, bool entering) {
    if (m_plain_until != kNoNode) {
      // Only the Exit of the image that started plain mode ends it. An image nested in the alt
      // text has another id and goes to render_plain(); the outer Exit falls through to the switch
      // to close the tag.
      if (id == m_plain_until && !entering) {
        m_plain_until = kNoNode;
      } else {
        render_plain(id, entering);
        return;
      }
    }
    switch (m_tree.kind(id)) {
      case NodeKind::Document: break;
      case NodeKind::BlockQuote:
        cr();
        m_out.append(entering ? "<blockquote>\n" : "</blockquote>\n");
        break;
      case NodeKind::List: {
        const ListInfo& info = m_tree.list_info(id);
        cr();
        if (!entering) {
          m_out.append(info.ordered ? "</ol>\n" : "</ul>\n");
        } else if (!info.ordered) {
          m_out.append("<ul>\n");
        } else if (info.start != 1) {
          m_out.append("<ol start=\"" + std::to_string(info.start) + "\">\n");
        } else {
          m_out.append("<ol>\n");
        }
        break;
      }
      case NodeKind::Item:
        if (entering) {
          cr();
          m_out.append("<li>");
        } else {
          // No cr() here, so the text of a tight item is followed by the closing tag on the same
          // line.
          m_out.append("</li>\n");
        }
        break;
      case NodeKind::Heading: {
        const std::string level = std::to_string(m_tree.heading_level(id));
        if (entering) {
          cr();
          m_out.append("<h" + level + ">");
        } else {
          m_out.append("</h" + level + ">\n");
        }
        break;
      }
      case NodeKind::CodeBlock: {
        cr();
        const std::string_view info = m_tree.info(id);
        if (info.empty()) {
          m_out.append("<pre><code>");
        } else {
          // Only the first word names the language: "rust no_run" gives language-rust. Without a
          // separator the result is npos, and substr() then takes the whole info string.
          const std::size_t word_end = info.find_first_of(" \t\n");
          m_out.append("<pre><code class=\"language-");
          escape_html(m_out, info.substr(0, word_end));
          m_out.append("\">");
        }
        escape_html(m_out, m_tree.literal(id));
        m_out.append("</code></pre>\n");
        break;
      }
      case NodeKind::HtmlBlock:
        cr();
        m_out.append(m_tree.literal(id));
        // Adds the line end only when the literal did not bring its own.
        cr();
        break;
      case NodeKind::ThematicBreak:
        cr();
        m_out.append("<hr />\n");
        break;
      case NodeKind::Paragraph:
        // The answer depends on the tree alone, so Enter and Exit agree and the tags are either
        // both written or both left out.
        if (in_tight_list(id)) break;
        if (entering) {
          cr();
          m_out.append("<p>");
        } else {
          m_out.append("</p>\n");
        }
        break;
      case NodeKind::Text: escape_html(m_out, m_tree.literal(id)); break;
      case NodeKind::SoftBreak: m_out.push_back('\n'); break;
      case NodeKind::HardBreak: m_out.append("<br />\n"); break;
      case NodeKind::Code:
        m_out.append("<code>");
        escape_html(m_out, m_tree.literal(id));
        m_out.append("</code>");
        break;
      case NodeKind::HtmlInline: m_out.append(m_tree.literal(id)); break;
      case NodeKind::Math:
        m_out.append("<span class=\"math inline\">");
        escape_html(m_out, m_tree.literal(id));
        m_out.append("</span>");
        break;
      case NodeKind::Emphasis: m_out.append(entering ? "<em>" : "</em>"); break;
      case NodeKind::Strong: m_out.append(entering ? "<strong>" : "</strong>"); break;
      case NodeKind::Strikethrough: m_out.append(entering ? "<del>" : "</del>"); break;
      case NodeKind::Link:
        if (entering) {
          m_out.append("<a href=\"");
          escape_href(m_out, m_tree.destination(id));
          if (!m_tree.title(id).empty()) {
            m_out.append("\" title=\"");
            escape_html(m_out, m_tree.title(id));
          }
          m_out.append("\">");
        } else {
          m_out.append("</a>");
        }
        break;
      case NodeKind::Image:
        if (entering) {
          m_out.append("<img src=\"");
          escape_href(m_out, m_tree.destination(id));
          m_out.append("\" alt=\"");
          // The alt attribute stays open from here until the Exit of this node, and the children
          // fill it in between.
          m_plain_until = id;
        } else {
          if (!m_tree.title(id).empty()) {
            // The leading quote closes the alt attribute before the title begins.
            m_out.append("\" title=\"");
            escape_html(m_out, m_tree.title(id));
          }
          m_out.append("\" />");
        }
        break;
    }
  }

  const CommonMarkTree& m_tree;
  std::string m_out;
  NodeId m_plain_until = kNoNode;
};

}  // namespace

std::string render_html(const CommonMarkTree& tree) { return HtmlRenderer(tree).run(); }

}  // namespace orvo::core::markdown
