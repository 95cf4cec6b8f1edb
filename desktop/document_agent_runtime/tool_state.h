#pragma once
// DocumentAgentToolState: everything one document-agent run's tool calls work
// on, from its first model turn to its end: the readable Blocks of the target
// document as they were frozen when the run began, a task-local draft, the
// model's plan and the source chunks the model has read and may cite. The
// run keeps it in its checkpoint; the executor changes it one tool call at a
// time, all or nothing: a call runs on a working copy that replaces the
// state only when the call succeeded and its encoded result fits the limit.
//
// Plain values, copied, never shared; one thread drives a run. Every failure
// is a DocumentAgentToolStateError (tool_results.h); execute never fails, it
// answers the model with the error envelope instead.
//
// JSON: every field written, keys in ascending byte order at every level,
// candidate heading and page as null when absent. The readers refuse a key
// no field lists and a repeated key anywhere in the record, read a missing
// "plan" or "citationCandidates" as empty (null refused), and also take the
// positional array form of each record, which the writer never produces.

#include <nlohmann/json_fwd.hpp>

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/agent_draft/agent_draft.h"
#include "core/agent_tools/tool_arguments.h"
#include "core/agent_tools/tool_invocation.h"
#include "core/json/json_error.h"
#include "core/model/block.h"
#include "core/scope/task_scope.h"
#include "core/time/utc_clock.h"
#include "desktop/document_agent_runtime/terminal_action.h"
#include "desktop/document_agent_runtime/tool_results.h"

namespace orvo::core::json {
struct Node;
}

namespace orvo::core::agent_tools {
struct DocumentAgentToolRegistry;
}

namespace orvo::desktop::document_agent_runtime {

class DocumentAgentSourceReader;
class DocumentAgentResourceProvider;

// The draft byte limit and the result byte limit of a default run budget.
inline constexpr std::uint64_t kDefaultMaxDraftBytes = 1048576;
inline constexpr std::size_t kDefaultMaxToolResultBytes = 131072;
// The chunk text one read_source_chunks call may return, in bytes.
inline constexpr std::size_t kMaxSourceReadBytes = 131072;

// A source chunk the model has read and may cite.
struct DocumentAgentCitationCandidate {
  std::string citation_id;
  std::string source_file_id;
  std::string chunk_id;
  std::string file_name;
  std::optional<std::string> heading;
  std::optional<std::int64_t> page_number;
  std::string excerpt;     // source_citation_excerpt of the chunk's text
  std::string chunk_hash;  // 64 lower-case hex digits
  friend bool operator==(const DocumentAgentCitationCandidate&,
                         const DocumentAgentCitationCandidate&) = default;
};

// What a tool branch answers before it is encoded: the result object's
// compact text (keys sorted) and, for a terminal tool, its action.
struct DocumentAgentToolOutcome {
  std::string result_json;
  std::optional<DocumentAgentTerminalAction> terminal_action;
};

struct DocumentAgentToolState {
  std::string task_id;
  core::scope::TaskScope scope;
  std::string document_id;
  std::int64_t base_revision = 0;
  std::vector<std::string> target_readable_block_ids;
  core::model::Blocks base_blocks;
  core::agent_draft::DocumentAgentDraft draft;
  std::vector<core::agent_tools::DocumentAgentPlanStep> plan;
  std::vector<DocumentAgentCitationCandidate> citation_candidates;

  // The state of a new run over `document` as currently stored, in order:
  // ToolStateInvalid for a task id other than the scope's (nothing read);
  // FrozenContentChanged when the document or a readable Block differs from
  // the scope's snapshot; ObjectNotInScope when no Block is readable;
  // ToolStateInvalid when a "full-coverage" scope does not read every Block;
  // the draft's own code; then validate.
  [[nodiscard]] static ToolStateResult<DocumentAgentToolState> from_frozen_document(
      std::string task_id, const core::scope::TaskScope& scope, const core::model::Document& document,
      std::uint64_t max_draft_bytes, const core::UtcClock& clock = core::system_utc_clock());

