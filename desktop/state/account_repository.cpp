/*
 * Ties work on the store to the account it was started for. take_and_read collects the locks, a
 * copy of the installed profile record and the store's own identity; a pure predicate then
 * compares these with the expected user or fence; on a match the locks are handed to the caller,
 * otherwise they are released with the refusal. active_account_user_id stands apart: it takes two
 * locks one after the other and hands out none.
 */
#include "desktop/state/account_repository.h"

#include <string>

#include "core/result.h"
#include "desktop/state/profile_command_error.h"
#include "storage/guest_claim/guest_claim_store.h"

namespace orvo::desktop::state {

namespace {

// A state made without an installed profile holds neither store nor record.
CommandError unavailable_error(std::string_view name) {
  return CommandError::make(kLocalStateUnavailable, std::string(name) + " is unavailable");
}

CommandError session_changed_error() {
  return CommandError::make(kAccountSessionChangedCode, kAccountSessionChangedMessage);
}

CommandError workspace_profile_error(std::string_view message, std::string_view event_code) {
  return CommandError::diagnosed_with_context(kWorkspaceProfileErrorCode, message, kWorkspaceProfileCategory,
                                              event_code, DiagnosticFacts{});
}

// The profile record and the store's identity must both say account, so a mismatch between the two
// is refused. With check_locked false a locked identity still passes; with it true the same
// identity fails.
bool is_unlocked_account(const workspace_profiles::WorkspaceProfile& profile,
                         const storage::ProfileState& identity, bool check_locked) {
  return profile.is_account() && identity.kind == storage::ProfileKind::Account &&
         !(check_locked && identity.locked);
}

// The three locks in order; the identity is read with all three held and
// the active-profile mutex released before the hold is answered.
struct TestedHold {
  // Declared first, so it is destroyed last: on a refusal the copies go before the locks.
  AccountRepositoryHold hold;
  workspace_profiles::WorkspaceProfile profile;
  storage::ProfileState identity;
};

// Each TRY returns early on failure, and the guards taken so far are then released in reverse
// order.
CommandResult<TestedHold> take_and_read(AppState& state) {
  auto transition = TRY(read_lock(state.profile_transition(), kProfileTransitionLockName));
  auto store = TRY(lock(state.repository(), kDocumentRepositoryLockName));
  // The guard can be valid while the optional behind it is empty, so this test must come before
  // the store is dereferenced below.
  if (!*store) return std::unexpected(unavailable_error(kDocumentRepositoryLockName));
  // Held only for the test: released (first) when this returns.
  auto active = TRY(lock(state.active_workspace_profile(), kActiveWorkspaceProfileLockName));
  if (!*active) return std::unexpected(unavailable_error(kActiveWorkspaceProfileLockName));
  // Read through the store guard before that guard is moved into the hold on the next line.
  auto identity = TRY((*store)->guest_claims().profile_state());
  // The clone is made while the active-profile guard is still alive; that guard ends only after
  // the result has been built.
  return TestedHold{AccountRepositoryHold(std::move(transition), std::move(store)), (*active)->clone(),
                    std::move(identity)};
}

}  // namespace

bool account_identity_matches(const workspace_profiles::WorkspaceProfile& profile,
                              const storage::ProfileState& identity, std::string_view expected_user_id) {
  // The kind is tested before the user, and has_value before the dereference, so an identity that
  // names no user is refused even when the expected id is empty.
  return is_unlocked_account(profile, identity, true) && identity.account_user_id.has_value() &&
         *identity.account_user_id == expected_user_id;
}

bool fence_identity_matches(const workspace_profiles::WorkspaceProfile& profile,
                            const storage::ProfileState& identity, const WorkspaceSyncProfileFence& fence,
                            bool check_locked) {
  // Comparing an optional with a plain string is false when the optional is empty, so a missing
  // user or remote workspace refuses without a separate test. Generation must be equal, not merely
  // newer: a fence taken at 7 fails at 8 even if all the ids still match.
  return profile.profile_id == fence.profile_id && is_unlocked_account(profile, identity, check_locked) &&
         identity.account_user_id == fence.account_user_id &&
         identity.remote_workspace_id == fence.remote_workspace_id && identity.generation == fence.generation;
}

// The inner block lets go of the active-profile mutex before the store mutex is taken, because the
// lock order puts the store first and nesting them this way round would break it. The profile can
// change between the two, so a step that uses the answer still has to pass it to one of the hold
// functions.
CommandResult<std::string> active_account_user_id(AppState& state) {
  {
    auto active = TRY(lock(state.active_workspace_profile(), kActiveWorkspaceProfileLockName));
    if (!*active) return std::unexpected(unavailable_error(kActiveWorkspaceProfileLockName));
    if (!(*active)->is_account())
      return std::unexpected(CommandError::make(kAccountLoginRequiredCode, kAccountLoginRequiredMessage));
  }
  auto store = TRY(lock(state.repository(), kDocumentRepositoryLockName));
  if (!*store) return std::unexpected(unavailable_error(kDocumentRepositoryLockName));
  auto identity = TRY((*store)->guest_claims().profile_state());
  if (!identity.account_user_id)
    return std::unexpected(
        workspace_profile_error(kAccountUserMissingMessage, "active_account_user_missing"));
  return *std::move(identity.account_user_id);
}

CommandResult<AccountRepositoryHold> hold_active_account_repository(AppState& state,
                                                                    std::string_view expected_user_id) {
  auto tested = TRY(take_and_read(state));
  if (!account_identity_matches(tested.profile, tested.identity, expected_user_id))
    return std::unexpected(session_changed_error());
  // Moving the hold out keeps both locks held past this return, until the caller destroys its
  // hold.
  return std::move(tested.hold);
}

CommandResult<AccountRepositoryHold> hold_active_account_repository_at_fence(
    AppState& state, const WorkspaceSyncProfileFence& fence) {
  auto tested = TRY(take_and_read(state));
  if (!fence_identity_matches(tested.profile, tested.identity, fence, true))
    return std::unexpected(session_changed_error());
  return std::move(tested.hold);
}

// The locks end with this call, so the fence is only a snapshot; later steps compare it again
// through hold_active_account_repository_at_fence.
CommandResult<WorkspaceSyncProfileFence> active_workspace_sync_profile_fence(
    AppState& state, std::string_view expected_user_id) {
  auto tested = TRY(take_and_read(state));
  if (!account_identity_matches(tested.profile, tested.identity, expected_user_id))
    return std::unexpected(session_changed_error());
  if (!tested.identity.remote_workspace_id)
    return std::unexpected(
        workspace_profile_error(kAccountWorkspaceMissingMessage, "active_account_workspace_missing"));
  // The expected id can stand in for the stored one, as the account test has just found them
  // equal.
  return WorkspaceSyncProfileFence{tested.profile.profile_id, std::string(expected_user_id),
                                   *std::move(tested.identity.remote_workspace_id),
                                   tested.identity.generation};
}

}  // namespace orvo::desktop::state
