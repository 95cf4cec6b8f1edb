#pragma once
// The application's owner of the signed-in state. It wraps the account client
// and keeps what the client does not know: which account the application
// considers signed in, its organizations and the chosen one, how the stored
// credentials should be presented, a pending logout, and for which account
// and session generation the local workspace is active. One runtime exists
// per process; AccountRuntime is a cheap shared handle to it.
//
// Locks, always in this order: the identity lock (a writer-preferring
// read/write lock, held for writing by everything that installs, replaces or
// removes the signed-in identity and for reading by account-bound command
// bodies), then the session mutex (held only for checks and updates, never
// across a network call or a command body). The application's own locks come
// after both. A lock poisoned by a failure in the middle of its work is never
// reused: every later operation fails with CoordinationUnavailable.
//
// Construction never fails: whatever could not be set up (service origins,
// keychain) is recorded and reported by the operations that need it.

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>

#include "desktop/account_client/account_client.h"
#include "desktop/account_client/phone_verification.h"
#include "desktop/account_runtime/durable_files.h"
#include "desktop/account_runtime/gateway_context.h"
#include "desktop/account_runtime/identity_lock.h"
#include "desktop/account_runtime/logout_intent_store.h"
#include "desktop/account_runtime/recent_profile.h"
#include "desktop/account_runtime/session_state.h"
#include "desktop/account_runtime/workspace_sync_context.h"
#include "desktop/command_error.h"
#include "desktop/platform/credential_store/credential_store.h"

namespace orvo::desktop::account_runtime {

inline constexpr std::string_view kDefaultKeychainService = "com.orvo.plen.account";
inline constexpr std::string_view kAccountChannelsDirectory = "account-channels";

// The account's half of a workspace switch, run while the identity lock is
// held for writing: opens (and when needed claims and syncs) the signed-in
// account's profile and makes it the application's active one.
using AuthenticatedProfileSwitch =
    std::function<CommandResult<void>(std::string_view user_id, const WorkspaceSyncContext& context)>;

// The guest workspace, opened and ready to become the active one; dropping it
// without install leaves the account's workspace active.
class PreparedGuestWorkspace {
 public:
  virtual ~PreparedGuestWorkspace() = default;
  // Locks the outgoing account store and makes the guest workspace active.
  virtual void install() = 0;
};

// What the runtime needs of the application around it.
class AccountWorkspaceHost {
 public:
  virtual ~AccountWorkspaceHost() = default;
  [[nodiscard]] virtual CommandResult<std::unique_ptr<PreparedGuestWorkspace>> prepare_guest_profile() = 0;
  // Running calls with the person's own key are cancelled and forgotten.
  virtual void clear_own_key_state() {}
  // The session is settled: the front-end may show the workspace.
  virtual void mark_workspace_ready() {}
};

// What construction takes from outside the environment; tests replace parts.
struct AccountRuntimeOptions {
  // The keyring; empty: the Secret Service.
  std::shared_ptr<platform::CredentialStore> keyring;
  // The flush of the intent's directory; empty: the file system's.
  std::shared_ptr<LogoutIntentDirectorySync> intent_directory_sync;
  // The profile switch of a workspace activation; empty: no account
  // workspace can be activated yet ("SYNC_NOT_CONFIGURED").
  AuthenticatedProfileSwitch profile_switch;
  // The file steps of the recent account profile (tests break single steps).
  DurableFiles recent_profile_files = DurableFiles();
  // Unix seconds for the daily metrics' report date; empty: the system clock.
  std::function<std::int64_t()> metrics_clock;
};

struct ClientDailyMetricsReport;
// Schedules the daily metrics of a user whose workspace became (or already
// was) active; installed by the application once its state exists.
using ClientMetricsHook = std::function<void(std::string_view user_id)>;

// A started phone-code login as the front-end receives it.
struct NativeLoginStart {
  std::string flow_id;  // lower-case hyphenated
  std::uint64_t expires_at = 0;
  // {"flowId","expiresAt"}
  [[nodiscard]] std::string to_json() const;
};

// Drops a pending flow whose expiry has come by `clock`; CoordinationUnavailable
// when the clock reads before 1970.
[[nodiscard]] account::AccountResult<void> expire_native_authorization(SessionCache& cache,
                                                                       const account::AccountClock& clock);

// The refresh's answer: a guest state the application must switch to carries
// the generation the switch is for.
struct AccountSessionRefresh {
  std::optional<std::uint64_t> guest_transition_generation;
  AccountSessionState state;
};

struct PendingLogoutStatus {
  LogoutIntent intent;
  bool session_detached = false;
};

// The value of an environment variable when it is set, valid UTF-8 and not
// blank (returned untrimmed); else the default when it is not blank; else none.
[[nodiscard]] std::optional<std::string> configured_value(std::string_view variable,
                                                          std::optional<std::string_view> fallback);
// Where a keychain service keeps its account files: the data directory for
// the default service, else its own directory under "account-channels".
[[nodiscard]] std::filesystem::path account_state_directory(const std::filesystem::path& app_data_dir,
                                                            std::string_view keychain_service);

// The identity lock held for writing with the sync context of the account a
// command expected: what every companion operation runs under.
struct ExpectedIdentitySyncContext {
  IdentityLock::Guard identity;
  WorkspaceSyncContext context;
};

struct AccountRuntimeInner;
class WorkspaceActivation;
class GuestSessionTransition;

class AccountRuntime {
 public:
  using SessionGuard = PoisonableMutex<SessionCache>::Guard;

