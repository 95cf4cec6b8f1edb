#include "core/model/block.h"

#include <nlohmann/json.hpp>

#include "core/id/new_id.h"
#include "core/json/json_reader.h"
#include "core/json/json_writer.h"
#include "core/model/block_hash.h"
#include "core/result.h"

namespace orvo::core::model {

DomainResult<Block> Block::create(BlockContent content) {
  TRY(content.validate());
  std::string hash = content.content_hash();
  return Block{new_id(),
               content.kind,
               std::move(content.content),
               std::move(content.properties),
               1,
               std::move(hash),
               std::move(content.original_markdown),
               std::move(content.markdown_source),
               std::move(content.body)};
}

DomainResult<Block> Block::with_id(std::string id, BlockContent content) {
  Block block = TRY(create(std::move(content)));
  block.id = std::move(id);
  return block;
}

BlockContent Block::as_content() const {
  return BlockContent{kind, content, properties, original_markdown, markdown_source, body};
}

void Block::recompute_hash() {
  content_hash = canonical_structured_block_hash(kind, content, properties, body);
}

void write_block(json::JsonWriter& out, const Block& b) {
  out.begin_object();
  out.key("id").string(b.id);
  out.key("kind").string(block_kind_name(b.kind));
  out.key("content").string(b.content);
  out.key("properties").value(b.properties.value());
  out.key("version").integer(b.version);
  out.key("contentHash").string(b.content_hash);
  if (b.original_markdown) out.key("originalMarkdown").string(*b.original_markdown);
  if (b.markdown_source) out.key("markdownSource").string(*b.markdown_source);
  if (b.body) {
    out.key("body");
    rich_text::write_block_body(out, *b.body);
  }
  out.end_object();
}

void write_blocks(json::JsonWriter& out, const Blocks& blocks) {
  out.begin_array();
  for (const Block& block : blocks) write_block(out, block);
  out.end_array();
}

std::string block_json(const Block& block) {
  json::JsonWriter out;
  write_block(out, block);
  return out.take();
}

std::string blocks_json(const Blocks& blocks) {
  json::JsonWriter out;
  write_blocks(out, blocks);
  return out.take();
}

json::JsonResult<Block> read_block(const json::Node& value) {
  json::ObjectReader r = TRY(json::ObjectReader::open(value, "struct Block", json::UnknownKeys::Ignore));
  const json::Node* kind = TRY(r.required("kind"));
  const json::Node* properties = TRY(r.present("properties"));
  const json::Node* body = TRY(r.optional("body"));
  Block b;
  b.id = TRY(r.required_string("id"));
  b.kind = TRY(read_block_kind(*kind));
  b.content = TRY(r.required_string("content"));
  b.properties = TRY(read_block_properties(properties));
  b.version = TRY(r.required_i64("version"));
  b.content_hash = TRY(r.required_string("contentHash"));
  b.original_markdown = TRY(r.optional_string("originalMarkdown"));
  b.markdown_source = TRY(r.optional_string("markdownSource"));
  if (body != nullptr) b.body = TRY(rich_text::read_block_body(*body));
  return b;
}

json::JsonResult<Blocks> read_blocks(const json::Node& value) {
  if (value.type != json::NodeType::Array) return std::unexpected(json::invalid_type(value, "a sequence"));
  Blocks blocks;
  blocks.reserve(value.elements.size());
  for (const json::Node& element : value.elements) blocks.push_back(TRY(read_block(element)));
  return blocks;
}

json::JsonResult<Block> parse_block(std::string_view text) {
  const json::Node node = TRY(json::parse(text));
  return read_block(node);
}

}  // namespace orvo::core::model
