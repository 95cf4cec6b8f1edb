#include "core/model/block_kind.h"

#include <array>

#include "core/json/json_reader.h"
#include "core/result.h"

namespace orvo::core::model {
namespace {

constexpr std::array<std::string_view, kBlockKindCount> kNames = {
    "paragraph", "heading1",          "heading2",        "heading3",      "heading4", "heading5",
    "heading6",  "unorderedListItem", "orderedListItem", "todo",          "quote",    "codeBlock",
    "table",     "thematicBreak",     "image",           "fileReference",
};

}  // namespace

std::string_view block_kind_name(BlockKind kind) { return kNames[static_cast<std::size_t>(kind)]; }

std::optional<BlockKind> block_kind_from_name(std::string_view name) {
  for (std::size_t i = 0; i < kNames.size(); ++i) {
    if (kNames[i] == name) return static_cast<BlockKind>(i);
  }
  return std::nullopt;
}

bool is_list_kind(BlockKind kind) {
  return kind == BlockKind::UnorderedListItem || kind == BlockKind::OrderedListItem ||
         kind == BlockKind::Todo;
}

json::JsonResult<BlockKind> read_block_kind(const json::Node& value) {
  if (value.type != json::NodeType::String)
    return std::unexpected(json::invalid_type(value, "variant identifier"));
  if (auto kind = block_kind_from_name(value.text)) return *kind;
  return std::unexpected(json::unknown_variant(value.text, kNames));
}

json::JsonResult<BlockKind> parse_block_kind(std::string_view text) {
  const json::Node node = TRY(json::parse(text));
  return read_block_kind(node);
}

}  // namespace orvo::core::model
