#pragma once
// ResourceWorkspace: the frozen, hashed reading material of one document-agent
// run: the manifest and, per resource, its content cut into units and every
// unit into fragments of at most 4096 UTF-8 bytes (and 5120 canonical bytes),
// each with a positional ID (r:000, u:001:000, f:000:002:001) and a domain
// hash, so that a citation names an exact byte range and any later change of
// the material is detected.
//
// The build is a pure, byte-for-byte deterministic function of the scope, the
// selection, the loaded documents and source files and the document parser;
// it ends with validate. Validation proves IDs, offsets, locators and hashes
// consistent with each other and with the manifest (not with the store: a
// caller rebuilds and compares manifests for that). Lookups are linear scans
// returning borrowed views. Plain values; a copy is deep.

#include <nlohmann/json_fwd.hpp>

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "core/domain_error.h"
#include "core/json/json_error.h"
#include "core/resource_workspace/resource_manifest.h"
#include "core/resource_workspace/resource_selection.h"
#include "core/source/source_records.h"
#include "core/time/utc_clock.h"

namespace orvo::core::model {
struct Document;
}

namespace orvo::core::resource_workspace {

inline constexpr std::string_view kDocumentBlocksParser = "document-blocks-v1";
inline constexpr std::string_view kDocumentBlockBatchesParser = "document-block-batches-v2";
inline constexpr std::string_view kSourceChunksParser = "source-chunks-v1";
inline constexpr std::string_view kProviderVersion = "1";

inline constexpr std::size_t kMaxFragmentUtf8Bytes = 4096;
inline constexpr std::size_t kMaxFragmentCanonicalBytes = 5120;
inline constexpr std::size_t kBlockBatchBudgetBytes = 12288;

// The bounds of a "coverageFirst" workspace.
inline constexpr std::uint64_t kCoverageFirstMaxResources = 17;
inline constexpr std::uint64_t kCoverageFirstMaxUnits = 32;
inline constexpr std::uint64_t kCoverageFirstMaxFragments = 36;
inline constexpr std::uint64_t kCoverageFirstMaxUnitTextBytes = 147456;
inline constexpr std::uint64_t kCoverageFirstMaxFragmentsPerUnit = 4;

struct DocumentBlockLocator {
  std::string note_id;
  std::string block_id;
  friend bool operator==(const DocumentBlockLocator&, const DocumentBlockLocator&) = default;
};
struct DocumentBlockBatchLocator {
  std::string note_id;
  std::vector<ResourceBlockEvidenceSpan> spans;
  friend bool operator==(const DocumentBlockBatchLocator&, const DocumentBlockBatchLocator&) = default;
};
struct SourceChunkLocator {
  std::string source_file_id;
  std::string chunk_id;
  friend bool operator==(const SourceChunkLocator&, const SourceChunkLocator&) = default;
};
struct SyntheticEmptyLocator {
  friend bool operator==(const SyntheticEmptyLocator&, const SyntheticEmptyLocator&) = default;
};

// JSON `kind`: "documentBlock", "documentBlockBatch", "sourceChunk", "syntheticEmpty".
using ResourceUnitLocator =
    std::variant<DocumentBlockLocator, DocumentBlockBatchLocator, SourceChunkLocator, SyntheticEmptyLocator>;

struct ResourceFragment {
  std::string fragment_id;
  std::uint64_t sequence = 0;
  std::uint64_t byte_start = 0;
  std::uint64_t byte_end = 0;
  std::string text;
  std::string fragment_hash;
  friend bool operator==(const ResourceFragment&, const ResourceFragment&) = default;
};

struct ResourceUnit {
  ResourceUnitLocator locator;
  std::string unit_id;
  std::string unit_hash;
  std::vector<ResourceFragment> fragments;
  std::uint64_t ordinal = 0;

  // The concatenation of the fragments' texts.
  [[nodiscard]] std::string text() const;

