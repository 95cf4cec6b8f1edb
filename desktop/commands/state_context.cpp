/*
 * Fetches the application state from the shell's managed values for the command handlers, or
 * passes on the lookup's failure.
 */
#include "desktop/commands/state_context.h"

#include "core/result.h"

namespace orvo::desktop::commands {

ipc::ArgumentResult<StateContext> state_context(const ipc::CommandCall& call) {
  auto state = TRY(ipc::managed<state::AppState>(call.shell, call.arguments, "state"));
  return StateContext{*state};
}

}  // namespace orvo::desktop::commands
