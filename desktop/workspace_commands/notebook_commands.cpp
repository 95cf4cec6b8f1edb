/*
 * Carries out the window's commands on notebooks, on several documents at once, and the workspace
 * search. Each command wraps one store operation in a lambda and hands it to with_store, or to
 * with_store_to_read for the search, which supplies the profile store and carries the result or
 * error back. Notebook commands and the search first take the workspace id from that store, so the
 * caller never names a workspace; the batch commands pass document ids alone and go through
 * batch_changed.
 */
#include "desktop/workspace_commands/notebook_commands.h"

#include "core/result.h"
#include "desktop/workspace_commands/repository_access.h"
#include "storage/documents/document_store.h"
#include "storage/notebooks/notebook_store.h"
#include "storage/profile_store/profile_store.h"
#include "storage/search/search_store.h"
#include "storage/search/workspace_search.h"

namespace orvo::desktop::workspace_commands {
namespace {

// Runs a change that yields one ApplyOutcome per entry of a vector and folds the vector into a
// single answer. An error from the store leaves at TRY, before any answer is built.
template <class Change>
CommandResult<BatchMutationResult> batch_changed(state::AppState& state, Change change) {
  std::vector<storage::ApplyOutcome> outcomes = TRY(with_store(state, change));
  return batch_mutation_result(std::move(outcomes));
}

// Returns a reference into the store's bootstrap state. The commands copy it into a string of
// their own before calling the store, so the id they pass does not depend on that state staying
// unchanged during the call.
const std::string& workspace_of(storage::ProfileStore& store) { return store.bootstrap_state().workspace_id; }

}  // namespace

CommandResult<core::model::Notebook> create_notebook(state::AppState& state, std::string name) {
  return with_store(state, [&](storage::ProfileStore& store) {
    const std::string workspace_id = workspace_of(store);
    // The name is moved out of the captured parameter, so this lambda is good for one run; a
    // second could pass an emptied name.
    return store.notebooks().create_notebook(workspace_id, std::move(name));
  });
}

CommandResult<core::model::Notebook> rename_notebook(state::AppState& state, std::string notebook_id,
                                                     std::string name) {
  return with_store(state, [&](storage::ProfileStore& store) {
    const std::string workspace_id = workspace_of(store);
    return store.notebooks().rename_notebook(workspace_id, notebook_id, std::move(name));
  });
}

CommandResult<storage::DeleteNotebookOutcome> delete_notebook(state::AppState& state,
                                                              std::string notebook_id) {
  return with_store(state, [&](storage::ProfileStore& store) {
    const std::string workspace_id = workspace_of(store);
    return store.notebooks().delete_notebook(workspace_id, notebook_id);
  });
}

CommandResult<storage::MoveDocumentsOutcome> move_documents_to_notebook(
    state::AppState& state, std::vector<std::string> document_ids, std::optional<std::string> notebook_id) {
  return with_store(state, [&](storage::ProfileStore& store) {
    const std::string workspace_id = workspace_of(store);
    return store.notebooks().move_documents_to_notebook(workspace_id, document_ids, notebook_id);
  });
}

CommandResult<std::vector<storage::WorkspaceSearchResult>> search_workspace(
    state::AppState& state, std::string query, std::optional<std::uint64_t> limit) {
  return with_store_to_read(state, [&](storage::ProfileStore& store) {
    const std::string workspace_id = workspace_of(store);
    // The limit goes to the store as given, none included; no default or upper bound is applied
    // here. The scope is fixed, so the caller cannot narrow the search to documents alone.
    return store.search().search_workspace_scoped(workspace_id, query, limit,
                                                  storage::SearchScope::DocumentsAndSources);
  });
}

CommandResult<BatchMutationResult> archive_documents(state::AppState& state,
                                                     std::vector<std::string> document_ids) {
  // The whole list goes to the store in one call, not one call per document, so an empty list or a
  // repeated id is left to the store to settle.
  return batch_changed(
      state, [&](storage::ProfileStore& store) { return store.documents().archive_documents(document_ids); });
}

CommandResult<BatchMutationResult> delete_documents(state::AppState& state,
                                                    std::vector<std::string> document_ids) {
  return batch_changed(
      state, [&](storage::ProfileStore& store) { return store.documents().delete_documents(document_ids); });
}

CommandResult<BatchMutationResult> restore_documents(state::AppState& state,
                                                     std::vector<std::string> document_ids) {
  return batch_changed(
      state, [&](storage::ProfileStore& store) { return store.documents().restore_documents(document_ids); });
}

}  // namespace orvo::desktop::workspace_commands
