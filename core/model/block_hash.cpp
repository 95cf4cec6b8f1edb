#include "core/model/block_hash.h"

#include <nlohmann/json.hpp>

#include "core/hash/content_hash.h"
#include "core/hash/sha256.h"
#include "core/json/json_writer.h"
#include "core/model/block_properties.h"

namespace orvo::core::model {

std::string block_hashed_bytes(BlockKind kind, std::string_view content, const BlockProperties& properties,
                               const std::optional<rich_text::BlockBody>& body) {
  json::JsonWriter out;
  out.begin_object();
  out.key("kind").string(block_kind_name(kind));
  out.key("content").string(hash::normalize_line_endings(content));
  out.key("properties").value(properties.value());
  if (body) {
    out.key("body");
    rich_text::write_block_body(out, *body);
  }
  out.end_object();
  return out.take();
}

std::string canonical_block_hash(BlockKind kind, std::string_view content,
                                 const BlockProperties& properties) {
  return canonical_structured_block_hash(kind, content, properties, std::nullopt);
}

std::string canonical_structured_block_hash(BlockKind kind, std::string_view content,
                                            const BlockProperties& properties,
                                            const std::optional<rich_text::BlockBody>& body) {
  return hash::sha256_hex(block_hashed_bytes(kind, content, properties, body));
}

}  // namespace orvo::core::model
