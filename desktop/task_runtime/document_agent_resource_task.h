#pragma once
// Preparing a document-agent resource task: from a target document, an
// instruction, up to 16 reference source files, a retrieval policy, an
// optional coverage schema and the delivery, the complete task as it would
// be stored (frozen scope, task, first message, selection and workspace),
// built in memory under the caller's store lock and never written; then the
// strategy, the call and duration estimates and the report the person
// confirms. The hashes depend only on the inputs (the frozen time included)
// and the stored data, so the start prepares again with the confirmed task id
// and time and refuses any difference as stale. Also the capability check of
// a report and the stale checks of the start.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/gateway/gateway_overview.h"
#include "core/model/block_kind.h"
#include "core/resource_workspace/resource_selection.h"
#include "core/tasks/agent_task.h"
#include "core/tasks/task_message.h"
#include "core/time/timestamp.h"
#include "desktop/command_error.h"
#include "desktop/task_runtime/document_agent_preflight.h"
#include "desktop/task_runtime/document_task_plan.h"

namespace orvo::storage {
class ProfileStore;
}

namespace orvo::desktop::task_runtime {

// Written as "direct", "search_first", "coverage_first".
enum class DocumentAgentStrategy : std::uint8_t { Direct, SearchFirst, CoverageFirst };
[[nodiscard]] std::string_view document_agent_strategy_text(DocumentAgentStrategy strategy);

struct DocumentAgentAnchorPreflight {
  std::string block_id;
  std::int64_t version = 0;
  std::string hash;
  core::model::BlockKind kind = core::model::BlockKind::Paragraph;
  friend bool operator==(const DocumentAgentAnchorPreflight&, const DocumentAgentAnchorPreflight&) = default;
};

[[nodiscard]] DocumentAgentAnchorPreflight document_agent_anchor_preflight(
    const DocumentTaskAnchorPlan& plan);

struct DocumentAgentResourcePreflight {
  std::string proposed_task_id;
  core::Timestamp frozen_at;
  std::string scope_hash;
  std::string selection_hash;
  std::string manifest_hash;
  std::int64_t expected_revision = 0;
  std::int64_t read_block_count = 0;
  DocumentAgentAnchorPreflight anchor;
  std::vector<DocumentAgentAnchorPreflight> anchors;
  DocumentAgentStrategy strategy = DocumentAgentStrategy::Direct;
  bool proposal = false;
  core::resource_workspace::ResourceRetrievalPolicy retrieval_policy =
      core::resource_workspace::ResourceRetrievalPolicy::SearchFirst;
  std::optional<core::resource_workspace::CoverageSchemaRef> coverage_schema;
  std::vector<DocumentAgentResourcePreflightItem> resources;
  std::uint64_t total_unit_count = 0;
  std::uint64_t total_fragment_count = 0;
  std::uint64_t total_text_utf8_bytes = 0;
  std::uint32_t planned_model_calls = 0;
  std::uint32_t worst_case_model_calls = 0;
  std::uint32_t estimated_duration_seconds = 0;
  std::uint32_t worst_case_duration_seconds = 0;
  std::optional<bool> quota_sufficient;
  std::uint32_t max_model_calls = 0;
  std::uint32_t max_tool_calls = 0;
  bool runtime_enabled = true;

  [[nodiscard]] bool requires_confirmation() const {
    return strategy == DocumentAgentStrategy::CoverageFirst;
  }
};

// The 27 keys, compact, in their fixed order.
[[nodiscard]] std::string document_agent_resource_preflight_json(
    const DocumentAgentResourcePreflight& report);

// The report's counts from the call counts (saturating at 2^32 - 1):
// durations of 5 and 10 seconds a call, 4 tool calls a worst-case call.
void set_document_agent_call_estimates(DocumentAgentResourcePreflight& report, std::uint32_t planned,
                                       std::uint32_t worst_case);

// What the person asks a preflight for; the start repeats it.
struct DocumentAgentTaskRequest {
  std::string document_id;
  std::string instruction;
  std::optional<std::string> preferred_anchor_block_id;
  std::vector<std::string> source_file_ids;
  core::resource_workspace::ResourceRetrievalPolicy retrieval_policy =
      core::resource_workspace::ResourceRetrievalPolicy::SearchFirst;
  std::optional<core::resource_workspace::CoverageSchemaRef> coverage_schema;
  bool proposal = false;
};

struct DocumentAgentResourceInputs {
  DocumentAgentTaskRequest request;  // its id trimmed, its instruction normalised by the caller
  std::string proposed_task_id;
  core::Timestamp frozen_at;
  std::optional<core::gateway::GatewayOverview> overview;
};

struct PreparedDocumentAgentResourceTask {
  DocumentAgentResourcePreflight report;
  core::task::AgentTask task;
  core::resource_workspace::ResourceSelection selection;
  core::task::TaskMessage first_message;
  bool proposal = false;
};

// At most 16 ids, each non-blank without NUL and unlike every earlier one
// byte for byte; full coverage with the "document-qa-v1" schema version 1
// only, relevance first with none.
[[nodiscard]] CommandResult<void> validate_document_agent_resource_inputs(
    std::span<const std::string> source_file_ids, core::resource_workspace::ResourceRetrievalPolicy policy,
    const std::optional<core::resource_workspace::CoverageSchemaRef>& coverage_schema);

// Reads the store (held by the caller); writes nothing.
[[nodiscard]] CommandResult<PreparedDocumentAgentResourceTask> prepare_document_agent_resource_task(
    storage::ProfileStore& store, const DocumentAgentResourceInputs& inputs);

// "DOCUMENT_AGENT_PREFLIGHT_TOO_LARGE", no diagnostic.
[[nodiscard]] CommandError document_agent_preflight_too_large();

// Whether the gateway offers what the report's strategy needs, the quota
// covers its worst case and, for full coverage, its totals are within the
// coverage limits.
[[nodiscard]] CommandResult<void> validate_document_agent_preflight_capability(
    const DocumentAgentResourcePreflight& report, const core::gateway::GatewayOverview& overview);

// ---- stale checks of the start; each refusal is "DOCUMENT_AGENT_PREFLIGHT_STALE" ----
// The canonical text of a version 7 UUID, unchanged.
[[nodiscard]] CommandResult<std::string> normalize_document_agent_preflight_id(std::string proposed_task_id);
// 64 lower-case hex digits for the scope; "sha256:" and those for the other two.
[[nodiscard]] CommandResult<void> validate_document_agent_preflight_hashes(std::string_view scope_hash,
                                                                           std::string_view selection_hash,
                                                                           std::string_view manifest_hash);
struct DocumentAgentPreflightExpectations {
  std::int64_t revision = 0;
  std::string anchor_block_id;
  std::string anchor_hash;
  std::string scope_hash;
  std::string selection_hash;
  std::string manifest_hash;
};
[[nodiscard]] CommandResult<void> validate_document_agent_preflight_match(
    const DocumentAgentResourcePreflight& report, const DocumentAgentPreflightExpectations& expected);

}  // namespace orvo::desktop::task_runtime
