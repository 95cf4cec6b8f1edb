#pragma once
// The inline parser: a text of inline Markdown becomes a list of InlineNode
// trees with byte ranges into that text. The text is the inline content of one
// block, read as a paragraph's lines are: no block structure is read, so every
// character of it (a heading's "1.", a line's "1)" or ">", a line of "===")
// stays in the tree, and its lines stay separated by line breaks, an empty
// line included. Pure function; any thread may call it.

#include <cstddef>
#include <string_view>

#include "core/commonmark/commonmark_tree.h"
#include "core/domain_error.h"
#include "core/rich_text/inline_node.h"
#include "core/rich_text/markdown_dialect.h"

namespace orvo::core::rich_text {

// Containers never nest deeper than this: deeper emphasis, links and images
// are read as their delimiters' text with their content lifted a level. It
// keeps every written body well inside the JSON reader's depth limit of 127
// (a block holds a body, a table, a row, a cell, then two levels per container).
inline constexpr std::size_t kMaxInlineNesting = 32;

// Whether link reference definitions may open the text: they do where a
// paragraph could begin (a paragraph's, a list item's, a to-do's or a quote's
// text), not on a heading's line or in a table cell, which are inline text
// alone.
enum class LeadingDefinitions : bool { Text, Read };

// The top-level nodes of `text`, or DomainError::InvalidBlock "Markdown
// contains a NUL byte" when the text holds a zero byte anywhere (checked
// before anything is parsed). Nothing else fails.
[[nodiscard]] DomainResult<InlineNodes> parse_inline_markdown(
    std::string_view text, MarkdownDialect dialect,
    LeadingDefinitions definitions = LeadingDefinitions::Read);

// The nodes of the inline content of `block`, a block of `tree` (which was
// parsed from `text` as a whole document, as other Markdown readers read a
// file), as parse_inline_markdown makes them of a block's text.
[[nodiscard]] InlineNodes inline_nodes_of(std::string_view text, const markdown::CommonMarkTree& tree,
                                          markdown::NodeId block, MarkdownDialect dialect);

// A number of bytes that the plain text of `text`'s inlines holds at least,
// found in one pass without parsing: ASCII letters and digits and non-ASCII
// bytes outside every stretch a parse could drop (parentheses, angle brackets,
// entity names, fence info lines). A text that may hold a link reference
// definition counts 0. Lets a caller refuse an oversized block before building
// its tree.
[[nodiscard]] std::size_t inline_plain_text_lower_bound(std::string_view text);

}  // namespace orvo::core::rich_text
