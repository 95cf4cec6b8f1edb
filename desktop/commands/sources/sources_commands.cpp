#include "desktop/commands/sources/sources_commands.h"

#include "core/result.h"
#include "core/source/source_records.h"
#include "desktop/commands/body_limits.h"
#include "desktop/ipc/command_table.h"
#include "desktop/source_runtime/create_source.h"
#include "desktop/source_runtime/parse_source.h"

namespace orvo::desktop::commands::sources {
namespace {

using ipc::ArgumentResult;
using ipc::CommandArguments;
using ipc::CommandCall;
using ipc::CommandFailure;
using ipc::CommandKind;
using ipc::CommandOutcome;
using state::AppState;

struct StateContext {
  AppState& state;
};

// The raw request travels in the context: the body reads it unparsed.
struct RawContext {
  AppState& state;
  const platform::shell::IpcBody& body;
};

ArgumentResult<StateContext> state_context(const CommandCall& call) {
  auto state = TRY(ipc::managed<AppState>(call.shell, call.arguments, "state"));
  return StateContext{*state};
}

ArgumentResult<RawContext> raw_context(const CommandCall& call) {
  auto state = TRY(ipc::managed<AppState>(call.shell, call.arguments, "state"));
  return RawContext{*state, call.call.body};
}

CommandOutcome source_answer(CommandResult<core::source::SourceFile> result) {
  if (!result) return std::unexpected(CommandFailure(std::move(result).error()));
  return core::source::source_file_json(*result);
}

// No arguments; the request body is the envelope.
CommandOutcome create_source_file(const RawContext& context, const CommandArguments&) {
  return source_answer(source_runtime::create_source_file(context.state, context.body));
}

// Arguments: "sourceFileId" (text). Answers the source, "ready" or "failed".
CommandOutcome parse_source_file(const StateContext& context, const CommandArguments& arguments) {
  std::string source_file_id = TRY(arguments.text("sourceFileId"));
  return source_answer(source_runtime::parse_source_file(context.state, source_file_id));
}

}  // namespace

std::vector<ipc::CommandDefinition> sources_commands() {
  return {
      {"create_source_file", CommandKind::RawBody, ipc::kMainWindow,
       ipc::with_context(raw_context, create_source_file), kSourceFileRawBodyLimit},
      {"parse_source_file", CommandKind::Asynchronous, ipc::kMainWindow,
       ipc::with_context(state_context, parse_source_file), kSourceBodyLimit},
  };
}

}  // namespace orvo::desktop::commands::sources
