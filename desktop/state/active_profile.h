#pragma once
// The active workspace profile as a value: a copy read under the "active
// workspace profile" lock, for work that must not hold that lock.

#include "desktop/command_error.h"
#include "desktop/state/app_state.h"

namespace orvo::desktop::state {

// "LOCAL_STATE_UNAVAILABLE" when no profile is installed; the lock's error
// when it is poisoned.
[[nodiscard]] CommandResult<workspace_profiles::WorkspaceProfile> active_profile(AppState& app);

}  // namespace orvo::desktop::state
