#pragma once
// Crash points of the profile transitions, for the crash tests: once enabled
// (test programs and driven "--automation" runs only), a step whose name the
// environment variable ORVO_PLEN_TEST_KILL_AFTER_PROFILE_STEP holds kills the
// process with SIGKILL right after that step, as a power cut would. Disabled,
// a crash point costs one atomic load. Any thread.

#include <string_view>

namespace orvo::desktop::workspace_profiles {

inline constexpr std::string_view kKillAfterProfileStepVariable = "ORVO_PLEN_TEST_KILL_AFTER_PROFILE_STEP";

// Lets crash points read the variable from now on.
void enable_profile_failpoints();

// SIGKILLs the process when enabled and the variable names `step`.
void profile_failpoint(std::string_view step);

}  // namespace orvo::desktop::workspace_profiles
