// Which profile is active when an activation returns:
//   - the account was already active: it stays, unlocked;
//   - another profile was active: it is locked on the way out and the guest
//     is installed before the guest path runs;
//   - the account has no profile here: the guest directory becomes its
//     profile (claim into a new account), or on a failure after the hand-over
//     the fresh guest is active;
//   - the account has a profile and the guest is pristine: that profile is
//     installed unchanged and the guest stays on disk;
//   - the account has a profile and the guest holds content: the content is
//     merged into it and a fresh guest replaces the old one.
// Every step that talks to the service runs under the transition write lock
// and the store mutex, so nobody sees the placeholder store that stands in
// the slot while profile directories move.
#include "desktop/app/account_activation.h"

#include <utility>
#include <vector>

#include "core/result.h"
#include "desktop/account_runtime/workspace_sync_context.h"
#include "desktop/app/guest_claims.h"
#include "desktop/diagnostic_sink.h"
#include "desktop/local_agent/local_agent_integrations.h"
#include "desktop/state/account_repository.h"
#include "desktop/state/active_profile.h"
#include "desktop/state/app_state.h"
#include "desktop/state/local_agent_runtime.h"
#include "desktop/state/profile_command_error.h"
#include "desktop/state/state_lock.h"
#include "desktop/workspace_commands/repository_access.h"
#include "desktop/workspace_profiles/workspace_profiles.h"
#include "desktop/workspace_sync/sync_access.h"
#include "desktop/workspace_sync/sync_command_error.h"
#include "desktop/workspace_sync/sync_engine.h"
#include "desktop/workspace_sync/sync_envelope.h"
#include "storage/guest_claim/guest_claim_store.h"
#include "storage/profile_store/profile_store.h"
#include "storage/tasks/local_agent_repository.h"

