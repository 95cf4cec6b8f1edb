#pragma once
// CommandDefinition: one line of a subsystem's command list. It names the command,
// says how it runs and which windows may call it, and holds its handler.
// The registry joins the lists of every subsystem into the command table and
// derives the per-window permissions from the same lines.
//
// A handler is a plain function of a typed context (the state it needs,
// resolved once by its subsystem) and the call's decoded arguments; it
// returns the JSON text of its answer or a failure. Argument decoding answers
// ArgumentError values and bodies answer CommandError values, so a handler is
// straight-line code with TRY; one place (answer_outcome) turns the outcome
// into what the page receives.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <stop_token>
#include <string>
#include <string_view>
#include <variant>

#include "desktop/command_error.h"
#include "desktop/ipc/command_arguments.h"
#include "desktop/platform/shell/shell.h"

namespace orvo::desktop::ipc {

enum class CommandKind : std::uint8_t {
  // Runs to its end on the shell's serial dispatch thread before the invoke
  // handler returns. For short work only: it holds up every later call.
  Synchronous,
  // Runs on the shell's worker pool; the invoke handler returns at once and
  // the task answers when it ends. For work that blocks (store, files, network).
  Asynchronous,
  // Synchronous, and handed the call's body and headers unparsed.
  RawBody,
  // Runs on the shell's worker pool like an asynchronous command, but the
  // calls of every ordered command form one line: each runs after the one
  // that came before it has answered. For heavy work whose answers must keep
  // the order of the calls (pictures inserted into a document).
  Ordered,
  // Runs on the shell's worker pool as soon as it is admitted, beside the
  // dispatch thread's line: it waits for no call before it, so a write ahead
  // of it that waits (for another process's write lock) does not hold it up,
  // and it may answer before a call sent ahead of it. For reads of the store
  // whose answers the page puts in order itself (by a document's revision, a
  // search's own turn), and for work that touches no store at all (the
  // quick-capture panel's state, the texts a window hands over as the
  // application ends).
  Read,
};

// The windows that may call a command, as a bit set of window kinds.
using WindowSet = std::uint8_t;
inline constexpr WindowSet kMainWindow = 1;
inline constexpr WindowSet kQuickCaptureWindow = 2;
inline constexpr WindowSet kDocumentExportWindows = 4;  // "document-export-*"
inline constexpr WindowSet kEveryWindow = kMainWindow | kQuickCaptureWindow | kDocumentExportWindows;

// What a call failed with: a JSON string for failures before the body ran
// (and for the few bodies whose failures are plain texts), or the command
// error object.
using CommandFailure = std::variant<ArgumentError, CommandError>;
// The JSON text of the answer, or the failure.
using CommandOutcome = std::expected<std::string, CommandFailure>;

// One call as a handler's context builder sees it.
struct CommandCall {
  platform::shell::Shell& shell;         // the application handle
  const platform::shell::IpcCall& call;  // name, body, headers, calling window
  const CommandArguments& arguments;     // the body, read once
  std::stop_token stop;                  // asynchronous commands: set when cancelled
};

using CommandRun = std::function<CommandOutcome(const CommandCall&)>;

struct CommandDefinition {
  std::string_view name;
  CommandKind kind = CommandKind::Synchronous;
  WindowSet windows = kMainWindow;
  CommandRun run;
  // The largest body this command accepts, in bytes; larger calls are
  // refused before their body is parsed (see desktop/commands/body_limits.h).
  std::size_t body_limit = 0;
};

// Adapts a handler of a typed context to a CommandRun. `context_of` builds
// the context from the call (the managed state first, failing with the
// managed-state error); `handler` takes the context and the arguments.
template <class ContextOf, class Handler>
[[nodiscard]] CommandRun with_context(ContextOf context_of, Handler handler) {
  return [context_of, handler](const CommandCall& call) -> CommandOutcome {
    auto context = context_of(call);
    if (!context) return std::unexpected(CommandFailure(std::move(context).error()));
    return handler(*context, call.arguments);
  };
}

// The answer of a body that returns nothing.
[[nodiscard]] inline CommandOutcome null_answer() { return std::string("null"); }
// Lifts a body's CommandResult<void> into an outcome answered with null.
[[nodiscard]] inline CommandOutcome null_or_error(const CommandResult<void>& result) {
  if (!result) return std::unexpected(CommandFailure(result.error()));
  return null_answer();
}

// The page's answer for an outcome: success JSON as is, an ArgumentError as a
// JSON string, a CommandError as the command error object.
[[nodiscard]] platform::shell::IpcAnswer answer_of(CommandOutcome outcome);

}  // namespace orvo::desktop::ipc