  friend bool operator==(const ResourceUnit&, const ResourceUnit&) = default;
};

struct ResourceWorkspaceItem {
  std::string resource_id;
  std::vector<ResourceUnit> units;
  std::uint64_t ordinal = 0;
  friend bool operator==(const ResourceWorkspaceItem&, const ResourceWorkspaceItem&) = default;
};

// A loaded source file with its parsed chunks, in the order they were loaded.
struct LoadedSource {
  source::SourceFile file;
  std::vector<source::SourceChunk> chunks;
};

struct ResourceWorkspace {
  ResourceManifest manifest;
  std::vector<ResourceWorkspaceItem> items;

  // build_with_document_parser with "document-block-batches-v2".
  [[nodiscard]] static DomainResult<ResourceWorkspace> build(const scope::TaskScope& scope,
                                                             const ResourceSelection& selection,
                                                             std::span<const model::Document> documents,
                                                             std::span<const LoadedSource> sources,
                                                             const UtcClock& clock = system_utc_clock());
  // With the parser of the frozen manifest's first "target" item.
  [[nodiscard]] static DomainResult<ResourceWorkspace> build_for_manifest(
      const scope::TaskScope& scope, const ResourceSelection& selection,
      std::span<const model::Document> documents, std::span<const LoadedSource> sources,
      const ResourceManifest& frozen, const UtcClock& clock = system_utc_clock());
  [[nodiscard]] static DomainResult<ResourceWorkspace> build_with_document_parser(
      const scope::TaskScope& scope, const ResourceSelection& selection,
      std::span<const model::Document> documents, std::span<const LoadedSource> sources,
      std::string_view parser_version, const UtcClock& clock = system_utc_clock());

  // The selection, the manifest against it, then every item, unit, locator
  // and fragment against the manifest; the first failure is returned.
  [[nodiscard]] DomainResult<void> validate(const scope::TaskScope& scope, const ResourceSelection& selection,
                                            const UtcClock& clock = system_utc_clock()) const;

  // First matches, or nullptr.
  [[nodiscard]] const ResourceWorkspaceItem* resource(std::string_view resource_id) const;
  [[nodiscard]] const ResourceUnit* unit(std::string_view resource_id, std::string_view unit_id) const;
  [[nodiscard]] const ResourceFragment* fragment(std::string_view resource_id, std::string_view unit_id,
                                                 std::string_view fragment_id) const;

  friend bool operator==(const ResourceWorkspace&, const ResourceWorkspace&) = default;
};

// The unit's hash under "orvo-unit-v1": its resource and unit IDs and, per
// fragment, ID, sequence, offsets and fragment hash (not the texts).
[[nodiscard]] DomainResult<std::string> compute_unit_hash(std::string_view resource_id,
                                                          const ResourceUnit& unit);

// The fragment's payload (resource, unit and fragment IDs, sequence, offsets,
// text) as a JSON value, and its hash under "orvo-fragment-v1" ("Resource
// Fragment cannot be hashed" when it cannot be written).
[[nodiscard]] nlohmann::json fragment_payload_value(std::string_view resource_id, std::string_view unit_id,
                                                    const ResourceFragment& fragment);
[[nodiscard]] DomainResult<std::string> compute_fragment_hash(std::string_view resource_id,
                                                              std::string_view unit_id,
                                                              const ResourceFragment& fragment);

// Locator JSON: `kind` first, then the variant's members; the reader refuses
// a missing or unknown kind, a missing, repeated or extra member.
void write_unit_locator(json::JsonWriter& out, const ResourceUnitLocator& locator);
[[nodiscard]] std::string unit_locator_json(const ResourceUnitLocator& locator);
[[nodiscard]] json::JsonResult<ResourceUnitLocator> read_unit_locator(const json::Node& node);
[[nodiscard]] json::JsonResult<ResourceUnitLocator> parse_unit_locator(std::string_view text);

}  // namespace orvo::core::resource_workspace
