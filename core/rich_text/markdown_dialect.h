#pragma once
// MarkdownDialect: the switches of the Markdown dialect read by the inline
// parser, the table grammar and the Markdown import. Every caller in the system
// uses kSystemMarkdownDialect; the switches exist so that tests and tools can
// look at one extension at a time.

namespace orvo::core::rich_text {

struct MarkdownDialect {
  // "~~x~~" becomes a Strikethrough node.
  bool strikethrough = false;
  // Pipe tables are recognised by the Markdown import (never by the inline parser).
  bool tables = false;
  // "$x$" becomes an InlineMath node.
  bool math = false;

  friend bool operator==(const MarkdownDialect&, const MarkdownDialect&) = default;
};

// Strikethrough on, tables on, math off.
inline constexpr MarkdownDialect kSystemMarkdownDialect{.strikethrough = true, .tables = true, .math = false};

}  // namespace orvo::core::rich_text
