#include "desktop/app/active_sync_repository_access.h"
#include "storage/guest_claim/guest_claim_store.h"

#include <utility>

namespace orvo::desktop::app {

using workspace_sync::SyncResult;
using workspace_sync::WorkspaceSyncError;
using workspace_sync::WorkspaceSyncErrorKind;

SyncResult<void> ActiveWorkspaceSyncRepositoryAccess::with_repository(const Step& step) {
  const auto unavailable = [] {
    return std::unexpected(WorkspaceSyncError::of(WorkspaceSyncErrorKind::LocalStateUnavailable));
  };
  auto transition = m_state->profile_transition().read_unless_poisoned();
  if (!transition) return unavailable();
  auto store = state::lock_unless_poisoned(m_state->repository());
  if (!store || !**store) return unavailable();
  {
    auto active = state::lock_unless_poisoned(m_state->active_workspace_profile());
    if (!active || !**active) return unavailable();
    auto identity = (**store)->guest_claims().profile_state();
    if (!identity) return std::unexpected(WorkspaceSyncError::from_storage(std::move(identity).error()));
    // Locking or unlocking a profile changes its generation, so the locked
    // flag needs no test of its own.
    if (!state::fence_identity_matches(***active, *identity, m_fence, false))
      return std::unexpected(WorkspaceSyncError::of(WorkspaceSyncErrorKind::ProfileChanged));
  }
  // The store mutex and the transition read side stay held while the step runs.
  return step(***store);
}

}  // namespace orvo::desktop::app
