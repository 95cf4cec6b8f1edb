#pragma once
// Link reference definitions ("[label]: destination "title"") as a CommonMark
// reader reads them. No reader shows a definition, and the parse tree keeps
// none: a paragraph of definitions leaves no node, and one that goes on with
// text starts after them (or, over a setext underline, starts its first
// inline after them). So the definitions of a text outside block quotes and
// lists are exactly what stands between its top-level blocks and before the
// first inline of a top-level paragraph or heading. Pure functions; any
// thread may call them.

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "core/commonmark/commonmark_tree.h"

namespace orvo::core::share {

struct LinkReferenceDefinition {
  std::string label;        // white space collapsed and case folded, as readers match labels
  std::string destination;  // backslash escapes and character references resolved
  std::string source;       // as written, without the indentation of its lines
  // As written, each without its brackets, quotes or parentheses kept (the
  // title's delimiters included; empty for none).
  std::string label_source;
  std::string destination_source;
  std::string title_source;
};

// The definition written on one line: its label with each line break a
// space (which matches the same references), its destination and its title
// as written, a line break inside the title written as a character
// reference. No reader then finds a line of it to open a block, HTML
// included, at.
[[nodiscard]] std::string one_line_definition(const LinkReferenceDefinition& definition);

// The text between two top-level blocks (or before the first, or after the
// last, or before the first inline of a paragraph or heading whose text
// starts with "[") that holds more than white space.
struct DefinitionGap {
  std::size_t start = 0;  // byte range in the text
  std::size_t end = 0;
  // The gap's text split at line feeds, each line without its indentation
  // and carriage return, and per line the definition it belongs to (an
  // index into `definitions`), or kNoDefinition.
  std::vector<std::string> lines;
  std::vector<std::size_t> owners;
  std::vector<LinkReferenceDefinition> definitions;
  // Whether every line that is not blank belongs to a definition. False only
  // where these readings and the parser's differ; the gap is then unknown.
  bool complete = true;
};

inline constexpr std::size_t kNoDefinition = static_cast<std::size_t>(-1);

// The gaps of `markdown` (parsed as `tree`) that hold definitions, in order.
[[nodiscard]] std::vector<DefinitionGap> top_level_definition_gaps(std::string_view markdown,
                                                                   const markdown::CommonMarkTree& tree);

// A link label as readers match it: white space runs collapsed to one space,
// trimmed, case folded. Empty for a label of white space only.
[[nodiscard]] std::string normalized_link_label(std::string_view label);

// The labels of every "[...]" in `text` that may name a definition (no
// unescaped bracket inside, at most 999 bytes), normalized.
[[nodiscard]] std::vector<std::string> bracketed_labels(std::string_view text);

}  // namespace orvo::core::share
