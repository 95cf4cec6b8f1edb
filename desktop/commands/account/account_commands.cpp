#include "desktop/commands/account/account_commands.h"

#include <string>

#include "desktop/commands/body_limits.h"
#include "desktop/ipc/command_table.h"

namespace orvo::desktop::commands::account {
namespace {

using ipc::CommandCall;
using ipc::CommandKind;
using ipc::CommandOutcome;

// The account runtime's session replaces this answer once the account client exists.
CommandOutcome get_account_session(const CommandCall&) { return std::string(kGuestSessionJson); }

}  // namespace

std::vector<ipc::CommandDefinition> account_commands() {
  return {
      {"get_account_session", CommandKind::Synchronous, ipc::kMainWindow, get_account_session,
       kAccountBodyLimit},
  };
}

}  // namespace orvo::desktop::commands::account
