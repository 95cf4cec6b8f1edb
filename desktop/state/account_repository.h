#pragma once
// Store work done for a signed-in account reaches only that account's
// store. The active profile can be switched at any moment (login, logout,
// guest claim), so every such step takes the read side of the profile
// transition lock, the store mutex and, for the identity test only, the
// active-profile mutex, in that order; the step then runs with the store
// mutex and the transition read side held, so no switch can happen under it.
//
// Two tests guard a step. The account test: the installed profile record is
// an account's, the store's identity is an unlocked account identity, and
// its account user equals the expected one byte for byte. The fence test: the
// identity is exactly the one captured in a WorkspaceSyncProfileFence at the
// start of a multi-step operation, generation included, so any lock, unlock,
// rebinding or switch in between refuses every later step.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

#include "desktop/command_error.h"
#include "desktop/state/app_state.h"
#include "storage/guest_claim/guest_claim_records.h"

namespace orvo::desktop::state {

inline constexpr std::string_view kAccountLoginRequiredCode = "ACCOUNT_LOGIN_REQUIRED";
inline constexpr std::string_view kAccountLoginRequiredMessage = "请先登录后再同步个人文稿。";
inline constexpr std::string_view kAccountSessionChangedCode = "ACCOUNT_SESSION_CHANGED";
inline constexpr std::string_view kAccountSessionChangedMessage = "账号工作区已发生变化，请重试。";
inline constexpr std::string_view kAccountUserMissingMessage = "账号工作区身份信息缺失。";
inline constexpr std::string_view kAccountWorkspaceMissingMessage = "账号工作区缺少云端绑定。";

// The identity of the active account profile at one moment. A plain value,
// never stored.
struct WorkspaceSyncProfileFence {
  std::string profile_id;
  std::string account_user_id;
  std::string remote_workspace_id;
  std::int64_t generation = 0;
  friend bool operator==(const WorkspaceSyncProfileFence&, const WorkspaceSyncProfileFence&) = default;
};

// The account test of an installed profile record and its store's identity.
[[nodiscard]] bool account_identity_matches(const workspace_profiles::WorkspaceProfile& profile,
                                            const storage::ProfileState& identity,
                                            std::string_view expected_user_id);
// The fence test. With `check_locked` false the locked flag is not read on
// its own (locking changes the generation anyway).
[[nodiscard]] bool fence_identity_matches(const workspace_profiles::WorkspaceProfile& profile,
                                          const storage::ProfileState& identity,
                                          const WorkspaceSyncProfileFence& fence, bool check_locked);

// The locks a guarded step runs under: the transition read side and the
// store mutex, released store first.
class AccountRepositoryHold {
 public:
  AccountRepositoryHold(SharedStateLock::ReadGuard transition,
                        StateGuard<std::optional<storage::ProfileStore>> store)
      : m_transition(std::move(transition)), m_store(std::move(store)) {}
  storage::ProfileStore& store() { return **m_store; }

 private:
  SharedStateLock::ReadGuard m_transition;  // declared first: released last
  StateGuard<std::optional<storage::ProfileStore>> m_store;
};

// The account user owning the active profile. ACCOUNT_LOGIN_REQUIRED while
// the guest profile is installed (signed in or not); WORKSPACE_PROFILE_ERROR
// (recorded "active_account_user_missing") when the identity names no user.
// Does not guard a step: it neither reads the kind nor the locked flag.
[[nodiscard]] CommandResult<std::string> active_account_user_id(AppState& state);

// The locks of a step for `expected_user_id`, taken once the account test
// passed; ACCOUNT_SESSION_CHANGED when it failed.
[[nodiscard]] CommandResult<AccountRepositoryHold> hold_active_account_repository(
    AppState& state, std::string_view expected_user_id);
// The same with the fence test.
[[nodiscard]] CommandResult<AccountRepositoryHold> hold_active_account_repository_at_fence(
    AppState& state, const WorkspaceSyncProfileFence& fence);

// The identity of the active account profile, after the account test; an
// identity without a remote workspace answers WORKSPACE_PROFILE_ERROR
// (recorded "active_account_workspace_missing").
[[nodiscard]] CommandResult<WorkspaceSyncProfileFence> active_workspace_sync_profile_fence(
    AppState& state, std::string_view expected_user_id);

// Runs `step(store)` (answering a CommandResult) under the account test; the
// step's result is answered unchanged, a refusal without running it.
template <class Step>
[[nodiscard]] auto with_active_account_repository(AppState& state, std::string_view expected_user_id,
                                                  Step&& step)
    -> std::invoke_result_t<Step&, storage::ProfileStore&> {
  using Result = std::invoke_result_t<Step&, storage::ProfileStore&>;
  auto hold = hold_active_account_repository(state, expected_user_id);
  if (!hold) return Result(std::unexpect, std::move(hold).error());
  return step(hold->store());
}

// As with_active_account_repository, under the fence test.
template <class Step>
[[nodiscard]] auto with_active_account_repository_at_fence(AppState& state,
                                                           const WorkspaceSyncProfileFence& fence,
                                                           Step&& step)
    -> std::invoke_result_t<Step&, storage::ProfileStore&> {
  using Result = std::invoke_result_t<Step&, storage::ProfileStore&>;
  auto hold = hold_active_account_repository_at_fence(state, fence);
  if (!hold) return Result(std::unexpect, std::move(hold).error());
  return step(hold->store());
}

}  // namespace orvo::desktop::state
