#include "desktop/workspace_commands/document_commands.h"

#include "core/markdown/markdown_import.h"
#include "core/result.h"
#include "desktop/workspace_commands/repository_access.h"
#include "desktop/workspace_commands/workspace_texts.h"
#include "storage/change_log/change_log_store.h"
#include "storage/documents/document_store.h"
#include "storage/notebooks/notebook_store.h"
#include "storage/profile_store/profile_store.h"

namespace orvo::desktop::workspace_commands {
namespace {

using core::model::Document;

// One single-document change of the store, answered as a MutationResult.
template <class Change>
CommandResult<MutationResult> changed(state::AppState& state, Change change) {
  storage::ApplyOutcome outcome = TRY(with_store(state, change));
  return mutation_result(std::move(outcome));
}

}  // namespace

CommandResult<storage::BootstrapData> bootstrap_workspace(state::AppState& state) {
  return with_store(state, [](storage::ProfileStore& store) { return storage::bootstrap_data(store); });
}

CommandResult<Document> get_document(state::AppState& state, std::string document_id) {
  return with_store(state, [&](storage::ProfileStore& store) { return store.get_document(document_id); });
}

CommandResult<Document> open_document(state::AppState& state, std::string document_id) {
  return with_store(
      state, [&](storage::ProfileStore& store) { return store.documents().open_document(document_id); });
}

CommandResult<Document> create_document(state::AppState& state, std::string title,
                                        std::optional<std::string> notebook_id) {
  return with_store(state, [&](storage::ProfileStore& store) {
    const std::string workspace_id = store.bootstrap_state().workspace_id;
    return store.notebooks().create_document_in_notebook(workspace_id, std::move(title), notebook_id);
  });
}

CommandResult<MutationResult> rename_document(state::AppState& state, std::string document_id,
                                              std::string title) {
  return changed(state, [&](storage::ProfileStore& store) {
    return store.documents().rename_document(document_id, std::move(title));
  });
}

CommandResult<MutationResult> set_document_favorite(state::AppState& state, std::string document_id,
                                                    bool favorite) {
  return changed(state, [&](storage::ProfileStore& store) {
    return store.documents().set_document_favorite(document_id, favorite);
  });
}

CommandResult<MutationResult> archive_document(state::AppState& state, std::string document_id) {
  return changed(
      state, [&](storage::ProfileStore& store) { return store.documents().archive_document(document_id); });
}

CommandResult<MutationResult> delete_document(state::AppState& state, std::string document_id) {
  return changed(
      state, [&](storage::ProfileStore& store) { return store.documents().delete_document(document_id); });
}

CommandResult<MutationResult> restore_document(state::AppState& state, std::string document_id) {
  return changed(
      state, [&](storage::ProfileStore& store) { return store.documents().restore_document(document_id); });
}

CommandResult<MutationResult> undo_change(state::AppState& state, std::string document_id,
                                          std::string change_id) {
  return changed(state, [&](storage::ProfileStore& store) {
    return store.change_log().undo_change(document_id, change_id);
  });
}

CommandResult<std::optional<std::string>> latest_undoable_change(state::AppState& state,
                                                                 std::string document_id) {
  return with_store(state,
                    [&](storage::ProfileStore& store) -> storage::StorageResult<std::optional<std::string>> {
                      TRY(store.get_document(document_id));
                      return store.change_log().latest_undoable_change_id(document_id);
                    });
}

CommandResult<core::model::Blocks> parse_import_markdown(std::string_view markdown) {
  auto blocks = core::markdown::parse_markdown(markdown);
  if (!blocks)
    return std::unexpected(CommandError::make(kMarkdownImportFailedCode, kMarkdownImportFailedMessage));
  return *std::move(blocks);
}

CommandResult<Document> persist_markdown_import(storage::ProfileStore& store, std::string title,
                                                core::model::Blocks blocks) {
  const std::string workspace_id = store.bootstrap_state().workspace_id;
  return lifted(store.notebooks().import_blocks_in_notebook(workspace_id, std::move(title), std::move(blocks),
                                                            std::nullopt));
}

CommandResult<Document> import_markdown(state::AppState& state, std::string title, std::string markdown) {
  core::model::Blocks blocks = TRY(parse_import_markdown(markdown));
  // The blocks hold the text now; the file's copy is not kept while they are stored.
  std::string().swap(markdown);
  return with_repository(state, [&](storage::ProfileStore& store) {
    return persist_markdown_import(store, std::move(title), std::move(blocks));
  });
}

}  // namespace orvo::desktop::workspace_commands
