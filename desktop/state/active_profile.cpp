/*
 * Copies the installed profile record while its mutex is held and answers the copy, turning a
 * poisoned lock or an empty slot into an error instead.
 */
#include "desktop/state/active_profile.h"

#include "core/result.h"

namespace orvo::desktop::state {
namespace {

constexpr std::string_view kNoActiveProfileMessage = "active workspace profile is unavailable";

}  // namespace

CommandResult<workspace_profiles::WorkspaceProfile> active_profile(AppState& app) {
  auto guard = TRY(lock(app.active_workspace_profile(), kActiveWorkspaceProfileLockName));
  if (!*guard) return std::unexpected(CommandError::make(kLocalStateUnavailable, kNoActiveProfileMessage));
  return (*guard)->clone();
}

}  // namespace orvo::desktop::state
