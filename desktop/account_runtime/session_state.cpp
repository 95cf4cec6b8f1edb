/*
 * Holds the rules for changing the in-memory session cache and turns it into the state reported as
 * JSON. Credentials, detaching and a recovered logout each update the cache as a group of fields;
 * state_from_cache then copies it into an AccountSessionState, and to_json writes that as a guest
 * or an authenticated object. Whether an identity is present decides between the two. The
 * generation number ties workspaces and identity checks to one session, so values from an earlier
 * one stop matching.
 */
#include "desktop/account_runtime/session_state.h"

#include <limits>

#include "core/json/json_writer.h"

namespace orvo::desktop::account_runtime {

std::string_view credential_status_name(CredentialStatus status) {
  switch (status) {
    case CredentialStatus::Active: return "active";
    case CredentialStatus::Offline: return "offline";
    case CredentialStatus::ReauthenticationRequired: break;
  }
  // Placed after the switch so that a value outside the enumeration also reads as needing a new
  // sign-in.
  return "reauthenticationRequired";
}

// A workspace opened under generation 4 stops counting once the cache is at 5, even for the same
// user and even if nobody has cleared it.
bool SessionCache::workspace_active() const {
  return identity && active_workspace && active_workspace->generation == generation &&
         active_workspace->user_id == identity->user.id;
}

// Leaves identity and generation alone, so a signed-in user is still reported as authenticated,
// only without usable credentials. The issue is overwritten even when empty, which erases an
// earlier one.
void SessionCache::require_reauthentication(std::optional<CredentialIssue> issue) {
  credential_issue = issue;
  credential_status = CredentialStatus::ReauthenticationRequired;
  credential_storage = account::CredentialStorageMode::None;
  access_expires_at.reset();
  refresh_expires_at.reset();
}

void SessionCache::take_credentials(const account::StoredAccountSession& stored) {
  credential_issue.reset();
  // With refresh disabled the storage mode and expiry times are still taken over, unlike in
  // require_reauthentication, which clears them.
  credential_status =
      stored.refresh_enabled ? CredentialStatus::Active : CredentialStatus::ReauthenticationRequired;
  credential_storage = stored.mode;
  access_expires_at = stored.access_expires_at;
  refresh_expires_at = stored.refresh_expires_at;
}

AccountSessionState AccountSessionState::guest(bool configured, bool logout_cleanup_pending) {
  AccountSessionState state;
  state.configured = configured;
  state.logout_cleanup_pending = logout_cleanup_pending;
  return state;
}

namespace {

void optional_unsigned(core::json::JsonWriter& w, const std::optional<std::uint64_t>& value) {
  if (value) {
    w.unsigned_integer(*value);
  } else {
    w.null();
  }
}

}  // namespace

std::string AccountSessionState::to_json() const {
  core::json::JsonWriter w;
  w.begin_object();
  // Both conditions are needed for the long form. The guest form has just three keys, for example
  // {"status":"guest","configured":true,"logoutCleanupPending":false}.
  if (!authenticated || !identity) {
    w.key("status").string("guest");
    w.key("configured").boolean(configured);
    w.key("logoutCleanupPending").boolean(logout_cleanup_pending);
    w.end_object();
    return w.take();
  }
  w.key("status").string("authenticated");
  // The account's members go directly into this object, beside "status", not into a nested one.
  account::write_account_me_members(w, *identity);
  w.key("activeOrganizationId");
  if (active_organization_id) {
    w.string(*active_organization_id);
  } else {
    w.null();
  }
  w.key("credentialStatus").string(credential_status_name(credential_status));
  w.key("credentialIssue");
  // Whatever issue is set, the same name is written.
  if (credential_issue) {
    w.string("credentialStoreUnavailable");
  } else {
    w.null();
  }
  w.key("credentialStorage")
      .begin_object()
      .key("mode")
      .string(account::mode_name(credential_storage))
      .end_object();
  w.key("accessExpiresAt");
  optional_unsigned(w, access_expires_at);
  w.key("refreshExpiresAt");
  optional_unsigned(w, refresh_expires_at);
  w.key("logoutCleanupPending").boolean(logout_cleanup_pending);
  w.end_object();
  return w.take();
}

// The configured flag reaches only the guest state; the authenticated JSON has no key for it.
AccountSessionState state_from_cache(const SessionCache& cache, bool configured) {
  if (!cache.identity) return AccountSessionState::guest(configured, cache.logout_pending());
  AccountSessionState state;
  state.authenticated = true;
  state.identity = cache.identity;
  state.active_organization_id = cache.active_organization_id;
  state.credential_status = cache.credential_status;
  state.credential_issue = cache.credential_issue;
  state.credential_storage = cache.credential_storage;
  state.access_expires_at = cache.access_expires_at;
  state.refresh_expires_at = cache.refresh_expires_at;
  state.logout_cleanup_pending = cache.logout_pending();
  return state;
}

// Generation, the pending logout and the detached flag are not touched, so a caller that needs
// them changed has to do so itself.
void detach_cached_session_state(SessionCache& cache) {
  cache.identity.reset();
  cache.active_organization_id.reset();
  cache.activating_workspace.reset();
  cache.active_workspace.reset();
  cache.native_authorization.reset();
  cache.require_reauthentication();
}

bool session_identity_is_current(const SessionCache& cache, std::string_view user_id,
                                 std::uint64_t generation) {
  return cache.identity && cache.identity->user.id == user_id && cache.generation == generation;
}

// The highest value is refused because wrapping to 0 would let numbers from old sessions match
// again.
account::AccountResult<std::uint64_t> next_session_generation(std::uint64_t generation) {
  if (generation == std::numeric_limits<std::uint64_t>::max()) {
    return std::unexpected(account::AccountClientError::CoordinationUnavailable);
  }
  return generation + 1;
}

// Takes the generation from the record instead of advancing it, so the cache and the interrupted
// logout refer to the same session. With the identity gone, state_from_cache reports a guest.
void install_recovered_pending_logout(SessionCache& cache, const LogoutIntent& intent) {
  cache.identity.reset();
  cache.active_organization_id.reset();
  cache.activating_workspace.reset();
  cache.active_workspace.reset();
  cache.generation = intent.generation;
  cache.pending_logout = intent;
  cache.session_detached = true;
  cache.logout_state_unreadable = false;
}

}  // namespace orvo::desktop::account_runtime
