#pragma once
// The account runtime's view of the application state: its guest workspace
// is the state's guest profile, prepared and installed under the state's
// locks, a settled session marks the state's workspace ready, and a change of
// identity cancels and forgets the own-key provider's calls and quota marks.

#include <memory>

#include "desktop/account_runtime/account_runtime.h"
#include "desktop/state/app_state.h"

namespace orvo::desktop::profile_installation {

class AppStateWorkspaceHost final : public account_runtime::AccountWorkspaceHost {
 public:
  explicit AppStateWorkspaceHost(state::AppState& state) : m_state(state) {}

  [[nodiscard]] CommandResult<std::unique_ptr<account_runtime::PreparedGuestWorkspace>>
  prepare_guest_profile() override;
  void clear_own_key_state() override;
  void mark_workspace_ready() override { m_state.set_workspace_ready(); }

 private:
  state::AppState& m_state;
};

}  // namespace orvo::desktop::profile_installation
