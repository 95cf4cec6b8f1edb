#pragma once
// The bodies of the source-library commands: promotion into the workspace's
// knowledge library, removal from it (a tombstone while a task or a cloud
// upload still needs the source, else row and file deleted by the quarantine
// protocol), deletion of an unbound temporary source, the three lists the
// front-end shows, and the locator of a cited chunk. Each runs synchronously
// under the store mutex "document repository" for its whole run ("source
// root" only to copy the directory); a poisoned mutex is
// LOCAL_STATE_UNAVAILABLE and every store failure is lifted by
// CommandError::from.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/source/source_records.h"
#include "desktop/command_error.h"
#include "desktop/state/app_state.h"
#include "storage/sources/cloud_mirror_repository.h"

namespace orvo::desktop::source_runtime {

// The answer of "get_source_locator".
struct SourceLocator {
  core::source::SourceFile source;
  std::optional<core::source::SourceChunk> chunk;
  // The chunks before and after `chunk` in reading order (none at either end):
  // the detail of a source pages through its whole text with them.
  std::optional<std::string> previous_chunk_id;
  std::optional<std::string> next_chunk_id;
};
// {"source", "chunk", "previousChunkId", "nextChunkId"}: the three keys left
// out when there is no chunk, the two ids null at either end.
[[nodiscard]] std::string source_locator_json(const SourceLocator& locator);

// The answer of "remove_workspace_knowledge_source".
struct WorkspaceKnowledgeRemoval {
  std::string source_file_id;
  bool retained_for_task_history = false;
  bool retained_for_cloud_reconciliation = false;
  std::optional<storage::SourceCloudMirror> cloud_mirror;
};
// Always the four keys in this order; "cloudMirror" null when absent.
[[nodiscard]] std::string workspace_knowledge_removal_json(const WorkspaceKnowledgeRemoval& removal);

// SOURCE_OUT_OF_SCOPE for another workspace's source; "only a ready source
// can become workspace knowledge" and the tombstone refusal, converted.
[[nodiscard]] CommandResult<core::source::SourceFile> promote_source_file(state::AppState& state,
                                                                          std::string_view source_file_id);
// SOURCE_OUT_OF_SCOPE; SOURCE_NOT_WORKSPACE_KNOWLEDGE for anything not in the
// library (a tombstone included); the deletion's errors (INVALID_SOURCE_PATH,
// SOURCE_DELETE_CONFLICT, SOURCE_DELETE_ROLLBACK_FAILED, ...).
[[nodiscard]] CommandResult<WorkspaceKnowledgeRemoval> remove_workspace_knowledge_source(
    state::AppState& state, std::string_view source_file_id);
// Deletes an unbound temporary source, row and file; its workspace is not
// compared. Errors: the converted refusals of get_unbound_temporary_source,
// INVALID_SOURCE_PATH, the deletion's errors.
[[nodiscard]] CommandResult<void> delete_source_file(state::AppState& state, std::string_view source_file_id);

[[nodiscard]] CommandResult<std::vector<core::source::SourceFile>> list_unbound_source_files(
    state::AppState& state);
// `document_id` is trimmed of Unicode white space first. Reads with the use
// of the store alone (with_repository_to_read).
[[nodiscard]] CommandResult<std::vector<core::source::SourceFile>> list_document_source_files(
    state::AppState& state, std::string_view document_id);
[[nodiscard]] CommandResult<std::vector<core::source::SourceFile>> list_workspace_knowledge_sources(
    state::AppState& state);

// Without a chunk id: the first chunk, or none for a source without chunks.
// With one: that chunk of that source, else SOURCE_CHUNK_NOT_FOUND (never
// another chunk). SOURCE_OUT_OF_SCOPE for another workspace's source.
[[nodiscard]] CommandResult<SourceLocator> get_source_locator(
    state::AppState& state, std::string_view source_file_id,
    const std::optional<std::string>& source_chunk_id);

// A JSON array of sources.
[[nodiscard]] std::string source_files_json(const std::vector<core::source::SourceFile>& files);

}  // namespace orvo::desktop::source_runtime