  [[nodiscard]] static AccountRuntime from_environment(std::string device_id,
                                                       const std::filesystem::path& app_data_dir,
                                                       AccountRuntimeOptions options = {});
  [[nodiscard]] static AccountRuntime from_environment_with_keychain_service(
      std::string device_id, const std::filesystem::path& app_data_dir, std::string_view keychain_service,
      AccountRuntimeOptions options = {});

  [[nodiscard]] const std::string& device_id() const;
  [[nodiscard]] const std::filesystem::path& state_directory() const;
  // A clone of the client, or the recorded error, or InvalidConfiguration.
  [[nodiscard]] account::AccountResult<account::AccountClient> client() const;
  [[nodiscard]] bool configured() const;
  [[nodiscard]] account::AccountResult<SessionGuard> lock_session() const;
  [[nodiscard]] account::AccountResult<IdentityLock::Guard> lock_identity_transition() const;
  [[nodiscard]] account::AccountResult<IdentityLock::Guard> read_identity_transition() const;
  [[nodiscard]] account::AccountResult<void> ensure_no_logout_pending_locked() const;

  [[nodiscard]] std::optional<std::string> active_workspace_user_id() const;
  [[nodiscard]] bool workspace_active_for(std::string_view user_id) const;
  // The current view (tests and the status queries).
  [[nodiscard]] account::AccountResult<AccountSessionState> session_state() const;

  // ---- session state ----
  [[nodiscard]] account::AccountResult<AccountSessionRefresh> refresh_session() const;
  [[nodiscard]] account::AccountResult<AccountSessionState> load_authenticated_session_locked(
      account::AccountClient& client) const;
  [[nodiscard]] account::AccountResult<AccountSessionState> install_account_locked(
      const account::AccountMe& me, const account::StoredAccountSession& stored) const;
  [[nodiscard]] account::AccountResult<AccountSessionState> install_authorized_account_locked(
      account::AccountClient& client, const account::AccountMe& me,
      const account::StoredAccountSession& stored) const;
  [[nodiscard]] account::AccountResult<AccountSessionState> persist_account_credentials() const;
  [[nodiscard]] account::AccountResult<AccountSessionState> update_profile(
      std::string_view display_name) const;
  // The organization chosen for organization-mode gateway calls; memory
  // changes only once the recent profile names it.
  [[nodiscard]] account::AccountResult<AccountSessionState> select_organization(
      std::string_view organization_id) const;

