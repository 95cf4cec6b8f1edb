/*
 * Connects the start-up, title-bar and client-debug commands to the code that carries them out.
 * The first two get their managed state through a context builder and answer null or an error. The
 * debug commands take the raw call, use the object from client_debug::runtime() and answer with
 * the settings. All of them pass on the label of the calling window.
 */
#include "desktop/commands/application/application_commands.h"

#include "core/result.h"
#include "desktop/client_debug/client_debug.h"
#include "desktop/commands/body_limits.h"
#include "desktop/ipc/command_table.h"
#include "desktop/main_window/main_window_startup.h"
#include "desktop/main_window/titlebar_runtime.h"

namespace orvo::desktop::commands::application {
namespace {

using ipc::ArgumentResult;
using ipc::CommandArguments;
using ipc::CommandCall;
using ipc::CommandKind;
using ipc::CommandOutcome;

// Borrows everything it holds: the label is a view and the rest are references, so it must not be
// kept after the call.
struct StartupContext {
  platform::shell::Shell& shell;
  std::string_view window;
  main_window::MainWindowStartupState& startup;
};

struct TitlebarContext {
  platform::shell::Shell& shell;
  std::string_view window;
  main_window::TitlebarRuntimeState& titlebar;
};

// The state type in the template argument selects the managed object; this builder and
// titlebar_context differ only in that type, so a handler must be paired with the builder of its
// own context.
ArgumentResult<StartupContext> startup_context(const CommandCall& call) {
  auto state = TRY(ipc::managed<main_window::MainWindowStartupState>(call.shell, call.arguments, "state"));
  return StartupContext{call.shell, call.call.window_label, *state};
}

ArgumentResult<TitlebarContext> titlebar_context(const CommandCall& call) {
  auto state = TRY(ipc::managed<main_window::TitlebarRuntimeState>(call.shell, call.arguments, "state"));
  return TitlebarContext{call.shell, call.call.window_label, *state};
}

// Reads no arguments; the unnamed parameter is there to match the form with_context is given for
// the other handlers.
CommandOutcome main_startup_shell_ready(const StartupContext& context, const CommandArguments&) {
  return ipc::null_or_error(
      main_window::main_startup_shell_ready(context.window, context.shell, context.startup));
}

CommandOutcome sync_main_window_traffic_lights(const TitlebarContext& context,
                                               const CommandArguments& arguments) {
  // Decoded before the runtime is called, so a missing or non-numeric factor leaves the title bar
  // as it was. The range of the number is not checked here.
  double zoom_factor = TRY(arguments.number("zoomFactor"));
  return ipc::null_or_error(main_window::sync_main_window_traffic_lights(context.window, context.shell,
                                                                         context.titlebar, zoom_factor));
}

// The settings as the command answers them, or the body's error.
CommandOutcome settings_or_error(const CommandResult<client_debug::ClientDebugSettings>& result) {
  // Both debug handlers end here, so setting the flag answers with a settings object just as
  // reading it does, and the caller needs no second call to learn the result.
  if (!result) return std::unexpected(ipc::CommandFailure(result.error()));
  return result->to_json();
}

// Takes the CommandCall directly because it needs no managed state from the shell; the window
// label and the arguments both come from the call.
CommandOutcome set_client_debug_enabled(const CommandCall& call) {
  bool enabled = TRY(call.arguments.boolean("enabled"));
  return settings_or_error(
      client_debug::set_client_debug_enabled(client_debug::runtime(), call.call.window_label, enabled));
}

CommandOutcome get_client_debug_settings(const CommandCall& call) {
  return settings_or_error(
      client_debug::get_client_debug_settings(client_debug::runtime(), call.call.window_label));
}

}  // namespace

// The debug handlers are listed without with_context since they already accept a CommandCall;
// wrapping them would require a context type they do not have.
std::vector<ipc::CommandDefinition> application_commands() {
  using ipc::kMainWindow;
  using ipc::with_context;
  constexpr std::size_t kLimit = kApplicationBodyLimit;
  return {
      {"main_startup_shell_ready", CommandKind::Synchronous, kMainWindow,
       with_context(startup_context, main_startup_shell_ready), kLimit},
      {"sync_main_window_traffic_lights", CommandKind::Synchronous, kMainWindow,
       with_context(titlebar_context, sync_main_window_traffic_lights), kLimit},
      {"set_client_debug_enabled", CommandKind::Synchronous, kMainWindow, set_client_debug_enabled, kLimit},
      {"get_client_debug_settings", CommandKind::Synchronous, kMainWindow, get_client_debug_settings, kLimit},
  };
}

}  // namespace orvo::desktop::commands::application
