/*
 * Turns a profile error into a diagnosed command error with fixed code, message and category,
 * taking only the event code from the error.
 */
#include "desktop/state/profile_command_error.h"

namespace orvo::desktop::state {

CommandError profile_command_error(const workspace_profiles::WorkspaceProfileError& error) {
  return CommandError::diagnosed_with_context(kWorkspaceProfileErrorCode, kWorkspaceProfileErrorMessage,
                                              kWorkspaceProfileCategory, error.event_code(),
                                              DiagnosticFacts{});
}

}  // namespace orvo::desktop::state
