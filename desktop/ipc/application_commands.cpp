#include "desktop/ipc/application_commands.h"

#include "desktop/app/main_window_startup.h"
#include "desktop/app/titlebar_runtime.h"
#include "desktop/ipc/appearance_commands.h"

namespace orvo::desktop::ipc {
namespace {

using platform::shell::Invocation;

// Each handler: managed state first, then the named arguments in the order of
// the body's parameters; the first failure answers the call.

void handle_main_startup_shell_ready(Invocation& invocation) {
  CommandArguments arguments(invocation.call.command, invocation.call.body);
  auto state = managed<app::MainWindowStartupState>(invocation, arguments, "state");
  if (!state) return answer_argument_error(invocation, state.error());
  answer_result(invocation,
                app::main_startup_shell_ready(invocation.call.window_label, *invocation.shell, **state));
}

void handle_sync_main_window_traffic_lights(Invocation& invocation) {
  CommandArguments arguments(invocation.call.command, invocation.call.body);
  auto state = managed<app::TitlebarRuntimeState>(invocation, arguments, "state");
  if (!state) return answer_argument_error(invocation, state.error());
  auto zoom_factor = arguments.number("zoomFactor");
  if (!zoom_factor) return answer_argument_error(invocation, zoom_factor.error());
  answer_result(invocation, app::sync_main_window_traffic_lights(invocation.call.window_label,
                                                                 *invocation.shell, **state, *zoom_factor));
}

}  // namespace

const CommandTable& application_command_table() {
  static const CommandTable table({
      {"initialize_appearance_session_snapshot", CommandKind::Synchronous,
       handle_initialize_appearance_session_snapshot},
      {"main_startup_shell_ready", CommandKind::Synchronous, handle_main_startup_shell_ready},
      {"plugin:window|set_theme", CommandKind::Synchronous, handle_set_window_theme},
      {"set_appearance_session_snapshot", CommandKind::Synchronous, handle_set_appearance_session_snapshot},
      {"sync_main_window_traffic_lights", CommandKind::Synchronous, handle_sync_main_window_traffic_lights},
  });
  return table;
}

}  // namespace orvo::desktop::ipc
