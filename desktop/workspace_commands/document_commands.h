#pragma once
// The bodies of the document commands: the workspace's start-up data, reading
// and opening a document, creating, renaming, favouriting, archiving,
// deleting, restoring, undoing, and importing Markdown text as a new
// document. Each takes the store mutex for its one store call only and
// answers the store's record, or a MutationResult for a change of one
// document; a store failure is lifted by CommandError::from.

#include <optional>
#include <string>
#include <string_view>

#include "core/model/block.h"
#include "core/model/document.h"
#include "desktop/command_error.h"
#include "desktop/mutation_result.h"
#include "desktop/state/app_state.h"
#include "storage/documents/bootstrap_data.h"

namespace orvo::desktop::workspace_commands {

[[nodiscard]] CommandResult<storage::BootstrapData> bootstrap_workspace(state::AppState& state);
[[nodiscard]] CommandResult<core::model::Document> get_document(state::AppState& state,
                                                                std::string document_id);
// Loads the document and drops its unread marker.
[[nodiscard]] CommandResult<core::model::Document> open_document(state::AppState& state,
                                                                 std::string document_id);
// In the store's workspace; outside every notebook when `notebook_id` is none.
[[nodiscard]] CommandResult<core::model::Document> create_document(state::AppState& state, std::string title,
                                                                   std::optional<std::string> notebook_id);
[[nodiscard]] CommandResult<MutationResult> rename_document(state::AppState& state, std::string document_id,
                                                            std::string title);
[[nodiscard]] CommandResult<MutationResult> set_document_favorite(state::AppState& state,
                                                                  std::string document_id, bool favorite);
[[nodiscard]] CommandResult<MutationResult> archive_document(state::AppState& state, std::string document_id);
[[nodiscard]] CommandResult<MutationResult> delete_document(state::AppState& state, std::string document_id);
[[nodiscard]] CommandResult<MutationResult> restore_document(state::AppState& state, std::string document_id);
// The answer's changeId is the change that reversed `change_id`.
[[nodiscard]] CommandResult<MutationResult> undo_change(state::AppState& state, std::string document_id,
                                                        std::string change_id);
// The change undo_change takes next for the document (none when nothing is
// left to undo), so the window can walk back through every undoable change,
// also after a restart. A missing document is NOT_FOUND.
[[nodiscard]] CommandResult<std::optional<std::string>> latest_undoable_change(state::AppState& state,
                                                                               std::string document_id);

// The blocks of the text (one empty paragraph for a text without any), or
// MARKDOWN_IMPORT_FAILED; the parser's own text is not passed on. No lock.
[[nodiscard]] CommandResult<core::model::Blocks> parse_import_markdown(std::string_view markdown);
// A new active document of exactly `blocks` at the top level of the store's
// workspace. The caller holds the store mutex.
[[nodiscard]] CommandResult<core::model::Document> persist_markdown_import(storage::ProfileStore& store,
                                                                           std::string title,
                                                                           core::model::Blocks blocks);
// Parses before the store mutex is taken, then persists under it.
[[nodiscard]] CommandResult<core::model::Document> import_markdown(state::AppState& state, std::string title,
                                                                   std::string markdown);

}  // namespace orvo::desktop::workspace_commands
