#pragma once
// The application's store access for one account sync pass: every store
// step the sync engine takes goes through it, under the same three locks as
// the other account-bound steps, and is refused once the active profile no
// longer has the identity captured at the start of the pass. Its failures
// are the sync engine's own (ProfileChanged, LocalStateUnavailable, Storage);
// nothing is recorded here.

#include "desktop/state/account_repository.h"
#include "desktop/state/app_state.h"
#include "desktop/workspace_sync/sync_engine.h"

namespace orvo::desktop::app {

class ActiveWorkspaceSyncRepositoryAccess final : public workspace_sync::WorkspaceSyncRepositoryAccess {
 public:
  ActiveWorkspaceSyncRepositoryAccess(state::AppState& state, state::WorkspaceSyncProfileFence fence)
      : m_state(&state), m_fence(std::move(fence)) {}

  const state::WorkspaceSyncProfileFence& fence() const { return m_fence; }

  // A poisoned lock: LocalStateUnavailable; the identity unreadable: Storage;
  // the fence test failed: ProfileChanged. The step runs only after the test
  // passed, with the store mutex and the transition read side held.
  [[nodiscard]] workspace_sync::SyncResult<void> with_repository(const Step& step) override;

 private:
  state::AppState* m_state;
  state::WorkspaceSyncProfileFence m_fence;
};

}  // namespace orvo::desktop::app
