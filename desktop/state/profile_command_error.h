#pragma once
// The command error of a failed profile switch: one code and message for
// every kind of profile error, the kind told apart only by the recorded
// diagnostic's event code. The profile error's own text never reaches the
// person.

#include <string_view>

#include "desktop/command_error.h"
#include "desktop/workspace_profiles/workspace_profile_error.h"

namespace orvo::desktop::state {

inline constexpr std::string_view kWorkspaceProfileErrorCode = "WORKSPACE_PROFILE_ERROR";
inline constexpr std::string_view kWorkspaceProfileErrorMessage = "本地工作区切换未完成，请重试。";
inline constexpr std::string_view kWorkspaceProfileCategory = "workspace_profile";

// Records "workspace_profile"/<the kind's event code> and answers
// "WORKSPACE_PROFILE_ERROR" with its message and the diagnostic's id.
[[nodiscard]] CommandError profile_command_error(const workspace_profiles::WorkspaceProfileError& error);

}  // namespace orvo::desktop::state
