/*
 * Connects the page's workspace calls to the functions that work on the application state. A
 * typical handler reads its arguments by name, calls one such function and passes the result to
 * answered, which produces the JSON text or the failure; arguments are read before anything is
 * changed. Renames and block edits that succeed are also told to the state's kept_at_exit, which
 * keep_unsaved_texts fills with what a window has not stored. The table at the end sets the body
 * limit of each command and whether it runs in the line of calls, beside it or on the worker pool.
 */
#include "desktop/commands/workspace/workspace_commands.h"

#include <malloc.h>

#include "desktop/commands/state_context.h"

#include "core/json/json_writer.h"
#include "core/result.h"
#include "desktop/commands/body_limits.h"
#include "desktop/document_mutations/kept_texts.h"
#include "desktop/ipc/command_table.h"
#include "desktop/platform/transfer/offered_files.h"
#include "desktop/source_runtime/source_deletion.h"
#include "desktop/state/active_profile.h"
#include "desktop/system_file_open/dropped_markdown.h"
#include "desktop/system_file_open/markdown_import_batch.h"
#include "desktop/workspace_commands/block_update.h"
#include "desktop/workspace_commands/document_commands.h"
#include "desktop/workspace_commands/document_share.h"
#include "desktop/workspace_commands/notebook_commands.h"
#include "desktop/workspace_commands/purge_documents.h"
#include "desktop/workspace_profiles/profile_records.h"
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

// Both members refer to objects the shell manages; the context owns neither and serves for one
// call.
struct PendingContext {
  AppState& state;
  PendingMarkdownOpenState& pending;
};

// The Markdown-opening commands read their arguments first, then these two.
ArgumentResult<PendingContext> pending_context(const CommandCall& call) {
  // The application state is looked up first, so when neither object is there the failure names
  // "appState".
  auto state = TRY(ipc::managed<AppState>(call.shell, call.arguments, "appState"));
  auto pending = TRY(ipc::managed<PendingMarkdownOpenState>(call.shell, call.arguments, "pendingState"));
  return PendingContext{*state, *pending};
}

