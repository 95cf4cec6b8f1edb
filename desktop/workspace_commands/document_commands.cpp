#include "desktop/workspace_commands/document_commands.h"

#include <new>

#include "core/json/json_writer.h"
#include "core/markdown/markdown_import.h"
#include "core/result.h"
#include "core/rich_text/markdown_dialect.h"
#include "desktop/state/active_profile.h"
#include "desktop/storage_error_texts.h"
#include "desktop/workspace_commands/document_share.h"
#include "desktop/workspace_commands/repository_access.h"
#include "desktop/workspace_commands/workspace_texts.h"
#include "storage/change_log/change_log_store.h"
#include "storage/documents/document_store.h"
#include "storage/notebooks/notebook_store.h"
#include "storage/profile_store/profile_store.h"
#include "storage/sync/sync_store.h"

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
  return with_store(state, [&](storage::ProfileStore& store) -> CommandResult<storage::BootstrapData> {
    storage::BootstrapData data = TRY(storage::bootstrap_data(store));
    // The sidebar marks what the service serves, as the share control does.
    TRY(keep_served_share_ids(store, data.shared_document_ids));
    return data;
  });
}

CommandResult<Document> get_document(state::AppState& state, std::string document_id) {
  return with_store_to_read(state,
                            [&](storage::ProfileStore& store) { return store.get_document(document_id); });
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
                                              std::string title, std::optional<std::string> expected_title) {
  return changed(state, [&](storage::ProfileStore& store) {
    return store.documents().rename_document(document_id, std::move(title), std::move(expected_title));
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

CommandResult<void> acknowledge_kept_copies(state::AppState& state, std::vector<std::string> copy_ids) {
  return with_store(
      state, [&](storage::ProfileStore& store) { return store.sync().mark_kept_copies_told(copy_ids); });
}

CommandResult<MutationResult> undo_change(state::AppState& state, std::string document_id,
                                          std::string change_id) {
  return changed(state, [&](storage::ProfileStore& store) {
    return store.change_log().undo_change(document_id, change_id);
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
  auto imported = store.notebooks().import_blocks_in_notebook(workspace_id, std::move(title),
                                                              std::move(blocks), std::nullopt);
  if (!imported) return std::unexpected(import_storage_error(imported.error()));
  return *std::move(imported);
}

namespace {

CommandError diagnosed_storage_error(const storage::StorageError& error, std::string_view code,
                                     std::string_view message) {
  return CommandError::diagnosed_with_context(code, message, storage_texts::kCategory,
                                              storage_event_code(error), DiagnosticFacts{});
}

}  // namespace

CommandError storage_full_error(const storage::StorageError& error, std::string_view message) {
  return diagnosed_storage_error(error, kStorageFullCode, message);
}

CommandError import_storage_error(const storage::StorageError& error) {
  const auto said = [&error](std::string_view code, std::string_view message) {
    return diagnosed_storage_error(error, code, message);
  };
  switch (error.failure_kind()) {
    case storage::StorageFailureKind::Full: return storage_full_error(error, kImportStorageFullMessage);
    case storage::StorageFailureKind::Busy: return said(kImportStorageBusyCode, kImportStorageBusyMessage);
    case storage::StorageFailureKind::ResourceLimit: return said(kImportTooLargeCode, kImportTooLargeMessage);
    default: return CommandError::from(error);
  }
}

CommandResult<std::size_t> check_import_markdown(std::string_view markdown) {
  const auto blocks =
      core::markdown::check_markdown_blocks(markdown, core::rich_text::kSystemMarkdownDialect);
  if (!blocks)
    return std::unexpected(CommandError::make(kMarkdownImportFailedCode, kMarkdownImportFailedMessage));
  return *blocks;
}

namespace {

// Writes the text's blocks into the store as a new document while their JSON
// goes to `out`; the store's work runs in one transaction.
CommandResult<void> stream_markdown_import(storage::ProfileStore& store, std::string_view workspace_id,
                                           std::string title, std::string_view markdown,
                                           core::json::JsonWriter& out) {
  using Step = core::markdown::BlockSinkStep;
  const auto stream = [&](const Document& document,
                          const storage::NotebookStore::AppendBlock& append) -> storage::StorageResult<void> {
    core::model::begin_document_json(out, document);
    std::optional<storage::StorageError> refused;
    const auto walked = core::markdown::for_each_markdown_block(
        markdown, core::rich_text::kSystemMarkdownDialect, [&](core::model::Block block) {
          if (auto appended = append(block); !appended) {
            refused = std::move(appended).error();
            return Step::Stop;
          }
          core::model::write_block(out, block);
          return Step::Continue;
        });
    if (refused) return std::unexpected(*std::move(refused));
    if (!walked) return std::unexpected(storage::StorageError(walked.error()));
    core::model::end_document_json(out, document);
    return {};
  };
  auto imported = store.notebooks().import_block_stream(workspace_id, std::move(title), std::nullopt, stream);
  if (!imported) return std::unexpected(import_storage_error(imported.error()));
  return {};
}

}  // namespace

CommandResult<std::string> import_markdown(state::AppState& state, std::string title,
                                           std::string_view markdown) {
  const std::size_t blocks = TRY(check_import_markdown(markdown));
  // No profile switch while the import writes: its connection stays on the
  // file that was active when it began.
  auto transition = TRY(state.profile_transition().read(state::kProfileTransitionLockName));
  const std::string workspace_id =
      TRY(with_repository(state, [](storage::ProfileStore& store) -> CommandResult<std::string> {
        return store.bootstrap_state().workspace_id;
      }));
  core::json::JsonWriter out;
  // The answer holds every block with its texts and inline body: about eight
  // times the text and a few hundred bytes a block. Reserved once, it is
  // never copied while it grows; the pages past its end are never touched.
  try {
    out.reserve(8 * markdown.size() + 512 * blocks + 4096);
  } catch (const std::bad_alloc&) {
    // No room to reserve at once (an address-space limit): the answer grows
    // as it is written instead.
  }
  std::optional<storage::ProfileStore> own;
  if (auto profile = state::active_profile(state)) {
    auto opened =
        storage::ProfileStore::open_existing(profile->database_path, storage::RecoverInterruptedWork::No);
    if (opened) own.emplace(*std::move(opened));
  }
  try {
    if (own) {
      TRY(stream_markdown_import(*own, workspace_id, std::move(title), markdown, out));
    } else {
      // No file of its own to open (a state built without a profile, or the
      // file removed under the application, where a connection of its own
      // would find nothing and must not make a new store): the shared
      // connection, under the store mutex, on the file the application has.
      TRY(with_repository(state, [&](storage::ProfileStore& store) {
        return stream_markdown_import(store, workspace_id, std::move(title), markdown, out);
      }));
    }
  } catch (const std::bad_alloc&) {
    // The answer of a text this large did not fit; the transaction was
    // rolled back on the way out.
    return std::unexpected(CommandError::make(kImportTooLargeCode, kImportTooLargeMessage));
  }
  return out.take();
}

}  // namespace orvo::desktop::workspace_commands
