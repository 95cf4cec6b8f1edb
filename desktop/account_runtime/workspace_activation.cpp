/*
 * Brings up the signed-in user's workspace and hands out the context its sync runs with. An
 * activation takes the identity lock, stamps a marker with the user and generation into the
 * session cache, runs the profile switch without holding the session lock taken for that stamp,
 * and then either turns the marker into the active workspace or withdraws it. The identity lock is
 * taken before the session lock, and code here must keep that order. Resolving a session sits on
 * top: it refreshes, then activates the account workspace or moves to a guest session.
 */
#include "core/result.h"
#include "desktop/account_runtime/account_runtime.h"

namespace orvo::desktop::account_runtime {

using account::AccountClient;
using account::AccountResult;
using E = account::AccountClientError;

// Both callers here hold the session lock while this runs, so nothing it calls may try to take
// that lock again.
AccountResult<WorkspaceSyncContext> AccountRuntime::sync_context_for_identity(
    std::string_view user_id) const {
  AccountClient client = TRY(this->client());
  return WorkspaceSyncContext{std::move(client), std::string(user_id), sync_device_id(device_id(), user_id)};
}

AccountResult<WorkspaceSyncContext> AccountRuntime::active_workspace_sync_context(
    std::string_view expected_user_id) const {
  auto identity = TRY(lock_identity_transition());
  auto session = TRY(lock_session());
  // Points into the cache, so it may be used only while the session lock is held; the context gets
  // its own copy of the id.
  const std::string* signed_in = session->user_id();
  if (signed_in == nullptr) return std::unexpected(E::LoginRequired);
  if (*signed_in != expected_user_id) return std::unexpected(E::SessionChanged);
  if (!session->workspace_active()) return std::unexpected(E::LoginRequired);
  return sync_context_for_identity(*signed_in);
}

// A failed registration ends as a diagnostic and is not returned, so the caller carries on either
// way.
void AccountRuntime::register_gateway_device_deferred(AccountClient& client) const {
  if (register_gateway_device(client, device_id(), std::nullopt)) return;
  // The next model call registers the device again before it is sent.
  (void)record_diagnostic(DiagnosticReport{"account_gateway",
                                           "gateway_device_registration_deferred",
                                           kSourceNativeBackground,
                                           kSeverityError,
                                           {}});
}

AccountResult<WorkspaceActivation> AccountRuntime::begin_workspace_activation(
    std::string_view user_id) const {
  auto identity = TRY(lock_identity_transition());
  std::uint64_t generation = 0;
  {
    auto session = TRY(lock_session());
    const std::string* signed_in = session->user_id();
    // A marker already present also refuses the call, so two activations never overlap in the
    // cache.
    if (session->logout_pending() || signed_in == nullptr || *signed_in != user_id ||
        session->activating_workspace) {
      return std::unexpected(E::SessionChanged);
    }
    generation = session->generation;
    session->activating_workspace = WorkspaceMarker{std::string(user_id), generation};
  }
  // The identity lock moves into the activation and lives as long as it does, while the session
  // lock was dropped with the block above so that the switch can read the session.
  return WorkspaceActivation(std::string(user_id), generation, std::move(identity), *this);
}

// The marker is compared by user and generation, so an activation begun at generation 4 does not
// accept a marker stamped at 5 for the same user.
bool WorkspaceActivation::still_current(const SessionCache& cache) const {
  return session_identity_is_current(cache, m_user_id, m_generation) &&
         cache.activating_workspace == WorkspaceMarker{m_user_id, m_generation};
}

AccountResult<WorkspaceSyncContext> WorkspaceActivation::checked_sync_context() {
  auto session = TRY(m_runtime->lock_session());
  if (!still_current(*session)) return std::unexpected(E::SessionChanged);
  return m_runtime->sync_context_for_identity(m_user_id);
}

// Takes the activation by value, so it ends with this call. The local session lock is released
// before the parameter is destroyed; that matters on the failure return, where the destructor
// takes the session lock again to withdraw the marker.
AccountResult<void> WorkspaceActivation::mark_ready(WorkspaceActivation activation) {
  auto session = TRY(activation.m_runtime->lock_session());
  if (!activation.still_current(*session)) return std::unexpected(E::SessionChanged);
  session->active_workspace = WorkspaceMarker{activation.m_user_id, activation.m_generation};
  session->activating_workspace.reset();
  activation.m_ready = true;
  return {};
}

WorkspaceActivation::~WorkspaceActivation() {
  if (!m_runtime) return;  // moved from
  if (!m_ready) {
    // Clears only this activation's own marker. This comes before the identity lock is released,
    // because the next activation waiting for that lock would be refused if it still found the
    // marker.
    if (auto session = m_runtime->lock_session();
        session && (*session)->activating_workspace == WorkspaceMarker{m_user_id, m_generation}) {
      (*session)->activating_workspace.reset();
    }
  }
  m_guard.reset();
}

CommandResult<void> activate_authenticated_workspace(const AccountRuntime& runtime,
                                                     std::string_view user_id) {
  try {
    // An active workspace needs no second switch; only the metrics are scheduled again.
    if (runtime.workspace_active_for(user_id)) {
      runtime.schedule_client_metrics(user_id);
      return {};
    }
    auto activation = runtime.begin_workspace_activation(user_id);
    if (!activation) return std::unexpected(account::account_error(activation.error()));
    const AuthenticatedProfileSwitch& profile_switch = runtime.profile_switch();
    auto switched = activation->with_workspace_sync_context(
        [&](const WorkspaceSyncContext& context) -> CommandResult<void> {
          // No account workspace is activated without a sync engine to claim
          // and sync it with.
          if (!profile_switch) {
            return std::unexpected(
                CommandError::make("SYNC_NOT_CONFIGURED", "个人云同步尚未配置，请联系管理员。"));
          }
          return profile_switch(context.user_id, context);
        });
    // Two layers of failure: the outer one is an account error from obtaining the context, the
    // inner one is the switch's own command error, passed on unchanged. Either return destroys the
    // activation and so withdraws the marker.
    if (!switched) return std::unexpected(account::account_error(switched.error()));
    if (!*switched) return std::unexpected(std::move(switched->error()));
    auto ready = WorkspaceActivation::mark_ready(std::move(*activation));
    if (!ready) return std::unexpected(account::account_error(ready.error()));
    runtime.schedule_client_metrics(user_id);
    return {};
  } catch (...) {
    // The switch did not complete; the activation's drop withdrew it.
    return std::unexpected(CommandError::make("ACCOUNT_RUNTIME_ERROR", "账号工作区切换未完成"));
  }
}

}  // namespace orvo::desktop::account_runtime

