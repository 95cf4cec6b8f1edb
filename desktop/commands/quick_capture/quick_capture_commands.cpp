/*
 * Carries calls from the main window and the quick-capture panel to the quick-capture operations
 * and writes their results as JSON text. A context builder runs first and gives the handler the
 * managed objects it needs. All three builders hand out the same QuickCaptureRuntimeState, which
 * is what opening, saving, peeking, acknowledging and dismissing share. The label of the calling
 * window goes along to each operation.
 */
#include "desktop/commands/quick_capture/quick_capture_commands.h"

#include <array>

#include "core/json/json_reader.h"
#include "core/result.h"
#include "desktop/commands/body_limits.h"
#include "desktop/ipc/command_table.h"
#include "desktop/state/app_state.h"

namespace orvo::desktop::commands::quick_capture {
namespace {

namespace qc = desktop::quick_capture;
using ipc::ArgumentResult;
using ipc::CommandArguments;
using ipc::CommandCall;
using ipc::CommandFailure;
using ipc::CommandKind;
using ipc::CommandOutcome;
using qc::QuickCaptureKind;
using qc::QuickCaptureRuntimeState;
using qc::QuickCaptureWindowEntry;

constexpr std::array<std::string_view, 2> kKindNames = {"paragraph", "todo"};

// Commands that work through the application handle: the calling window and
// the shell, with the capture state and the panel's entry reached through it.
struct AppContext {
  platform::shell::Shell& shell;
  std::string_view window;
  QuickCaptureRuntimeState& capture;
  const QuickCaptureWindowEntry& entry;