// The body's result written by `write`, or its command error.
template <class T, class Write>
CommandOutcome answered(CommandResult<T> result, Write write) {
  // The error is moved out of the result and wrapped as a command failure. `write` is called only
  // with a value, so the writers below need no branch for errors.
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

// Turns a function that appends to a JsonWriter into one that returns the finished text, which is
// the form answered takes. Both the type and the function are template arguments, so another
// answer of this kind needs no wrapper of its own, as delete_notebook shows.
template <class T, void (*Write)(core::json::JsonWriter&, const T&)>
std::string written(const T& value) {
  core::json::JsonWriter out;
  Write(out, value);
  return out.take();
}

// --- documents ---

// The texts kept at the last end of the application go into the store
// first, so that the window shows them where they belong.
CommandOutcome bootstrap_workspace(const StateContext& context, const CommandArguments&) {
  (void)document_mutations::store_kept_texts(context.state);
  // A failure to store the kept texts is not answered, so it does not keep the workspace from
  // being loaded.
  return answered(bodies::bootstrap_workspace(context.state), storage::bootstrap_data_json);
}

CommandOutcome get_document(const StateContext& context, const CommandArguments& arguments) {
  std::string document_id = TRY(arguments.text("documentId"));
  return answered(bodies::get_document(context.state, std::move(document_id)), document_answer);
}

// Reads the same argument and gives the same kind of answer as get_document, but calls another
// body and stays in the line of calls, whereas the table lets get_document run beside it.
CommandOutcome open_document(const StateContext& context, const CommandArguments& arguments) {
  std::string document_id = TRY(arguments.text("documentId"));
  return answered(bodies::open_document(context.state, std::move(document_id)), document_answer);
}

CommandOutcome create_document(const StateContext& context, const CommandArguments& arguments) {
  std::string title = TRY(arguments.text("title"));
  // A missing notebookId is no error here; the body receives an empty optional.
  std::optional<std::string> notebook_id = TRY(arguments.optional_text("notebookId"));
  return answered(bodies::create_document(context.state, std::move(title), std::move(notebook_id)),
                  document_answer);
}

CommandOutcome import_markdown(const StateContext& context, const CommandArguments& arguments) {
  std::string title = TRY(arguments.text("title"));
  // Read in place: the text is only parsed, and a file's worth of it need
  // not be copied once more.
  const std::string_view markdown = TRY(arguments.text_view("markdown"));
  // `markdown` points into the call's arguments, which therefore have to outlive this call. The
  // title is an owned string and is given away.
  CommandResult<std::string> imported = bodies::import_markdown(context.state, std::move(title), markdown);
  // The body already returns the finished answer text, so it is moved into the outcome as it is,
  // without answered and a writer. Building the outcome first also leaves nothing to be read from
  // `imported` afterwards.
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
  auto renamed = bodies::rename_document(context.state, std::move(document_id), std::move(title),
                                         std::move(expected_title));
  // This must come before the return, which moves the result away. The id and title are taken from
  // the result because the arguments were moved into the body and can no longer be relied on.
  if (renamed) context.state.kept_at_exit().title_stored(renamed->document.id, renamed->document.title);
  return answered(std::move(renamed), mutation_answer);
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
  // The body is a template argument, so each status command is its own instance of this handler,
  // and a further one needs only a function of the same signature and a line in the table.
  std::string document_id = TRY(arguments.text("documentId"));
  return answered(Body(context.state, std::move(document_id)), mutation_answer);
}

// The counterpart for lists: the whole list goes to the body in one call, and one result answers
// for the batch. The handler adds no test for an empty list or repeated ids; that is left to the
// body.
template <CommandResult<BatchMutationResult> (*Body)(AppState&, std::vector<std::string>)>
CommandOutcome batch_status(const StateContext& context, const CommandArguments& arguments) {
  std::vector<std::string> document_ids = TRY(arguments.text_list("documentIds"));
  return answered(Body(context.state, std::move(document_ids)), batch_answer);
}

CommandOutcome purge_documents(const StateContext& context, const CommandArguments& arguments) {
  std::vector<std::string> document_ids = TRY(arguments.text_list("documentIds"));
  // The cleanup of source files is handed over as a function and not called here, so
  // bodies::purge_documents decides whether and when it runs in relation to its own work.
  return answered(bodies::purge_documents(context.state, std::move(document_ids),
                                          source_runtime::cleanup_pending_source_deletions),
                  storage::purge_documents_json);
}

CommandOutcome acknowledge_kept_copies(const StateContext& context, const CommandArguments& arguments) {
  std::vector<std::string> copy_ids = TRY(arguments.text_list("copyIds"));
  // Success carries no value to write, so the failure is passed on by hand instead of through
  // answered, and the answer is a plain null.
  auto told = bodies::acknowledge_kept_copies(context.state, std::move(copy_ids));
  if (!told) return std::unexpected(CommandFailure(std::move(told).error()));
  return std::string("null");
}

CommandOutcome update_block(const StateContext& context, const CommandArguments& arguments) {
  std::string document_id = TRY(arguments.text("documentId"));
  std::string block_id = TRY(arguments.text("blockId"));
  std::string content = TRY(arguments.text("content"));
  std::string expected_hash = TRY(arguments.text("expectedHash"));
  // The ids and the content are passed without being moved because they are needed again below;
  // only the hash, which is not, is given up.
  auto updated =
      bodies::update_block(context.state, document_id, block_id, content, std::move(expected_hash));
  // Told only after success, so a refused edit does not count as stored. As with the rename, it
  // has to happen before the result is moved into the answer.
  if (updated) context.state.kept_at_exit().block_stored(document_id, block_id, content);
  return answered(std::move(updated), mutation_answer);
}

CommandOutcome undo_change(const StateContext& context, const CommandArguments& arguments) {
  std::string document_id = TRY(arguments.text("documentId"));
  std::string change_id = TRY(arguments.text("changeId"));
  return answered(bodies::undo_change(context.state, std::move(document_id), std::move(change_id)),
                  mutation_answer);
}

CommandOutcome get_document_share(const StateContext& context, const CommandArguments& arguments) {
  std::string document_id = TRY(arguments.text("documentId"));
  // Two kinds of "nothing" are kept apart: a failed result becomes a command failure, while a
  // result that holds no share is a normal answer, written as null.
  return answered(bodies::get_document_share(context.state, std::move(document_id)),
                  [](const std::optional<bodies::DocumentShareState>& share) {
                    return share ? bodies::document_share_state_json(*share) : std::string("null");
                  });
}

// --- notebooks and search ---

CommandOutcome search_workspace(const StateContext& context, const CommandArguments& arguments) {
  std::string query = TRY(arguments.text("query"));
  // No default is chosen here: without a limit the body gets an empty optional and settles the
  // number itself.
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
  auto renamed = bodies::rename_notebook(context.state, std::move(notebook_id), std::move(name));
  // The id and name come from the result, since both arguments were moved into the body. A failed
  // rename tells nothing.
  if (renamed) context.state.kept_at_exit().notebook_name_stored(renamed->id, renamed->name);
  return answered(std::move(renamed), notebook_answer);
}

CommandOutcome delete_notebook(const StateContext& context, const CommandArguments& arguments) {
  std::string notebook_id = TRY(arguments.text("notebookId"));
  return answered(bodies::delete_notebook(context.state, std::move(notebook_id)),
                  written<storage::DeleteNotebookOutcome, storage::write_delete_notebook_outcome>);
}

CommandOutcome move_documents_to_notebook(const StateContext& context, const CommandArguments& arguments) {
  std::vector<std::string> document_ids = TRY(arguments.text_list("documentIds"));
  // A call without notebookId is accepted and reaches the body as an empty optional, so the page
  // need not name a notebook.
  std::optional<std::string> notebook_id = TRY(arguments.optional_text("notebookId"));
  return answered(
      bodies::move_documents_to_notebook(context.state, std::move(document_ids), std::move(notebook_id)),
      written<storage::MoveDocumentsOutcome, storage::write_move_documents_outcome>);
}

// --- files opened from the operating system or dropped on the window ---

CommandOutcome import_pending_markdown_files(const CommandCall& call) {
  std::string expected_workspace_id = TRY(call.arguments.text("expectedWorkspaceId"));
  // The handler takes the whole call so that it can read its argument before this lookup. A
  // handler registered through with_context receives a context that is already built, which would
  // turn that order round.
  PendingContext context = TRY(pending_context(call));
  // The batch lives only in the temporary result and the parameter of answered, so it is gone once
  // this statement ends. When malloc_trim runs, only the answer text is still held, and the pages
  // of the batch can be given back.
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
  // A batch that was not acknowledged is answered with false, which is a success for the caller;
  // only an error of the body becomes a failure.
  return answered(system_file_open::acknowledge_pending_markdown_files(context.state, context.pending,
                                                                       batch_id, expected_workspace_id),
                  [](bool acknowledged) { return std::string(acknowledged ? "true" : "false"); });
}

// The offered files are held as const, so these commands can look at what was offered but not
// change it. The window label goes with them into both lookups, so they are made for the calling
// window.
struct DroppedContext {
  std::string_view window;
  const platform::transfer::OfferedFiles& offered;
};

ArgumentResult<DroppedContext> dropped_context(const CommandCall& call) {
  auto offered = TRY(ipc::managed<platform::transfer::OfferedFiles>(call.shell, call.arguments, "offered"));
  return DroppedContext{call.call.window_label, *offered};
}

// Goes without answered because the listing returns its entries directly and has no error to pass
// on.
CommandOutcome list_dropped_files(const DroppedContext& context, const CommandArguments&) {
  return system_file_open::dropped_file_entries_json(
      system_file_open::list_dropped_files(context.offered, context.window));
}

CommandOutcome read_dropped_file(const DroppedContext& context, const CommandArguments& arguments) {
  std::string uri = TRY(arguments.text("uri"));
  return answered(system_file_open::read_dropped_file(context.offered, context.window, uri),
                  system_file_open::dropped_markdown_file_json);
}

// --- what a window has not stored as the application ends ---

// Reads the records of the list under `key` (absent or null: none) with
// `read`, which answers nullopt for a record it cannot take.
template <class T, class Read>
ArgumentResult<std::vector<T>> records(const CommandArguments& arguments, std::string_view key, Read read) {
  // The list is taken whole or not at all: the first record that cannot be read refuses the
  // argument, and nothing read before it is returned. The records keep the order in which the page
  // sent them.
  const core::json::Node* list = TRY(arguments.optional_value(key));
  std::vector<T> out;
  if (list == nullptr) return out;
  if (list->type != core::json::NodeType::Array)
    return std::unexpected(arguments.invalid_value(key, "expected a list of records"));
  for (const core::json::Node& element : list->elements) {
    // An element that is no object becomes nullopt without `read` being called, so the record
    // readers may go straight to the members.
    std::optional<T> record =
        element.type == core::json::NodeType::Object ? read(element) : std::optional<T>();
    if (!record) return std::unexpected(arguments.invalid_value(key, "a record of another shape"));
    out.push_back(*std::move(record));
  }
  return out;
}

// A record's text under `key`: absent (or null) when `optional`; nullopt
// for one of another type, or a required one missing.
struct Field {
  // The two members tell three cases apart: true with a text is a given string, true without one
  // is a permitted gap, and false is an error. A required field can therefore be judged by `text`
  // alone, but an optional one has to be judged by `present`.
  bool present = false;
  std::optional<std::string> text;
};
// Walks the members in order and decides at the first one with the key, so a repeated key further
// on has no effect.
Field field(const core::json::Node& record, std::string_view key, bool optional = false) {
  for (const core::json::Member& member : record.members) {
    if (member.key != key) continue;
    // Null is treated exactly like a missing key: a gap for an optional field, an error for a
    // required one.
    if (member.value.is_null()) return {optional, std::nullopt};
    // A wrong type is an error even for an optional field, since the empty braces leave `present`
    // false. A baseHash of 5 thus refuses the record, while a baseHash of null gives a block
    // without one.
    if (member.value.type != core::json::NodeType::String) return {};
    return {true, member.value.text};
  }
  return {optional, std::nullopt};
}

// A block may lack its own id, the id of the block before it and the base hash; the document, the
// kind and the text are required.
std::optional<state::KeptBlockText> kept_block(const core::json::Node& record) {
  Field document = field(record, "documentId");
  Field block = field(record, "blockId", true);
  Field after = field(record, "afterBlockId", true);
  Field kind = field(record, "kind");
  Field base = field(record, "baseHash", true);
  Field text = field(record, "text");
  // Required fields are tested by `text`, optional ones by `present`. A record with only
  // documentId, kind and text is taken, with three empty optionals; testing blockId by its text
  // would refuse it. A text of length zero still counts as given, so an emptied block is not lost.
  if (!document.text || !block.present || !after.present || !kind.text || !base.present || !text.text)
    return std::nullopt;
  // The values are matched by position to the struct's members, and several share a type, so two
  // exchanged by mistake would still compile.
  return state::KeptBlockText{*document.text, block.text, after.text, *kind.text, base.text, *text.text};
}

// Only baseTitle may be missing; it is then kept as an empty optional, which remains distinct from
// a base title that was given.
std::optional<state::KeptTitle> kept_title(const core::json::Node& record) {
  Field document = field(record, "documentId");
  Field title = field(record, "title");
  Field base = field(record, "baseTitle", true);
  if (!document.text || !title.text || !base.present) return std::nullopt;
  return state::KeptTitle{*document.text, *title.text, base.text};
}

// Both fields are required. There is no base name to compare with, unlike the base title of a
// document.
std::optional<state::KeptNotebookName> kept_notebook_name(const core::json::Node& record) {
  Field notebook = field(record, "notebookId");
  Field name = field(record, "name");
  if (!notebook.text || !name.text) return std::nullopt;
  return state::KeptNotebookName{*notebook.text, *name.text};
}

// All four fields are required. The time is carried as the page wrote it and is not parsed here,
// so only its being a string is checked.
std::optional<state::KeptCapture> kept_capture(const core::json::Node& record) {
  Field id = field(record, "captureId");
  Field kind = field(record, "kind");
  Field content = field(record, "content");
  Field captured = field(record, "capturedAt");
  if (!id.text || !kind.text || !content.text || !captured.text) return std::nullopt;
  return state::KeptCapture{*id.text, *kind.text, *content.text, *captured.text};
}

// The calling window's texts not stored, replacing what it handed over
// before; kept for the active profile. It touches no store, so it runs
// beside the line: a write ahead of it that waits for another process's
// write lock does not hold it up.
CommandOutcome keep_unsaved_texts(const CommandCall& call) {
  // All four lists are read into this local value before anything is handed over, so one bad
  // record fails the call and leaves what the window gave earlier as it was.
  state::KeptTexts texts;
  texts.blocks = TRY(records<state::KeptBlockText>(call.arguments, "blocks", kept_block));
  texts.titles = TRY(records<state::KeptTitle>(call.arguments, "titles", kept_title));
  texts.notebooks = TRY(records<state::KeptNotebookName>(call.arguments, "notebooks", kept_notebook_name));
  texts.captures = TRY(records<state::KeptCapture>(call.arguments, "captures", kept_capture));
  auto app = TRY(ipc::managed<AppState>(call.shell, call.arguments, "appState"));
  // The profile is determined at the time of the call and its directory is handed over with the
  // texts, which ties them to that profile. Without an active profile the call fails and nothing
  // is handed over.
  auto profile = state::active_profile(*app);
  if (!profile) return std::unexpected(CommandFailure(std::move(profile).error()));
  // The texts are filed under the calling window's label, so the two windows that may call this do
  // not replace each other's. A call without any list hands over four empty ones, which clears
  // what that window had given before.
  app->kept_at_exit().hand_over(call.call.window_label, profile->directory, std::move(texts));
  return std::string("null");
}

}  // namespace

