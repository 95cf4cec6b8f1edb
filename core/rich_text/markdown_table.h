#pragma once
// The pipe-table grammar of the Markdown import with rich-text cells: cell
// texts become cells through the inline parser, and `parse_table` recognises a
// whole table starting at a candidate header line. Row splitting and delimiter
// rows are in core/rich_text/table.h. Pure functions; thread-safe.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/domain_error.h"
#include "core/rich_text/markdown_dialect.h"
#include "core/rich_text/table.h"

namespace orvo::core::rich_text {

// Parses each cell text as inline Markdown (a cell is inline text alone: no
// link reference definition opens it); the first refusal (a NUL byte)
// fails the whole row and no cells are returned.
[[nodiscard]] DomainResult<TableRow> table_cells(const std::vector<std::string>& cell_texts,
                                                 MarkdownDialect dialect);

struct ParsedTable {
  std::vector<TableAlignment> alignments;
  std::vector<TableRow> rows;  // header row first
  // Header text, delimiter text and each body row's text, without line ending
  // and without quote prefix.
  std::vector<std::string> source_lines;
  bool quoted = false;
  std::size_t next_line = 0;  // index of the first line after the table
};

// The table whose header is lines[header], or nullopt when there is none there
// (nothing consumed). `lines` are split as split_markdown_lines does. Fails only
// when a cell's inline Markdown is refused.
[[nodiscard]] DomainResult<std::optional<ParsedTable>> parse_table(const std::vector<std::string_view>& lines,
                                                                   std::size_t header,
                                                                   MarkdownDialect dialect);

}  // namespace orvo::core::rich_text
