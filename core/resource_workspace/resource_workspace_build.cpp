// The workspace build: each selected object becomes a resource (a document
// cut into Blocks or Block batches, a source file into its parsed chunks),
// each unit text is cut into bounded fragments, everything is hashed, and the
// result is validated.

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <cstring>
#include <limits>
#include <unordered_map>
#include <unordered_set>

#include "core/json/canonical_json.h"
#include "core/model/document.h"
#include "core/resource_workspace/resource_workspace.h"
#include "core/result.h"
#include "core/scope/task_scope.h"
#include "core/text/utf8.h"

namespace orvo::core::resource_workspace {
namespace {

using canonical_json::canonical_string_byte_cost;

// The returned std::unexpected converts to a DomainResult of whatever value type the caller
// returns, so one helper serves the functions below.
std::unexpected<DomainError> fail(std::string_view message) {
  return std::unexpected(invalid_workspace(message));
}

// Searches by length, so a NUL in the middle of the text is found as well.
bool has_nul(std::string_view text) { return std::memchr(text.data(), '\0', text.size()) != nullptr; }

// Counts byte by byte without the surrounding quotes. The lengths of adjacent pieces therefore add
// up, which lets the batch budget and the fragment cutter adjust a running count.
std::size_t escaped_length(std::string_view text) {
  std::size_t length = 0;
  for (const char c : text) length += canonical_string_byte_cost(static_cast<unsigned char>(c));
  return length;
}

// Zero counts as one digit, as it is written in JSON. For 4096 the loop divides three times (409,
// 40, 4) and returns 4.
std::size_t decimal_digits(std::uint64_t value) {
  std::size_t digits = 1;
  while (value >= 10) {
    value /= 10;
    ++digits;
  }
  return digits;
}

// Compares against the room left above a, so the test itself cannot wrap around. On overflow the
// result stays at the largest value.
std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) {
  return b > std::numeric_limits<std::uint64_t>::max() - a ? std::numeric_limits<std::uint64_t>::max()
                                                           : a + b;
}

// One unit before it is cut: its locator and whole text.
struct UnitSource {
  ResourceUnitLocator locator;
  std::string text;
};

// What the build gathered for one selected object.
struct ResourceSource {
  ResourceObjectRef object;
  std::string title;
  // "revision:" and a number for a document; for a source file the chunk set hash, or the content
  // hash when there is none.
  std::string version;
  // The units built from these keep the same order and index; content_hash pairs the two lists by
  // position.
  std::vector<UnitSource> units;
  ResourceProviderKind provider = ResourceProviderKind::OrvoDocument;
  std::string parser_version;
  bool outline_available = false;
  ResourceParseState parse_state = ResourceParseState::Ready;
  ResourceMediaType media_type = ResourceMediaType::Document;
  ResourceUnitKind unit_kind = ResourceUnitKind::BlockBatch;
};

// The open Block batch of a document.
class BatchBuilder {
 public:
  // Measures the payload once with no text and no spans, so that add can work out a batch's size
  // by addition. This payload is only measured, never stored.
  static DomainResult<BatchBuilder> open(std::string_view note_id) {
    const nlohmann::json empty = {{"parserVersion", kDocumentBlockBatchesParser},
                                  {"noteId", note_id},
                                  {"text", ""},
                                  {"spans", nlohmann::json::array()}};
    auto bytes = canonical_json::canonical_json_v1_bytes(empty);
    if (!bytes) return fail("Document Block batch cannot be canonicalized");
    return BatchBuilder(std::string(note_id), bytes->size());
  }

