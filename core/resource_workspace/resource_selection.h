#pragma once
// ResourceSelection: the frozen statement of what one document-agent run over
// a resource workspace may read: one target document, up to sixteen reference
// objects (documents or imported source files) in a fixed order, the retrieval
// policy and, for "coverageFirst", the coverage schema. It carries its own
// domain hash ("orvo-resource-selection-v1"), which identifies it everywhere
// downstream (the manifest records it, the store keeps it with the task).
//
// Plain values with deep copies. Validation is a pure function of the
// selection, the task's frozen scope and the clock the scope checks read.
// Every failure of the selection, manifest and workspace checks is
// DomainError::InvalidResourceWorkspace made by invalid_workspace; errors of
// the scope checks pass through unchanged.
//
// JSON: members in declared order, compact for storage. The reader refuses
// unknown and repeated members everywhere but in `coverageSchema`, whose extra
// members are dropped; a missing or null `coverageSchema` is absent.

#include <nlohmann/json_fwd.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/domain_error.h"
#include "core/json/json_error.h"
#include "core/time/utc_clock.h"

namespace orvo::core::json {
class JsonWriter;
struct Node;
}  // namespace orvo::core::json

namespace orvo::core::scope {
struct TaskScope;
}

namespace orvo::core::resource_workspace {

// Selections, manifests and workspaces never hold more references than this.
inline constexpr std::size_t kMaxSelectionReferences = 16;
// The local-ID bound and the title bound, in UTF-8 bytes.
inline constexpr std::size_t kMaxLocalIdBytes = 256;

// "searchFirst", "coverageFirst".
enum class ResourceRetrievalPolicy : std::uint8_t { SearchFirst, CoverageFirst };
// "team-weekly-v1", "annual-summary-v1", "document-qa-v1".
enum class CoverageSchemaId : std::uint8_t { TeamWeeklyV1, AnnualSummaryV1, DocumentQaV1 };
// "required", "optional".
enum class ResourceRequirement : std::uint8_t { Required, Optional };
// "target", "reference".
enum class ResourceRole : std::uint8_t { Target, Reference };
// "orvo-document", "parsed-file".
enum class ResourceProviderKind : std::uint8_t { OrvoDocument, ParsedFile };
// The `kind` of an object reference: "document", "source-file".
enum class ResourceObjectKind : std::uint8_t { Document, SourceFile };

[[nodiscard]] std::string_view retrieval_policy_text(ResourceRetrievalPolicy value);
[[nodiscard]] std::string_view coverage_schema_id_text(CoverageSchemaId value);
[[nodiscard]] std::string_view requirement_text(ResourceRequirement value);
[[nodiscard]] std::string_view role_text(ResourceRole value);
[[nodiscard]] std::string_view provider_kind_text(ResourceProviderKind value);
[[nodiscard]] std::string_view object_kind_text(ResourceObjectKind value);

// Each: exactly one of the listed strings, case included.
[[nodiscard]] json::JsonResult<ResourceRetrievalPolicy> read_retrieval_policy(const json::Node& node);
[[nodiscard]] json::JsonResult<CoverageSchemaId> read_coverage_schema_id(const json::Node& node);
[[nodiscard]] json::JsonResult<ResourceRequirement> read_requirement(const json::Node& node);
[[nodiscard]] json::JsonResult<ResourceRole> read_role(const json::Node& node);
[[nodiscard]] json::JsonResult<ResourceProviderKind> read_provider_kind(const json::Node& node);

// DomainError::InvalidResourceWorkspace holding `message`.
[[nodiscard]] DomainError invalid_workspace(std::string_view message);

// Not blank after trimming Unicode whitespace, no NUL byte, at most 256 bytes.
// The text itself is never trimmed.
[[nodiscard]] bool valid_local_id(std::string_view text);

// One readable object: a document (`noteId`) or a source file
// (`sourceFileId`). Equal when kind and ID are.
struct ResourceObjectRef {
  ResourceObjectKind kind = ResourceObjectKind::Document;
  std::string id;

  [[nodiscard]] static ResourceObjectRef document(std::string note_id) {
    return {ResourceObjectKind::Document, std::move(note_id)};
  }
  [[nodiscard]] static ResourceObjectRef source_file(std::string source_file_id) {
    return {ResourceObjectKind::SourceFile, std::move(source_file_id)};
  }
  // "Resource object ID is invalid" unless the ID passes valid_local_id.
  [[nodiscard]] DomainResult<void> validate() const;

