#pragma once
// Table bodies: column alignments, cells of inline rich text, and the pieces of
// the pipe-table grammar that need no inline parser (row splitting and the
// delimiter row). Pure functions; thread-safe.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/json/json_error.h"
#include "core/rich_text/inline_node.h"

namespace orvo::core::rich_text {

enum class TableAlignment : std::uint8_t { None, Left, Center, Right };

// "none", "left", "center", "right".
[[nodiscard]] std::string_view table_alignment_name(TableAlignment alignment);

struct TableCell {
  InlineNodes inlines;
  friend bool operator==(const TableCell&, const TableCell&) = default;
};

using TableRow = std::vector<TableCell>;

// The cell texts of one table line (without line ending or quote prefix):
// trimmed, outer pipes removed, split at unescaped pipes; "\|" yields "|".
// Always at least one cell.
[[nodiscard]] std::vector<std::string> split_table_row(std::string_view line);

// The alignments of a delimiter row, or nullopt when any cell is not at least
// three hyphens with optional colons at either end.
[[nodiscard]] std::optional<std::vector<TableAlignment>> read_delimiter_row(
    const std::vector<std::string>& cells);

void write_table_alignment(json::JsonWriter& out, TableAlignment alignment);
void write_table_cell(json::JsonWriter& out, const TableCell& cell);
[[nodiscard]] json::JsonResult<TableAlignment> read_table_alignment(const json::Node& value);
[[nodiscard]] json::JsonResult<TableCell> read_table_cell(const json::Node& value);

}  // namespace orvo::core::rich_text