// Every command needs a body limit that fits its largest argument and a kind that fits what it
// does to the store. Handlers that take a context are wrapped in with_context, while those that
// take the call itself are entered as they are.
std::vector<ipc::CommandDefinition> workspace_commands() {
  using ipc::kMainWindow;
  using ipc::with_context;
  constexpr std::size_t kLimit = kDocumentReferenceBodyLimit;
  // For the commands that take a list of ids, whose bodies grow with the number of documents or
  // copies named.
  constexpr std::size_t kBatch = kDocumentBatchBodyLimit;
  constexpr auto kSync = CommandKind::Synchronous;
  // Builds the common entry: open to the main window, run with the state context, and by default
  // in the line of calls with the limit for a document reference. The kind is the last parameter,
  // so an entry that changes only the kind has to repeat the limit, as get_document does with
  // kLimit.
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
  // bootstrap_workspace stays in the line although it answers with data, because it first writes
  // the kept texts to the store. keep_unsaved_texts is entered as a read because it leaves the
  // store alone, even though it changes what is kept, and it is the one command here that the
  // quick-capture window may call as well.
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
      line("acknowledge_kept_copies", acknowledge_kept_copies, kBatch),
      line("update_block", update_block, kDocumentBodyLimit),
      line("undo_change", undo_change),
      line("get_document_share", get_document_share, kLimit, kRead),
      {"import_pending_markdown_files", kImport, kMainWindow, import_pending_markdown_files, kLimit},
      {"acknowledge_pending_markdown_files", kSync, kMainWindow, acknowledge_pending_markdown_files, kLimit},
      {"list_dropped_files", kSync, kMainWindow, with_context(dropped_context, list_dropped_files), kLimit},
      {"read_dropped_file", kSync, kMainWindow, with_context(dropped_context, read_dropped_file), kLimit},
      {"keep_unsaved_texts", kRead, kMainWindow | ipc::kQuickCaptureWindow, keep_unsaved_texts,
       kKeptTextsBodyLimit},
  };
}

}  // namespace orvo::desktop::commands::workspace