  // Bundled on demand for the operations that deal with the panel's window: open, focus, preload
  // and renderer_ready.
  qc::QuickCaptureWindows windows() const { return qc::QuickCaptureWindows{shell, capture, entry}; }
};

// Commands that are given the capture state as "state".
struct StateContext {
  platform::shell::Shell& shell;
  std::string_view window;
  QuickCaptureRuntimeState& capture;
};

// The save: window, app, state (AppState), captureState.
struct SaveContext {
  platform::shell::Shell& shell;
  std::string_view window;
  state::AppState& app;
  QuickCaptureRuntimeState& capture;
};

// Both objects must be managed or the handler does not run. The application state is left out on
// purpose of this lookup's scope: focus, preload and renderer_ready work without it, and open
// fetches it itself.
ArgumentResult<AppContext> app_context(const CommandCall& call) {
  auto capture = TRY(ipc::managed<QuickCaptureRuntimeState>(call.shell, call.arguments, "app"));
  auto entry = TRY(ipc::managed<QuickCaptureWindowEntry>(call.shell, call.arguments, "app"));
  return AppContext{call.shell, call.call.window_label, *capture, *entry};
}

// Serves peek, ack, status and dismiss; of these only dismiss uses the shell.
ArgumentResult<StateContext> state_context(const CommandCall& call) {
  auto capture = TRY(ipc::managed<QuickCaptureRuntimeState>(call.shell, call.arguments, "state"));
  return StateContext{call.shell, call.call.window_label, *capture};
}

// The application state is looked up first, so when both objects are absent the failure concerns
// "state" and not "captureState".
ArgumentResult<SaveContext> save_context(const CommandCall& call) {
  auto app = TRY(ipc::managed<state::AppState>(call.shell, call.arguments, "state"));
  auto capture = TRY(ipc::managed<QuickCaptureRuntimeState>(call.shell, call.arguments, "captureState"));
  return SaveContext{call.shell, call.call.window_label, *app, *capture};
}

CommandOutcome failure(CommandError error) { return std::unexpected(CommandFailure(std::move(error))); }

CommandOutcome open(const AppContext& context, const CommandArguments&) {
  // Asked of the shell directly and not through managed(), so that its absence gets the
  // local-state error below.
  state::AppState* app = context.shell.state<state::AppState>().get();
  if (app == nullptr) {
    // The application state joins at set-up; before that nothing can open.
    return failure(CommandError::make(state::kLocalStateUnavailable, "application state is unavailable"));
  }
  return ipc::null_or_error(qc::open_quick_capture(context.windows(), context.window, *app));
}

CommandOutcome focus(const AppContext& context, const CommandArguments&) {
  return ipc::null_or_error(qc::focus_quick_capture(context.windows(), context.window));
}

CommandOutcome preload(const AppContext& context, const CommandArguments&) {
  return ipc::null_or_error(qc::preload_quick_capture(context.windows(), context.window));
}

CommandOutcome renderer_ready(const AppContext& context, const CommandArguments&) {
  return ipc::null_or_error(qc::quick_capture_renderer_ready(context.windows(), context.window));
}

CommandOutcome peek(const StateContext& context, const CommandArguments&) {
  // The result has two layers: the outer one may hold an error, the inner one may be empty. Empty
  // means that no update is waiting and answers null, so the page must tell null from a failure.
  auto pending = qc::peek_quick_capture_update(context.capture, context.window);
  if (!pending) return failure(std::move(pending).error());
  if (!*pending) return ipc::null_answer();
  return qc::pending_update_json(**pending);
}

// Arguments: "documentId" (text), "documentRevision" (64-bit signed).
CommandOutcome ack(const StateContext& context, const CommandArguments& arguments) {
  std::string document_id = TRY(arguments.text("documentId"));
  std::int64_t revision = TRY(arguments.integer("documentRevision"));
  auto acknowledged = qc::ack_quick_capture_update(context.capture, context.window, document_id, revision);
  if (!acknowledged) return failure(std::move(acknowledged).error());
  // Answers are JSON text, so the boolean is spelled out. A "false" is a successful answer, apart
  // from the error returned above.
  return std::string(*acknowledged ? "true" : "false");
}

// Needs neither the application state nor the panel's entry, which keeps it fit for its Read kind
// in the table.
CommandOutcome status(const StateContext& context, const CommandArguments&) {
  auto answer = qc::quick_capture_status(context.capture, context.window);
  if (!answer) return failure(std::move(answer).error());
  return qc::status_json(*answer);
}

// Arguments: "preserveSession" (bool).
CommandOutcome dismiss(const StateContext& context, const CommandArguments& arguments) {
  // Has no default here: a call without a usable value ends with an argument error and dismisses
  // nothing.
  bool preserve = TRY(arguments.boolean("preserveSession"));
  return ipc::null_or_error(
      qc::dismiss_quick_capture(context.shell, context.capture, context.window, preserve));
}

// Arguments: "captureId", "kind", "content", "capturedAt" (texts, kind a
// QuickCaptureKind), "sourceApplication" (optional text).
CommandOutcome save(const SaveContext& context, const CommandArguments& arguments) {
  // The fields are read one by one and the first bad one ends the call, so an incomplete request
  // never reaches the save.
  qc::QuickCaptureSave request;
  request.capture_id = TRY(arguments.text("captureId"));
  // Defined further down, outside the unnamed namespace; the declaration in the header makes it
  // known here.
  request.kind = TRY(kind_argument(arguments));
  request.content = TRY(arguments.text("content"));
  request.captured_at = TRY(arguments.text("capturedAt"));
  request.source_application = TRY(arguments.optional_text("sourceApplication"));
  auto result = qc::save_quick_capture(context.shell, context.window, context.app, context.capture, request);
  if (!result) return failure(std::move(result).error());
  return qc::mutation_result_json(*result);
}

}  // namespace

ArgumentResult<QuickCaptureKind> kind_argument(const CommandArguments& arguments) {
  constexpr std::string_view kKey = "kind";
  const core::json::Node* node = TRY(arguments.value(kKey));
  auto by_name = [&](const std::string& name) -> ArgumentResult<QuickCaptureKind> {
    for (std::size_t i = 0; i < kKindNames.size(); ++i) {
      if (name == kKindNames[i]) return static_cast<QuickCaptureKind>(i);
    }
    return std::unexpected(
        arguments.invalid_value(kKey, core::json::unknown_variant(name, kKindNames).message));
  };
  if (node->type == core::json::NodeType::String) return by_name(node->text);
  // The size test also guards front(), which must not be called on an empty list of members.
  if (node->type == core::json::NodeType::Object && node->members.size() == 1) {
    const core::json::Member& member = node->members.front();
    QuickCaptureKind kind = TRY(by_name(member.key));
    if (!member.value.is_null()) {
      return std::unexpected(
          arguments.invalid_value(kKey, core::json::invalid_type(member.value, "unit variant").message));
    }
    return kind;
  }
  // Reached by a number, a boolean or an array, and by an object with no key or more than one.
  return std::unexpected(
      arguments.invalid_value(kKey, core::json::invalid_type(*node, "enum QuickCaptureKind").message));
}

// Pairs each handler with the builder of the context type it takes. The window masks differ by
// command: the panel alone may report its renderer ready, both windows may ask the status, dismiss
// and save, and the rest belong to the main window.
std::vector<ipc::CommandDefinition> quick_capture_commands() {
  using ipc::kMainWindow;
  using ipc::kQuickCaptureWindow;
  using ipc::with_context;
  constexpr std::size_t kLimit = kQuickCaptureBodyLimit;
  constexpr CommandKind kSync = CommandKind::Synchronous;
  return {
      {"open_quick_capture", kSync, kMainWindow, with_context(app_context, open), kLimit},
      {"focus_quick_capture", kSync, kMainWindow, with_context(app_context, focus), kLimit},
      {"preload_quick_capture", kSync, kMainWindow, with_context(app_context, preload), kLimit},
      {"peek_quick_capture_update", kSync, kMainWindow, with_context(state_context, peek), kLimit},
      {"ack_quick_capture_update", kSync, kMainWindow, with_context(state_context, ack), kLimit},
      // It reads only the capture's state: it answers beside the line, so
      // that the main window's close question (which counts the panel's
      // draft) never waits behind a save that waits for another process.
      {"quick_capture_status", CommandKind::Read, kMainWindow | kQuickCaptureWindow,
       with_context(state_context, status), kLimit},
      {"dismiss_quick_capture", kSync, kMainWindow | kQuickCaptureWindow,
       with_context(state_context, dismiss), kLimit},
      {"quick_capture_renderer_ready", kSync, kQuickCaptureWindow, with_context(app_context, renderer_ready),
       kLimit},
      {"save_quick_capture", kSync, kMainWindow | kQuickCaptureWindow, with_context(save_context, save),
       kLimit},
  };
}

}  // namespace orvo::desktop::commands::quick_capture
