#pragma once
// The sync round a companion sync runs right after the service imported:
// the signed-in account's workspace, registered and synced once under the
// account-bound store access, on the calling thread.

#include "desktop/command_error.h"
#include "desktop/state/app_state.h"

namespace orvo::desktop::app {

[[nodiscard]] CommandResult<void> companion_follow_up_round(state::AppState& state);

// Hands companion_follow_up_round to the companion sync command.
void install_companion_follow_up_round();

}  // namespace orvo::desktop::app
