#pragma once
// ResourceManifest: the frozen, hashed description of every resource one
// document-agent run may read: the target document first, then one item per
// selection reference in the selection's order, each with its identity,
// provider and parser, role and requirement, media type, title, version,
// content hash, parse state and structure; for the whole, the selection hash,
// the fragmentation profile and a domain hash ("orvo-resource-manifest-v1")
// over everything else. ResourceBlockEvidenceSpan records where one Block's
// text lies inside a block-batch unit.
//
// Plain values with deep copies and field-by-field equality. JSON: every
// field always written, in declared order; the reader refuses a missing,
// repeated or unknown key in all five records and any unlisted enumeration
// string.

#include <nlohmann/json_fwd.hpp>

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "core/domain_error.h"
#include "core/json/json_error.h"
#include "core/resource_workspace/resource_selection.h"

namespace orvo::core::resource_workspace {

// "document", "pdf", "docx", "pptx", "text", "markdown".
enum class ResourceMediaType : std::uint8_t { Document, Pdf, Docx, Pptx, Text, Markdown };
// "pending", "parsing", "ready", "failed", "stale".
enum class ResourceParseState : std::uint8_t { Pending, Parsing, Ready, Failed, Stale };
// "block", "blockBatch", "page", "slide", "section", "chunk".
enum class ResourceUnitKind : std::uint8_t { Block, BlockBatch, Page, Slide, Section, Chunk };

[[nodiscard]] std::string_view media_type_text(ResourceMediaType value);
[[nodiscard]] std::string_view parse_state_text(ResourceParseState value);
[[nodiscard]] std::string_view unit_kind_text(ResourceUnitKind value);
[[nodiscard]] json::JsonResult<ResourceMediaType> read_media_type(const json::Node& node);
[[nodiscard]] json::JsonResult<ResourceParseState> read_parse_state(const json::Node& node);
[[nodiscard]] json::JsonResult<ResourceUnitKind> read_unit_kind(const json::Node& node);
// A unit kind as a JSON text ("\"chunk\"") and back.
[[nodiscard]] std::string unit_kind_json(ResourceUnitKind value);
[[nodiscard]] json::JsonResult<ResourceUnitKind> parse_unit_kind(std::string_view text);

inline constexpr std::string_view kContentHashAlgorithm = "orvo-resource-content-v1";
inline constexpr std::size_t kMaxManifestResources = kMaxSelectionReferences + 1;

struct ResourceFragmentation {
  std::string algorithm_version;
  std::string canonical_encoding;
  std::uint64_t max_fragment_utf8_bytes = 0;
  std::uint64_t max_fragment_canonical_bytes = 0;

  // "coverage-fragment-v1", "orvo-canonical-json-v1", 4096, 5120: the only
  // profile a valid manifest carries.
  [[nodiscard]] static ResourceFragmentation defaults();

  friend bool operator==(const ResourceFragmentation&, const ResourceFragmentation&) = default;
};

struct ResourceStructure {
  ResourceUnitKind unit = ResourceUnitKind::BlockBatch;
  std::uint64_t unit_count = 0;
  std::uint64_t fragment_count = 0;
  bool outline_available = false;
  friend bool operator==(const ResourceStructure&, const ResourceStructure&) = default;
};

struct ResourceManifestItem {
  std::string resource_id;
  ResourceObjectRef scope_object_ref;
  ResourceProviderKind provider = ResourceProviderKind::OrvoDocument;
  std::string provider_version;
  std::string parser_version;
  ResourceRole role = ResourceRole::Reference;
  ResourceRequirement requirement = ResourceRequirement::Optional;
  ResourceMediaType media_type = ResourceMediaType::Document;
  std::string title;
  std::string version;
  std::string content_hash_algorithm;
  std::string content_hash;
  ResourceParseState parse_state = ResourceParseState::Ready;
  ResourceStructure structure;
  friend bool operator==(const ResourceManifestItem&, const ResourceManifestItem&) = default;
};

struct ResourceManifest {
  std::uint32_t manifest_version = 1;
  std::string manifest_hash;
  std::string selection_hash;
  ResourceFragmentation fragmentation;
  std::vector<ResourceManifestItem> resources;

  // The domain hash of everything but `manifestHash`; "Resource Manifest
  // cannot be canonicalized" when it cannot be written.
  [[nodiscard]] DomainResult<std::string> compute_hash() const;

  // Shape, each item in order against the selection's objects (object,
  // requirement, role, tokens, title, content hash, then parse state), the
  // hash's form, the recomputed hash. Reads of the selection only its objects,
  // requirements and hash.
  [[nodiscard]] DomainResult<void> validate(const ResourceSelection& selection) const;

  friend bool operator==(const ResourceManifest&, const ResourceManifest&) = default;
};

struct ResourceBlockEvidenceSpan {
  std::string block_id;
  std::uint64_t block_ordinal = 0;
  std::string content_hash;
  std::uint64_t unit_byte_start = 0;
  std::uint64_t unit_byte_end = 0;
  std::uint64_t block_byte_start = 0;
  std::uint64_t block_byte_end = 0;
  friend bool operator==(const ResourceBlockEvidenceSpan&, const ResourceBlockEvidenceSpan&) = default;
};

// 1 to 64 bytes of ASCII letters, digits, ".", "_", ":" and "-": resource,
// unit and fragment IDs, provider and parser versions.
[[nodiscard]] bool valid_token(std::string_view text);

// "Resource title is invalid" unless the trimmed title is not empty, the title
// holds no NUL and the untrimmed title takes at most 256 bytes.
[[nodiscard]] DomainResult<void> validate_title(std::string_view title);

// The longest prefix of at most 256 bytes that ends on a character boundary:
// the title a manifest item takes for a longer document title or file name.
// A title that fits is returned whole.
[[nodiscard]] std::string_view manifest_title(std::string_view title);

// JSON.
void write_fragmentation(json::JsonWriter& out, const ResourceFragmentation& fragmentation);
void write_manifest_item(json::JsonWriter& out, const ResourceManifestItem& item);
void write_resource_manifest(json::JsonWriter& out, const ResourceManifest& manifest);
void write_evidence_span(json::JsonWriter& out, const ResourceBlockEvidenceSpan& span);
[[nodiscard]] std::string resource_manifest_json(const ResourceManifest& manifest);
[[nodiscard]] nlohmann::json resource_manifest_value(const ResourceManifest& manifest);
[[nodiscard]] nlohmann::json evidence_span_value(const ResourceBlockEvidenceSpan& span);

[[nodiscard]] json::JsonResult<ResourceManifest> read_resource_manifest(const json::Node& node);
[[nodiscard]] json::JsonResult<ResourceManifest> parse_resource_manifest(std::string_view text);
[[nodiscard]] json::JsonResult<ResourceBlockEvidenceSpan> read_evidence_span(const json::Node& node);

}  // namespace orvo::core::resource_workspace