  // ---- phone-code login (login_flow.cpp) ----
  // Opens the one pending flow; with allow_account_switch false and an
  // account cached, only that account may complete it.
  [[nodiscard]] account::AccountResult<NativeLoginStart> start_login(bool allow_account_switch) const;
  // Has a code texted for the flow; the code's expiry as the service gave it.
  [[nodiscard]] account::AccountResult<std::string> request_login_code(std::string_view flow_id,
                                                                       std::string_view phone) const;
  // Exchanges the code, installs the account and registers the device.
  [[nodiscard]] account::AccountResult<AccountSessionState> verify_login_code(std::string_view flow_id,
                                                                              std::string_view phone,
                                                                              std::string_view code) const;
  // Flow ids match in any UUID notation, compared as 128-bit values.
  [[nodiscard]] account::AccountResult<ActiveNativeAuthorization> native_authorization(
      std::string_view flow_id) const;
  [[nodiscard]] bool login_flow_active(std::string_view flow_id) const;
  [[nodiscard]] account::AccountResult<void> clear_native_authorization(std::string_view flow_id) const;

  // ---- workspace activation and sync context ----
  [[nodiscard]] account::AccountResult<WorkspaceActivation> begin_workspace_activation(
      std::string_view user_id) const;
  // Takes no lock; callers hold what they need.
  [[nodiscard]] account::AccountResult<WorkspaceSyncContext> sync_context_for_identity(
      std::string_view user_id) const;
  [[nodiscard]] account::AccountResult<WorkspaceSyncContext> active_workspace_sync_context(
      std::string_view expected_user_id) const;
  // Takes the identity lock for writing and keeps it in the answer; under
  // the session mutex: nobody signed in LoginRequired, another account
  // SessionChanged, a workspace not active for this session's generation of
  // that account LoginRequired; then the identity's sync context.
  [[nodiscard]] account::AccountResult<ExpectedIdentitySyncContext> hold_expected_identity_sync_context(
      std::string_view expected_user_id) const;

  // ---- the companion link's phone verification (lirra_phone_verification.cpp) ----
  // Both hold the identity lock for writing across the account-service call.
  [[nodiscard]] account::AccountResult<account::LirraPhoneVerificationChallenge>
  request_lirra_phone_verification(std::string_view expected_user_id) const;
  [[nodiscard]] account::AccountResult<account::LirraPhoneVerificationGrant> verify_lirra_phone_verification(
      std::string_view expected_user_id, std::string_view code) const;
  // Registers the installation with the gateway; a failure is only recorded.
  void register_gateway_device_deferred(account::AccountClient& client) const;
  [[nodiscard]] const AuthenticatedProfileSwitch& profile_switch() const;

  // ---- account-bound wrappers ----
  template <class F>
  auto with_active_gateway_context(F&& f) const
      -> account::AccountResult<std::invoke_result_t<F, GatewayContext&>>;
  template <class F>
  auto with_active_workspace_user_id(F&& f) const
      -> account::AccountResult<std::invoke_result_t<F, const std::string&>>;
  template <class F>
  auto with_active_cloud_integration_context(std::string_view expected_user_id, F&& f) const
      -> account::AccountResult<std::invoke_result_t<F, CloudIntegrationContext&>>;