  // Puts one Block into the open batch, or closes that batch and starts the next one with the
  // Block when the budget would be exceeded. Blocks must arrive in document order, since they are
  // joined in call order.
  DomainResult<void> add(const model::Block& block, std::uint64_t ordinal, std::string_view text) {
    if (has_nul(text)) return fail("Document Block batch cannot be canonicalized");
    const bool joined = !m_spans.empty();
    // Later Blocks start two bytes after the current text, to leave room for the separator. With
    // "ab" in the batch, adding "cde" gives the unit range 4 to 7 in "ab\n\ncde". The last two
    // values cover the Block's whole text.
    ResourceBlockEvidenceSpan span{block.id, ordinal, block.content_hash, joined ? m_text.size() + 2 : 0,
                                   0,        0,       text.size()};
    // Must be set before the span is measured below, because the offset is part of the span's
    // canonical JSON.
    span.unit_byte_end = saturating_add(span.unit_byte_start, text.size());
    auto span_bytes = canonical_json::canonical_json_v1_bytes(evidence_span_value(span));
    if (!span_bytes) return fail("Document Block batch cannot be canonicalized");
    // The budget payload's canonical size, counted instead of written: the
    // empty payload, the escaped text (a line feed escapes to six bytes),
    // the spans with their commas.
    const std::size_t text_bytes = m_text_escaped + (joined ? 12 : 0) + escaped_length(text);
    // A span after the first costs one more byte for its comma, just as its text costs 12 more for
    // the two escaped line feeds.
    const std::size_t span_list_bytes = m_spans_bytes + (joined ? 1 : 0) + span_bytes->size();
    const std::size_t n = m_empty_bytes + text_bytes + span_list_bytes;
    // The first Block of a batch is accepted whatever its size, so a Block larger than the budget
    // gets a batch of its own. A total of exactly 12288 still fits; 12289 starts a new batch.
    if (joined && n > kBlockBatchBudgetBytes) {
      close();
      // The offsets were worked out for the batch just closed. In the new one the Block comes
      // first, so its range restarts at 0 and the span is measured again, as other offsets can
      // have fewer digits.
      span.unit_byte_start = 0;
      span.unit_byte_end = text.size();
      span_bytes = canonical_json::canonical_json_v1_bytes(evidence_span_value(span));
      if (!span_bytes) return fail("Document Block batch cannot be canonicalized");
      m_text.assign(text);
      // Counted afresh, because text_bytes still includes the closed batch's text and the
      // separator.
      m_text_escaped = escaped_length(text);
      m_spans.push_back(std::move(span));
      m_spans_bytes = span_bytes->size();
      return {};
    }
    // The separator must stay in step with the 2 added to the span's start and the 12 added to the
    // escaped size.
    if (joined) m_text += "\n\n";
    m_text += text;
    m_text_escaped = text_bytes;
    m_spans.push_back(std::move(span));
    m_spans_bytes = span_list_bytes;
    return {};
  }

  // Closes the open batch, if it holds a Block.
  void close() {
    // Makes a repeated close harmless and keeps a document without readable Blocks from yielding
    // an empty batch.
    if (m_spans.empty()) return;
    m_units.push_back({DocumentBlockBatchLocator{m_note_id, std::move(m_spans)}, std::move(m_text)});
    // Moved-from containers have an unspecified content, so both are cleared explicitly before the
    // next batch uses them.
    m_spans.clear();
    m_text.clear();
    m_text_escaped = 0;
    m_spans_bytes = 0;
  }

  // Closes the last batch first, which would otherwise be lost. The units are moved out, so call
  // this once, after the last add.
  std::vector<UnitSource> take() {
    close();
    return std::move(m_units);
  }

 private:
  BatchBuilder(std::string note_id, std::size_t empty_bytes)
      : m_note_id(std::move(note_id)), m_empty_bytes(empty_bytes) {}