namespace orvo::desktop::app {
namespace {

using profile_installation::RepositorySlot;
using storage::ClaimStatus;
using storage::ProfileKind;
using storage::ProfileState;
using storage::ProfileStore;
using workspace_profiles::WorkspaceProfile;
using workspace_sync::WorkspaceSyncEngine;

constexpr std::string_view kSessionChangedMessage = "登录账号已发生变化，请重试。";
// Shared by two checks that only the event code tells apart: active_account_identity_mismatch for
// the profile already open, cached_account_identity_mismatch for one opened from disk.
constexpr std::string_view kIdentityCheckFailedMessage = "账号工作区身份校验失败，已停止读取。";
constexpr std::string_view kFirstClaimNotGuestMessage = "只有匿名工作区可以执行首次确权。";
constexpr std::string_view kClaimNotGuestMessage = "只有匿名工作区可以执行确权。";
constexpr std::string_view kAccountClaimSubjectMismatchMessage = "账号工作区与匿名确权账号不一致。";
constexpr std::string_view kAccountChangedMessage = "账号工作区在确权期间发生变化。";

// Code and category are fixed and the facts stay empty, so the report carries the event code but
// no user or workspace id.
CommandError profile_identity_error(std::string_view message, std::string_view event_code) {
  return CommandError::diagnosed_with_context(state::kWorkspaceProfileErrorCode, message,
                                              state::kWorkspaceProfileCategory, event_code,
                                              DiagnosticFacts{});
}

// The counterpart of profile_identity_error for a journal that does not fit the claim being
// resumed; it reports under the claim category instead of the profile one.
CommandError claim_journal_error(std::string_view message, std::string_view event_code) {
  return CommandError::diagnosed_with_context(kWorkspaceClaimErrorCode, message, kWorkspaceClaimCategory,
                                              event_code, DiagnosticFacts{});
}

// A successful answer is never null. The pointer is borrowed from the application state, so
// callers use it only within the activation.
CommandResult<const workspace_profiles::WorkspaceProfiles*> profile_manager(state::AppState& state) {
  const auto& profiles = state.workspace_profiles();
  if (!profiles) {
    return std::unexpected(
        CommandError::make(state::kWorkspaceProfileErrorCode, state::kWorkspaceProfileErrorMessage));
  }
  return &*profiles;
}

// A profile state that cannot be read answers false, the same as a guest's.
bool is_account_store(ProfileStore& store) {
  auto identity = store.guest_claims().profile_state();
  return identity && identity->kind == ProfileKind::Account;
}

// Both parts count: a guest profile is bound to nobody, and an account profile only to the user id
// stored in its own database.
bool bound_to(const ProfileState& identity, std::string_view user_id) {
  return identity.kind == ProfileKind::Account && identity.account_user_id == user_id;
}

// Key, one sync pass, then the claims it made safe to call synced; each only
// when the one before succeeded, none able to fail the caller.
void sync_after_switch(state::AppState& state, const WorkspaceSyncEngine& engine, ProfileStore& store,
                       std::string_view user_id, std::string_view remote_workspace_id) {
  if (!recover_account_key_best_effort(state, *engine.api(), store, user_id, remote_workspace_id)) return;
  if (!workspace_sync::sync_account_best_effort(engine, store, remote_workspace_id)) return;
  mark_local_account_claims_synced(state, store);
}

// The account is the active profile already.
CommandResult<void> keep_active_account(state::AppState& state, const WorkspaceSyncEngine& engine,
                                        std::string_view user_id, ProfileStore& store) {
  storage::GuestClaimStore claims = store.guest_claims();
  const ProfileState identity = TRY(claims.profile_state());
  // The caller matched directories only. The database has to name the same user before the profile
  // is unlocked.
  if (!bound_to(identity, user_id))
    return std::unexpected(
        profile_identity_error(kIdentityCheckFailedMessage, "active_account_identity_mismatch"));
  (void)TRY(claims.set_profile_locked(false));
  TRY(resume_pending_account_guest_claims(state, engine, user_id, store));
  // Read again because the resume may have recorded a remote workspace id that `identity`, taken
  // before it, does not show.
  const ProfileState resumed = TRY(claims.profile_state());
  if (resumed.remote_workspace_id)
    sync_after_switch(state, engine, store, user_id, *resumed.remote_workspace_id);
  // Reached without a remote workspace id too: there is nothing to sync with yet, but the
  // activation still succeeds.
  return {};
}

// Leaves an active profile that is not this account's: locked (when it is an
// account's) and replaced by the guest. Answers the guest profile.
CommandResult<WorkspaceProfile> switch_to_guest(state::AppState& state, RepositorySlot& slot) {
  // Has to come first: the install below replaces the store in the slot, and the outgoing profile
  // could no longer be locked through it.
  if (is_account_store(*slot)) (void)TRY(slot->guest_claims().set_profile_locked(true));
  const workspace_profiles::WorkspaceProfiles* profiles = TRY(profile_manager(state));
  auto guest = profiles->guest_profile();
  if (!guest) return std::unexpected(state::profile_command_error(guest.error()));
  // Opened and initialised before the slot is touched, so a failure up to here leaves the previous
  // store installed.
  ProfileStore store = TRY(profile_installation::open_profile_repository(state, *guest));
  (void)TRY(store.guest_claims().initialize_guest_profile());
  // A clone goes to the installation because the record itself is still the answer of this
  // function.
  TRY(profile_installation::install_profile_locked(state, slot, guest->clone(), std::move(store)));
  return std::move(*guest);
}

// The account's existing profile installed as it is, the guest left on disk.
CommandResult<void> install_existing_account(state::AppState& state, const WorkspaceSyncEngine& engine,
                                             std::string_view user_id, const WorkspaceProfile& account,
                                             ProfileStore account_store, RepositorySlot& slot) {
  TRY(resume_pending_account_guest_claims(state, engine, user_id, account_store));
  storage::GuestClaimStore claims = account_store.guest_claims();
  // Read after the resume, so that a remote workspace id recorded by it is already visible to the
  // sync below.
  const ProfileState identity = TRY(claims.profile_state());
  (void)TRY(claims.set_profile_locked(false));
  if (identity.remote_workspace_id)
    sync_after_switch(state, engine, account_store, user_id, *identity.remote_workspace_id);
  // Installed last: an error in one of the steps above returns while the slot still holds the
  // guest's store.
  return profile_installation::install_profile_locked(state, slot, account.clone(), std::move(account_store));
}

// Installs the fresh guest a claim left behind; the cause is answered unless
// the fallback itself fails.
CommandResult<void> fall_back_to_guest(state::AppState& state, RepositorySlot& slot,
                                       const WorkspaceProfile& fresh_guest, CommandError cause) {
  // This function has no successful outcome. Even when the fresh guest goes in, the cause is
  // returned, so callers can hand the result straight on.
  TRY(profile_installation::install_fallback_guest_locked(state, slot, fresh_guest.clone()));
  return std::unexpected(std::move(cause));
}

// Closes the store in the slot (no file of a profile database stays open
// while directories move) and leaves a private in-memory store there.
CommandResult<void> install_placeholder(RepositorySlot& slot) {
  // Created before the assignment, so that a failure here leaves the real store in the slot.
  ProfileStore placeholder = TRY(ProfileStore::in_memory());
  slot = std::move(placeholder);
  return {};
}

// The directory step failed: the current guest goes back in.
CommandResult<void> restore_after(state::AppState& state, RepositorySlot& slot,
                                  const workspace_profiles::WorkspaceProfileError& error) {
  // install_placeholder has already closed the guest's store, so without this step the placeholder
  // would stay in the slot. If restoring fails, that error is answered in place of the directory
  // error.
  TRY(profile_installation::restore_current_guest_locked(state, slot));
  return std::unexpected(state::profile_command_error(error));
}

}  // namespace

account_runtime::AuthenticatedProfileSwitch account_profile_switch(
    std::weak_ptr<state::AppState> weak_state) {
  return [weak_state = std::move(weak_state)](
             std::string_view user_id,
             const account_runtime::WorkspaceSyncContext& context) -> CommandResult<void> {
    // The shared pointer is held until the activation returns, so the state cannot be destroyed
    // underneath it. If the state is already gone, nothing is attempted.
    const std::shared_ptr<state::AppState> state = weak_state.lock();
    if (!state) {
      return std::unexpected(
          CommandError::make(state::kLocalStateUnavailable, "application state is unavailable"));
    }
    return activate_authenticated_profile(*state, user_id, context);
  };
}

CommandResult<void> activate_authenticated_profile(state::AppState& state, std::string_view user_id,
                                                   const account_runtime::WorkspaceSyncContext& context) {
  if (context.user_id != user_id)
    return std::unexpected(CommandError::make(state::kAccountSessionChangedCode, kSessionChangedMessage));
  const WorkspaceSyncEngine engine = TRY(workspace_sync::workspace_sync_engine_from_context(context));
  return activate_authenticated_profile_with_sync(state, user_id, engine);
}

// Chooses the path from what is active, whether the account has a profile here, and what that
// profile's database says. Example: u2's profile is active and u1 signs in. u2 is locked and the
// guest installed; if u1 has a bound profile and the guest is pristine, u1's profile then replaces
// the guest, so one activation installs twice.
CommandResult<void> activate_authenticated_profile_with_sync(state::AppState& state, std::string_view user_id,
                                                             const WorkspaceSyncEngine& engine) {
  // Taken before the store mutex, the same order as in
  // ActiveWorkspaceSyncRepositoryAccess::with_repository. Taking the two in opposite orders could
  // deadlock an activation against a sync step.
  auto transition = TRY(state::write_lock(state.profile_transition()));
  const workspace_profiles::WorkspaceProfiles* profiles = TRY(profile_manager(state));
  auto found = profiles->account_profile(user_id);
  if (!found) return std::unexpected(state::profile_command_error(found.error()));
  const std::optional<WorkspaceProfile> account = std::move(*found);

  auto repository = TRY(state::lock(state.repository(), state::kDocumentRepositoryLockName));
  RepositorySlot& slot = *repository;
  if (!slot) return std::unexpected(workspace_commands::no_store_error());
  // Despite its name this is whichever profile is active now. It is certain to be the guest only
  // after the branch below.
  WorkspaceProfile guest = TRY(state::active_profile(state));
  if (guest.is_account()) {
    // Only the directories are compared here; keep_active_account checks the identity in the
    // database. An account without a profile on this device cannot match and goes through the
    // guest.
    if (account && guest.directory == account->directory)
      return keep_active_account(state, engine, user_id, *slot);
    guest = TRY(switch_to_guest(state, slot));
  }

  // Exported after the possible switch, so the bundle holds the guest's content and not that of
  // another account that was active a moment ago.
  const storage::GuestClaimBundle bundle = TRY(slot->guest_claims().export_guest_claim_bundle());
  // A first sign-in on this device claims the guest even when it is empty:
  // the account's profile is made from it.
  if (!account) return claim_guest_into_new_account(state, engine, user_id, guest, bundle, slot);

  // Opened beside the guest's store, which stays in the slot until one of the paths below replaces
  // it.
  ProfileStore account_store = TRY(profile_installation::open_profile_repository(state, *account));
  ProfileState identity = TRY(account_store.guest_claims().initialize_guest_profile());
  // A guest state inside the account's directory means that the directory was handed over but its
  // database was not yet committed to the account. The journal in that database decides how to go
  // on.
  if (identity.kind == ProfileKind::Guest)
    identity = TRY(resume_account_profile(state, engine, user_id, account_store));
  // Cases for user u1: a state that is still Guest merges, even if the current guest is pristine;
  // Account of u1 merges only when the guest holds content; Account of u1 with a pristine guest
  // goes on to the plain installation; Account of u2 is refused below.
  if (identity.kind == ProfileKind::Guest ||
      (bound_to(identity, user_id) && !guest_claim_is_pristine(bundle))) {
    return claim_guest_into_existing_account(state, engine, user_id, guest, bundle, *account,
                                             std::move(account_store), slot);
  }
  // A state that is still Guest has left through the merge above, so what fails here is an account
  // profile bound to another user.
  if (!bound_to(identity, user_id))
    return std::unexpected(
        profile_identity_error(kIdentityCheckFailedMessage, "cached_account_identity_mismatch"));
  return install_existing_account(state, engine, user_id, *account, std::move(account_store), slot);
}

CommandResult<ProfileState> resume_account_profile(state::AppState& state, const WorkspaceSyncEngine& engine,
                                                   std::string_view user_id, ProfileStore& account_store) {
  storage::GuestClaimStore claims = account_store.guest_claims();
  // Claims from an earlier merge into this profile come first. If finishing them turns the state
  // into Account, the journal lookup below is not needed.
  const std::vector<std::string> pending = TRY(claims.pending_account_guest_claim_ids());
  if (!pending.empty()) {
    TRY(resume_pending_account_guest_claims(state, engine, user_id, account_store));
    ProfileState resumed = TRY(claims.profile_state());
    if (resumed.kind == ProfileKind::Account) return resumed;
  }
  // The claim id is worked out anew from the user and the content now in the store, then used to
  // look up the journal. The lookup therefore finds the claim made for this content, not just the
  // latest one.
  const storage::GuestClaimBundle bundle = TRY(claims.export_guest_claim_bundle());
  const GuestClaimIdentity identity = TRY(guest_claim_identity(user_id, bundle));
  const std::optional<storage::ClaimJournal> journal = TRY(claims.claim_journal(identity.claim_id));
  // No claim of this content: the caller merges the current guest into it.
  if (!journal) return claims.profile_state();
  // Finding the id is not enough: user, source workspace and manifest hash must all agree with the
  // journal before anything is sent to the service or committed.
  if (journal->account_user_id != user_id ||
      journal->guest_workspace_id != bundle.snapshot.source_workspace_id ||
      journal->manifest_hash != identity.manifest_hash) {
    return std::unexpected(
        claim_journal_error(kClaimSubjectMismatchMessage, "claim_journal_identity_mismatch"));
  }
  std::string remote;
  // The journal status tells where to re-enter. Prepared registers with the service, records the
  // answer and commits. RemoteClaimed already has its workspace id, so only the local commit is
  // repeated, without a claim request. A later status just binds the profile again.
  if (journal->status == ClaimStatus::Prepared) {
    auto answer =
        engine.claim_workspace(identity.claim_id, journal->guest_workspace_id, identity.manifest_hash);
    if (!answer) return std::unexpected(workspace_sync::sync_command_error(std::move(answer).error()));
    (void)TRY(claims.record_remote_claim(identity.claim_id, answer->workspace_id));
    (void)TRY(claims.commit_claim_locally_pending_key(identity.claim_id));
    // Moved only now, because record_remote_claim above still reads the id from the answer.
    remote = std::move(answer->workspace_id);
  } else if (!journal->remote_workspace_id) {
    // Past Prepared the journal must carry the workspace id. This test also guards the
    // dereferences in the two branches below.
    return std::unexpected(
        claim_journal_error(kClaimRemoteWorkspaceMissingMessage, "claim_remote_workspace_missing"));
  } else if (journal->status == ClaimStatus::RemoteClaimed) {
    (void)TRY(claims.commit_claim_locally_pending_key(identity.claim_id));
    remote = *journal->remote_workspace_id;
  } else {
    (void)TRY(claims.bind_account_profile_pending_key(user_id, *journal->remote_workspace_id));
    remote = *journal->remote_workspace_id;
  }
  (void)recover_account_key_best_effort(state, *engine.api(), account_store, user_id, remote);
  // Read afresh because the steps above have written to the profile state. A key that could not be
  // recovered does not change the outcome of this function.
  return claims.profile_state();
}

bool recover_account_key_best_effort(state::AppState& /*state*/, workspace_sync::WorkspaceSyncApi& api,
                                     ProfileStore& store, std::string_view user_id,
                                     std::string_view remote_workspace_id) {
  auto reply = api.recover_key();
  if (!reply) {
    workspace_sync::record_sync_failure(reply.error());
    return false;
  }
  auto key = workspace_sync::decode_recovery_key(std::move(*reply));
  if (!key) {
    workspace_sync::record_sync_failure(key.error());
    return false;
  }
  // Declared outside the block so that the version outlives the key it is read from.
  std::uint32_t key_version = 0;
  {
    // Only the version is kept; the bytes are wiped as this copy is released.
    const core::sealed::RecoveryKey released = std::move(*key);
    key_version = released.version();
  }
  // Reached only with a reply that decoded, so no version is stored for an unusable key. The
  // pending-key calls elsewhere pass no version; this one supplies it.
  auto bound = store.guest_claims().bind_account_profile(user_id, remote_workspace_id, key_version);
  if (!bound) {
    (void)record_diagnostic(DiagnosticReport{workspace_sync::kSyncDiagnosticCategory,
                                             storage_event_code(bound.error()), kSourceNativeBackground,
                                             kSeverityError, DiagnosticFacts{}});
    return false;
  }
  return true;
}

CommandResult<void> claim_guest_into_new_account(state::AppState& state, const WorkspaceSyncEngine& engine,
                                                 std::string_view user_id, const WorkspaceProfile& guest,
                                                 const storage::GuestClaimBundle& bundle,
                                                 RepositorySlot& slot) {
  // Refused before anything is written: the steps below hand the active directory over to the
  // account, which must not happen to a directory that already belongs to one.
  if (guest.is_account())
    return std::unexpected(CommandError::make(state::kWorkspaceProfileErrorCode, kFirstClaimNotGuestMessage));
  const GuestClaimIdentity identity = TRY(guest_claim_identity(user_id, bundle));
  if (!slot) return std::unexpected(workspace_commands::no_store_error());
  (void)TRY(slot->guest_claims().prepare_claim(identity.claim_id, user_id, identity.manifest_hash));
  // The ids are collected while the guest's store is still in the slot. After install_placeholder
  // they could not be read from it, and the keyring entries to delete would be unknown.
  const std::vector<core::task::LocalAgentIntegration> integrations =
      TRY(slot->local_agents().list_local_agent_integrations(guest.profile_id));
  std::vector<std::string> integration_ids;
  for (const core::task::LocalAgentIntegration& integration : integrations)
    integration_ids.push_back(integration.id);
  // Fetched before the placeholder goes in, so that a missing manager returns with the guest still
  // installed.
  const workspace_profiles::WorkspaceProfiles* profiles = TRY(profile_manager(state));
  // From here on the slot holds no real profile, so each exit has to put one back: restore_after
  // while the directories have not moved, fall_back_to_guest once claim_guest has succeeded, or
  // the final installation.
  TRY(install_placeholder(slot));

  auto claimed = profiles->claim_guest(user_id, identity.claim_id);
  if (!claimed) return restore_after(state, slot, claimed.error());
  // The guest's integrations now belong to the account's copy of the store,
  // which no external agent may reach with the guest's secrets.
  if (const auto& platform = state.local_agent_platform(); platform && platform->keyring) {
    // Runs only after claim_guest succeeded. Had it failed, the guest would be restored and would
    // still need these secrets.
    for (const std::string& id : integration_ids) local_agent::delete_secret(platform->keyring.get(), id);
  }
  // What connected agents read was read from the guest's store.
  if (const auto& sessions = state.local_agent_runtime()) sessions->invalidate_sessions();

  auto account_store = profile_installation::open_profile_repository(state, claimed->account_profile);
  if (!account_store) return fall_back_to_guest(state, slot, claimed->guest_profile, account_store.error());
  auto remote =
      complete_remote_guest_claim(state, engine, *account_store, identity.claim_id, identity.manifest_hash);
  // The guest shown next is the fresh one. The claimed content stays in the account's directory
  // with its journal, where a later activation finds it and continues in resume_account_profile.
  if (!remote) return fall_back_to_guest(state, slot, claimed->guest_profile, remote.error());
  if (auto committed = account_store->guest_claims().commit_claim_locally_pending_key(identity.claim_id);
      !committed) {
    return fall_back_to_guest(state, slot, claimed->guest_profile, CommandError::from(committed.error()));
  }

  // The chain stops at the first step that fails: no sync without a key, no marker without a sync.
  // The body runs only when both succeeded and the marker itself could not be written; a failed
  // key or sync skips it.
  if (recover_account_key_best_effort(state, *engine.api(), *account_store, user_id, *remote) &&
      workspace_sync::sync_account_best_effort(engine, *account_store, *remote) &&
      !account_store->guest_claims().mark_claim_synced(identity.claim_id)) {
    (void)record_diagnostic(DiagnosticReport{kWorkspaceClaimCategory, "claim_synced_marker_failed",
                                             kSourceNativeBackground, kSeverityError, DiagnosticFacts{}});
  }
  // Runs whatever the key recovery, sync or marker gave; the local commit above is what the
  // installation depends on.
  return profile_installation::install_profile_locked(state, slot, claimed->account_profile.clone(),
                                                      std::move(*account_store));
}

CommandResult<void> claim_guest_into_existing_account(state::AppState& state,
                                                      const WorkspaceSyncEngine& engine,
                                                      std::string_view user_id, const WorkspaceProfile& guest,
                                                      const storage::GuestClaimBundle& bundle,
                                                      const WorkspaceProfile& account,
                                                      ProfileStore account_store, RepositorySlot& slot) {
  if (guest.is_account())
    return std::unexpected(CommandError::make(state::kWorkspaceProfileErrorCode, kClaimNotGuestMessage));
  const GuestClaimIdentity identity = TRY(guest_claim_identity(user_id, bundle));
  const workspace_profiles::WorkspaceProfiles* profiles = TRY(profile_manager(state));
  {
    // Closed at the end of this block, before the directories move.
    ProfileStore target = std::move(account_store);
    // Until this block is left the guest's store stays untouched in the slot, so an error inside
    // it returns with the guest still active.
    storage::GuestClaimStore claims = target.guest_claims();
    const ProfileState identity_state = TRY(claims.initialize_guest_profile());
    // A state that is still Guest is accepted, since resume_account_profile may have found no
    // journal for it. Only an account profile of another user is refused.
    if (identity_state.kind == ProfileKind::Account && identity_state.account_user_id != user_id)
      return std::unexpected(
          profile_identity_error(kAccountClaimSubjectMismatchMessage, "account_claim_subject_mismatch"));

    std::vector<core::source::SourceFile> sources;
    sources.reserve(bundle.sources.size());
    for (const storage::GuestClaimSource& source : bundle.sources) sources.push_back(source.source);
    // Files are staged before the database is merged, because the merge needs the path maps to
    // refer to the copies instead of the guest's own files.
    auto staged_sources = profiles->prepare_merged_guest_sources(user_id, guest.profile_id, sources);
    if (!staged_sources) return std::unexpected(state::profile_command_error(staged_sources.error()));
    auto staged_attachments =
        profiles->prepare_merged_guest_attachments(user_id, guest.profile_id, bundle.attachments);
    if (!staged_attachments) return std::unexpected(state::profile_command_error(staged_attachments.error()));
    // Released uncommitted, the staged copies are removed again.
    TRY(claims.merge_guest_claim_bundle_with_assets(bundle, staged_sources->path_map(),
                                                    staged_attachments->path_map()));
    // Marked only after the merge succeeded. Earlier, a failed merge would leave stray copies
    // behind; without the marks, the merged rows would point at files removed on leaving the
    // block.
    staged_sources->mark_committed();
    staged_attachments->mark_committed();
    (void)TRY(claims.prepare_account_guest_claim(identity.claim_id, bundle.snapshot.source_workspace_id,
                                                 user_id, identity.manifest_hash));
  }
  // Both file-backed stores have to be closed before the rotation: the account's at the end of the
  // block above, the guest's by this call.
  TRY(install_placeholder(slot));

  auto rotated = profiles->commit_merged_guest_rotation(user_id, identity.claim_id, guest.profile_id);
  // The rotation did not happen, so the guest that was active before is reopened, not a fresh one.
  if (!rotated) return restore_after(state, slot, rotated.error());
  // The merge went into `account.directory`, so the rotation must name the same directory;
  // otherwise the profile opened next would not be the one that received the content. The guest
  // has already been rotated by now, hence the fresh guest and not restore_after.
  if (rotated->account_profile.directory != account.directory) {
    TRY(profile_installation::install_fallback_guest_locked(state, slot, rotated->guest_profile.clone()));
    return std::unexpected(
        profile_identity_error(kAccountChangedMessage, "account_profile_changed_during_claim"));
  }
  // Opened anew because the store used for the merge was closed before the rotation.
  auto reopened = profile_installation::open_profile_repository(state, rotated->account_profile);
  if (!reopened) return fall_back_to_guest(state, slot, rotated->guest_profile, reopened.error());
  TRY(profile_installation::install_profile_locked(state, slot, rotated->account_profile.clone(),
                                                   std::move(*reopened)));

  // The claim is registered here; a service that cannot be reached leaves it
  // "prepared" for the background rounds and later activations.
  TRY(resume_pending_account_guest_claims(state, engine, user_id, *slot));
  // Read through the slot, since the reopened store was moved into it by the installation.
  const ProfileState resumed = TRY(slot->guest_claims().profile_state());
  // Without a remote workspace id the claim is not registered yet. The sync is left out and the
  // activation succeeds with the merged content available locally.
  if (resumed.remote_workspace_id)
    sync_after_switch(state, engine, *slot, user_id, *resumed.remote_workspace_id);
  return {};
}

}  // namespace orvo::desktop::app
