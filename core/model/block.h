#pragma once
// Block: one unit of a document's text — the six content fields of
// BlockContent plus identity (`id`), history (`version`) and `content_hash`.
// Blocks made by `create`/`with_id` are validated and carry a current hash;
// blocks read from JSON are taken as written.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/model/block_content.h"

namespace orvo::core::model {

struct Block {
  std::string id;
  BlockKind kind = BlockKind::Paragraph;
  std::string content;
  BlockProperties properties;
  std::int64_t version = 1;
  std::string content_hash;
  std::optional<std::string> original_markdown;
  std::optional<std::string> markdown_source;
  std::optional<rich_text::BlockBody> body;

  // Validates the content, hashes it, draws a fresh identifier; version 1.
  // Fails with the validation error and draws nothing.
  [[nodiscard]] static DomainResult<Block> create(BlockContent content);
  // As create, with the caller's identifier (any text, the empty one included).
  [[nodiscard]] static DomainResult<Block> with_id(std::string id, BlockContent content);

  // A deep copy of the six content fields; nothing validated.
  [[nodiscard]] BlockContent as_content() const;
  // Sets content_hash from the current kind, content, properties and body.
  void recompute_hash();

  friend bool operator==(const Block&, const Block&) = default;
};

using Blocks = std::vector<Block>;

void write_block(json::JsonWriter& out, const Block& block);
void write_blocks(json::JsonWriter& out, const Blocks& blocks);
[[nodiscard]] std::string block_json(const Block& block);
[[nodiscard]] std::string blocks_json(const Blocks& blocks);
[[nodiscard]] json::JsonResult<Block> read_block(const json::Node& value);
[[nodiscard]] json::JsonResult<Blocks> read_blocks(const json::Node& value);
[[nodiscard]] json::JsonResult<Block> parse_block(std::string_view text);

}  // namespace orvo::core::model
