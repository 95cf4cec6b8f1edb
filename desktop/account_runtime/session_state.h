#pragma once
// What the account runtime knows of the signed-in session, and the view of it
// the front-end receives. The cache is only ever read or changed under the
// runtime's session mutex; the view is a copy taken there.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "desktop/account_client/account_profile.h"
#include "desktop/account_client/native_login.h"
#include "desktop/account_client/token_store.h"
#include "desktop/account_runtime/logout_intent_store.h"

namespace orvo::desktop::account_runtime {

enum class CredentialStatus : std::uint8_t { Active, Offline, ReauthenticationRequired };
enum class CredentialIssue : std::uint8_t { CredentialStoreUnavailable };

// "active", "offline", "reauthenticationRequired"
[[nodiscard]] std::string_view credential_status_name(CredentialStatus status);

// A user id with the session generation it was stamped at.
struct WorkspaceMarker {
  std::string user_id;
  std::uint64_t generation = 0;
  friend bool operator==(const WorkspaceMarker&, const WorkspaceMarker&) = default;
};

struct ActiveNativeAuthorization {
  account::PendingNativeAuthorization pending;
  std::optional<std::string> required_user_id;
  // A verification of this flow is at the service: a second one would race
  // it to the code exchange, and the loser's revocation would sign out the
  // winner, so it is refused until the first settles.
  bool verifying = false;
};

struct SessionCache {
  std::optional<std::uint64_t> access_expires_at;
  std::optional<std::uint64_t> refresh_expires_at;
  std::optional<account::AccountMe> identity;
  std::optional<std::string> active_organization_id;
  std::optional<WorkspaceMarker> activating_workspace;
  std::optional<WorkspaceMarker> active_workspace;
  std::optional<std::filesystem::path> recent_profile_path;
  std::optional<ActiveNativeAuthorization> native_authorization;
  std::optional<LogoutIntent> pending_logout;
  std::uint64_t generation = 0;
  bool session_detached = false;
  bool logout_state_unreadable = false;
  std::optional<CredentialIssue> credential_issue;
  CredentialStatus credential_status = CredentialStatus::ReauthenticationRequired;
  account::CredentialStorageMode credential_storage = account::CredentialStorageMode::None;

  [[nodiscard]] bool logout_pending() const { return pending_logout.has_value() || logout_state_unreadable; }
  [[nodiscard]] const std::string* user_id() const { return identity ? &identity->user.id : nullptr; }
  // The signed-in user's workspace is active at the current generation.
  [[nodiscard]] bool workspace_active() const;
  // Credentials unusable: no issue, "reauthenticationRequired", no storage, no expiries.
  void require_reauthentication(std::optional<CredentialIssue> issue = std::nullopt);
  // The credential fields from a stored session's summary.
  void take_credentials(const account::StoredAccountSession& stored);
};

// The front-end's view, tagged by "status"; every key always present.
struct AccountSessionState {
  bool authenticated = false;
  bool configured = false;  // guest only
  std::optional<account::AccountMe> identity;
  std::optional<std::string> active_organization_id;
  CredentialStatus credential_status = CredentialStatus::ReauthenticationRequired;
  std::optional<CredentialIssue> credential_issue;
  account::CredentialStorageMode credential_storage = account::CredentialStorageMode::None;
  std::optional<std::uint64_t> access_expires_at;
  std::optional<std::uint64_t> refresh_expires_at;
  bool logout_cleanup_pending = false;

  [[nodiscard]] static AccountSessionState guest(bool configured, bool logout_cleanup_pending);
  // Compact JSON with the keys in their fixed order, "status" first.
  [[nodiscard]] std::string to_json() const;
  friend bool operator==(const AccountSessionState&, const AccountSessionState&) = default;
};

[[nodiscard]] AccountSessionState state_from_cache(const SessionCache& cache, bool configured);
// Forgets the signed-in identity; the generation, the recent profile's path and
// the logout fields stay.
void detach_cached_session_state(SessionCache& cache);
[[nodiscard]] bool session_identity_is_current(const SessionCache& cache, std::string_view user_id,
                                               std::uint64_t generation);
// The generation after `generation`; CoordinationUnavailable at the largest value.
[[nodiscard]] account::AccountResult<std::uint64_t> next_session_generation(std::uint64_t generation);
// An intent that became readable, installed as a detached pending logout.
void install_recovered_pending_logout(SessionCache& cache, const LogoutIntent& intent);

}  // namespace orvo::desktop::account_runtime
