/*
 * Connects the appearance commands to the appearance runtime. A builder turns the call into a
 * context, the handler decodes its arguments and calls the runtime, and as_text_failure converts a
 * runtime error into the ArgumentError that TRY can return. The two snapshot commands work on one
 * shared AppearanceSessionState, while the theme command needs only the shell.
 */
#include "desktop/commands/appearance/appearance_commands.h"

#include "core/result.h"
#include "desktop/appearance_runtime/appearance_session.h"
#include "desktop/appearance_runtime/window_theme.h"
#include "desktop/commands/body_limits.h"
#include "desktop/ipc/command_table.h"

namespace orvo::desktop::commands::appearance {
namespace {

using appearance_runtime::AppearanceSessionSnapshot;
using appearance_runtime::AppearanceSessionState;
using ipc::ArgumentError;
using ipc::ArgumentResult;
using ipc::CommandArguments;
using ipc::CommandCall;
using ipc::CommandKind;
using ipc::CommandOutcome;

// What the session commands need: the application handle, the calling window
// and the shared appearance session.
struct SessionContext {
  platform::shell::Shell& shell;
  // A view, not a copy of the label, so the context is good only for as long as the call that
  // supplied it.
  std::string_view window;
  AppearanceSessionState& session;
};

// What the window-theme command needs.
struct WindowContext {
  platform::shell::Shell& shell;
};

ArgumentResult<SessionContext> session_context(const CommandCall& call) {
  auto state = TRY(ipc::managed<AppearanceSessionState>(call.shell, call.arguments, "state"));
  return SessionContext{call.shell, call.call.window_label, *state};
}

// Has nothing to look up and cannot fail; it returns an ArgumentResult to keep the same form as
// session_context.
ArgumentResult<WindowContext> window_context(const CommandCall& call) { return WindowContext{call.shell}; }

// The appearance bodies fail with plain texts, answered as JSON strings.
template <class T, class E>
ArgumentResult<T> as_text_failure(std::expected<T, E> result) {
  if (!result) {
    // The branch is picked at compile time because the error types differ: a std::string is used
    // as it is, while another type must offer text(). A plain if would not compile for a string,
    // which has no such method.
    if constexpr (std::is_same_v<E, std::string>)
      return std::unexpected(ArgumentError{result.error()});
    else
      return std::unexpected(ArgumentError{std::string(result.error().text())});
  }
  // With a void T there is no value to dereference, so success is an empty result.
  if constexpr (std::is_void_v<T>)
    return {};
  else
    return *std::move(result);
}

// Shared by both snapshot handlers. A missing key and a snapshot the reader refuses are both
// argument errors, and in either case the session is not touched.
ArgumentResult<AppearanceSessionSnapshot> snapshot_argument(const CommandArguments& arguments) {
  const core::json::Node* node = TRY(arguments.value("snapshot"));
  auto snapshot = appearance_runtime::read_appearance_snapshot(*node);
  if (!snapshot) return std::unexpected(arguments.invalid_value("snapshot", snapshot.error().message));
  return *snapshot;
}

CommandOutcome initialize_snapshot(const SessionContext& context, const CommandArguments& arguments) {
  AppearanceSessionSnapshot snapshot = TRY(snapshot_argument(arguments));
  auto update = TRY(as_text_failure(appearance_runtime::initialize_appearance_session_snapshot(
      context.shell, context.window, context.session, snapshot)));
  // The call can succeed without yielding an update; that is answered as null, so the caller has
  // to expect either null or an update object.
  if (!update) return ipc::null_answer();
  return appearance_runtime::appearance_update_json(*update);
}

CommandOutcome set_snapshot(const SessionContext& context, const CommandArguments& arguments) {
  AppearanceSessionSnapshot snapshot = TRY(snapshot_argument(arguments));
  TRY(as_text_failure(
      appearance_runtime::set_appearance_session_snapshot(context.shell, context.session, snapshot)));
  return ipc::null_answer();
}

// Arguments: "label" (the window), "value" ("light", "dark", or null to follow the system).
CommandOutcome set_window_theme(const WindowContext& context, const CommandArguments& arguments) {
  std::string label = TRY(arguments.text("label"));
  std::optional<std::string> value = TRY(arguments.optional_text("value"));
  // The optional goes to the reader whole, so a null value reaches it as an empty optional and not
  // as an argument error from the line above.
  auto theme = appearance_runtime::read_window_theme(value);
  if (!theme) return std::unexpected(arguments.invalid_value("value", theme.error().message));
  // The window to change comes from the "label" argument, not from the calling window as in
  // initialize_snapshot.
  TRY(as_text_failure(appearance_runtime::set_window_theme(context.shell, label, *theme)));
  return ipc::null_answer();
}

}  // namespace

// The window masks differ on purpose of use: both windows may initialize the session snapshot, but
// only the main window may set it.
std::vector<ipc::CommandDefinition> appearance_commands() {
  using ipc::kMainWindow;
  using ipc::kQuickCaptureWindow;
  using ipc::with_context;
  constexpr std::size_t kLimit = kAppearanceBodyLimit;
  return {
      {"initialize_appearance_session_snapshot", CommandKind::Synchronous, kMainWindow | kQuickCaptureWindow,
       with_context(session_context, initialize_snapshot), kLimit},
      {"set_appearance_session_snapshot", CommandKind::Synchronous, kMainWindow,
       with_context(session_context, set_snapshot), kLimit},
      {"plugin:window|set_theme", CommandKind::Synchronous, kMainWindow | kQuickCaptureWindow,
       with_context(window_context, set_window_theme), kLimit},
  };
}

}  // namespace orvo::desktop::commands::appearance
