#pragma once
// The CommonMark 0.31.2 parser with exact byte ranges. Every text is valid
// Markdown, so parsing cannot fail; the result is a tree of blocks and inlines
// (core/commonmark/commonmark_tree.h). Pure function; any thread may call it.
//
// Extensions, all off unless switched on: GFM strikethrough ("~x~", "~~x~~")
// and inline math ("$x$"). Tables and the other extensions do not exist here.
// Line endings LF, CR LF and CR are all recognised. NUL bytes read as U+FFFD.
// Nesting is bounded: containers deeper than 64 levels read as text, inline
// containers deeper than 32 levels are flattened into their delimiters' text.

#include <string>
#include <string_view>
#include <vector>

#include "core/commonmark/commonmark_tree.h"

namespace orvo::core::markdown {

struct CommonMarkOptions {
  bool strikethrough = false;
  bool math = false;
};

[[nodiscard]] CommonMarkTree parse_commonmark(std::string_view input, CommonMarkOptions options = {});

// `input` read as the inline content of one block, as a paragraph's lines
// are read once its block is known: each line without its leading spaces and
// tabs, the lines joined by line feeds, leading empty lines and the final
// white space left out. No block structure is read, so list, quote and
// heading markers, fences, thematic breaks, setext underlines, indentation
// and HTML block openers stay text or inline HTML where they stand, and an
// empty line is one more line break. With `definitions`, link reference
// definitions that open the text are read as at a paragraph's start (with
// the empty lines between and after them). The tree is a document holding one
// paragraph, or none when nothing is left; its ranges index `input`.
[[nodiscard]] CommonMarkTree parse_commonmark_inline(std::string_view input, CommonMarkOptions options = {},
                                                     bool definitions = true);

// `text` with its backslash escapes and character references resolved, as a
// text run reads them ("\[" and "&#91;" are "["); NUL becomes U+FFFD.
[[nodiscard]] std::string resolve_escapes(std::string_view text);

// How raw HTML reads standing at the start of a line.
struct HtmlAtLineStart {
  // It opens an HTML block there.
  bool opens_block = false;
  // The block may end a paragraph directly (every kind but a lone tag's).
  bool follows_paragraph = false;
  // The block ends on the HTML's own last line (a comment, a processing
  // instruction, a declaration, a CDATA section, or a "script", "pre",
  // "style" or "textarea" element closed there): what follows on that line
  // is HTML too, while the next line starts afresh.
  bool ends_within = false;
  // One piece of inline HTML spans it, so it reads the same inside a line.
  bool inline_html = false;
};
[[nodiscard]] HtmlAtLineStart html_at_line_start(std::string_view html);

// The pieces of raw HTML in `text`, in order, each where a "<" opens one as
// inline Markdown reads it; the text between them is not read (escapes and
// code spans included).
[[nodiscard]] std::vector<ByteRange> inline_html_pieces(std::string_view text);

}  // namespace orvo::core::markdown
