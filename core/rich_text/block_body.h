#pragma once
// BlockBody: the optional structured form of a block's text — inline rich
// text, code with its language, a table, a math source or a raw source. Its
// JSON text is part of the block content hash, so the key order is fixed:
// "kind" first, then the variant's fields in declaration order.

#include <string>
#include <variant>
#include <vector>

#include "core/json/json_error.h"
#include "core/rich_text/inline_node.h"
#include "core/rich_text/table.h"

namespace orvo::core::rich_text {

struct InlineContent {
  InlineNodes inlines;
  friend bool operator==(const InlineContent&, const InlineContent&) = default;
};
struct CodeContent {
  std::string text;
  std::string language;  // empty when the code names none
  friend bool operator==(const CodeContent&, const CodeContent&) = default;
};
struct TableContent {
  std::vector<TableAlignment> alignments;
  std::vector<TableRow> rows;  // header row first
  friend bool operator==(const TableContent&, const TableContent&) = default;
};
struct MathContent {
  std::string source;
  friend bool operator==(const MathContent&, const MathContent&) = default;
};
struct RawContent {
  std::string source;
  friend bool operator==(const RawContent&, const RawContent&) = default;
};

using BlockBody = std::variant<InlineContent, CodeContent, TableContent, MathContent, RawContent>;

// The plain-text projection: inline plain text; the code text; table cells
// joined by tabs and rows by line feeds; the math or raw source.
[[nodiscard]] std::string block_body_plain_text(const BlockBody& body);

void write_block_body(json::JsonWriter& out, const BlockBody& body);
[[nodiscard]] std::string block_body_json(const BlockBody& body);
[[nodiscard]] json::JsonResult<BlockBody> read_block_body(const json::Node& value);
// A body as a complete JSON text of its own.
[[nodiscard]] json::JsonResult<BlockBody> parse_block_body(std::string_view text);

}  // namespace orvo::core::rich_text
