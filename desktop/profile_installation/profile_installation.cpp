#include "desktop/profile_installation/profile_installation.h"

#include <utility>

#include "core/result.h"
#include "desktop/diagnostic_sink.h"
#include "desktop/source_runtime/source_deletion.h"
#include "desktop/state/profile_command_error.h"
#include "desktop/workspace_profiles/orphaned_profile_files.h"
#include "storage/guest_claim/guest_claim_store.h"
#include "storage/runs/agent_run_store.h"
#include "storage/tasks/task_store.h"

namespace orvo::desktop::profile_installation {
namespace {

using workspace_profiles::WorkspaceProfile;

// The guest's store opened and marked as the guest before it may be installed.
CommandResult<storage::ProfileStore> open_guest_repository(state::AppState& state,
                                                           const WorkspaceProfile& profile) {
  auto store = TRY(open_profile_repository(state, profile));
  // Writes the guest identity row only when the store has none yet.
  (void)TRY(store.guest_claims().initialize_guest_profile());
  return store;
}

CommandResult<WorkspaceProfile> resolve_guest_profile(state::AppState& state) {
  const auto& profiles = state.workspace_profiles();
  if (!profiles) {
    return std::unexpected(
        CommandError::make(state::kWorkspaceProfileErrorCode, state::kWorkspaceProfileErrorMessage));
  }
  auto guest = profiles->guest_profile();
  if (!guest) return std::unexpected(state::profile_command_error(guest.error()));
  return std::move(*guest);
}

// Whether `profile` is the installed profile with its store in the slot.
CommandResult<bool> is_installed(state::AppState& state, const WorkspaceProfile& profile) {
  auto repository = TRY(state::lock(state.repository(), state::kDocumentRepositoryLockName));
  auto active = TRY(state::lock(state.active_workspace_profile(), state::kActiveWorkspaceProfileLockName));
  return repository->has_value() && active->has_value() && **active == profile;
}

// A leaving account store is locked so that no account-bound work reaches it
// and fences taken on it no longer match; an unreadable identity is left be.
void lock_leaving_account_store(const std::optional<WorkspaceProfile>& installed, RepositorySlot& slot) {
  if (!installed || !installed->is_account() || !slot) return;
  auto identity = slot->guest_claims().profile_state();
  if (!identity || identity->kind != storage::ProfileKind::Account) return;
  if (!slot->guest_claims().set_profile_locked(true)) {
    (void)record_diagnostic(DiagnosticReport{state::kWorkspaceProfileCategory, kAccountCacheLockFailedEvent,
                                             kSourceNativeBackground, kSeverityError, DiagnosticFacts{}});
  }
}

}  // namespace

storage::InterruptedWorkRecovery interrupted_work_recovery(std::string_view category) {
  // Document-agent runs settle before the tasks step: a run's recovery pauses
  // its running task with the run's reason, which the tasks step then keeps.
  storage::InterruptedWorkRecovery recovery;
  storage::add_agent_run_recovery_step(
      recovery, storage::system_change_clock(), [category](const storage::SkippedRunRecovery& skipped) {
        // One diagnostic per run left as stored (the run id stays out, as the
        // task ids of the tasks step do); its task is then paused by the
        // tasks step as usual.
        DiagnosticFacts facts;
        facts.user_facing_code = std::string(storage::storage_errc_name(skipped.error.code()));
        (void)record_diagnostic({.category = category,
                                 .event_code = "interrupted_agent_run_not_recovered",
                                 .source = kSourceNativeBackground,
                                 .severity = kSeverityError,
                                 .facts = std::move(facts)});
      });
  storage::add_task_recovery_step(recovery, storage::system_change_clock(), [category](std::string_view) {
    // The task id stays out of the report: only that a task was skipped.
    (void)record_diagnostic({.category = category,
                             .event_code = "interrupted_task_not_recovered",
                             .source = kSourceNativeBackground,
                             .severity = kSeverityError,
                             .facts = {}});
  });
  return recovery;
}

CommandResult<storage::ProfileStore> open_profile_repository(state::AppState& /*state*/,
                                                             const WorkspaceProfile& profile) {
  auto store =
      TRY(storage::ProfileStore::open_durable(profile.database_path, storage::RecoverInterruptedWork::Yes,
                                              interrupted_work_recovery(state::kWorkspaceProfileCategory)));
  // A quarantined file whose deletion is undone must be back under its name
  // before the sweep removes files that no source row names.
  TRY(source_runtime::settle_profile_source_deletions(store, profile.source_directory));
  workspace_profiles::cleanup_orphaned_profile_files(store, profile.source_directory);
  return store;
}

CommandResult<void> install_profile_locked(state::AppState& state, RepositorySlot& slot,
                                           WorkspaceProfile profile, storage::ProfileStore store) {
  auto source_root = TRY(state::lock(state.source_root(), state::kSourceRootLockName));
  auto active = TRY(state::lock(state.active_workspace_profile(), state::kActiveWorkspaceProfileLockName));
  slot = std::move(store);
  *source_root = profile.source_directory;
  *active = std::move(profile);
  return {};
}

PreparedGuestProfile::~PreparedGuestProfile() {
  m_transition.reset();
  m_repository.reset();
  m_source_root.reset();
  m_active_profile.reset();
}

void PreparedGuestProfile::install(PreparedGuestProfile prepared) {
  RepositorySlot& slot = **prepared.m_repository;
  // The guest already installed keeps the store it has.
  if (!prepared.m_store) return;
  lock_leaving_account_store(**prepared.m_active_profile, slot);
  slot = std::move(prepared.m_store);
  **prepared.m_source_root = prepared.m_profile.source_directory;
  **prepared.m_active_profile = std::move(prepared.m_profile);
  // `prepared` goes out of scope here: the transition lock first, then the
  // three mutexes; its store slot was moved into the state.
}

CommandResult<PreparedGuestProfile> prepare_guest_profile(state::AppState& state) {
  auto transition = TRY(state::write_lock(state.profile_transition()));
  WorkspaceProfile profile = TRY(resolve_guest_profile(state));
  // Reopening the guest that is already installed would run the recovery of
  // interrupted work over this process's own live work (a parse or a task
  // under way would be failed as interrupted) and sweep a file an import has
  // written but not yet named. Profiles change only under the transition
  // lock held here, so what is installed now is still installed below.
  std::optional<storage::ProfileStore> store;
  if (!TRY(is_installed(state, profile))) store = TRY(open_guest_repository(state, profile));
  auto repository = TRY(state::lock(state.repository(), state::kDocumentRepositoryLockName));
  auto source_root = TRY(state::lock(state.source_root(), state::kSourceRootLockName));
  auto active = TRY(state::lock(state.active_workspace_profile(), state::kActiveWorkspaceProfileLockName));
  return PreparedGuestProfile(std::move(transition), std::move(repository), std::move(source_root),
                              std::move(active), std::move(profile), std::move(store));
}

CommandResult<void> restore_current_guest_locked(state::AppState& state, RepositorySlot& slot) {
  WorkspaceProfile profile = TRY(resolve_guest_profile(state));
  return install_fallback_guest_locked(state, slot, std::move(profile));
}

CommandResult<void> install_fallback_guest_locked(state::AppState& state, RepositorySlot& slot,
                                                  WorkspaceProfile profile) {
  storage::ProfileStore store = TRY(open_guest_repository(state, profile));
  return install_profile_locked(state, slot, std::move(profile), std::move(store));
}

}  // namespace orvo::desktop::profile_installation
