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

#include "core/commonmark/commonmark_tree.h"

namespace orvo::core::markdown {

struct CommonMarkOptions {
  bool strikethrough = false;
  bool math = false;
};

[[nodiscard]] CommonMarkTree parse_commonmark(std::string_view input, CommonMarkOptions options = {});

// `text` with its backslash escapes and character references resolved, as a
// text run reads them ("\[" and "&#91;" are "["); NUL becomes U+FFFD.
[[nodiscard]] std::string resolve_escapes(std::string_view text);

}  // namespace orvo::core::markdown
