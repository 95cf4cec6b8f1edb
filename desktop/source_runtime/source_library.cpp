/*
 * Carries out the source commands: each enters the store through a with_ helper and does its work
 * in the callback, so its checks and changes happen within one store access. Removing a file
 * follows a fixed path: read the record, copy the source directory, check the stored path, then
 * hand the row deletion as a callback to delete_source_with_isolation. The JSON functions turn the
 * answers into text and touch neither store nor disk.
 */
#include "desktop/source_runtime/source_library.h"

#include "core/json/json_writer.h"
#include "core/result.h"
#include "core/text/utf8.h"
#include "desktop/source_runtime/source_deletion.h"
#include "desktop/source_runtime/source_files.h"
#include "desktop/source_runtime/source_texts.h"
#include "desktop/workspace_commands/repository_access.h"
#include "storage/profile_store/profile_store.h"
#include "storage/sources/cloud_mirror_store.h"
#include "storage/sources/source_store.h"

namespace orvo::desktop::source_runtime {
namespace {

namespace fs = std::filesystem;
using core::source::SourceFile;
using core::source::SourceLifecycle;
using workspace_commands::with_repository;
using workspace_commands::with_store;
using workspace_commands::with_store_to_read;

CommandError out_of_scope() { return CommandError::make(texts::kOutOfScopeCode, texts::kOutOfScopeMessage); }

// The source, when it belongs to the store's workspace.
CommandResult<SourceFile> scoped_source(storage::ProfileStore& store, std::string_view id) {
  SourceFile file = TRY(store.sources().get_source_file(id));
  // The lookup takes only an id, so the workspace is compared here; without it a command could act
  // on another workspace's source.
  if (file.workspace_id != store.bootstrap_state().workspace_id) return std::unexpected(out_of_scope());
  return file;
}

// Copies the source directory under "source root" (held only for the copy).
CommandResult<fs::path> source_directory(state::AppState& state) {
  // Both callers are already inside with_repository, so this lock is taken after the store's.
  // Taking the two in the opposite order elsewhere could deadlock.
  auto root = TRY(state::lock(state.source_root(), state::kSourceRootLockName));
  return fs::path(*root);
}

}  // namespace

// Without a chunk the object holds only "source". With one, both neighbour keys are written, null
// where there is no neighbour, so a reader can tell an end of the source from a source without
// chunks.
std::string source_locator_json(const SourceLocator& locator) {
  core::json::JsonWriter out;
  out.begin_object().key("source");
  core::source::write_source_file(out, locator.source);
  if (locator.chunk) {
    out.key("chunk");
    core::source::write_source_chunk(out, *locator.chunk);
    // The pairs hold pointers to the optionals, hence the double dereference: first the pointer,
    // then the id.
    for (const auto& [key, id] : {std::pair{"previousChunkId", &locator.previous_chunk_id},
                                  std::pair{"nextChunkId", &locator.next_chunk_id}}) {
      out.key(key);
      if (*id)
        out.string(**id);
      else
        out.null();
    }
  }
  out.end_object();
  return out.take();
}

std::string workspace_knowledge_removal_json(const WorkspaceKnowledgeRemoval& removal) {
  core::json::JsonWriter out;
  out.begin_object()
      .key("sourceFileId")
      .string(removal.source_file_id)
      .key("retainedForTaskHistory")
      .boolean(removal.retained_for_task_history)
      .key("retainedForCloudReconciliation")
      .boolean(removal.retained_for_cloud_reconciliation)
      .key("cloudMirror");
  // The key is already written, so a value must follow in either case.
  if (removal.cloud_mirror) {
    storage::write_source_cloud_mirror(out, *removal.cloud_mirror);
  } else {
    out.null();
  }
  out.end_object();
  return out.take();
}

// Keeps the order of the vector; an empty one gives [].
std::string source_files_json(const std::vector<SourceFile>& files) {
  core::json::JsonWriter out;
  out.begin_array();
  for (const SourceFile& file : files) core::source::write_source_file(out, file);
  out.end_array();
  return out.take();
}

CommandResult<SourceFile> promote_source_file(state::AppState& state, std::string_view source_file_id) {
  return with_repository(state, [&](storage::ProfileStore& store) -> CommandResult<SourceFile> {
    // Called for its check alone: a source of another workspace returns here, before the promotion
    // changes anything.
    TRY(scoped_source(store, source_file_id));
    return store.sources().promote_source_to_workspace_knowledge(source_file_id);
  });
}

// Deletes the source outright or keeps it as a removed one, depending on two questions. With task
// bindings but no upload to reconcile, the answers are true and false, and the source is retained;
// only two false answers lead to the deletion of row and file.
CommandResult<WorkspaceKnowledgeRemoval> remove_workspace_knowledge_source(state::AppState& state,
                                                                           std::string_view source_file_id) {
  return with_repository(
      state, [&](storage::ProfileStore& store) -> CommandResult<WorkspaceKnowledgeRemoval> {
        const SourceFile file = TRY(scoped_source(store, source_file_id));
        // Checked before anything is changed, so a source in another lifecycle is left as it was.
        if (file.lifecycle != SourceLifecycle::WorkspaceKnowledge)
          return std::unexpected(
              CommandError::make(texts::kNotWorkspaceKnowledgeCode, texts::kNotWorkspaceKnowledgeMessage));
        storage::SourceStore sources = store.sources();
        WorkspaceKnowledgeRemoval removal;
        removal.source_file_id = std::string(source_file_id);
        // Both are asked every time: the answer reports both.
        removal.retained_for_task_history = TRY(sources.source_has_task_bindings(source_file_id));
        removal.retained_for_cloud_reconciliation =
            TRY(store.cloud_mirrors().source_cloud_mirror_needs_upload_reconciliation(source_file_id));
        if (!removal.retained_for_task_history && !removal.retained_for_cloud_reconciliation) {
          // Directory and path are settled before the row is touched; a stored path that fails the
          // check ends the command with row and file intact.
          const fs::path directory = TRY(source_directory(state));
          const fs::path path = TRY(checked_source_path(directory, file.local_path));
          // The row deletion is passed in, not run first, because the protocol calls it between
          // renaming the file and removing it, and moves the file back if it fails.
          TRY(delete_source_with_isolation(directory, path, file.id, [&] {
            return sources.delete_unbound_workspace_knowledge_source(source_file_id);
          }));
        } else {
          // No file is touched here. The row stays as a tombstone, which
          // cleanup_pending_source_deletions can delete once no task or unfinished upload needs
          // it.
          TRY(sources.retain_removed_workspace_knowledge_source(source_file_id));
        }
        // Read after the removal, so the answer shows the mirror as the removal left it.
        removal.cloud_mirror = TRY(store.cloud_mirrors().get_source_cloud_mirror(source_file_id));
        return removal;
      });
}

CommandResult<void> delete_source_file(state::AppState& state, std::string_view source_file_id) {
  return with_repository(state, [&](storage::ProfileStore& store) -> CommandResult<void> {
    const fs::path directory = TRY(source_directory(state));
    storage::SourceStore sources = store.sources();
    // The record must be read before the deletion: its local_path finds the file and its id names
    // the quarantine file.
    const SourceFile file = TRY(sources.get_unbound_temporary_source(source_file_id));
    const fs::path path = TRY(checked_source_path(directory, file.local_path));
    return delete_source_with_isolation(
        directory, path, file.id, [&] { return sources.delete_unbound_temporary_source(source_file_id); });
  });
}

CommandResult<std::vector<SourceFile>> list_unbound_source_files(state::AppState& state) {
  return with_store(state, [&](storage::ProfileStore& store) {
    return store.sources().list_unbound_temporary_source_files(store.bootstrap_state().workspace_id);
  });
}

CommandResult<std::vector<SourceFile>> list_document_source_files(state::AppState& state,
                                                                  std::string_view document_id) {
  // Surrounding whitespace does not count: " doc-1 " lists the same sources as "doc-1".
  const std::string_view trimmed = core::text::trim_unicode_whitespace(document_id);
  return with_store_to_read(state, [&](storage::ProfileStore& store) {
    return store.sources().list_document_source_files(store.bootstrap_state().workspace_id, trimmed);
  });
}

// Filters on the lifecycle that remove_workspace_knowledge_source demands, so the two must change
// together.
CommandResult<std::vector<SourceFile>> list_workspace_knowledge_sources(state::AppState& state) {
  return with_store(state, [&](storage::ProfileStore& store) {
    return store.sources().list_source_files(store.bootstrap_state().workspace_id,
                                             SourceLifecycle::WorkspaceKnowledge);
  });
}

CommandResult<SourceLocator> get_source_locator(state::AppState& state, std::string_view source_file_id,
                                                const std::optional<std::string>& source_chunk_id) {
  return with_repository(state, [&](storage::ProfileStore& store) -> CommandResult<SourceLocator> {
    SourceLocator locator{TRY(scoped_source(store, source_file_id)), std::nullopt, std::nullopt,
                          std::nullopt};
    storage::SourceStore sources = store.sources();
    // The two lookups treat absence differently. With no chunk named, the first is taken, and a
    // source without chunks is still a valid answer. A named chunk that is not found is an error,
    // since the caller asked for that very place.
    if (!source_chunk_id) {
      locator.chunk = TRY(sources.first_source_chunk(source_file_id));
    } else {
      locator.chunk = TRY(sources.get_source_chunk(source_file_id, *source_chunk_id));
      if (!locator.chunk)
        return std::unexpected(CommandError::make(texts::kChunkNotFoundCode, texts::kChunkNotFoundMessage));
    }
    // Neighbours are found from the ordinal of the chunk just loaded, so this has to follow the
    // lookup; without a chunk both ids stay empty.
    if (locator.chunk) {
      auto neighbours = TRY(sources.source_chunk_neighbours(source_file_id, locator.chunk->ordinal));
      locator.previous_chunk_id = std::move(neighbours.previous);
      locator.next_chunk_id = std::move(neighbours.next);
    }
    return locator;
  });
}

}  // namespace orvo::desktop::source_runtime
