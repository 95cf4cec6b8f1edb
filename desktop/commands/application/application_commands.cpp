#include "desktop/commands/application/application_commands.h"

#include "core/result.h"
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

ArgumentResult<StartupContext> startup_context(const CommandCall& call) {
  auto state = TRY(ipc::managed<main_window::MainWindowStartupState>(call.shell, call.arguments, "state"));
  return StartupContext{call.shell, call.call.window_label, *state};
}

ArgumentResult<TitlebarContext> titlebar_context(const CommandCall& call) {
  auto state = TRY(ipc::managed<main_window::TitlebarRuntimeState>(call.shell, call.arguments, "state"));
  return TitlebarContext{call.shell, call.call.window_label, *state};
}

CommandOutcome main_startup_shell_ready(const StartupContext& context, const CommandArguments&) {
  return ipc::null_or_error(
      main_window::main_startup_shell_ready(context.window, context.shell, context.startup));
}

CommandOutcome sync_main_window_traffic_lights(const TitlebarContext& context,
                                               const CommandArguments& arguments) {
  double zoom_factor = TRY(arguments.number("zoomFactor"));
  return ipc::null_or_error(main_window::sync_main_window_traffic_lights(context.window, context.shell,
                                                                         context.titlebar, zoom_factor));
}

}  // namespace

std::vector<ipc::CommandDefinition> application_commands() {
  using ipc::kMainWindow;
  using ipc::with_context;
  constexpr std::size_t kLimit = kApplicationBodyLimit;
  return {
      {"main_startup_shell_ready", CommandKind::Synchronous, kMainWindow,
       with_context(startup_context, main_startup_shell_ready), kLimit},
      {"sync_main_window_traffic_lights", CommandKind::Synchronous, kMainWindow,
       with_context(titlebar_context, sync_main_window_traffic_lights), kLimit},
  };
}

}  // namespace orvo::desktop::commands::application
