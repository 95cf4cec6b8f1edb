#pragma once
// The bodies of the notebook, search and batch status commands. Each takes
// the store mutex for its one store call; the notebook commands and the
// search act in the store's workspace. A batch changes every listed document
// or none and answers one MutationResult per document in the given order.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/model/notebook.h"
#include "desktop/command_error.h"
#include "desktop/mutation_result.h"
#include "desktop/state/app_state.h"
#include "storage/notebooks/notebook_store.h"
#include "storage/search/workspace_search_result.h"

namespace orvo::desktop::workspace_commands {

[[nodiscard]] CommandResult<core::model::Notebook> create_notebook(state::AppState& state, std::string name);
[[nodiscard]] CommandResult<core::model::Notebook> rename_notebook(state::AppState& state,
                                                                   std::string notebook_id, std::string name);
[[nodiscard]] CommandResult<storage::DeleteNotebookOutcome> delete_notebook(state::AppState& state,
                                                                            std::string notebook_id);
// Out of every notebook when `notebook_id` is none.
[[nodiscard]] CommandResult<storage::MoveDocumentsOutcome> move_documents_to_notebook(
    state::AppState& state, std::vector<std::string> document_ids, std::optional<std::string> notebook_id);
// Documents and library sources; the store's default and bounds of `limit`.
// Reads with the use of the store alone (with_repository_to_read).
[[nodiscard]] CommandResult<std::vector<storage::WorkspaceSearchResult>> search_workspace(
    state::AppState& state, std::string query, std::optional<std::uint64_t> limit);

// active → archived; active or archived → deleted; archived or deleted → active.
[[nodiscard]] CommandResult<BatchMutationResult> archive_documents(state::AppState& state,
                                                                   std::vector<std::string> document_ids);
[[nodiscard]] CommandResult<BatchMutationResult> delete_documents(state::AppState& state,
                                                                  std::vector<std::string> document_ids);
[[nodiscard]] CommandResult<BatchMutationResult> restore_documents(state::AppState& state,
                                                                   std::vector<std::string> document_ids);

}  // namespace orvo::desktop::workspace_commands
