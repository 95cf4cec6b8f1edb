#pragma once
// Markdown export: a list of blocks becomes one Markdown text, each block in
// one fixed form from its kind, properties and body, followed by a blank line.
// A nested list item stands where the text of the item it nests under starts
// (core/markdown/list_nesting.h). Text is escaped (what would open a block
// only where a reader looks for one: a paragraph's lines, the start of a list
// item's or quote's text), but for a bare web address, written as typed so
// that GFM's autolinks link it as the person wrote it (core/markdown/
// gfm_autolinks.h; where the block then reads back otherwise, escaped as the
// rest, and never so that such a link runs into a tag or a code span), emphasis
// markers take turns where they meet ("*a*_b_"), a letter beside a marker may
// be a character reference ("*“*&#20013;") and code fences are made longer
// than any backtick run that begins a code line, so that importing the export
// gives back blocks of the same kinds, inline trees and properties, and other
// Markdown readers read each block's text as the same one block. Each written
// form is checked against the block's whole inline tree. What no Markdown
// holds where it stands (a run of touching emphases whose markers cannot be
// made to read back, a line break on a line that must stay one, code holding
// a line feed) loses its own form alone, unless the block's own source reads
// back as the whole tree (and holds no link reference definition that is not
// to be written): that source is written then. A table cell that does not
// read back is written as its plain text, and so is a block. The work grows
// in proportion to the text. Pure functions; cannot fail.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/model/block.h"
#include "core/rich_text/table.h"

namespace orvo::core::markdown {

// With `reuse_original`, a block's stored originalMarkdown stands for it.
// Link reference definitions in a block's source, which its tree does not
// show, are left out: a share writes the ones it may publish itself.
[[nodiscard]] std::string serialize_markdown(const model::Blocks& blocks, bool reuse_original);

// As serialize_markdown without reuse (the export a public share builds
// on), but each list item nested no deeper than a CommonMark reader can
// nest it where it stands: at most one level below the nearest open item
// less deep than it, and at the top where none is open (deeper, its line
// would read as code there).
[[nodiscard]] std::string serialize_markdown_nested_as_read(const model::Blocks& blocks);

// The Markdown of the person's own document (a file, their local agent):
// as serialize_markdown without reuse, but the link reference definitions
// that open a block's source are written as they stand, before the
// Markdown of its tree, so that the text reads back with the same blocks.
[[nodiscard]] std::string serialize_document_markdown(const model::Blocks& blocks);

// With `regenerate` false, a block that has an originalMarkdown is written as
// that text exactly; every other block is written from its structure and
// followed by a blank line.
[[nodiscard]] std::string serialize_markdown_with_policy(const model::Blocks& blocks, bool regenerate);

// What the writer could not write so that it reads back as it stands:
// runs of touching emphases or strikethroughs whose markers no choice made
// read back (`unwritten`); blocks written as their own source instead,
// which reads back as the whole tree (`sources`); runs written as their
// content, their marks dropped (`runs`); other nodes no Markdown holds where
// they stand, written as their content or text (`nodes`: an emphasis of
// nothing, a link inside a link's text, a line break at a text's end or on
// a line that must stay one, code holding a line feed, math); table cells
// written as their plain text; blocks written as their plain text.
struct ExportFallbacks {
  std::size_t unwritten = 0;
  std::size_t sources = 0;
  std::size_t runs = 0;
  std::size_t nodes = 0;
  std::size_t cells = 0;
  std::size_t blocks = 0;
};

// As serialize_document_markdown, adding to `fallbacks` what it could not
// write as it stands.
[[nodiscard]] std::string serialize_markdown_counting(const model::Blocks& blocks,
                                                      ExportFallbacks& fallbacks);

// Whether a CommonMark reader of a whole file (as other Markdown readers
// read an exported one) takes `markdown`, the text written for `block`
// alone, for one block of its kind holding the same inline tree. Tables,
// code, thematic breaks and list items that CommonMark reads otherwise
// whatever their text (indented two levels or more, ordinals of ten digits
// or more) are not looked at: true.
[[nodiscard]] bool commonmark_reads_as_block(std::string_view markdown, const model::Block& block);

// One block written from its structure, ending in a line feed.
[[nodiscard]] std::string serialize_block(const model::Block& block);

// How a list item's or a to-do's line begins: its "indent" (its level) and
// the marker before its text ("- ", "- [x] ", "3. "). Nothing for any other
// block. Written alone, an item is indented two spaces a level; in a text,
// a nested item stands where the text of the item it nests under starts
// (core/markdown/list_nesting.h).
struct ListLine {
  std::uint64_t indent = 0;
  std::string marker;
};
[[nodiscard]] std::optional<ListLine> list_line(const model::Block& block);

// A pipe table: header row, delimiter row, body rows; "|" in cells escaped.
[[nodiscard]] std::string serialize_table(const std::vector<rich_text::TableAlignment>& alignments,
                                          const std::vector<rich_text::TableRow>& rows);

}  // namespace orvo::core::markdown
