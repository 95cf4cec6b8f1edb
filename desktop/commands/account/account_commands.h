#pragma once
// The account commands. Until the account client exists the application is a
// build without one: "get_account_session" answers the guest session of such
// a build, and the page runs as a guest.

#include <vector>

#include "desktop/ipc/command_definition.h"

namespace orvo::desktop::commands::account {

// The session a build without an account client answers.
inline constexpr std::string_view kGuestSessionJson =
    R"({"status":"guest","configured":false,"logoutCleanupPending":false})";

[[nodiscard]] std::vector<ipc::CommandDefinition> account_commands();

}  // namespace orvo::desktop::commands::account