namespace orvo::desktop::account_runtime {

CommandResult<AccountSessionState> resolve_account_session(const AccountRuntime& runtime,
                                                           AccountWorkspaceHost& host) {
  auto refreshed = runtime.refresh_session();
  if (!refreshed) return std::unexpected(account::account_error(refreshed.error()));
  AccountSessionState& state = refreshed->state;
  // Checked before the authenticated case, so a pending logout cleanup opens the host without
  // activating an account workspace.
  if (state.logout_cleanup_pending) {
    host.mark_workspace_ready();
    return std::move(state);
  }
  if (state.authenticated) {
    TRY(activate_authenticated_workspace(runtime, state.identity->user.id));
    host.mark_workspace_ready();
    return std::move(state);
  }
  // Without a generation to transition from, the guest switch cannot be tied to the session that
  // was refreshed, so the caller is told to retry. As with the other error returns, the host is
  // not marked ready.
  if (!refreshed->guest_transition_generation) {
    return std::unexpected(CommandError::make("ACCOUNT_SESSION_CHANGED", "账户状态已发生变化，请重试"));
  }
  AccountSessionState guest =
      TRY(transition_to_guest_session(runtime, host, *refreshed->guest_transition_generation));
  host.mark_workspace_ready();
  return guest;
}

}  // namespace orvo::desktop::account_runtime