  std::string m_note_id;
  std::size_t m_empty_bytes;  // the payload with empty text and no span
  std::string m_text;
  std::size_t m_text_escaped = 0;  // canonical bytes of the text, quotes excluded
  // Whether this is empty tells if a batch is open. The text cannot tell, since a Block's text may
  // itself be empty.
  std::vector<ResourceBlockEvidenceSpan> m_spans;
  std::size_t m_spans_bytes = 0;  // canonical bytes of the spans and their commas
  std::vector<UnitSource> m_units;
};

struct BuildContext {
  // The context borrows everything: the references, and the map and set keys, which view ID
  // strings owned by the caller's documents, sources and scope. Those must outlive it.
  const scope::TaskScope& scope;
  const UtcClock& clock;
  std::string_view parser_version;
  std::unordered_map<std::string_view, const model::Document*> documents;
  std::unordered_map<std::string_view, const LoadedSource*> sources;
  std::unordered_set<std::string_view> readable_blocks;
};

// Turns one selected document into units, taking only the Blocks in the read scope and checking
// document and Blocks against the frozen scope. On success there is at least one unit.
DomainResult<ResourceSource> document_source(const BuildContext& context, const ResourceObjectRef& object) {
  const auto found = context.documents.find(object.id);
  if (found == context.documents.end()) {
    return std::unexpected(DomainError::make(DomainErrc::DocumentNotFound, object.id));
  }
  const model::Document& document = *found->second;
  TRY(context.scope.require_frozen_document(document, context.clock));
  ResourceSource source;
  source.object = ResourceObjectRef::document(document.id);
  // Document titles have no length bound of their own; the manifest keeps the
  // longest prefix that fits its title rule.
  source.title = std::string(manifest_title(document.title));
  // Runs on the shortened title, because that is the one the manifest stores.
  TRY(validate_title(source.title));
  source.version = fmt::format("revision:{}", document.revision);
  source.provider = ResourceProviderKind::OrvoDocument;
  source.parser_version = std::string(context.parser_version);
  source.outline_available = true;
  source.parse_state = ResourceParseState::Ready;
  source.media_type = ResourceMediaType::Document;
  const bool batches = context.parser_version == kDocumentBlockBatchesParser;
  source.unit_kind = batches ? ResourceUnitKind::BlockBatch : ResourceUnitKind::Block;

  auto batch = TRY(BatchBuilder::open(document.id));
  for (std::size_t ordinal = 0; ordinal < document.blocks.size(); ++ordinal) {
    const model::Block& block = document.blocks[ordinal];
    // Skipped Blocks still use up their ordinal: with the second of three Blocks unreadable, the
    // others keep ordinals 0 and 2, their positions in the document.
    if (!context.readable_blocks.contains(block.id)) continue;
    TRY(context.scope.require_frozen_block(block, context.clock));
    // The Markdown source wins when present. Span offsets, budget and hashes all refer to the text
    // chosen here.
    const std::string& text = block.markdown_source ? *block.markdown_source : block.content;
    if (batches) {
      TRY(batch.add(block, ordinal, text));
    } else {
      source.units.push_back({DocumentBlockLocator{document.id, block.id}, text});
    }
  }
  if (batches) source.units = batch.take();
  // Keeps a document with nothing readable addressable: it gets one unit with empty text, which
  // cut_fragments turns into one empty fragment.
  if (source.units.empty()) source.units.push_back({SyntheticEmptyLocator{}, std::string()});
  return source;
}

// Turns one selected source file into units, one for each parsed chunk, in ordinal order. A file
// whose parse status is not Ready becomes a resource without units.
DomainResult<ResourceSource> source_file_source(const BuildContext& context,
                                                const ResourceObjectRef& object) {
  const auto found = context.sources.find(object.id);
  if (found == context.sources.end()) return fail("selected source file content was not loaded");
  const source::SourceFile& file = found->second->file;
  TRY(context.scope.require_frozen_source_file(file, context.clock));
  ResourceSource source;
  source.object = ResourceObjectRef::source_file(file.id);
  source.title = std::string(manifest_title(file.file_name));
  TRY(validate_title(source.title));
  source.version = file.chunk_set_hash.value_or(file.content_hash);
  source.provider = ResourceProviderKind::ParsedFile;
  source.parser_version = std::string(kSourceChunksParser);
  // Casts by number, so both enums must list their states in the same order. Reordering one would
  // mislabel files without a compile error.
  source.parse_state = static_cast<ResourceParseState>(file.parse_status);
  // Media types are shifted by one against file formats: format value 0 becomes media type value
  // 1. A new format needs its media type at the matching place.
  source.media_type = static_cast<ResourceMediaType>(static_cast<int>(file.format) + 1);
  source.unit_kind = ResourceUnitKind::Chunk;
  const auto& loaded = found->second->chunks;
  source.outline_available =
      std::any_of(loaded.begin(), loaded.end(), [](const auto& chunk) { return chunk.heading.has_value(); });
  if (file.parse_status != source::SourceParseStatus::Ready) {
    if (!loaded.empty()) return fail("an unavailable source cannot expose parsed chunks");
    // No synthetic unit is added here, unlike for a document. The manifest then records zero units
    // and fragments together with the parse state.
    return source;
  }
  // A negative count turns into a huge number in the cast, and the second test refuses it by
  // itself.
  if (static_cast<std::uint64_t>(file.chunk_count) != loaded.size() || file.chunk_count < 0) {
    return fail("source chunks do not match the frozen source count");
  }
  // Sorts pointers, so the caller's chunks are neither copied nor moved.
  std::vector<const source::SourceChunk*> chunks;
  chunks.reserve(loaded.size());
  for (const auto& chunk : loaded) chunks.push_back(&chunk);
  std::stable_sort(chunks.begin(), chunks.end(),
                   [](const auto* a, const auto* b) { return a->ordinal < b->ordinal; });
  for (std::size_t i = 0; i < chunks.size(); ++i) {
    const source::SourceChunk& chunk = *chunks[i];
    TRY(chunk.validate());
    // After sorting, equal ordinals are neighbours, so comparing with the previous chunk finds
    // every duplicate: ordinals 0, 1, 1 fail at the third chunk.
    if (chunk.source_file_id != file.id || (i > 0 && chunks[i - 1]->ordinal == chunk.ordinal) ||
        has_nul(chunk.text)) {
      return fail("source chunk snapshot is invalid");
    }
    source.units.push_back({SourceChunkLocator{file.id, chunk.id}, chunk.text});
  }
  return source;
}

// Cuts a unit text into fragments. Each window starts at 4096 bytes backed off
// to a character boundary and loses one character per attempt while its
// canonical payload exceeds 5120 bytes; the payload's size is counted from the
// escaped length of each byte rather than written out per attempt.
DomainResult<std::vector<ResourceFragment>> cut_fragments(std::string_view resource_id,
                                                          std::string_view unit_id,
                                                          std::size_t resource_position,
                                                          std::size_t unit_position, std::string_view text) {
  std::vector<ResourceFragment> fragments;
  const auto fragment_id = [&](std::uint64_t sequence) {
    // The width is a minimum: sequence 7 prints as 007, while 1200 keeps its four digits.
    return fmt::format("f:{:03}:{:03}:{:03}", resource_position, unit_position, sequence);
  };
  // Hashes the fragment and appends it. Offsets and text must be final by now, as the hash covers
  // them.
  const auto finish = [&](ResourceFragment fragment) -> DomainResult<void> {
    auto hash = canonical_json::domain_hash_v1("orvo-fragment-v1",
                                               fragment_payload_value(resource_id, unit_id, fragment));
    if (!hash) return fail("Resource Fragment cannot be hashed");
    fragment.fragment_hash = *std::move(hash);
    fragments.push_back(std::move(fragment));
    return {};
  };
  // The loop below would not run for an empty text, so the single fragment with range 0 to 0 is
  // made here.
  if (text.empty()) {
    TRY(finish(ResourceFragment{fragment_id(0), 0, 0, 0, std::string(), std::string()}));
    return fragments;
  }
  std::size_t start = 0;
  std::uint64_t sequence = 0;
  while (start < text.size()) {
    // If the window ends inside a character, it moves back to that character's first byte. In a
    // long text of three-byte characters the first window ends at 4096, where the byte is a
    // continuation, and so moves back to 4095.
    std::size_t end = std::min(start + kMaxFragmentUtf8Bytes, text.size());
    while (end < text.size() && end > start && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80) --end;
    ResourceFragment fragment{fragment_id(sequence), sequence, start, start, std::string(), std::string()};
    // The payload with an empty text and byteEnd equal to byteStart.
    auto base =
        canonical_json::canonical_json_v1_bytes(fragment_payload_value(resource_id, unit_id, fragment));
    if (!base) return fail("Resource Fragment cannot be canonicalized");
    // The size of everything but the text and the digits of byteEnd. Those two are added per
    // attempt, since they are what changes while the window shrinks.
    const std::size_t fixed = base->size() - decimal_digits(start);
    std::size_t escaped = escaped_length(text.substr(start, end - start));
    // The digits are counted again for each attempt because a smaller end can lose one: going from
    // 10000 to 9999 saves a byte.
    while (fixed + decimal_digits(end) + escaped > kMaxFragmentCanonicalBytes) {
      // One character less: one byte, then back to the character's first byte.
      do {
        // Decremented first, so that text[end] is the byte that has just left the window and its
        // cost is taken off. For a three-byte character this runs three times and stops on the
        // first byte.
        --end;
        escaped -= canonical_string_byte_cost(static_cast<unsigned char>(text[end]));
      } while (end > start && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80);
      // Not even one character fits beside the IDs and offsets. Without this check the fragment
      // would be empty and start would never advance.
      if (end <= start) return fail("a Resource scalar cannot fit in one bounded Fragment");
    }
    fragment.byte_end = end;
    fragment.text.assign(text.substr(start, end - start));
    TRY(finish(std::move(fragment)));
    // The next fragment begins where this one ends, so there are no gaps or overlaps and
    // ResourceUnit::text() gives back the whole text.
    start = end;
    ++sequence;
  }
  return fragments;
}

// Sums over the whole workspace, for the coverageFirst limits; the count for a single resource is
// kept separately in the build loop.
struct Totals {
  std::uint64_t units = 0;
  std::uint64_t fragments = 0;
  std::uint64_t text_bytes = 0;
};

// Leaves total unchanged when the sum would overflow, and reports the given message instead of
// clamping as saturating_add does.
DomainResult<void> checked_add(std::uint64_t& total, std::uint64_t amount, std::string_view overflow) {
  if (amount > std::numeric_limits<std::uint64_t>::max() - total) return fail(overflow);
  total += amount;
  return {};
}

// Hashes the uncut unit texts, so fragment bounds play no part. The unit IDs contain the
// resource's position, so the same content hashes differently when selected at another place. Both
// lists must have the same length and order.
DomainResult<std::string> content_hash(const ResourceSource& source, const std::vector<ResourceUnit>& units) {
  nlohmann::json unit_payloads = nlohmann::json::array();
  for (std::size_t k = 0; k < units.size(); ++k) {
    unit_payloads.push_back(
        {{"unitId", units[k].unit_id}, {"ordinal", units[k].ordinal}, {"text", source.units[k].text}});
  }
  const nlohmann::json payload = {{"provider", provider_kind_text(source.provider)},
                                  {"providerVersion", kProviderVersion},
                                  {"parserVersion", source.parser_version},
                                  {"mediaType", media_type_text(source.media_type)},
                                  {"units", std::move(unit_payloads)}};
  auto hash = canonical_json::domain_hash_v1(kContentHashAlgorithm, payload);
  if (!hash) return fail("Resource content cannot be hashed");
  return *std::move(hash);
}

}  // namespace

