#include "core/rich_text/block_body.h"

#include <array>
#include <type_traits>
#include <variant>

#include "core/json/json_reader.h"
#include "core/json/json_writer.h"
#include "core/result.h"

namespace orvo::core::rich_text {
namespace {

using json::JsonResult;
using json::Node;
using json::NodeType;
using json::ObjectReader;

constexpr std::array<std::string_view, 5> kTags = {"inlineContent", "codeContent", "tableContent",
                                                   "mathContent", "rawContent"};
static_assert(kTags.size() == std::variant_size_v<BlockBody>, "one tag per block body, in variant order");

JsonResult<std::vector<TableAlignment>> read_alignments(const Node& value) {
  if (value.type != NodeType::Array) return std::unexpected(json::invalid_type(value, "a sequence"));
  std::vector<TableAlignment> out;
  for (const Node& element : value.elements) out.push_back(TRY(read_table_alignment(element)));
  return out;
}

JsonResult<std::vector<TableRow>> read_rows(const Node& value) {
  if (value.type != NodeType::Array) return std::unexpected(json::invalid_type(value, "a sequence"));
  std::vector<TableRow> rows;
  for (const Node& row : value.elements) {
    if (row.type != NodeType::Array) return std::unexpected(json::invalid_type(row, "a sequence"));
    TableRow cells;
    for (const Node& cell : row.elements) cells.push_back(TRY(read_table_cell(cell)));
    rows.push_back(std::move(cells));
  }
  return rows;
}

std::string table_plain_text(const TableContent& table) {
  std::string out;
  for (std::size_t r = 0; r < table.rows.size(); ++r) {
    if (r > 0) out += '\n';
    for (std::size_t c = 0; c < table.rows[r].size(); ++c) {
      if (c > 0) out += '\t';
      out += inline_plain_text(table.rows[r][c].inlines);
    }
  }
  return out;
}

}  // namespace

std::string block_body_plain_text(const BlockBody& body) {
  return std::visit(
      [](const auto& content) -> std::string {
        using T = std::decay_t<decltype(content)>;
        if constexpr (std::is_same_v<T, InlineContent>) {
          return inline_plain_text(content.inlines);
        } else if constexpr (std::is_same_v<T, CodeContent>) {
          return content.text;
        } else if constexpr (std::is_same_v<T, TableContent>) {
          return table_plain_text(content);
        } else if constexpr (std::is_same_v<T, MathContent> || std::is_same_v<T, RawContent>) {
          return content.source;
        } else {
          static_assert(sizeof(T) == 0, "every block body has a plain text");
        }
      },
      body);
}

void write_block_body(json::JsonWriter& out, const BlockBody& body) {
  out.begin_object().key("kind").string(kTags[body.index()]);
  if (const auto* inline_body = std::get_if<InlineContent>(&body)) {
    out.key("inlines");
    write_inline_nodes(out, inline_body->inlines);
  } else if (const auto* code = std::get_if<CodeContent>(&body)) {
    out.key("text").string(code->text).key("language").string(code->language);
  } else if (const auto* table = std::get_if<TableContent>(&body)) {
    out.key("alignments").begin_array();
    for (TableAlignment a : table->alignments) write_table_alignment(out, a);
    out.end_array().key("rows").begin_array();
    for (const TableRow& row : table->rows) {
      out.begin_array();
      for (const TableCell& cell : row) write_table_cell(out, cell);
      out.end_array();
    }
    out.end_array();
  } else if (const auto* math = std::get_if<MathContent>(&body)) {
    out.key("source").string(math->source);
  } else {
    out.key("source").string(std::get<RawContent>(body).source);
  }
  out.end_object();
}

std::string block_body_json(const BlockBody& body) {
  json::JsonWriter out;
  write_block_body(out, body);
  return out.take();
}

JsonResult<BlockBody> read_block_body(const Node& value) {
  ObjectReader r =
      TRY(ObjectReader::open(value, "internally tagged enum BlockBody", json::UnknownKeys::Ignore));
  const Node* tag = TRY(r.required("kind"));
  if (tag->type != NodeType::String) return std::unexpected(json::invalid_type(*tag, "variant identifier"));
  if (tag->text == "inlineContent") {
    const Node* inlines = TRY(r.required("inlines"));
    return InlineContent{TRY(read_inline_nodes(*inlines))};
  }
  if (tag->text == "codeContent") {
    CodeContent code;
    code.text = TRY(r.required_string("text"));
    code.language = TRY(r.required_string("language"));
    return code;
  }
  if (tag->text == "tableContent") {
    const Node* alignments = TRY(r.required("alignments"));
    const Node* rows = TRY(r.required("rows"));
    TableContent table;
    table.alignments = TRY(read_alignments(*alignments));
    table.rows = TRY(read_rows(*rows));
    return table;
  }
  if (tag->text == "mathContent") return MathContent{TRY(r.required_string("source"))};
  if (tag->text == "rawContent") return RawContent{TRY(r.required_string("source"))};
  return std::unexpected(json::unknown_variant(tag->text, kTags));
}

JsonResult<BlockBody> parse_block_body(std::string_view text) {
  const Node node = TRY(json::parse(text));
  return read_block_body(node);
}

}  // namespace orvo::core::rich_text
