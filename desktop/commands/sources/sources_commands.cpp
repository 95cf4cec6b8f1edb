/*
 * Connects the page to the source library: creating, parsing, promoting, removing, locating and
 * listing source files. Creation alone takes the raw request body through its own context; the
 * other handlers use the shared state context and, where they need one, a document or source id
 * from the arguments. Each runs one operation of the source runtime. Answers that are one source,
 * or a list of sources, go through two common helpers, so they have the same form whichever
 * command gave them.
 */
#include "desktop/commands/sources/sources_commands.h"
#include "desktop/commands/state_context.h"

#include "core/result.h"
#include "core/source/source_records.h"
#include "desktop/commands/body_limits.h"
#include "desktop/ipc/command_table.h"
#include "desktop/source_runtime/create_source.h"
#include "desktop/source_runtime/parse_source.h"
#include "desktop/source_runtime/source_library.h"

namespace orvo::desktop::commands::sources {
namespace {

using ipc::ArgumentResult;
using ipc::CommandArguments;
using ipc::CommandCall;
using ipc::CommandFailure;
using ipc::CommandKind;
using ipc::CommandOutcome;
using state::AppState;

// The raw request travels in the context: the body reads it unparsed.
struct RawContext {
  // Both members are references, the body's into the call itself, so the context must not be kept
  // after the command ends.
  AppState& state;
  const platform::shell::IpcBody& body;
};

// Takes the body from the call as it arrived and uses the arguments only to look up the state.
ArgumentResult<RawContext> raw_context(const CommandCall& call) {
  auto state = TRY(ipc::managed<AppState>(call.shell, call.arguments, "state"));
  return RawContext{*state, call.call.body};
}

// Shared by create, parse and promote. An error here means that the operation gave no source; a
// source whose parsing ended as "failed" is still a record and is answered like any other.
CommandOutcome source_answer(CommandResult<core::source::SourceFile> result) {
  if (!result) return std::unexpected(CommandFailure(std::move(result).error()));
  return core::source::source_file_json(*result);
}

// No arguments; the request body is the envelope.
CommandOutcome create_source_file(const RawContext& context, const CommandArguments&) {
  // The arguments stay unread, since the operation gets the body whole and any fault in the
  // envelope is its to report.
  return source_answer(source_runtime::create_source_file(context.state, context.body));
}

// Arguments: "sourceFileId" (text). Answers the source, "ready" or "failed".
CommandOutcome parse_source_file(const StateContext& context, const CommandArguments& arguments) {
  std::string source_file_id = TRY(arguments.text("sourceFileId"));
  return source_answer(source_runtime::parse_source_file(context.state, source_file_id));
}

// Shared by the three list commands. An empty list is a success and goes to the writer; only an
// error of the operation becomes a failure.
CommandOutcome sources_answer(CommandResult<std::vector<core::source::SourceFile>> result) {
  if (!result) return std::unexpected(CommandFailure(std::move(result).error()));
  return source_runtime::source_files_json(*result);
}

// Arguments: "sourceFileId" (text).
CommandOutcome promote_source_file(const StateContext& context, const CommandArguments& arguments) {
  std::string source_file_id = TRY(arguments.text("sourceFileId"));
  // Answers the source that the operation returns, so the page need not list again to see its new
  // state.
  return source_answer(source_runtime::promote_source_file(context.state, source_file_id));
}

// Arguments: "sourceFileId" (text).
CommandOutcome remove_workspace_knowledge_source(const StateContext& context,
                                                 const CommandArguments& arguments) {
  std::string source_file_id = TRY(arguments.text("sourceFileId"));
  // Unlike delete_source_file, which answers null, this one returns a description of the removal,
  // so its result has to be checked and written here.
  auto removal = source_runtime::remove_workspace_knowledge_source(context.state, source_file_id);
  if (!removal) return std::unexpected(CommandFailure(std::move(removal).error()));
  return source_runtime::workspace_knowledge_removal_json(*removal);
}

// Arguments: "sourceFileId" (text). Answers null.
CommandOutcome delete_source_file(const StateContext& context, const CommandArguments& arguments) {
  std::string source_file_id = TRY(arguments.text("sourceFileId"));
  // There is no record left to show, so null_or_error gives null on success and wraps the error
  // otherwise.
  return ipc::null_or_error(source_runtime::delete_source_file(context.state, source_file_id));
}

// Arguments: "sourceFileId" (text), "sourceChunkId" (text, absent or null:
// the first chunk).
CommandOutcome get_source_locator(const StateContext& context, const CommandArguments& arguments) {
  std::string source_file_id = TRY(arguments.text("sourceFileId"));
  std::optional<std::string> source_chunk_id = TRY(arguments.optional_text("sourceChunkId"));
  // The chunk id is passed on as an optional, so the choice of the first chunk is made by the
  // operation and not here.
  auto locator = source_runtime::get_source_locator(context.state, source_file_id, source_chunk_id);
  if (!locator) return std::unexpected(CommandFailure(std::move(locator).error()));
  return source_runtime::source_locator_json(*locator);
}

// Arguments: "documentId" (text).
CommandOutcome list_document_source_files(const StateContext& context, const CommandArguments& arguments) {
  std::string document_id = TRY(arguments.text("documentId"));
  // The document id is handed on unchecked; whether an unknown document is an error or an empty
  // list is for the operation to say.
  return sources_answer(source_runtime::list_document_source_files(context.state, document_id));
}

// Takes nothing from the call, as the state alone decides which sources have no document.
CommandOutcome list_unbound_source_files(const StateContext& context, const CommandArguments&) {
  return sources_answer(source_runtime::list_unbound_source_files(context.state));
}

// Reads no argument: whatever body the call carries is ignored.
CommandOutcome list_workspace_knowledge_sources(const StateContext& context, const CommandArguments&) {
  return sources_answer(source_runtime::list_workspace_knowledge_sources(context.state));
}

}  // namespace

// The kind decides how a call is run, so it has to fit the handler: create is RawBody because it
// reads the unparsed request, and has its own size limit for that body, while parse is the one
// Asynchronous command. The others take small JSON arguments or none and share one limit with
// parse.
std::vector<ipc::CommandDefinition> sources_commands() {
  return {
      {"create_source_file", CommandKind::RawBody, ipc::kMainWindow,
       ipc::with_context(raw_context, create_source_file), kSourceFileRawBodyLimit},
      {"parse_source_file", CommandKind::Asynchronous, ipc::kMainWindow,
       ipc::with_context(state_context, parse_source_file), kSourceBodyLimit},
      {"promote_source_file", CommandKind::Synchronous, ipc::kMainWindow,
       ipc::with_context(state_context, promote_source_file), kSourceBodyLimit},
      {"remove_workspace_knowledge_source", CommandKind::Synchronous, ipc::kMainWindow,
       ipc::with_context(state_context, remove_workspace_knowledge_source), kSourceBodyLimit},
      {"delete_source_file", CommandKind::Synchronous, ipc::kMainWindow,
       ipc::with_context(state_context, delete_source_file), kSourceBodyLimit},
      {"get_source_locator", CommandKind::Synchronous, ipc::kMainWindow,
       ipc::with_context(state_context, get_source_locator), kSourceBodyLimit},
      // A read that shows with a document, beside the line of calls with the
      // use of the store alone (as "get_document").
      {"list_document_source_files", CommandKind::Read, ipc::kMainWindow,
       ipc::with_context(state_context, list_document_source_files), kSourceBodyLimit},
      {"list_unbound_source_files", CommandKind::Synchronous, ipc::kMainWindow,
       ipc::with_context(state_context, list_unbound_source_files), kSourceBodyLimit},
      {"list_workspace_knowledge_sources", CommandKind::Synchronous, ipc::kMainWindow,
       ipc::with_context(state_context, list_workspace_knowledge_sources), kSourceBodyLimit},
  };
}

}  // namespace orvo::desktop::commands::sources