  friend bool operator==(const ResourceObjectRef&, const ResourceObjectRef&) = default;
};

struct CoverageSchemaRef {
  CoverageSchemaId id = CoverageSchemaId::DocumentQaV1;
  std::uint32_t version = 1;
  friend bool operator==(const CoverageSchemaRef&, const CoverageSchemaRef&) = default;
};

struct ResourceSelectionTarget {
  ResourceObjectRef object;
  ResourceRequirement requirement = ResourceRequirement::Required;
  friend bool operator==(const ResourceSelectionTarget&, const ResourceSelectionTarget&) = default;
};

struct ResourceSelectionReference {
  ResourceObjectRef object;
  ResourceRequirement requirement = ResourceRequirement::Optional;
  friend bool operator==(const ResourceSelectionReference&, const ResourceSelectionReference&) = default;
};

struct ResourceSelection {
  std::uint32_t selection_version = 1;
  std::string selection_hash;
  ResourceRetrievalPolicy retrieval_policy = ResourceRetrievalPolicy::SearchFirst;
  std::optional<CoverageSchemaRef> coverage_schema;
  ResourceSelectionTarget target;
  std::vector<ResourceSelectionReference> references;

  // Assembles version 1 with the target note as a required document, computes
  // the hash (so a NUL in an ID fails here with "Resource Selection cannot be
  // canonicalized"), stores it, then validates against the scope.
  [[nodiscard]] static DomainResult<ResourceSelection> create(
      const scope::TaskScope& scope, std::string target_note_id, ResourceRetrievalPolicy policy,
      std::optional<CoverageSchemaRef> coverage_schema, std::vector<ResourceSelectionReference> references,
      const UtcClock& clock = system_utc_clock());

  // In order: the scope snapshot; shape; policy and schema; the target's ID,
  // kind and place in the scope; each reference's ID, uniqueness and
  // readability; the hash. The first failure is returned.
  [[nodiscard]] DomainResult<void> validate(const scope::TaskScope& scope,
                                            const UtcClock& clock = system_utc_clock()) const;

  // The domain hash of everything but `selectionHash`; "Resource Selection
  // cannot be canonicalized" when it cannot be written.
  [[nodiscard]] DomainResult<std::string> compute_hash() const;

  // The target's object, then each reference's object in list order.
  [[nodiscard]] std::vector<const ResourceObjectRef*> ordered_objects() const;

  friend bool operator==(const ResourceSelection&, const ResourceSelection&) = default;
};

// JSON writers (declared order).
void write_object_ref(json::JsonWriter& out, const ResourceObjectRef& object);
void write_coverage_schema(json::JsonWriter& out, const CoverageSchemaRef& schema);
void write_resource_selection(json::JsonWriter& out, const ResourceSelection& selection);
// The stored form: compact, `coverageSchema` left out when absent.
[[nodiscard]] std::string resource_selection_json(const ResourceSelection& selection);
// The JSON values (object keys in the value's own order), for hash payloads.
[[nodiscard]] nlohmann::json object_ref_value(const ResourceObjectRef& object);
[[nodiscard]] nlohmann::json coverage_schema_value(const CoverageSchemaRef& schema);
// The selection with its hash; `coverageSchema` left out when absent.
[[nodiscard]] nlohmann::json resource_selection_value(const ResourceSelection& selection);
// The policy and schema of a preflight answer: `retrievalPolicy` as its string,
// `coverageSchema` as the object or null. Appends the two members to an open object.
void write_selection_policy_members(json::JsonWriter& out, const ResourceSelection& selection);

// Strict readers.
[[nodiscard]] json::JsonResult<ResourceObjectRef> read_object_ref(const json::Node& node);
[[nodiscard]] json::JsonResult<CoverageSchemaRef> read_coverage_schema(const json::Node& node);
[[nodiscard]] json::JsonResult<ResourceSelection> read_resource_selection(const json::Node& node);
[[nodiscard]] json::JsonResult<ResourceSelection> parse_resource_selection(std::string_view text);

// The IPC arguments of the document-agent task commands: `retrievalPolicy`
// (required; nullptr means missing) and `coverageSchema` (nullptr or null mean
// none, else a schema object).
[[nodiscard]] json::JsonResult<ResourceRetrievalPolicy> read_retrieval_policy_argument(
    const json::Node* node);
[[nodiscard]] json::JsonResult<std::optional<CoverageSchemaRef>> read_coverage_schema_argument(
    const json::Node* node);

}  // namespace orvo::core::resource_workspace