  // ---- daily metrics (client_daily_metrics.cpp) ----
  // Unix seconds of the metrics clock.
  [[nodiscard]] std::int64_t metrics_now() const;
  // Admits a schedule key (ClientMetricsKeyCache::begin); false when it is
  // already scheduled or done, 64 keys are in flight, or the cache is poisoned.
  [[nodiscard]] bool begin_client_daily_metrics_schedule(std::string_view key) const;
  // Settle a schedule key as done, or remove it; a poisoned cache: nothing.
  void complete_client_daily_metrics_schedule(std::string_view key) const;
  void clear_client_daily_metrics_schedule(std::string_view key) const;
  // Sends the report unless its key is already being or has been sent:
  // true sent and accepted, false nothing sent; CoordinationUnavailable for a
  // poisoned report cache, the client's error otherwise. A failed send is
  // recorded ("client_daily_metrics_deferred") and clears the key.
  [[nodiscard]] account::AccountResult<bool> report_client_daily_metrics(
      const ClientDailyMetricsReport& report) const;
  void set_client_metrics_hook(ClientMetricsHook hook) const;
  // Runs the installed hook, if any.
  void schedule_client_metrics(std::string_view user_id) const;

  // ---- logout ----
  [[nodiscard]] account::AccountResult<std::optional<PendingLogoutStatus>> pending_logout_status() const;
  [[nodiscard]] account::AccountResult<GuestSessionTransition> begin_guest_session_transition(
      std::optional<std::uint64_t> expected_generation) const;
  [[nodiscard]] account::AccountResult<AccountSessionState> finish_logout(const LogoutIntent& intent) const;
  [[nodiscard]] account::AccountResult<AccountSessionState> finish_logout_under_transition(
      const LogoutIntent& intent) const;
  [[nodiscard]] account::AccountResult<AccountSessionState> retry_logout_cleanup() const;
  [[nodiscard]] LogoutIntentStore& logout_intents() const;
  // Removes "recent-account-profile.json" and its recovery record.
  [[nodiscard]] account::AccountResult<void> clear_recent_profile() const;

  // Marks the session mutex poisoned (tests).
  void poison_session_for_test() const;
  [[nodiscard]] IdentityLock& identity_lock_for_test() const;

 private:
  friend class WorkspaceActivation;
  explicit AccountRuntime(std::shared_ptr<AccountRuntimeInner> inner) : m_inner(std::move(inner)) {}
  // Under the session mutex: the signed-in user id when the workspace is active
  // at the current generation; LoginRequired otherwise.
  [[nodiscard]] static account::AccountResult<std::string> checked_active_user(const SessionCache& cache);
  // Under the session mutex: the pending flow `flow_id` names (expired ones
  // dropped); LoginFlowExpired when there is none.
  [[nodiscard]] account::AccountResult<ActiveNativeAuthorization*> pending_flow_locked(
      SessionCache& cache, std::string_view flow_id) const;
  // The clock a login flow's expiry is judged by: the account client's, or
  // the system's while there is no client.
  [[nodiscard]] account::AccountClock login_clock() const;
  // Marks the flow as at the service and copies it; a flow already marked
  // answers LoginFlowExpired.
  [[nodiscard]] account::AccountResult<ActiveNativeAuthorization> claim_flow_for_verification(
      std::string_view flow_id) const;
  void release_flow_claim(std::string_view flow_id) const;
  [[nodiscard]] PoisonableMutex<std::monostate>& login_start_lock() const;

  // Clears the keyring's credentials; false when there is no store or it fails.
  [[nodiscard]] bool clear_token_store() const;
  [[nodiscard]] account::AccountResult<void> persist_recent_profile(
      const account::AccountMe& me, const std::optional<std::string>& organization) const;

  std::shared_ptr<AccountRuntimeInner> m_inner;
};

// An activation of the signed-in account's workspace: holds the identity lock
// for writing from begin to its end. Dropped without mark_ready it withdraws.
class WorkspaceActivation {
 public:
  WorkspaceActivation(WorkspaceActivation&& other) noexcept
      : m_user_id(std::move(other.m_user_id)),
        m_generation(other.m_generation),
        m_guard(std::exchange(other.m_guard, std::nullopt)),
        m_runtime(std::exchange(other.m_runtime, std::nullopt)),
        m_ready(other.m_ready) {}
  WorkspaceActivation& operator=(WorkspaceActivation&&) = delete;
  WorkspaceActivation(const WorkspaceActivation&) = delete;
  WorkspaceActivation& operator=(const WorkspaceActivation&) = delete;
  ~WorkspaceActivation();

