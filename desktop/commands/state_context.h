#pragma once
// The context most command handlers take: the application state, the
// shell's managed state read under the argument name "state".

#include "desktop/ipc/command_table.h"
#include "desktop/state/app_state.h"

namespace orvo::desktop::commands {

struct StateContext {
  state::AppState& state;
};

[[nodiscard]] ipc::ArgumentResult<StateContext> state_context(const ipc::CommandCall& call);

}  // namespace orvo::desktop::commands
