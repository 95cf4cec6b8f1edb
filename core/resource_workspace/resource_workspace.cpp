/*
 * Finds resources, units and fragments by ID in a finished workspace, builds the JSON that goes
 * into their hashes, and turns unit locators into JSON and back. The lookups are chained: a
 * fragment is searched inside the unit found, and the unit inside the resource found, so a miss at
 * one level ends the search. Hashing goes the other way: a unit's payload carries the hashes of
 * its fragments, so these must be filled in before compute_unit_hash runs. The locator writer and
 * reader have to agree on kind strings and member names.
 */
#include "core/resource_workspace/resource_workspace.h"

#include <nlohmann/json.hpp>

#include "core/json/canonical_json.h"
#include "core/json/json_reader.h"
#include "core/json/json_writer.h"
#include "core/resource_workspace/resource_json_internal.h"
#include "core/result.h"

namespace orvo::core::resource_workspace {

std::string ResourceUnit::text() const {
  std::string out;
  for (const ResourceFragment& fragment : fragments) out += fragment.text;
  return out;
}

// The result points into items, so it is valid only while the workspace lives and that vector is
// not changed.
const ResourceWorkspaceItem* ResourceWorkspace::resource(std::string_view resource_id) const {
  for (const ResourceWorkspaceItem& item : items) {
    if (item.resource_id == resource_id) return &item;
  }
  return nullptr;
}

// Searches only the named resource: a unit ID that exists under another resource gives nullptr.
const ResourceUnit* ResourceWorkspace::unit(std::string_view resource_id, std::string_view unit_id) const {
  const ResourceWorkspaceItem* item = resource(resource_id);
  if (item == nullptr) return nullptr;
  for (const ResourceUnit& candidate : item->units) {
    if (candidate.unit_id == unit_id) return &candidate;
  }
  return nullptr;
}

const ResourceFragment* ResourceWorkspace::fragment(std::string_view resource_id, std::string_view unit_id,
                                                    std::string_view fragment_id) const {
  const ResourceUnit* found = unit(resource_id, unit_id);
  if (found == nullptr) return nullptr;
  for (const ResourceFragment& candidate : found->fragments) {
    if (candidate.fragment_id == fragment_id) return &candidate;
  }
  return nullptr;
}

// The IDs and offsets are part of the payload, so the same text at another place hashes
// differently. The fragment's own hash is left out because it is computed from this value.
nlohmann::json fragment_payload_value(std::string_view resource_id, std::string_view unit_id,
                                      const ResourceFragment& fragment) {
  return {{"resourceId", resource_id},
          {"unitId", unit_id},
          {"fragmentId", fragment.fragment_id},
          {"sequence", fragment.sequence},
          {"byteStart", fragment.byte_start},
          {"byteEnd", fragment.byte_end},
          {"text", fragment.text}};
}

// A changed text reaches this hash only through fragment_hash, so recompute the fragment hashes
// first. The order of the fragments counts too, since they enter as an array.
DomainResult<std::string> compute_unit_hash(std::string_view resource_id, const ResourceUnit& unit) {
  nlohmann::json fragments = nlohmann::json::array();
  for (const ResourceFragment& fragment : unit.fragments) {
    fragments.push_back({{"fragmentId", fragment.fragment_id},
                         {"sequence", fragment.sequence},
                         {"byteStart", fragment.byte_start},
                         {"byteEnd", fragment.byte_end},
                         {"fragmentHash", fragment.fragment_hash}});
  }
  const nlohmann::json payload = {
      {"resourceId", resource_id}, {"unitId", unit.unit_id}, {"fragments", std::move(fragments)}};
  auto hash = canonical_json::domain_hash_v1("orvo-unit-v1", payload);
  if (!hash) return std::unexpected(invalid_workspace("Resource Unit cannot be hashed"));
  return *std::move(hash);
}

void write_unit_locator(json::JsonWriter& out, const ResourceUnitLocator& locator) {
  out.begin_object();
  if (const auto* block = std::get_if<DocumentBlockLocator>(&locator)) {
    out.key("kind").string("documentBlock");
    out.key("noteId").string(block->note_id);
    out.key("blockId").string(block->block_id);
  } else if (const auto* batch = std::get_if<DocumentBlockBatchLocator>(&locator)) {
    out.key("kind").string("documentBlockBatch");
    out.key("noteId").string(batch->note_id);
    out.key("spans").begin_array();
    for (const ResourceBlockEvidenceSpan& span : batch->spans) write_evidence_span(out, span);
    out.end_array();
  } else if (const auto* chunk = std::get_if<SourceChunkLocator>(&locator)) {
    out.key("kind").string("sourceChunk");
    out.key("sourceFileId").string(chunk->source_file_id);
    out.key("chunkId").string(chunk->chunk_id);
  } else {
    // Takes whatever the branches above did not, which is only SyntheticEmptyLocator with the
    // present variant. A new alternative needs its own branch, or it would be written as empty.
    out.key("kind").string("syntheticEmpty");
  }
  out.end_object();
}

std::string unit_locator_json(const ResourceUnitLocator& locator) {
  json::JsonWriter out;
  write_unit_locator(out, locator);
  return out.take();
}

json::JsonResult<ResourceUnitLocator> read_unit_locator(const json::Node& node) {
  // The position in this list is the case number of the switch below: "sourceChunk" stands at
  // index 2 and is read by case 2. Reorder both together.
  static constexpr std::array<std::string_view, 4> kKinds = {"documentBlock", "documentBlockBatch",
                                                             "sourceChunk", "syntheticEmpty"};
  auto r = TRY(json::ObjectReader::open(node, "enum ResourceUnitLocator", json::UnknownKeys::Refuse));
  const std::size_t kind = TRY(
      read_required(r, "kind", [](const json::Node& n) { return json::read_enum<std::size_t>(n, kKinds); }));
  ResourceUnitLocator locator;
  switch (kind) {
    case 0: {
      DocumentBlockLocator block;
      block.note_id = TRY(r.required_string("noteId"));
      block.block_id = TRY(r.required_string("blockId"));
      locator = std::move(block);
      break;
    }
    case 1: {
      DocumentBlockBatchLocator batch;
      batch.note_id = TRY(r.required_string("noteId"));
      batch.spans = TRY(read_required(
          r, "spans", [](const json::Node& n) { return json::read_list(n, read_evidence_span); }));
      locator = std::move(batch);
      break;
    }
    case 2: {
      SourceChunkLocator chunk;
      chunk.source_file_id = TRY(r.required_string("sourceFileId"));
      chunk.chunk_id = TRY(r.required_string("chunkId"));
      locator = std::move(chunk);
      break;
    }
    // Reached for index 3, "syntheticEmpty", which has no members besides kind.
    default: locator = SyntheticEmptyLocator{}; break;
  }
  // Has to follow the switch, because the kind decides which members belong: a "documentBlock"
  // that also carries chunkId is refused.
  TRY(r.finish());
  return locator;
}

json::JsonResult<ResourceUnitLocator> parse_unit_locator(std::string_view text) {
  const json::Node node = TRY(json::parse(text));
  return read_unit_locator(node);
}

}  // namespace orvo::core::resource_workspace
