#include "core/rich_text/markdown_table.h"

#include "core/result.h"
#include "core/rich_text/inline_markdown.h"
#include "core/rich_text/markdown_lines.h"
#include "core/text/utf8.h"

namespace orvo::core::rich_text {
namespace {

// Removes a quote prefix ("> " or ">"); nullopt when the text has none.
std::optional<std::string_view> strip_quote(std::string_view text) {
  if (text.starts_with("> ")) return text.substr(2);
  if (text.starts_with('>')) return text.substr(1);
  return std::nullopt;
}

// The text of a line inside a table of the given quote state, or nullopt when
// the line's quote state differs.
std::optional<std::string_view> table_text(std::string_view content, bool quoted) {
  if (quoted) return strip_quote(content);
  if (content.starts_with('>')) return std::nullopt;
  return content;
}

}  // namespace

DomainResult<TableRow> table_cells(const std::vector<std::string>& cell_texts, MarkdownDialect dialect) {
  TableRow row;
  row.reserve(cell_texts.size());
  for (const std::string& text : cell_texts)
    row.push_back(TableCell{TRY(parse_inline_markdown(text, dialect, LeadingDefinitions::Text))});
  return row;
}

DomainResult<std::optional<ParsedTable>> parse_table(const std::vector<std::string_view>& lines,
                                                     std::size_t header, MarkdownDialect dialect) {
  if (header + 1 >= lines.size()) return std::optional<ParsedTable>{};

  const std::string_view h = line_content(lines[header]);
  const bool quoted = h.starts_with('>');
  const std::string_view header_text = quoted ? *strip_quote(h) : h;
  const std::optional<std::string_view> delimiter_text = table_text(line_content(lines[header + 1]), quoted);
  if (!delimiter_text) return std::optional<ParsedTable>{};

  const std::vector<std::string> header_cells = split_table_row(header_text);
  const std::vector<std::string> delimiter_cells = split_table_row(*delimiter_text);
  if (header_cells.size() != delimiter_cells.size()) return std::optional<ParsedTable>{};
  std::optional<std::vector<TableAlignment>> alignments = read_delimiter_row(delimiter_cells);
  if (!alignments) return std::optional<ParsedTable>{};

  ParsedTable table;
  table.alignments = std::move(*alignments);
  table.quoted = quoted;
  table.rows.push_back(TRY(table_cells(header_cells, dialect)));
  table.source_lines = {std::string(header_text), std::string(*delimiter_text)};

  std::size_t k = header + 2;
  for (; k < lines.size(); ++k) {
    const std::optional<std::string_view> text = table_text(line_content(lines[k]), quoted);
    if (!text || text::is_blank(*text) || text->find('|') == std::string_view::npos) break;
    const std::vector<std::string> cells = split_table_row(*text);
    if (cells.size() != header_cells.size()) break;
    table.rows.push_back(TRY(table_cells(cells, dialect)));
    table.source_lines.emplace_back(*text);
  }
  table.next_line = k;
  return std::optional<ParsedTable>(std::move(table));
}

}  // namespace orvo::core::rich_text
