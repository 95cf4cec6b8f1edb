/*
 * Links the companion sync command to the background sync round through a registered callback;
 * only the round's result is passed back, its changed flag dropped.
 */
#include "desktop/app/companion_round.h"

#include "desktop/app/background_sync.h"
#include "desktop/commands/lirra/lirra_commands.h"

namespace orvo::desktop::app {

CommandResult<void> companion_follow_up_round(state::AppState& state) {
  return sync_active_account_round(state).result;
}

void install_companion_follow_up_round() {
  commands::lirra::set_lirra_follow_up_round(
      [](state::AppState& state) { return companion_follow_up_round(state); });
}

}  // namespace orvo::desktop::app
