#pragma once
// Workspace tasks: an instruction answered by reading 1 to 16 documents of
// the active workspace into a new draft document. The person first finds
// candidates with local searches; the start command replays that recorded
// discovery against the store, so every document read is proven found by a
// recorded search, pinned, or admitted one by one; then it stores the empty
// draft, its task and first message in one store operation and runs the
// first attempt. Nothing is stored before that operation.

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/model/document.h"
#include "core/tasks/task_detail.h"
#include "desktop/command_error.h"
#include "desktop/task_runtime/quick_task_run.h"
#include "storage/search/workspace_search_result.h"

namespace orvo::storage {
class ProfileStore;
}

namespace orvo::desktop::task_runtime {

inline constexpr std::size_t kMaxDiscoveryQueryBytes = 512;
inline constexpr std::size_t kMaxAdditionalQueries = 3;
inline constexpr std::uint64_t kDiscoveryHitsPerSearch = 16;
inline constexpr std::size_t kMaxDiscoveryCandidates = 64;
inline constexpr std::size_t kMaxOutputTitleCharacters = 200;

// How the person found the documents of a workspace task.
struct WorkspaceTaskDiscoveryInput {
  std::string query;
  std::vector<std::string> additional_queries;
  std::vector<std::string> pinned_document_ids;
  std::vector<std::string> approved_expansion_document_ids;
  friend bool operator==(const WorkspaceTaskDiscoveryInput&, const WorkspaceTaskDiscoveryInput&) = default;
};

// The discovery as replayed against the store: the six lists of the task
// scope's discovery part, in its order.
struct WorkspaceDiscoveryReplay {
  std::string query;
  std::vector<std::string> additional_queries;
  std::vector<std::string> candidate_ids;
  std::vector<std::string> initial_candidate_ids;
  std::vector<std::string> pinned_ids;
  std::vector<std::string> approved_expansion_ids;
  friend bool operator==(const WorkspaceDiscoveryReplay&, const WorkspaceDiscoveryReplay&) = default;
};

struct WorkspaceTaskStart {
  std::string instruction;
  std::vector<std::string> source_document_ids;
  std::string output_title;
  WorkspaceTaskDiscoveryInput discovery;
};

struct WorkspaceTaskStartResult {
  core::model::Document document;
  core::task::AgentTaskDetail task;
};

// {"document":…,"task":…}, "document" first.
[[nodiscard]] CommandResult<std::string> workspace_task_start_result_json(
    const WorkspaceTaskStartResult& result);

// Trimmed; "INVALID_WORKSPACE_DISCOVERY" when blank, holding a NUL or over 512 bytes.
[[nodiscard]] CommandResult<std::string> normalize_workspace_discovery_query(std::string_view query);
// Without repeats (first kept, compared untrimmed); a blank or NUL-bearing id
// is "INVALID_WORKSPACE_DISCOVERY" naming `label`.
[[nodiscard]] CommandResult<std::vector<std::string>> deduplicate_optional_workspace_ids(
    std::span<const std::string> ids, std::string_view label);
// Re-runs the recorded searches in the workspace (the caller holds the
// store) and checks the read set against them.
[[nodiscard]] CommandResult<WorkspaceDiscoveryReplay> replay_workspace_task_discovery(
    storage::ProfileStore& store, std::string_view workspace_id, WorkspaceTaskDiscoveryInput discovery,
    std::span<const std::string> read_set);

// Trimmed; "INVALID_WORKSPACE_TASK" naming `label` when blank, holding a NUL
// or over `maximum` characters.
[[nodiscard]] CommandResult<std::string> normalize_workspace_input(std::string_view value,
                                                                   std::string_view label,
                                                                   std::size_t maximum);
// The chosen ids without repeats, 1 to 16 of them, none blank.
[[nodiscard]] CommandResult<std::vector<std::string>> deduplicate_workspace_source_ids(
    std::span<const std::string> ids);
// The chosen documents, in the order of `ids`, within the store's bounds.
[[nodiscard]] CommandResult<std::vector<core::model::Document>> load_workspace_source_documents(
    storage::ProfileStore& store, std::string_view workspace_id, std::span<const std::string> ids);

// One local search for candidate documents of the store's default workspace,
// at most 16 hits in the store's ranking order. No account needed.
[[nodiscard]] CommandResult<std::vector<storage::WorkspaceSearchResult>> discover_workspace_task_candidates(
    state::AppState& state, std::string_view query);

// The draft document and its task stored, then the task's first attempt.
[[nodiscard]] CommandResult<WorkspaceTaskStartResult> start_workspace_task(
    state::AppState& state, const account_runtime::GatewayContext& gateway, const QuickRunEnvironment& env,
    WorkspaceTaskStart input);

}  // namespace orvo::desktop::task_runtime
