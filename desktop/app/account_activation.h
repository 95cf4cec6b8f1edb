#pragma once
// Activating a signed-in account's profile: the account runtime's profile
// switch. It keeps the account's active profile, installs the account's
// existing profile, merges the guest workspace into it, or turns the guest
// workspace into the account's new profile; interrupted claims are resumed
// from their journals (guest_claims.h). Key recovery, the sync pass after a
// switch and the marking of synced claims are best effort: they never fail
// the switch and record their own diagnostics.
//
// Threads and locks: one worker of the blocking pool runs an activation from
// start to end. It takes the profile-transition lock for writing, then the
// "document repository" mutex, and holds both to the end, across the calls
// to the sync service; no account-bound command, round or other switch runs
// meanwhile.

#include <memory>
#include <string_view>

#include "desktop/account_runtime/account_runtime.h"
#include "desktop/command_error.h"
#include "desktop/profile_installation/profile_installation.h"
#include "desktop/workspace_profiles/profile_records.h"
#include "storage/guest_claim/guest_claim_records.h"

namespace orvo::storage {
class ProfileStore;
}
namespace orvo::desktop::state {
class AppState;
}
namespace orvo::desktop::workspace_sync {
class WorkspaceSyncEngine;
class WorkspaceSyncApi;
}  // namespace orvo::desktop::workspace_sync
namespace orvo::desktop::app {

// The account runtime's profile switch: activate_authenticated_profile over
// the application state, held weakly because the state owns the runtime.
[[nodiscard]] account_runtime::AuthenticatedProfileSwitch account_profile_switch(
    std::weak_ptr<state::AppState> state);

// The entry the account runtime calls once the sign-in is confirmed: a
// context of another user is ACCOUNT_SESSION_CHANGED before anything is
// locked; no engine (SYNC_NOT_CONFIGURED, or the engine's refusal) activates
// nothing.
[[nodiscard]] CommandResult<void> activate_authenticated_profile(
    state::AppState& state, std::string_view user_id, const account_runtime::WorkspaceSyncContext& context);

// The body, with a ready engine.
[[nodiscard]] CommandResult<void> activate_authenticated_profile_with_sync(
    state::AppState& state, std::string_view user_id, const workspace_sync::WorkspaceSyncEngine& engine);

// Finishes a claim into a new account that stopped after the guest directory
// had become the account directory (its database still says guest). Answers
// the account store's state; still guest when no journal matches its content.
[[nodiscard]] CommandResult<storage::ProfileState> resume_account_profile(
    state::AppState& state, const workspace_sync::WorkspaceSyncEngine& engine, std::string_view user_id,
    storage::ProfileStore& account_store);

// Fetches the workspace key once and keeps its version in the profile state
// (the bytes are wiped at once). True when stored; every failure recorded.
[[nodiscard]] bool recover_account_key_best_effort(state::AppState& state,
                                                   workspace_sync::WorkspaceSyncApi& api,
                                                   storage::ProfileStore& store, std::string_view user_id,
                                                   std::string_view remote_workspace_id);

// The guest directory becomes the account's new profile directory; the
// claim is registered and committed before the account profile is installed.
// A failure once the directory was handed over installs the fresh guest.
// REQUIRES: transition lock held for writing, `slot` from the held store guard.
[[nodiscard]] CommandResult<void> claim_guest_into_new_account(
    state::AppState& state, const workspace_sync::WorkspaceSyncEngine& engine, std::string_view user_id,
    const workspace_profiles::WorkspaceProfile& guest, const storage::GuestClaimBundle& bundle,
    profile_installation::RepositorySlot& slot);

// The guest's content is merged into the account's existing profile, the
// guest is retired for a fresh one and the account profile installed; the
// claim is registered then or by a later round. Same precondition.
[[nodiscard]] CommandResult<void> claim_guest_into_existing_account(
    state::AppState& state, const workspace_sync::WorkspaceSyncEngine& engine, std::string_view user_id,
    const workspace_profiles::WorkspaceProfile& guest, const storage::GuestClaimBundle& bundle,
    const workspace_profiles::WorkspaceProfile& account, storage::ProfileStore account_store,
    profile_installation::RepositorySlot& slot);

}  // namespace orvo::desktop::app
