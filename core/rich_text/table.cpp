#include "core/rich_text/table.h"

#include <array>

#include "core/json/json_reader.h"
#include "core/json/json_writer.h"
#include "core/result.h"
#include "core/text/utf8.h"

namespace orvo::core::rich_text {
namespace {

constexpr std::array<std::string_view, 4> kAlignmentNames = {"none", "left", "center", "right"};

std::string trimmed(std::string_view text) { return std::string(text::trim_unicode_whitespace(text)); }

}  // namespace

std::string_view table_alignment_name(TableAlignment alignment) {
  return kAlignmentNames[static_cast<std::size_t>(alignment)];
}

std::vector<std::string> split_table_row(std::string_view line) {
  std::string_view row = text::trim_unicode_whitespace(line);
  while (row.starts_with('|')) row.remove_prefix(1);
  while (row.ends_with('|')) row.remove_suffix(1);

  std::vector<std::string> cells;
  std::string buffer;
  for (std::size_t i = 0; i < row.size(); ++i) {
    const char c = row[i];
    if (c == '|') {
      cells.push_back(trimmed(buffer));
      buffer.clear();
    } else if (c == '\\' && i + 1 < row.size() && row[i + 1] == '|') {
      buffer += '|';
      ++i;
    } else {
      buffer += c;  // a backslash before anything else stays, and the next byte is read afresh
    }
  }
  cells.push_back(trimmed(buffer));
  return cells;
}

std::optional<std::vector<TableAlignment>> read_delimiter_row(const std::vector<std::string>& cells) {
  std::vector<TableAlignment> alignments;
  alignments.reserve(cells.size());
  for (const std::string& cell : cells) {
    const std::string_view c = text::trim_unicode_whitespace(cell);
    std::string_view d = c;
    while (d.starts_with(':')) d.remove_prefix(1);
    while (d.ends_with(':')) d.remove_suffix(1);
    d = text::trim_unicode_whitespace(d);
    if (d.size() < 3 || d.find_first_not_of('-') != std::string_view::npos) return std::nullopt;
    const bool first = c.starts_with(':');
    const bool last = c.ends_with(':');
    alignments.push_back(first && last ? TableAlignment::Center
                         : first       ? TableAlignment::Left
                         : last        ? TableAlignment::Right
                                       : TableAlignment::None);
  }
  return alignments;
}

void write_table_alignment(json::JsonWriter& out, TableAlignment alignment) {
  out.string(table_alignment_name(alignment));
}

void write_table_cell(json::JsonWriter& out, const TableCell& cell) {
  out.begin_object().key("inlines");
  write_inline_nodes(out, cell.inlines);
  out.end_object();
}

json::JsonResult<TableAlignment> read_table_alignment(const json::Node& value) {
  if (value.type != json::NodeType::String)
    return std::unexpected(json::invalid_type(value, "enum TableAlignment"));
  for (std::size_t i = 0; i < kAlignmentNames.size(); ++i) {
    if (value.text == kAlignmentNames[i]) return static_cast<TableAlignment>(i);
  }
  return std::unexpected(json::unknown_variant(value.text, kAlignmentNames));
}

json::JsonResult<TableCell> read_table_cell(const json::Node& value) {
  json::ObjectReader r = TRY(json::ObjectReader::open(value, "struct TableCell", json::UnknownKeys::Ignore));
  const json::Node* inlines = TRY(r.required("inlines"));
  return TableCell{TRY(read_inline_nodes(*inlines))};
}

}  // namespace orvo::core::rich_text
