#include "desktop/app/companion_round.h"

#include "core/result.h"
#include "desktop/account_runtime/account_runtime.h"
#include "desktop/app/active_sync_repository_access.h"
#include "desktop/commands/lirra/lirra_commands.h"
#include "desktop/state/account_repository.h"
#include "desktop/workspace_sync/sync_access.h"
#include "desktop/workspace_sync/sync_command_error.h"

namespace orvo::desktop::app {

CommandResult<void> companion_follow_up_round(state::AppState& state) {
  std::string user_id = TRY(state::active_account_user_id(state));
  auto runtime = state.account_runtime();
  if (!runtime)
    return std::unexpected(account::account_error(account::AccountClientError::InvalidConfiguration));
  state::WorkspaceSyncProfileFence fence = TRY(state::active_workspace_sync_profile_fence(state, user_id));
  auto context = runtime->active_workspace_sync_context(user_id);
  if (!context) return std::unexpected(account::account_error(context.error()));
  workspace_sync::WorkspaceSyncEngine engine =
      TRY(workspace_sync::workspace_sync_engine_from_context(*context));
  if (auto registered = engine.register_device(account::kGatewayDeviceName, account::kGatewayDevicePlatform,
                                               account::kGatewayAppVersion);
      !registered) {
    return std::unexpected(workspace_sync::sync_command_error(std::move(registered).error()));
  }
  ActiveWorkspaceSyncRepositoryAccess access(state, fence);
  if (auto round = engine.sync_once_with_access(access, fence.remote_workspace_id); !round)
    return std::unexpected(workspace_sync::sync_command_error(std::move(round).error()));
  return {};
}

void install_companion_follow_up_round() {
  commands::lirra::set_lirra_follow_up_round(
      [](state::AppState& state) { return companion_follow_up_round(state); });
}

}  // namespace orvo::desktop::app
