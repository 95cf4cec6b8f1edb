#pragma once
// Markdown export: a list of blocks becomes one Markdown text, each block in
// one fixed form from its kind, properties and body, followed by a blank line.
// Text is escaped, emphasis markers are chosen where they meet ("_a_*b*"),
// a letter beside a marker may be a character reference ("*“*&#20013;"), an
// HTML block's text gets a line of its own and code fences are made longer
// than any backtick run that begins a code line, so that importing the
// export gives back blocks of the same kinds, inline trees and properties; a
// block whose Markdown still does not read back as its kind and text is
// written as its plain text, and so is a table cell, alone. Pure functions;
// cannot fail.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/model/block.h"
#include "core/rich_text/table.h"

namespace orvo::core::markdown {

// With `reuse_original`, a block's stored originalMarkdown stands for it.
[[nodiscard]] std::string serialize_markdown(const model::Blocks& blocks, bool reuse_original);

// With `regenerate` false, a block that has an originalMarkdown is written as
// that text exactly; every other block is written from its structure and
// followed by a blank line.
[[nodiscard]] std::string serialize_markdown_with_policy(const model::Blocks& blocks, bool regenerate);

// One block written from its structure, ending in a line feed.
[[nodiscard]] std::string serialize_block(const model::Block& block);

// How a list item's or a to-do's line begins: its "indent" (levels of two
// spaces) and the marker before its text ("- ", "- [x] ", "3. "). Nothing
// for any other block.
struct ListLine {
  std::uint64_t indent = 0;
  std::string marker;
};
[[nodiscard]] std::optional<ListLine> list_line(const model::Block& block);

// A pipe table: header row, delimiter row, body rows; "|" in cells escaped.
[[nodiscard]] std::string serialize_table(const std::vector<rich_text::TableAlignment>& alignments,
                                          const std::vector<rich_text::TableRow>& rows);

}  // namespace orvo::core::markdown