  [[nodiscard]] const std::string& user_id() const { return m_user_id; }
  [[nodiscard]] std::uint64_t generation() const { return m_generation; }

  // Runs `f` with the account's sync context, the session unchanged since begin.
  template <class F>
  auto with_workspace_sync_context(F&& f)
      -> account::AccountResult<std::invoke_result_t<F, const WorkspaceSyncContext&>> {
    auto context = checked_sync_context();
    if (!context) return std::unexpected(context.error());
    return std::forward<F>(f)(static_cast<const WorkspaceSyncContext&>(*context));
  }
  // Declares the workspace active for (user, generation); consumes the activation.
  [[nodiscard]] static account::AccountResult<void> mark_ready(WorkspaceActivation activation);

 private:
  friend class AccountRuntime;
  WorkspaceActivation(std::string user_id, std::uint64_t generation, IdentityLock::Guard guard,
                      AccountRuntime runtime)
      : m_user_id(std::move(user_id)),
        m_generation(generation),
        m_guard(std::move(guard)),
        m_runtime(std::move(runtime)) {}
  [[nodiscard]] account::AccountResult<WorkspaceSyncContext> checked_sync_context();
  [[nodiscard]] bool still_current(const SessionCache& cache) const;

  std::string m_user_id;
  std::uint64_t m_generation = 0;
  std::optional<IdentityLock::Guard> m_guard;
  std::optional<AccountRuntime> m_runtime;
  bool m_ready = false;
};

// The identity lock held for writing across a switch to the guest workspace.
class GuestSessionTransition {
 public:
  explicit GuestSessionTransition(IdentityLock::Guard guard) : m_guard(std::move(guard)) {}

 private:
  IdentityLock::Guard m_guard;
};

// ---- the application-level operations ----

// Makes the signed-in user's workspace the active one, unless it already is.
[[nodiscard]] CommandResult<void> activate_authenticated_workspace(const AccountRuntime& runtime,
                                                                   std::string_view user_id);
// The body of "get_account_session" and "refresh_account_session" (without
// the quick-capture transition, which the handler holds around it).
[[nodiscard]] CommandResult<AccountSessionState> resolve_account_session(const AccountRuntime& runtime,
                                                                         AccountWorkspaceHost& host);
[[nodiscard]] CommandResult<AccountSessionState> select_account_organization(
    const AccountRuntime& runtime, AccountWorkspaceHost& host, std::string_view organization_id);

struct LogoutLocalHalf {
  AccountSessionState state;
  LogoutIntent intent;
};
// The quick local half of a logout: the intent written, the account detached,
// the guest workspace installed.
[[nodiscard]] CommandResult<LogoutLocalHalf> transition_to_guest_for_logout(const AccountRuntime& runtime,
                                                                            AccountWorkspaceHost& host,
                                                                            LogoutScope scope);
// The guest fallback when the signed-in session ended: no intent, no revocation.
[[nodiscard]] CommandResult<AccountSessionState> transition_to_guest_session(
    const AccountRuntime& runtime, AccountWorkspaceHost& host, std::uint64_t expected_generation);
// The bodies of "logout_account" / "logout_all_accounts" and of
// "retry_account_logout_cleanup" (the handler holds the quick-capture transition).
[[nodiscard]] CommandResult<AccountSessionState> logout_account(const AccountRuntime& runtime,
                                                                AccountWorkspaceHost& host,
                                                                LogoutScope scope);
[[nodiscard]] CommandResult<AccountSessionState> retry_account_logout_cleanup(const AccountRuntime& runtime,
                                                                              AccountWorkspaceHost& host);

}  // namespace orvo::desktop::account_runtime

#include "desktop/account_runtime/account_wrappers.h"
#include "desktop/account_runtime/active_workspace_sync.h"
