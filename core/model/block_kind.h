#pragma once
// BlockKind: the sixteen kinds of block and their JSON names.

#include <cstdint>
#include <optional>
#include <string_view>

#include "core/json/json_error.h"

namespace orvo::core::json {
class JsonWriter;
struct Node;
}  // namespace orvo::core::json

namespace orvo::core::model {

enum class BlockKind : std::uint8_t {
  Paragraph,
  Heading1,
  Heading2,
  Heading3,
  Heading4,
  Heading5,
  Heading6,
  UnorderedListItem,
  OrderedListItem,
  Todo,
  Quote,
  CodeBlock,
  Table,
  ThematicBreak,
  Image,
  FileReference,
};

inline constexpr int kBlockKindCount = 16;

// "paragraph", "heading1", ..., "fileReference".
[[nodiscard]] std::string_view block_kind_name(BlockKind kind);
// Exact, case-sensitive match of a JSON name.
[[nodiscard]] std::optional<BlockKind> block_kind_from_name(std::string_view name);
// unorderedListItem, orderedListItem and todo.
[[nodiscard]] bool is_list_kind(BlockKind kind);

[[nodiscard]] json::JsonResult<BlockKind> read_block_kind(const json::Node& value);
// A kind stored on its own as a complete JSON text ("\"todo\"").
[[nodiscard]] json::JsonResult<BlockKind> parse_block_kind(std::string_view text);

}  // namespace orvo::core::model
