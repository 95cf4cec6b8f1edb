#include "desktop/commands/workspace/workspace_commands.h"

#include <malloc.h>

#include "desktop/commands/state_context.h"

#include "core/json/json_writer.h"
#include "core/result.h"
#include "desktop/commands/body_limits.h"
#include "desktop/ipc/command_table.h"
#include "desktop/platform/transfer/offered_files.h"
#include "desktop/source_runtime/source_deletion.h"
#include "desktop/system_file_open/dropped_markdown.h"
#include "desktop/system_file_open/markdown_import_batch.h"
#include "desktop/workspace_commands/block_update.h"
#include "desktop/workspace_commands/document_commands.h"
#include "desktop/workspace_commands/document_share.h"
#include "desktop/workspace_commands/notebook_commands.h"
#include "desktop/workspace_commands/purge_documents.h"
#include "storage/search/workspace_search_result.h"
#include "storage/sync/sync_records.h"

namespace orvo::desktop::commands::workspace {
namespace {

namespace bodies = workspace_commands;
using ipc::ArgumentResult;
using ipc::CommandArguments;
using ipc::CommandCall;
using ipc::CommandFailure;
using ipc::CommandKind;
using ipc::CommandOutcome;
using state::AppState;
using system_file_open::PendingMarkdownOpenState;

struct PendingContext {
  AppState& state;
  PendingMarkdownOpenState& pending;
};

// The Markdown-opening commands read their arguments first, then these two.
ArgumentResult<PendingContext> pending_context(const CommandCall& call) {
  auto state = TRY(ipc::managed<AppState>(call.shell, call.arguments, "appState"));
  auto pending = TRY(ipc::managed<PendingMarkdownOpenState>(call.shell, call.arguments, "pendingState"));
  return PendingContext{*state, *pending};
}

// The body's result written by `write`, or its command error.
template <class T, class Write>
CommandOutcome answered(CommandResult<T> result, Write write) {
  if (!result) return std::unexpected(CommandFailure(std::move(result).error()));
  return write(*result);
}

std::string document_answer(const core::model::Document& document) {
  return core::model::document_json(document);
}
std::string mutation_answer(const MutationResult& result) { return mutation_result_json(result); }
std::string batch_answer(const BatchMutationResult& result) { return batch_mutation_result_json(result); }
std::string notebook_answer(const core::model::Notebook& notebook) {
  return core::model::notebook_json(notebook);
}

template <class T, void (*Write)(core::json::JsonWriter&, const T&)>
std::string written(const T& value) {
  core::json::JsonWriter out;
  Write(out, value);
  return out.take();
}

// --- documents ---

CommandOutcome bootstrap_workspace(const StateContext& context, const CommandArguments&) {
  return answered(bodies::bootstrap_workspace(context.state), storage::bootstrap_data_json);
}

CommandOutcome get_document(const StateContext& context, const CommandArguments& arguments) {
  std::string document_id = TRY(arguments.text("documentId"));
  return answered(bodies::get_document(context.state, std::move(document_id)), document_answer);
}

CommandOutcome open_document(const StateContext& context, const CommandArguments& arguments) {
  std::string document_id = TRY(arguments.text("documentId"));
  return answered(bodies::open_document(context.state, std::move(document_id)), document_answer);
}

CommandOutcome create_document(const StateContext& context, const CommandArguments& arguments) {
  std::string title = TRY(arguments.text("title"));
  std::optional<std::string> notebook_id = TRY(arguments.optional_text("notebookId"));
  return answered(bodies::create_document(context.state, std::move(title), std::move(notebook_id)),
                  document_answer);
}

CommandOutcome import_markdown(const StateContext& context, const CommandArguments& arguments) {
  std::string title = TRY(arguments.text("title"));
  // Read in place: the text is only parsed, and a file's worth of it need
  // not be copied once more.
  const std::string_view markdown = TRY(arguments.text_view("markdown"));
  CommandResult<std::string> imported = bodies::import_markdown(context.state, std::move(title), markdown);
  CommandOutcome outcome = imported
                               ? CommandOutcome(*std::move(imported))
                               : CommandOutcome(std::unexpect, CommandFailure(std::move(imported).error()));
  // A large import frees its blocks all at once; the allocator hands the
  // pages back to the system instead of keeping them for the process's life.
  (void)::malloc_trim(0);
  return outcome;
}

CommandOutcome rename_document(const StateContext& context, const CommandArguments& arguments) {
  std::string document_id = TRY(arguments.text("documentId"));
  std::string title = TRY(arguments.text("title"));
  std::optional<std::string> expected_title = TRY(arguments.optional_text("expectedTitle"));
  return answered(bodies::rename_document(context.state, std::move(document_id), std::move(title),
                                          std::move(expected_title)),
                  mutation_answer);
}

CommandOutcome set_document_favorite(const StateContext& context, const CommandArguments& arguments) {
  std::string document_id = TRY(arguments.text("documentId"));
  bool favorite = TRY(arguments.boolean("favorite"));
  return answered(bodies::set_document_favorite(context.state, std::move(document_id), favorite),
                  mutation_answer);
}

// The three single-status commands differ only in their body.
template <CommandResult<MutationResult> (*Body)(AppState&, std::string)>
CommandOutcome single_status(const StateContext& context, const CommandArguments& arguments) {
  std::string document_id = TRY(arguments.text("documentId"));
  return answered(Body(context.state, std::move(document_id)), mutation_answer);
}

template <CommandResult<BatchMutationResult> (*Body)(AppState&, std::vector<std::string>)>
CommandOutcome batch_status(const StateContext& context, const CommandArguments& arguments) {
  std::vector<std::string> document_ids = TRY(arguments.text_list("documentIds"));
  return answered(Body(context.state, std::move(document_ids)), batch_answer);
}

CommandOutcome purge_documents(const StateContext& context, const CommandArguments& arguments) {
  std::vector<std::string> document_ids = TRY(arguments.text_list("documentIds"));
  return answered(bodies::purge_documents(context.state, std::move(document_ids),
                                          source_runtime::cleanup_pending_source_deletions),
                  storage::purge_documents_json);
}

CommandOutcome update_block(const StateContext& context, const CommandArguments& arguments) {
  std::string document_id = TRY(arguments.text("documentId"));
  std::string block_id = TRY(arguments.text("blockId"));
  std::string content = TRY(arguments.text("content"));
  std::string expected_hash = TRY(arguments.text("expectedHash"));
  return answered(bodies::update_block(context.state, std::move(document_id), std::move(block_id),
                                       std::move(content), std::move(expected_hash)),
                  mutation_answer);
}

CommandOutcome undo_change(const StateContext& context, const CommandArguments& arguments) {
  std::string document_id = TRY(arguments.text("documentId"));
  std::string change_id = TRY(arguments.text("changeId"));
  return answered(bodies::undo_change(context.state, std::move(document_id), std::move(change_id)),
                  mutation_answer);
}

CommandOutcome get_document_share(const StateContext& context, const CommandArguments& arguments) {
  std::string document_id = TRY(arguments.text("documentId"));
  return answered(bodies::get_document_share(context.state, std::move(document_id)),
                  [](const std::optional<bodies::DocumentShareState>& share) {
                    return share ? bodies::document_share_state_json(*share) : std::string("null");
                  });
}

// --- notebooks and search ---

CommandOutcome search_workspace(const StateContext& context, const CommandArguments& arguments) {
  std::string query = TRY(arguments.text("query"));
  std::optional<std::uint64_t> limit = TRY(arguments.optional_size("limit"));
  return answered(bodies::search_workspace(context.state, std::move(query), limit),
                  storage::workspace_search_results_json);
}

CommandOutcome create_notebook(const StateContext& context, const CommandArguments& arguments) {
  std::string name = TRY(arguments.text("name"));
  return answered(bodies::create_notebook(context.state, std::move(name)), notebook_answer);
}

CommandOutcome rename_notebook(const StateContext& context, const CommandArguments& arguments) {
  std::string notebook_id = TRY(arguments.text("notebookId"));
  std::string name = TRY(arguments.text("name"));
  return answered(bodies::rename_notebook(context.state, std::move(notebook_id), std::move(name)),
                  notebook_answer);
}

CommandOutcome delete_notebook(const StateContext& context, const CommandArguments& arguments) {
  std::string notebook_id = TRY(arguments.text("notebookId"));
  return answered(bodies::delete_notebook(context.state, std::move(notebook_id)),
                  written<storage::DeleteNotebookOutcome, storage::write_delete_notebook_outcome>);
}

CommandOutcome move_documents_to_notebook(const StateContext& context, const CommandArguments& arguments) {
  std::vector<std::string> document_ids = TRY(arguments.text_list("documentIds"));
  std::optional<std::string> notebook_id = TRY(arguments.optional_text("notebookId"));
  return answered(
      bodies::move_documents_to_notebook(context.state, std::move(document_ids), std::move(notebook_id)),
      written<storage::MoveDocumentsOutcome, storage::write_move_documents_outcome>);
}

// --- files opened from the operating system or dropped on the window ---

CommandOutcome import_pending_markdown_files(const CommandCall& call) {
  std::string expected_workspace_id = TRY(call.arguments.text("expectedWorkspaceId"));
  PendingContext context = TRY(pending_context(call));
  CommandOutcome outcome = answered(
      system_file_open::import_pending_markdown_files(context.state, context.pending, expected_workspace_id),
      [](const std::optional<system_file_open::PendingMarkdownOpenBatch>& batch) {
        return batch ? system_file_open::pending_markdown_open_batch_json(*batch) : std::string("null");
      });
  (void)::malloc_trim(0);
  return outcome;
}

CommandOutcome acknowledge_pending_markdown_files(const CommandCall& call) {
  std::string batch_id = TRY(call.arguments.text("batchId"));
  std::string expected_workspace_id = TRY(call.arguments.text("expectedWorkspaceId"));
  PendingContext context = TRY(pending_context(call));
  return answered(system_file_open::acknowledge_pending_markdown_files(context.state, context.pending,
                                                                       batch_id, expected_workspace_id),
                  [](bool acknowledged) { return std::string(acknowledged ? "true" : "false"); });
}

struct DroppedContext {
  std::string_view window;
  const platform::transfer::OfferedFiles& offered;
};

ArgumentResult<DroppedContext> dropped_context(const CommandCall& call) {
  auto offered = TRY(ipc::managed<platform::transfer::OfferedFiles>(call.shell, call.arguments, "offered"));
  return DroppedContext{call.call.window_label, *offered};
}

CommandOutcome list_dropped_files(const DroppedContext& context, const CommandArguments&) {
  return system_file_open::dropped_file_entries_json(
      system_file_open::list_dropped_files(context.offered, context.window));
}

CommandOutcome read_dropped_file(const DroppedContext& context, const CommandArguments& arguments) {
  std::string uri = TRY(arguments.text("uri"));
  return answered(system_file_open::read_dropped_file(context.offered, context.window, uri),
                  system_file_open::dropped_markdown_file_json);
}

}  // namespace

std::vector<ipc::CommandDefinition> workspace_commands() {
  using ipc::kMainWindow;
  using ipc::with_context;
  constexpr std::size_t kLimit = kDocumentReferenceBodyLimit;
  constexpr std::size_t kBatch = kDocumentBatchBodyLimit;
  constexpr auto kSync = CommandKind::Synchronous;
  auto line = [](std::string_view name, auto handler, std::size_t limit = kDocumentReferenceBodyLimit,
                 CommandKind kind = CommandKind::Synchronous) {
    return ipc::CommandDefinition{name, kind, kMainWindow, with_context(state_context, handler), limit};
  };
  // An import of a whole file decodes, parses and stores megabytes: it runs
  // on the worker pool, so the dispatch thread answers other calls meanwhile
  // (the store's own lock still orders the writes).
  constexpr auto kImport = CommandKind::Asynchronous;
  // The reads that show a document or find one run beside the line of calls
  // with the use of the store alone: a write on the dispatch thread that
  // waits for another process's write lock holds them up neither in the line
  // nor at the store. A read may so answer before a write sent ahead of it;
  // the page takes a document's newest revision whichever answer brings it.
  constexpr auto kRead = CommandKind::Read;
  return {
      line("bootstrap_workspace", bootstrap_workspace),
      line("get_document", get_document, kLimit, kRead),
      line("open_document", open_document),
      line("search_workspace", search_workspace, kLimit, kRead),
      line("create_notebook", create_notebook),
      line("rename_notebook", rename_notebook),
      line("delete_notebook", delete_notebook),
      line("move_documents_to_notebook", move_documents_to_notebook, kBatch),
      line("create_document", create_document),
      line("import_markdown", import_markdown, kMarkdownImportBodyLimit, kImport),
      line("rename_document", rename_document),
      line("set_document_favorite", set_document_favorite),
      line("archive_document", single_status<bodies::archive_document>),
      line("delete_document", single_status<bodies::delete_document>),
      line("restore_document", single_status<bodies::restore_document>),
      line("archive_documents", batch_status<bodies::archive_documents>, kBatch),
      line("delete_documents", batch_status<bodies::delete_documents>, kBatch),
      line("restore_documents", batch_status<bodies::restore_documents>, kBatch),
      line("purge_documents", purge_documents, kBatch),
      line("update_block", update_block, kDocumentBodyLimit),
      line("undo_change", undo_change),
      line("get_document_share", get_document_share, kLimit, kRead),
      {"import_pending_markdown_files", kImport, kMainWindow, import_pending_markdown_files, kLimit},
      {"acknowledge_pending_markdown_files", kSync, kMainWindow, acknowledge_pending_markdown_files, kLimit},
      {"list_dropped_files", kSync, kMainWindow, with_context(dropped_context, list_dropped_files), kLimit},
      {"read_dropped_file", kSync, kMainWindow, with_context(dropped_context, read_dropped_file), kLimit},
  };
}

}  // namespace orvo::desktop::commands::workspace
