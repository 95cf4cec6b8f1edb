#pragma once
// A model's tool call turned into a typed invocation, or the one coded
// refusal the model is answered with, before anything runs. The checks after
// reading are those of each tool, in order; the first failure decides. Pure:
// nothing is read or written, and the call is never changed.

#include <nlohmann/json_fwd.hpp>

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <variant>
#include <vector>

#include "core/agent_draft/agent_draft.h"
#include "core/agent_tools/tool_arguments.h"
#include "core/agent_tools/tool_input_error.h"

namespace orvo::core::agent_tools {

struct DocumentAgentToolRegistry;

// One tool call of a model reply. `arguments` is the already parsed JSON
// value of the call's arguments (a repeated key kept its last value); the
// parser reads only `name` and a copy of `arguments`.
struct DocumentAgentModelToolCall {
  std::string id;
  std::string name;
  std::shared_ptr<const nlohmann::json> arguments;
  std::string argument_hash;
};

// A call whose arguments are the given value.
[[nodiscard]] DocumentAgentModelToolCall make_model_tool_call(std::string id, std::string name,
                                                              const nlohmann::json& arguments,
                                                              std::string argument_hash = {});

// An accepted fragment locator of read_resource_fragments; in memory only.
struct ResourceFragmentToolRequest {
  std::string resource_id;
  std::string unit_id;
  std::string fragment_id;
  std::string expected_fragment_hash;
  friend bool operator==(const ResourceFragmentToolRequest&, const ResourceFragmentToolRequest&) = default;
};

// The resource provider's request to read one frozen fragment.
struct ResourceFragmentRequest {
  std::string resource_id;
  std::string unit_id;
  std::string fragment_id;
  std::string expected_hash;
  friend bool operator==(const ResourceFragmentRequest&, const ResourceFragmentRequest&) = default;
};

// One for one, in order, values moved unchanged.
[[nodiscard]] std::vector<ResourceFragmentRequest> to_provider_requests(
    std::vector<ResourceFragmentToolRequest> requests);

// --- The invocation: one variant per tool, values after the checks ---

namespace invocation {
struct InspectDocument {
  std::uint64_t cursor = 0;
  std::uint64_t limit = 0;
};
struct ReadBlocks {
  std::vector<std::string> block_ids;
};
struct SearchDocument {
  std::uint64_t limit = 0;
  std::string query;
};
struct SearchSources {
  std::uint64_t limit = 0;
  std::string query;
  std::vector<std::string> source_file_ids;
};
struct ReadSourceChunks {
  std::vector<std::string> chunk_ids;
};
struct InspectResources {
  std::uint64_t limit = 0;
  std::optional<std::string> cursor;
};
struct InspectResource {
  std::uint64_t limit = 0;
  std::optional<std::string> cursor;
  std::string resource_id;
};
struct SearchResources {
  std::uint64_t limit = 0;
  std::string query;
  std::vector<std::string> resource_ids;  // empty: every resource
};
struct ReadResourceFragments {
  std::vector<ResourceFragmentToolRequest> fragments;
};
struct ReadDraft {
  bool include_diff_summary = true;
  std::vector<std::string> block_ids;
};
struct ApplyDraftPatch {
  agent_draft::DocumentAgentDraftPatch patch;
};
struct UpdatePlan {
  std::vector<DocumentAgentPlanStep> steps;
};
struct SubmitProposal {
  std::string summary;
  std::vector<std::string> citation_ids;
};
struct SubmitAnswer {
  std::string answer;
  std::vector<DocumentAgentAnswerCitation> citations;
};
struct SubmitFragmentMaps {
  std::vector<DocumentQaFragmentMap> results;
};
struct FinalizeCoverageUnits {
  std::vector<DocumentQaUnitFinalize> results;
};
struct FinishWithoutChanges {
  DocumentAgentFinishStatus status = DocumentAgentFinishStatus::NoChangesNeeded;
  std::string reason;
};
}  // namespace invocation

using DocumentAgentToolInvocation =
    std::variant<invocation::InspectDocument, invocation::ReadBlocks, invocation::SearchDocument,
                 invocation::SearchSources, invocation::ReadSourceChunks, invocation::InspectResources,
                 invocation::InspectResource, invocation::SearchResources, invocation::ReadResourceFragments,
                 invocation::ReadDraft, invocation::ApplyDraftPatch, invocation::UpdatePlan,
                 invocation::SubmitProposal, invocation::SubmitAnswer, invocation::SubmitFragmentMaps,
                 invocation::FinalizeCoverageUnits, invocation::FinishWithoutChanges>;

// The call's name must be in the registry (exact bytes) and in the catalogue,
// else UNKNOWN_TOOL without looking at the arguments; then the strict reader
// (any refusal TOOL_ARGUMENTS_INVALID) and the tool's checks.
[[nodiscard]] ToolResult<DocumentAgentToolInvocation> parse_invocation(
    const DocumentAgentToolRegistry& registry, const DocumentAgentModelToolCall& call);

// The invocation as one JSON object {"tool": name, ...its values}, for the
// developer tool and tests.
[[nodiscard]] std::string invocation_json(const DocumentAgentToolInvocation& invocation);

// --- Validators ---

// One apply_draft_patch operation turned into the draft's operation: the
// target as an identifier list of one, the hash 64 lower-case hex digits,
// then block_content's own error.
[[nodiscard]] ToolResult<agent_draft::DocumentAgentDraftOperation> into_domain(
    DraftOperationArguments operation);

// 1 to 8 steps, at most one in_progress, every text non-empty, equal to its
// trimmed form, free of NUL and at most 512 bytes. The tool state re-checks
// its stored plan with it.
[[nodiscard]] bool validate_plan_steps(std::span<const DocumentAgentPlanStep> steps);

// A present cursor is 1 to 256 bytes, free of NUL and equal to its trimmed
// form; else TOOL_ARGUMENTS_INVALID.
[[nodiscard]] ToolResult<void> validate_optional_cursor(const std::optional<std::string>& cursor);

// The fragment-map rules: 1 to 4 maps; each within 2,048 bytes of compact
// JSON, its digest content within 512; identifiers, hash, no repeated
// fragment, at most 4 evidence ranges each start < end; six short-text lists
// of at most 8 entries of at most 320 characters; relevant maps cite
// evidence.
[[nodiscard]] ToolResult<void> validate_fragment_maps(std::span<const DocumentQaFragmentMap> maps);

// The unit-finalisation rules: 1 to 4; each within 2,048 bytes of compact
// JSON; identifiers, no repeated unit; a trimmed, control-free summary of at
// most 96 characters; 1 to 4 distinct "fd_" digest identifiers.
[[nodiscard]] ToolResult<void> validate_unit_finalizations(
    std::span<const DocumentQaUnitFinalize> finalizations);

}  // namespace orvo::core::agent_tools