  // The invariants in their fixed order, the first failure deciding: task
  // and identity, counts, plan (ToolStateInvalid), the draft (its own code),
  // the base Blocks, the id sets, the candidates (ToolStateInvalid).
  [[nodiscard]] ToolStateResult<void> validate(std::uint64_t max_draft_bytes,
                                               const core::UtcClock& clock = core::system_utc_clock()) const;

  // The live document still gives exactly the base Blocks, at the same
  // revision and within the scope's snapshot; FrozenContentChanged otherwise.
  [[nodiscard]] ToolStateResult<void> revalidate_frozen_document(
      const core::model::Document& document, const core::UtcClock& clock = core::system_utc_clock()) const;

  // One tool call, all or nothing: parsed by `registry`, run on a working
  // copy, encoded within `max_tool_result_bytes`; the copy replaces this
  // state only then. Every failure, the call's size included, is the error
  // envelope and leaves the state as it was. `resources` is null in a run
  // without a resource workspace.
  [[nodiscard]] DocumentAgentToolExecution execute(
      const core::agent_tools::DocumentAgentToolRegistry& registry,
      const core::agent_tools::DocumentAgentModelToolCall& call, std::uint64_t max_draft_bytes,
      std::size_t max_tool_result_bytes, DocumentAgentSourceReader& sources,
      DocumentAgentResourceProvider* resources, const core::UtcClock& clock = core::system_utc_clock());

  // The branch of one parsed call, run on this state (execute's working
  // copy): the tool's result or its failure. Only apply_draft_patch,
  // update_plan and read_source_chunks change the state.
  [[nodiscard]] ToolStateResult<DocumentAgentToolOutcome> execute_invocation(
      const core::agent_tools::DocumentAgentModelToolCall& call,
      core::agent_tools::DocumentAgentToolInvocation invocation, std::uint64_t max_draft_bytes,
      DocumentAgentSourceReader& sources, DocumentAgentResourceProvider* resources,
      const core::UtcClock& clock = core::system_utc_clock());

  // A stored action against the call that made it and this state: the
  // terminal tool's checks again (ToolStateInvalid unless named otherwise).
  [[nodiscard]] ToolStateResult<void> validate_terminal_action(
      const core::agent_tools::DocumentAgentToolRegistry& registry,
      const core::agent_tools::DocumentAgentModelToolCall& call, const DocumentAgentTerminalAction& action,
      const core::UtcClock& clock = core::system_utc_clock()) const;

  // Copies of the candidates the ids name, in the ids' order;
  // ObjectNotInScope for an id without one.
  [[nodiscard]] ToolStateResult<std::vector<DocumentAgentCitationCandidate>> selected_citation_candidates(
      std::span<const std::string> citation_ids) const;

  // No ids pass; otherwise each must be some candidate's citation id
  // (ObjectNotInScope). Repeats are not refused here.
  [[nodiscard]] static ToolStateResult<void> authorize_citation_ids(
      std::span<const DocumentAgentCitationCandidate> candidates, std::span<const std::string> citation_ids);

  // Each id must be a readable Block of the scope or a Block the draft
  // inserted; ObjectNotInScope otherwise.
  [[nodiscard]] ToolStateResult<void> authorize_draft_block_ids(std::span<const std::string> block_ids) const;

  friend bool operator==(const DocumentAgentToolState&, const DocumentAgentToolState&) = default;
};

// --- JSON ---

[[nodiscard]] nlohmann::json citation_candidate_value(const DocumentAgentCitationCandidate& candidate);
[[nodiscard]] core::json::JsonResult<DocumentAgentCitationCandidate> read_citation_candidate(
    const core::json::Node& node);

// Fails only when the scope cannot be written.
[[nodiscard]] core::json::JsonResult<nlohmann::json> tool_state_value(const DocumentAgentToolState& state);
[[nodiscard]] core::json::JsonResult<std::string> tool_state_json(const DocumentAgentToolState& state);
[[nodiscard]] core::json::JsonResult<DocumentAgentToolState> read_tool_state(const core::json::Node& node);
[[nodiscard]] core::json::JsonResult<DocumentAgentToolState> parse_tool_state(std::string_view text);

}  // namespace orvo::desktop::document_agent_runtime
