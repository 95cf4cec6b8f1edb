#pragma once
// Markdown import: a Markdown text becomes an ordered list of new blocks. The
// grammar is line-based and small: a block is one line (headings, to-dos,
// quotes, list items, thematic breaks) except paragraphs (consecutive lines),
// fenced code (opening fence to a closing fence at least as long) and pipe
// tables. Every block keeps the exact source it came from in originalMarkdown.
// A list item's depth ("indent") is read from the items open before it, as
// CommonMark readers nest it (core/markdown/list_nesting.h). Pure functions;
// any thread may call them.

#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/domain_error.h"
#include "core/model/block.h"
#include "core/model/block_content.h"
#include "core/rich_text/markdown_dialect.h"

namespace orvo::core::markdown {

// The blocks of `text` under the system dialect; never an empty list. Fails
// with DomainError::InvalidBlock when inline Markdown holds a NUL byte or a
// block breaks a size limit; then no block is returned.
[[nodiscard]] DomainResult<model::Blocks> parse_markdown(std::string_view text);

// As parse_markdown, under the given dialect (its tables switch decides
// whether pipe tables are recognised).
[[nodiscard]] DomainResult<model::Blocks> parse_markdown_blocks(std::string_view text,
                                                                rich_text::MarkdownDialect dialect);

// What a block sink answers: go on with the next block, or stop here.
enum class BlockSinkStep : bool { Stop, Continue };
using BlockSink = std::function<BlockSinkStep(model::Block block)>;

// The blocks of `text` one at a time, in text order, each handed to `sink` as
// soon as it is made and never kept: the same blocks parse_markdown_blocks
// makes, the one empty paragraph of a text without blocks included. A
// failure ends the walk with the error of parse_markdown_blocks; blocks
// handed over before it stand, so a caller that must take all or none checks
// the text with a sink that keeps nothing first. Answers false when the sink
// stopped the walk, true when every block was handed over.
[[nodiscard]] DomainResult<bool> for_each_markdown_block(std::string_view text,
                                                         rich_text::MarkdownDialect dialect,
                                                         const BlockSink& sink);

// Whether parse_markdown_blocks would accept `text`: the same walk, each
// block content validated and dropped (no block made, nothing kept). Answers
// the number of blocks parse_markdown_blocks would make, or the error it
// would answer.
[[nodiscard]] DomainResult<std::size_t> check_markdown_blocks(std::string_view text,
                                                              rich_text::MarkdownDialect dialect);

struct SingleLineBlock {
  model::BlockKind kind = model::BlockKind::Paragraph;
  std::string inline_text;
  model::BlockProperties properties;
};

// Reads the content of one line as a heading, to-do, quote, bullet item or
// ordered item; nullopt for anything else. An ordered item's number must fit
// in 64 bits, or the line is no ordered item. A list item's "indent" is half
// its indentation here, the line read alone.
[[nodiscard]] std::optional<SingleLineBlock> parse_single_line(std::string_view content);

// A line of three or more "*", "-" or "_" (one of them only), with whitespace
// anywhere.
[[nodiscard]] bool is_thematic_break(std::string_view content);

// The index of the first line at or after `index` that is not blank.
[[nodiscard]] std::size_t consume_blank_suffix(const std::vector<std::string_view>& lines, std::size_t count,
                                               std::size_t index);

// A block content of `kind` with an inline body parsed from `markdown`, its
// plain text as content and `markdown` as markdownSource; not validated.
[[nodiscard]] DomainResult<model::BlockContent> inline_content(model::BlockKind kind,
                                                               std::string_view markdown,
                                                               rich_text::MarkdownDialect dialect);

}  // namespace orvo::core::markdown
