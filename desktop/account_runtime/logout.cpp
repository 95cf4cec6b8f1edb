// Signing out in two halves that a crash may separate: a quick local half
// under the runtime's locks (the intent written, the account detached, the
// guest workspace installed) and a slow half that revokes the session and
// then removes the intent. Whatever a crash leaves, the next start either
// still has the account signed in or finds the intent and finishes it.

#include "core/id/new_id.h"
#include "core/result.h"
#include "desktop/account_runtime/account_runtime.h"

namespace orvo::desktop::account_runtime {

using account::AccountClient;
using account::AccountResult;
using E = account::AccountClientError;

namespace {

constexpr std::string_view kLogoutCategory = "account_logout";

// The result is dropped on purpose: a failed diagnostic must not stop a logout.
void record_logout_event(std::string_view event_code) {
  (void)record_diagnostic(
      DiagnosticReport{kLogoutCategory, event_code, kSourceNativeBackground, kSeverityError, {}});
}

// A detached pending logout of exactly this intent.
bool detached_for(const SessionCache& cache, const LogoutIntent& intent) {
  return cache.pending_logout == intent && cache.generation == intent.generation && cache.session_detached &&
         !cache.identity && !cache.activating_workspace && !cache.active_workspace;
}

// The errors after which the intent stays for a retry.
bool keeps_intent(E error) {
  return error == E::InvalidConfiguration || error == E::CredentialStoreUnavailable ||
         error == E::SessionChanged || error == E::CoordinationUnavailable;
}

CommandError lift(E error) { return account::account_error(error); }

}  // namespace

// Returns none when no logout is pending and the session is attached. A combination of flags that
// no step of the logout leaves behind is reported as SessionChanged instead of being interpreted.
AccountResult<std::optional<PendingLogoutStatus>> AccountRuntime::pending_logout_status() const {
  auto identity = TRY(lock_identity_transition());
  auto session = TRY(lock_session());
  if (session->logout_state_unreadable) return std::unexpected(E::CoordinationUnavailable);
  if (!session->pending_logout) {
    if (session->session_detached) return std::unexpected(E::SessionChanged);
    return std::nullopt;
  }
  // A pending logout is either attached with an identity or detached without one. Equal values
  // mean both or neither, which is inconsistent.
  if (session->pending_logout->generation != session->generation || session->activating_workspace ||
      session->active_workspace || session->session_detached == session->identity.has_value()) {
    return std::unexpected(E::SessionChanged);
  }
  return PendingLogoutStatus{*session->pending_logout, session->session_detached};
}

// Admits two situations: no logout pending, with the generation matching if one was given, or an
// attached pending logout being repeated, which must not name a generation. The returned object
// carries the identity lock, so what was checked here holds until the caller lets it go.
AccountResult<GuestSessionTransition> AccountRuntime::begin_guest_session_transition(
    std::optional<std::uint64_t> expected_generation) const {
  auto identity = TRY(lock_identity_transition());
  {
    auto session = TRY(lock_session());
    const SessionCache& c = *session;
    bool refused = c.logout_state_unreadable;
    if (!c.pending_logout) {
      refused =
          refused || c.session_detached || (expected_generation && *expected_generation != c.generation);
    } else {
      refused = refused || expected_generation || c.session_detached || !c.identity ||
                c.pending_logout->generation != c.generation || c.activating_workspace || c.active_workspace;
    }
    if (refused) return std::unexpected(E::SessionChanged);
  }
  return GuestSessionTransition(std::move(identity));
}

// Takes the identity lock and delegates. Code that already holds that lock calls the other
// function directly, because the lock is not re-entrant.
AccountResult<AccountSessionState> AccountRuntime::finish_logout(const LogoutIntent& intent) const {
  auto identity = TRY(lock_identity_transition());
  return finish_logout_under_transition(intent);
}

AccountResult<AccountSessionState> AccountRuntime::finish_logout_under_transition(
    const LogoutIntent& intent) const {
  {
    // The session lock is given up before the client is used, which is why the same test is
    // repeated afterwards.
    auto session = TRY(lock_session());
    if (!detached_for(*session, intent)) return std::unexpected(E::SessionChanged);
  }
  // The revocation's error; none when it succeeded.
  std::optional<E> revoke_error;
  if (auto client_copy = client(); !client_copy) {
    revoke_error = client_copy.error();
    record_logout_event("account_configuration_missing_during_cleanup");
  } else {
    AccountClient client = std::move(*client_copy);
    bool nothing_invalidated = false;
    // The store rereads the intent and keeps its file lock during the action, so the revocation
    // runs only for the intent that is on disk.
    auto revoked = logout_intents().run_if_current(intent, [&]() -> AccountResult<void> {
      if (intent.scope == LogoutScope::CurrentDevice) return client.revoke_current_device();
      // Revoking every session needs a valid access token first; when even
      // that fails (other than for having none) nothing has been invalidated,
      // and clearing the intent would leave this device and every other one
      // signed in at the next start.
      if (auto token = client.current_access_token_before(std::nullopt);
          !token && token.error() != E::LoginRequired) {
        nothing_invalidated = true;
        return std::unexpected(token.error());
      }
      return client.revoke_all_devices();
    });
    if (!revoked) {
      // Returned whatever the error is. A failure outside the keeps_intent list would otherwise go
      // on to clear the intent although no session was revoked.
      if (nothing_invalidated) return std::unexpected(revoked.error());
      revoke_error = revoked.error();
    }
  }
  // Other revocation errors do not stop the local cleanup; they are reported at the end, once the
  // intent is gone.
  if (revoke_error && keeps_intent(*revoke_error)) return std::unexpected(*revoke_error);

  auto session = TRY(lock_session());
  if (!detached_for(*session, intent)) return std::unexpected(E::SessionChanged);
  // The recent profile goes before the intent: a start that finds neither has
  // nobody to sign back in; a failure here keeps the intent for a retry.
  TRY(clear_recent_profile());
  // The cache changes only after the file is cleared, so a failure here leaves the logout pending
  // in memory too and a retry is accepted.
  TRY(logout_intents().clear(intent));
  session->pending_logout.reset();
  session->session_detached = false;
  // The device is signed out locally at this point, but the caller still learns that the
  // revocation failed.
  if (revoke_error) return std::unexpected(*revoke_error);
  return AccountSessionState::guest(configured(), false);
}

// Three ways on, under one hold of the identity lock: finish a known detached intent, adopt one
// that can be read now, or recover locally when there is none to identify. The last two require
// the unreadable flag.
AccountResult<AccountSessionState> AccountRuntime::retry_logout_cleanup() const {
  auto identity = TRY(lock_identity_transition());
  {
    auto session = TRY(lock_session());
    if (session->pending_logout && session->session_detached) {
      const LogoutIntent intent = *session->pending_logout;
      // finish_logout_under_transition locks the session itself, so this guard must be released
      // first. The intent was copied for the same reason.
      session.unlock();
      return finish_logout_under_transition(intent);
    }
    if (!session->logout_state_unreadable) return std::unexpected(E::SessionChanged);
  }
  auto loaded = logout_intents().load();
  if (loaded && *loaded) {
    auto session = TRY(lock_session());
    if (!session->logout_state_unreadable || session->pending_logout)
      return std::unexpected(E::SessionChanged);
    install_recovered_pending_logout(*session, **loaded);
    session.unlock();
    return finish_logout_under_transition(**loaded);
  }
  // The intent cannot be identified, so no revocation can be asked for: the
  // credentials are dropped here and the unreadable file moved aside.
  if (!clear_token_store()) return std::unexpected(E::CredentialStoreUnavailable);
  record_logout_event("unreadable_or_missing_intent_local_recovery");
  // Only a file that failed to load is moved aside; a missing one leaves nothing to move.
  if (!loaded) TRY(logout_intents().discard_unreadable());
  auto session = TRY(lock_session());
  if (!session->logout_state_unreadable || session->pending_logout) return std::unexpected(E::SessionChanged);
  TRY(clear_recent_profile());
  // A new generation makes a transition that still expects the earlier one fail its check.
  session->generation = TRY(next_session_generation(session->generation));
  detach_cached_session_state(*session);
  session->logout_state_unreadable = false;
  return AccountSessionState::guest(configured(), false);
}

// The local half of a logout. The order matters: prepare the guest workspace, write the intent,
// clear the recent profile, detach the cache, then install. The transition object holds the
// identity lock throughout, and its release on return lets finish_logout take it.
CommandResult<LogoutLocalHalf> transition_to_guest_for_logout(const AccountRuntime& runtime,
                                                              AccountWorkspaceHost& host, LogoutScope scope) {
  auto status = runtime.pending_logout_status();
  if (!status) return std::unexpected(lift(status.error()));
  // An earlier run already finished the local half, so its intent is returned and the host is left
  // alone.
  if (*status && (*status)->session_detached) {
    return LogoutLocalHalf{AccountSessionState::guest(runtime.configured(), true), (*status)->intent};
  }
  auto transition = runtime.begin_guest_session_transition(std::nullopt);
  if (!transition) return std::unexpected(lift(transition.error()));
  // Prepared before anything is written, so a failure here leaves the account signed in and no
  // intent behind.
  auto prepared = TRY(host.prepare_guest_profile());

  LogoutIntent intent;
  {
    auto session = runtime.lock_session();
    if (!session) return std::unexpected(lift(session.error()));
    SessionCache& cache = **session;
    if (cache.logout_state_unreadable) return std::unexpected(lift(E::SessionChanged));
    if (!cache.pending_logout) {
      if (!cache.identity) return std::unexpected(lift(E::LoginRequired));
      auto generation = next_session_generation(cache.generation);
      if (!generation) return std::unexpected(lift(generation.error()));
      intent = LogoutIntent{core::new_id(), *generation, scope};
      // The intent reaches the disk before the cache changes, so a failed write leaves the session
      // untouched.
      auto persisted = runtime.logout_intents().persist(intent);
      if (!persisted) return std::unexpected(lift(persisted.error()));
      // These values are set even if the flush is unconfirmed, because they form the attached
      // pending state that begin_guest_session_transition demands of a repeat.
      cache.generation = *generation;
      cache.activating_workspace.reset();
      cache.active_workspace.reset();
      cache.pending_logout = intent;
      cache.session_detached = false;
      if (*persisted) {
        // The record is in place but may not survive a crash: the logout is
        // pending and attached until a repeat stabilizes it.
        record_logout_event("logout_intent_directory_sync_unconfirmed");
        return std::unexpected(lift(E::CoordinationUnavailable));
      }
    } else {
      if (cache.session_detached || !cache.identity || cache.pending_logout->generation != cache.generation ||
          cache.activating_workspace || cache.active_workspace) {
        return std::unexpected(lift(E::SessionChanged));
      }
      // A repeat continues the recorded intent with its id, generation and scope; the scope passed
      // in has no effect on this path.
      intent = *cache.pending_logout;
      if (auto stable = runtime.logout_intents().stabilize(intent); !stable) {
        return std::unexpected(lift(stable.error()));
      }
    }
    if (auto cleared = runtime.clear_recent_profile(); !cleared)
      return std::unexpected(lift(cleared.error()));
    detach_cached_session_state(cache);
    // Set after the detaching; finish_logout refuses an intent until this flag is set and the
    // identity and workspaces are gone.
    cache.session_detached = true;
  }
  prepared->install();
  return LogoutLocalHalf{AccountSessionState::guest(runtime.configured(), true), std::move(intent)};
}

// Switches to the guest without an intent or a revocation. It applies only to the generation the
// caller saw, so a request based on an older session is refused.
CommandResult<AccountSessionState> transition_to_guest_session(const AccountRuntime& runtime,
                                                               AccountWorkspaceHost& host,
                                                               std::uint64_t expected_generation) {
  auto transition = runtime.begin_guest_session_transition(expected_generation);
  if (!transition) return std::unexpected(lift(transition.error()));
  auto prepared = TRY(host.prepare_guest_profile());
  {
    auto session = runtime.lock_session();
    if (!session) return std::unexpected(lift(session.error()));
    SessionCache& cache = **session;
    // Checked again because the session lock was free while the guest profile was being prepared.
    if (cache.logout_pending()) return std::unexpected(lift(E::SessionChanged));
    auto generation = next_session_generation(cache.generation);
    if (!generation) return std::unexpected(lift(generation.error()));
    cache.generation = *generation;
    detach_cached_session_state(cache);
  }
  // Installed after the session lock is released but while the transition still holds the identity
  // lock.
  prepared->install();
  return AccountSessionState::guest(runtime.configured(), false);
}

CommandResult<AccountSessionState> logout_account(const AccountRuntime& runtime, AccountWorkspaceHost& host,
                                                  LogoutScope scope) {
  host.clear_own_key_state();
  // If this fails, no revocation is tried. Once it succeeds, a failure below leaves the guest
  // workspace installed.
  LogoutLocalHalf local = TRY(transition_to_guest_for_logout(runtime, host, scope));
  auto finished = runtime.finish_logout(local.intent);
  if (!finished) return std::unexpected(lift(finished.error()));
  return std::move(*finished);
}

CommandResult<AccountSessionState> retry_account_logout_cleanup(const AccountRuntime& runtime,
                                                                AccountWorkspaceHost& host) {
  auto status = runtime.pending_logout_status();
  AccountResult<AccountSessionState> finished;
  // With a known intent the local half is repeated first, which returns at once if the session is
  // already detached. The intent's own scope is used, so a retry cannot widen or narrow the
  // logout.
  if (status && *status) {
    LogoutLocalHalf local = TRY(transition_to_guest_for_logout(runtime, host, (*status)->intent.scope));
    // Without a known intent, or with unreadable logout state, the runtime looks at the stored
    // file itself. A poisoned lock also arrives here as CoordinationUnavailable and fails again on
    // the next acquisition.
    finished = runtime.finish_logout(local.intent);
  } else if (status || status.error() == E::CoordinationUnavailable) {
    finished = runtime.retry_logout_cleanup();
  } else {
    return std::unexpected(lift(status.error()));
  }
  if (!finished) return std::unexpected(lift(finished.error()));
  return std::move(*finished);
}

}  // namespace orvo::desktop::account_runtime
