#pragma once
// The document agent's fixed catalogue of seventeen first-party tools: their
// names (an enumeration with one static name table, so a definition can
// never be asked for a name outside the catalogue), the descriptions sent to
// the model byte for byte, and the strict JSON Schemas of their arguments.
//
// Schemas are built as fresh JSON values on every call; nothing is cached.
// A value keeps its object keys in ascending byte order, so its compact text
// (json::to_json_text) is the same on every call, as the model request's
// hash needs.

#include <nlohmann/json_fwd.hpp>

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace orvo::core::agent_tools {

// Catalogue order.
enum class DocumentAgentTool : std::uint8_t {
  InspectDocument,
  ReadBlocks,
  SearchDocument,
  SearchSources,
  ReadSourceChunks,
  ReadDraft,
  ApplyDraftPatch,
  UpdatePlan,
  SubmitProposal,
  FinishWithoutChanges,
  InspectResources,
  InspectResource,
  SearchResources,
  ReadResourceFragments,
  SubmitAnswer,
  SubmitFragmentMaps,
  FinalizeCoverageUnits,
};

inline constexpr std::size_t kDocumentAgentToolCount = 17;

// Every tool, in catalogue order.
[[nodiscard]] std::span<const DocumentAgentTool> all_tools();

// "inspect_document", ..., "finalize_coverage_units".
[[nodiscard]] std::string_view tool_name(DocumentAgentTool tool);
// The tool of a name (exact bytes), or nullopt outside the catalogue.
[[nodiscard]] std::optional<DocumentAgentTool> tool_from_name(std::string_view name);
// The fixed description sent to the model.
[[nodiscard]] std::string_view tool_description(DocumentAgentTool tool);
// The tool's input schema, built afresh.
[[nodiscard]] nlohmann::json tool_input_schema(DocumentAgentTool tool);

// What the model is offered for one tool.
struct DocumentAgentToolDefinition {
  std::string name;
  std::string description;
  std::string input_schema;  // compact JSON text of the schema object, keys sorted
  friend bool operator==(const DocumentAgentToolDefinition&, const DocumentAgentToolDefinition&) = default;
};

[[nodiscard]] DocumentAgentToolDefinition tool_definition(DocumentAgentTool tool);

// --- Schema building blocks ---

// {"additionalProperties":false,"properties":…,"required":[…],"type":"object"};
// `required` keeps the given order and is written even when empty.
[[nodiscard]] nlohmann::json object_schema(nlohmann::json properties,
                                           std::initializer_list<std::string_view> required);
// 1 to 16 unique identifiers of 1 to 160 characters.
[[nodiscard]] nlohmann::json id_array_schema();
// A resource, unit or fragment identifier: 1 to 64 of A-Z a-z 0-9 . _ : -
[[nodiscard]] nlohmann::json resource_id_schema();
// Up to 8 texts of 1 to 320 characters.
[[nodiscard]] nlohmann::json bounded_text_list_schema();
// The arguments of apply_draft_patch.
[[nodiscard]] nlohmann::json apply_draft_patch_schema();
// One "document-qa-v1" fragment map, with its twelve members.
[[nodiscard]] nlohmann::json document_qa_fragment_map_schema();

}  // namespace orvo::core::agent_tools
