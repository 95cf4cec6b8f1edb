#pragma once
// Installing a profile into the application state: opening a profile's store
// for use (recovery of interrupted work, settling of interrupted source
// deletions, the orphan sweep) and swapping the installed store, source root
// and profile record under the state's locks. These live above the state and
// the source library because opening a store settles its sources.
//
// Locks nest as the state's always do: profile transition, store, source
// root, active profile. The three fields are changed only while all four are
// held, so nobody sees a store with another profile's record or sources.

#include <optional>

#include "desktop/command_error.h"
#include "desktop/state/app_state.h"
#include "desktop/workspace_profiles/profile_records.h"
#include "storage/profile_store/profile_store.h"

namespace orvo::desktop::profile_installation {

// The diagnostic of a leaving account store that could not be marked locked.
inline constexpr std::string_view kAccountCacheLockFailedEvent = "account_cache_lock_failed_on_logout";

// The recovery a store's opening runs after its source parses: interrupted
// tasks are settled; one that cannot be is recorded as `category`/
// "interrupted_task_not_recovered" (its id stays out of the report).
[[nodiscard]] storage::InterruptedWorkRecovery interrupted_work_recovery(std::string_view category);

// Opens the profile's store with recovery of interrupted work, settles the
// source deletions a crash cut off and the pending ones, then sweeps orphaned
// source files. On failure the store opened so far is closed. Errors: the
// store's (CommandError::from), PROFILE_SOURCE_RECOVERY_FAILED,
// PROFILE_REMOVED_SOURCE_CLEANUP_FAILED.
[[nodiscard]] CommandResult<storage::ProfileStore> open_profile_repository(
    state::AppState& state, const workspace_profiles::WorkspaceProfile& profile);

// The installed store slot, as the caller's "document repository" guard gives it.
using RepositorySlot = std::optional<storage::ProfileStore>;

// REQUIRES: the caller holds the transition lock for writing and the store
// mutex whose guard gives `slot`. Takes the source-root and active-profile
// mutexes and swaps the three fields; a poisoned one answers
// LOCAL_STATE_UNAVAILABLE with the new store closed and the slot untouched.
[[nodiscard]] CommandResult<void> install_profile_locked(state::AppState& state, RepositorySlot& slot,
                                                         workspace_profiles::WorkspaceProfile profile,
                                                         storage::ProfileStore store);

// The guest profile resolved (finishing an interrupted transition), opened
// and initialised unless it is the installed profile, whose open store
// stays, with every lock its installation needs. Move-only;
// dropping it releases the locks (transition lock first) and closes the guest
// store, the installed profile unchanged.
class PreparedGuestProfile {
 public:
  PreparedGuestProfile(PreparedGuestProfile&&) noexcept = default;
  PreparedGuestProfile& operator=(PreparedGuestProfile&&) = delete;
  PreparedGuestProfile(const PreparedGuestProfile&) = delete;
  PreparedGuestProfile& operator=(const PreparedGuestProfile&) = delete;
  // Releases the locks in field order, then closes the guest store.
  ~PreparedGuestProfile();

  const workspace_profiles::WorkspaceProfile& profile() const { return m_profile; }

  // Locks a leaving account store (its generation moves on, so fences taken
  // on it no longer match), swaps in the guest and releases the locks,
  // transition lock first. Never fails: a store that cannot be marked is
  // recorded and left unlocked.
  static void install(PreparedGuestProfile prepared);

 private:
  friend CommandResult<PreparedGuestProfile> prepare_guest_profile(state::AppState& state);
  PreparedGuestProfile(state::SharedStateLock::WriteGuard transition,
                       state::StateGuard<RepositorySlot> repository,
                       state::StateGuard<std::filesystem::path> source_root,
                       state::StateGuard<std::optional<workspace_profiles::WorkspaceProfile>> active_profile,
                       workspace_profiles::WorkspaceProfile profile,
                       std::optional<storage::ProfileStore> store)
      : m_transition(std::move(transition)),
        m_repository(std::move(repository)),
        m_source_root(std::move(source_root)),
        m_active_profile(std::move(active_profile)),
        m_profile(std::move(profile)),
        m_store(std::move(store)) {}

  // Optional so that the destructor can release them in field order
  // (transition lock first) rather than in reverse.
  std::optional<state::SharedStateLock::WriteGuard> m_transition;
  std::optional<state::StateGuard<RepositorySlot>> m_repository;
  std::optional<state::StateGuard<std::filesystem::path>> m_source_root;
  std::optional<state::StateGuard<std::optional<workspace_profiles::WorkspaceProfile>>> m_active_profile;
  workspace_profiles::WorkspaceProfile m_profile;
  // Empty when the guest is already installed: its store stays.
  std::optional<storage::ProfileStore> m_store;
};

// Takes the transition lock for writing, resolves, opens and initialises the
// guest (the store mutex still free, so document commands go on meanwhile),
// then the three mutexes. On failure everything is released and the guest
// store closed.
[[nodiscard]] CommandResult<PreparedGuestProfile> prepare_guest_profile(state::AppState& state);

// Put a guest back when a claim cannot be completed; same precondition as
// install_profile_locked. A failure before the swap leaves the slot as it was.
[[nodiscard]] CommandResult<void> restore_current_guest_locked(state::AppState& state, RepositorySlot& slot);
[[nodiscard]] CommandResult<void> install_fallback_guest_locked(state::AppState& state, RepositorySlot& slot,
                                                                workspace_profiles::WorkspaceProfile profile);

}  // namespace orvo::desktop::profile_installation
