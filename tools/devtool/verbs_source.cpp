// Source-material verbs: `source-chunk-hash` (a chunk's ordinal, heading,
// page number and text as JSON in; its content hash out), `source-chunk-set-hash`
// (a list of SourceChunk records in; their chunk-set hash out, or the first
// chunk's refusal) and `source-chunks` (one section or a list of sections in;
// the chunks of chunk_sections out as one line of JSON).

#include <vector>

#include "core/json/json_reader.h"
#include "core/json/json_writer.h"
#include "core/result.h"
#include "core/source/source_chunking.h"
#include "core/source/source_hash.h"
#include "core/source/source_records.h"
#include "tools/devtool/devtool.h"

namespace orvo::devtool {
namespace {

namespace json = core::json;
using core::source::SourceChunk;
using core::source::SourceSection;

json::JsonResult<SourceChunk> read_chunk_fields(const json::Node& node, bool whole_record) {
  json::ObjectReader r = TRY(json::ObjectReader::open(node, "struct SourceChunk", json::UnknownKeys::Refuse));
  SourceChunk chunk;
  if (whole_record) {
    chunk.id = TRY(r.required_string("id"));
    chunk.source_file_id = TRY(r.required_string("sourceFileId"));
  }
  chunk.ordinal = TRY(r.required_i64("ordinal"));
  chunk.heading = TRY(r.optional_string("heading"));
  chunk.page_number = TRY(r.optional_i64("pageNumber"));
  chunk.text = TRY(r.required_string("text"));
  if (whole_record) chunk.content_hash = TRY(r.required_string("contentHash"));
  TRY(r.finish());
  return chunk;
}

json::JsonResult<SourceSection> read_section(const json::Node& node) {
  json::ObjectReader r = TRY(json::ObjectReader::open(node, "struct Section", json::UnknownKeys::Refuse));
  SourceSection section;
  section.heading = TRY(r.optional_string("heading"));
  section.page_number = TRY(r.optional_i64("pageNumber"));
  section.text = TRY(r.required_string("text"));
  TRY(r.finish());
  return section;
}

// One section, or a list of them.
json::JsonResult<std::vector<SourceSection>> read_sections(const json::Node& node) {
  if (node.type == json::NodeType::Array) return json::read_list(node, read_section);
  SourceSection section = TRY(read_section(node));
  return std::vector<SourceSection>{std::move(section)};
}

std::expected<json::Node, std::string> parse_input(std::string_view input) {
  auto node = json::parse(input);
  if (!node) return std::unexpected(node.error().message);
  return *std::move(node);
}

const VerbRegistration kSourceChunkHash{
    {"source-chunk-hash", "",
     "a chunk's {ordinal, heading?, pageNumber?, text} as JSON in; its content hash (64 hex digits) out",
     [](std::span<const std::string_view>, std::string_view input, std::string& out) -> VerbResult {
       auto node = parse_input(input);
       if (!node) return std::unexpected(node.error());
       auto chunk = read_chunk_fields(*node, false);
       if (!chunk) return std::unexpected(chunk.error().message);
       out = core::source::canonical_source_chunk_hash(chunk->ordinal, chunk->heading, chunk->page_number,
                                                       chunk->text) +
             "\n";
       return {};
     }}};

const VerbRegistration kSourceChunkSetHash{
    {"source-chunk-set-hash", "",
     "a list of SourceChunk records as JSON in; their chunk-set hash out, or the first refusal",
     [](std::span<const std::string_view>, std::string_view input, std::string& out) -> VerbResult {
       auto node = parse_input(input);
       if (!node) return std::unexpected(node.error());
       auto chunks = json::read_list(*node, [](const json::Node& n) { return read_chunk_fields(n, true); });
       if (!chunks) return std::unexpected(chunks.error().message);
       auto hash = core::source::canonical_source_chunks_hash(*chunks);
       if (!hash) return std::unexpected(hash.error().message());
       out = *hash + "\n";
       return {};
     }}};

const VerbRegistration kSourceChunks{
    {"source-chunks", "",
     "a section {heading?, pageNumber?, text} or a list of them as JSON in; the chunks out as one JSON list",
     [](std::span<const std::string_view>, std::string_view input, std::string& out) -> VerbResult {
       auto node = parse_input(input);
       if (!node) return std::unexpected(node.error());
       auto sections = read_sections(*node);
       if (!sections) return std::unexpected(sections.error().message);
       json::JsonWriter writer;
       writer.begin_array();
       for (const auto& chunk : core::source::chunk_sections(*sections)) {
         writer.begin_object();
         writer.key("ordinal").unsigned_integer(chunk.ordinal);
         if (chunk.heading) writer.key("heading").string(*chunk.heading);
         if (chunk.page_number) writer.key("pageNumber").integer(*chunk.page_number);
         writer.key("text").string(chunk.text);
         writer.end_object();
       }
       writer.end_array();
       out = writer.take() + "\n";
       return {};
     }}};

}  // namespace
}  // namespace orvo::devtool
