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
#include <vector>

#include "core/model/block.h"
#include "core/model/document.h"
#include "desktop/command_error.h"
#include "desktop/mutation_result.h"
#include "desktop/state/app_state.h"
#include "storage/documents/bootstrap_data.h"

namespace orvo::desktop::workspace_commands {

[[nodiscard]] CommandResult<storage::BootstrapData> bootstrap_workspace(state::AppState& state);
// Reads with the use of the store alone (with_repository_to_read).
[[nodiscard]] CommandResult<core::model::Document> get_document(state::AppState& state,
                                                                std::string document_id);
// Loads the document and drops its unread marker.
[[nodiscard]] CommandResult<core::model::Document> open_document(state::AppState& state,
                                                                 std::string document_id);
// In the store's workspace; outside every notebook when `notebook_id` is none.
[[nodiscard]] CommandResult<core::model::Document> create_document(state::AppState& state, std::string title,
                                                                   std::optional<std::string> notebook_id);
// `expected_title`, when given, is the title the new one was typed from: a title changed meanwhile
// refuses the rename rather than being overwritten.
[[nodiscard]] CommandResult<MutationResult> rename_document(state::AppState& state, std::string document_id,
                                                            std::string title,
                                                            std::optional<std::string> expected_title);
[[nodiscard]] CommandResult<MutationResult> set_document_favorite(state::AppState& state,
                                                                  std::string document_id, bool favorite);
[[nodiscard]] CommandResult<MutationResult> archive_document(state::AppState& state, std::string document_id);
[[nodiscard]] CommandResult<MutationResult> delete_document(state::AppState& state, std::string document_id);
[[nodiscard]] CommandResult<MutationResult> restore_document(state::AppState& state, std::string document_id);
// The window told the person of these copies (the start-up data's kept
// copies): they are no longer carried.
[[nodiscard]] CommandResult<void> acknowledge_kept_copies(state::AppState& state,
                                                          std::vector<std::string> copy_ids);
// The answer's changeId is the change that reversed `change_id`.
[[nodiscard]] CommandResult<MutationResult> undo_change(state::AppState& state, std::string document_id,
                                                        std::string change_id);

// The blocks of the text (one empty paragraph for a text without any), or
// MARKDOWN_IMPORT_FAILED; the parser's own text is not passed on. No lock.
[[nodiscard]] CommandResult<core::model::Blocks> parse_import_markdown(std::string_view markdown);
// A new active document of exactly `blocks` at the top level of the store's
// workspace; a store failure as import_storage_error says it. The caller
// holds the store mutex.
[[nodiscard]] CommandResult<core::model::Document> persist_markdown_import(storage::ProfileStore& store,
                                                                           std::string title,
                                                                           core::model::Blocks blocks);
// The command error of an import's store failure: a full disk, a store held
// by another writer past every retry and an exhausted resource each get a code
// and message of their own (with the diagnostic of CommandError::from); every
// other failure is CommandError::from's.
[[nodiscard]] CommandError import_storage_error(const storage::StorageError& error);
// A store failure that is a full disk as "LOCAL_STORAGE_FULL" with
// `message`, carrying the diagnostic CommandError::from would record.
[[nodiscard]] CommandError storage_full_error(const storage::StorageError& error, std::string_view message);
// The text checked by parse_import_markdown's rules before any lock is taken
// (MARKDOWN_IMPORT_FAILED, nothing kept); no lock. Answers the number of
// blocks the text makes.
[[nodiscard]] CommandResult<std::size_t> check_import_markdown(std::string_view markdown);
// Imports the text as a new document and answers the document's JSON text,
// byte for byte what document_json writes of it. The text is checked first
// (no lock taken for a refused one); the store's workspace is read under the
// store mutex; then, under the read side of the profile-transition lock, the
// blocks are parsed again and written as they come, in one transaction on a
// connection of the import's own, so the store mutex is free for every other
// command meanwhile (readers see the store as it was until the commit). Each
// block's JSON goes to the answer as it is stored, so no block outlives its
// batch.
[[nodiscard]] CommandResult<std::string> import_markdown(state::AppState& state, std::string title,
                                                         std::string_view markdown);

}  // namespace orvo::desktop::workspace_commands
