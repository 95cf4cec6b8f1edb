#pragma once
// The account commands the page drives: the phone-code sign-in one step per
// command, the session resolution that puts the application on the
// account's or the guest workspace, keeping the sign-in, the nickname, the
// organization, both logouts and their retry, and the gateway overview.
//
// Every handler decodes its injected values first ("app", "state",
// "captureState"), then the page's keys; runs its blocking body on the worker
// that serves the call, with a shared handle of the account runtime and owned
// copies of its arguments; and answers once. A body that ends without a
// result (an exception) answers "ACCOUNT_RUNTIME_ERROR" with the command's own
// text, and the handler's later steps are skipped. No two account
// transitions interleave: each takes the quick-capture account-transition
// slot, which an open capture draft also refuses.

#include <functional>
#include <string_view>
#include <vector>

#include "desktop/ipc/command_definition.h"

namespace orvo::desktop::commands::account {

// The session of an application state without an account runtime.
inline constexpr std::string_view kGuestSessionJson =
    R"({"status":"guest","configured":false,"logoutCleanupPending":false})";

// Where a logout command stops when the crash point is armed: the local half
// is done and its intent durable, the revocation not yet asked for.
inline constexpr std::string_view kLogoutLocalHalfStep = "logout.local_half_done";

[[nodiscard]] std::vector<ipc::CommandDefinition> account_commands();

// Tests: runs first in every blocking body with the command's name; an
// exception it throws stands for a body that ended without a result.
// Empty: none.
void set_blocking_body_fault_for_test(std::function<void(std::string_view command)> fault);

}  // namespace orvo::desktop::commands::account
