#pragma once
// The sync round a companion sync runs right after the service imported:
// one round of the active account workspace, as the background loop runs it,
// on the calling thread.

#include "desktop/command_error.h"
#include "desktop/state/app_state.h"

namespace orvo::desktop::app {

[[nodiscard]] CommandResult<void> companion_follow_up_round(state::AppState& state);

// Hands companion_follow_up_round to the companion sync command.
void install_companion_follow_up_round();

}  // namespace orvo::desktop::app
