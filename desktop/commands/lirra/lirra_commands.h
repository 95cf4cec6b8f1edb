#pragma once
// The companion recorder's link commands: the phone verification that
// yields a link grant, and the five calls to the sync service's companion
// link (link, sync, status, preference, revoke).
//
// Each reads, on the handler's task, which account owns the active
// workspace, and binds its blocking body to that account: the body holds
// the account runtime's identity lock for writing across the service call
// and refuses when another account has signed in meanwhile. A body that ends
// without a result answers "ACCOUNT_RUNTIME_ERROR" (verification) or
// "LIRRA_IMPORT_ERROR" (link commands) with the command's own text. After a
// companion sync, "sync_lirra_import" runs one sync round of the workspace
// on its own task, so the imported transcripts are in the store when it
// answers, and tells every window with "workspace-sync-updated" first.
// The grant and the code are never logged, recorded or written to a file.

#include <functional>
#include <vector>

#include "desktop/command_error.h"
#include "desktop/ipc/command_definition.h"

namespace orvo::desktop::state {
class AppState;
}  // namespace orvo::desktop::state

namespace orvo::desktop::commands::lirra {

[[nodiscard]] std::vector<ipc::CommandDefinition> lirra_commands();

// One sync round of the signed-in account's workspace on the calling
// thread; the application installs it at start-up.
using LirraFollowUpRound = std::function<CommandResult<void>(state::AppState&)>;
void set_lirra_follow_up_round(LirraFollowUpRound round);

}  // namespace orvo::desktop::commands::lirra