DomainResult<ResourceWorkspace> ResourceWorkspace::build(const scope::TaskScope& scope,
                                                         const ResourceSelection& selection,
                                                         std::span<const model::Document> documents,
                                                         std::span<const LoadedSource> sources,
                                                         const UtcClock& clock) {
  return build_with_document_parser(scope, selection, documents, sources, kDocumentBlockBatchesParser, clock);
}

DomainResult<ResourceWorkspace> ResourceWorkspace::build_for_manifest(
    const scope::TaskScope& scope, const ResourceSelection& selection,
    std::span<const model::Document> documents, std::span<const LoadedSource> sources,
    const ResourceManifest& frozen, const UtcClock& clock) {
  // Takes the parser from the frozen manifest so that Blocks are cut the same way again and the
  // manifests can be compared. The call below accepts only the two document parser names.
  const auto target =
      std::find_if(frozen.resources.begin(), frozen.resources.end(),
                   [](const ResourceManifestItem& item) { return item.role == ResourceRole::Target; });
  if (target == frozen.resources.end()) return fail("Resource Manifest has no target parser");
  return build_with_document_parser(scope, selection, documents, sources, target->parser_version, clock);
}

DomainResult<ResourceWorkspace> ResourceWorkspace::build_with_document_parser(
    const scope::TaskScope& scope, const ResourceSelection& selection,
    std::span<const model::Document> documents, std::span<const LoadedSource> sources,
    std::string_view parser_version, const UtcClock& clock) {
  if (parser_version != kDocumentBlocksParser && parser_version != kDocumentBlockBatchesParser) {
    return fail("Document Resource parser version is unsupported");
  }
  // Comes before the selection is used, since the loop below relies on its order and its
  // references.
  TRY(selection.validate(scope, clock));
  BuildContext context{scope, clock, parser_version, {}, {}, {}};
  for (const model::Document& document : documents) {
    // emplace keeps the first entry and reports a repeated ID; without the check, the second
    // document would be silently ignored.
    if (!context.documents.emplace(document.id, &document).second)
      return fail("loaded documents must be unique");
  }
  for (const LoadedSource& source : sources) {
    if (!context.sources.emplace(source.file.id, &source).second)
      return fail("loaded source files must be unique");
  }
  for (const std::string& block_id : scope.read_scope.block_ids) context.readable_blocks.insert(block_id);

  ResourceWorkspace workspace;
  Totals totals;
  const auto objects = selection.ordered_objects();
  // The position r goes into the IDs, the item's ordinal and the role, so the selection order is
  // part of the result: position 0 gives r:000 and its first unit u:000:000.
  for (std::size_t r = 0; r < objects.size(); ++r) {
    const ResourceObjectRef& object = *objects[r];
    ResourceSource source =
        TRY(object.kind == ResourceObjectKind::Document ? document_source(context, object)
                                                        : source_file_source(context, object));
    if (source.object != object) return fail("Resource Provider returned the wrong object");
    const std::string resource_id = fmt::format("r:{:03}", r);
    std::vector<ResourceUnit> units;
    units.reserve(source.units.size());
    std::uint64_t fragment_count = 0;
    for (std::size_t k = 0; k < source.units.size(); ++k) {
      const UnitSource& unit_source = source.units[k];
      ResourceUnit unit;
      unit.unit_id = fmt::format("u:{:03}:{:03}", r, k);
      // Also covers single Blocks, which do not pass through BatchBuilder::add and its own check.
      if (has_nul(unit_source.text)) return fail("Resource text must not contain NUL");
      unit.fragments = TRY(cut_fragments(resource_id, unit.unit_id, r, k, unit_source.text));
      unit.locator = unit_source.locator;
      unit.ordinal = k;
      // Needs the unit ID and the finished fragments, so it comes after both are set.
      unit.unit_hash = TRY(compute_unit_hash(resource_id, unit));
      TRY(checked_add(totals.units, 1, "Resource Unit count overflow"));
      TRY(checked_add(totals.fragments, unit.fragments.size(), "Resource Fragment count overflow"));
      // Counts unescaped bytes, including the separators inside Block batches.
      TRY(checked_add(totals.text_bytes, unit_source.text.size(), "Resource text byte count overflow"));
      fragment_count += unit.fragments.size();
      units.push_back(std::move(unit));
    }
    if (units.size() != source.units.size()) return fail("Resource content and Unit structure do not match");
    ResourceManifestItem item;
    item.resource_id = resource_id;
    item.scope_object_ref = object;
    item.provider = source.provider;
    item.provider_version = std::string(kProviderVersion);
    item.parser_version = source.parser_version;
    item.role = r == 0 ? ResourceRole::Target : ResourceRole::Reference;
    // The target comes first in the ordered objects and the references follow, so object 1 belongs
    // to references[0]. The target itself is required in every case.
    item.requirement = r == 0 ? ResourceRequirement::Required : selection.references[r - 1].requirement;
    item.media_type = source.media_type;
    item.title = source.title;
    item.version = source.version;
    item.content_hash_algorithm = std::string(kContentHashAlgorithm);
    // Has to run before the units are moved into workspace.items below; the structure counts read
    // them as well.
    item.content_hash = TRY(content_hash(source, units));
    item.parse_state = source.parse_state;
    item.structure = {source.unit_kind, units.size(), fragment_count, source.outline_available};
    workspace.manifest.resources.push_back(std::move(item));
    workspace.items.push_back({resource_id, std::move(units), r});
  }
  // The limits are inclusive: 36 fragments pass, 37 fail. Other retrieval policies are not bounded
  // here.
  if (selection.retrieval_policy == ResourceRetrievalPolicy::CoverageFirst &&
      (totals.text_bytes > kCoverageFirstMaxUnitTextBytes || totals.fragments > kCoverageFirstMaxFragments ||
       totals.units > kCoverageFirstMaxUnits || objects.size() > kCoverageFirstMaxResources)) {
    return fail("CoverageFirst Resource Workspace exceeds its bounded profile");
  }
  workspace.manifest.manifest_version = 1;
  workspace.manifest.selection_hash = selection.selection_hash;
  workspace.manifest.fragmentation = ResourceFragmentation::defaults();
  // Computed once the resources, the selection hash and the fragmentation are in place; a later
  // change to the manifest would leave the hash stale.
  workspace.manifest.manifest_hash = TRY(workspace.manifest.compute_hash());
  // Checks the assembled workspace as a whole, so a caller receives either a consistent one or an
  // error. Later changes to the workspace belong before this call.
  TRY(workspace.validate(scope, selection, clock));
  return workspace;
}

}  // namespace orvo::core::resource_workspace
