/*
 * Joins the account client, token store, logout intent, recent profile and an in-memory session
 * cache into one runtime. Construction reads the logout intent first, then the recent profile, and
 * creates the client last. Methods that need both locks take the identity lock before the session
 * lock, and let go of the session lock before requests such as account_me. Profile changes are
 * written to disk before the cache, and a generation number shows whether the session was replaced
 * during a request. The closing part reports daily metrics under keys that prevent a second send
 * while one is under way or done.
 */
#include "desktop/account_runtime/account_runtime.h"

#include <cstdlib>
#include <mutex>

#include "core/hash/sha256.h"
#include "core/result.h"
#include "core/text/utf8.h"
#include "core/time/timestamp.h"
#include "desktop/account_client/token_store.h"
#include "desktop/account_runtime/client_daily_metrics.h"
#include "desktop/diagnostic_sink.h"
#include "desktop/platform/credential_store/secret_service_store.h"

namespace orvo::desktop::account_runtime {

namespace fs = std::filesystem;
using account::AccountClient;
using account::AccountClientError;
using account::AccountMe;
using account::AccountResult;
using account::StoredAccountSession;
using E = AccountClientError;

struct AccountRuntimeInner {
  std::string device_id;
  std::optional<AccountClient> client;
  std::shared_ptr<LogoutIntentStore> logout_intents;
  // Null when the keyring store could not be created, for example because the service name was
  // refused.
  std::shared_ptr<account::TokenStore> token_store;
  // Where both are needed, this is locked after identity_transition; the opposite order could
  // deadlock.
  mutable PoisonableMutex<SessionCache> session;
  // Held over a whole account change, requests included. update_profile takes the read side, the
  // other account changes here the write side.
  mutable IdentityLock identity_transition;
  // Held while a login flow is created; only ever tried.
  mutable PoisonableMutex<std::monostate> login_start;
  // Why there is no client. When this and `client` are both empty, neither origin was configured.
  std::optional<AccountClientError> client_error;
  fs::path state_directory;
  // Starts without a path; the factory replaces it once the state directory is known.
  RecentProfileStore recent_profile{std::nullopt};
  AuthenticatedProfileSwitch profile_switch;
  std::function<std::int64_t()> metrics_clock;
  // Keys scheduled, and keys whose sending began, in this process.
  mutable PoisonableMutex<ClientMetricsKeyCache> metrics_schedule;
  mutable PoisonableMutex<ClientMetricsKeyCache> metrics_reports;
  // Protects the hook alone, which is copied out under it and called without it.
  mutable std::mutex metrics_hook_mutex;
  ClientMetricsHook metrics_hook;
};

namespace {

// Empty text counts as blank, so a variable that is set to nothing falls back like an unset one.
bool blank(std::string_view text) {
  for (char c : text) {
    if (c != ' ' && c != '\t' && c != '\n' && c != '\r' && c != '\f' && c != '\v') return false;
  }
  return true;
}

// The organization to keep: the current one while it is still offered, else
// the first one offered, else none.
std::optional<std::string> chosen_organization(const std::optional<std::string>& current,
                                               const AccountMe& me) {
  if (current) {
    for (const auto& o : me.organizations) {
      if (o.id == *current) return current;
    }
  }
  if (!me.organizations.empty()) return me.organizations.front().id;
  return std::nullopt;
}

}  // namespace

std::optional<std::string> configured_value(std::string_view variable,
                                            std::optional<std::string_view> fallback) {
  // The copy supplies the terminating NUL that getenv needs and a string_view does not promise.
  const char* value = std::getenv(std::string(variable).c_str());
  if (value != nullptr) {
    std::string_view text(value);
    // The value is returned as it stands, outer blanks included. Text that is blank or not UTF-8
    // is passed over for the fallback without an error.
    if (core::text::is_valid_utf8(text) && !blank(text)) return std::string(text);
  }
  if (fallback && !blank(*fallback)) return std::string(*fallback);
  return std::nullopt;
}

fs::path account_state_directory(const fs::path& app_data_dir, std::string_view keychain_service) {
  // The default service keeps its files directly in the app data directory. Any other gets a
  // directory named by its hash: 64 hex digits, so even a name with a slash makes one valid path
  // component, and services do not share files.
  if (keychain_service == kDefaultKeychainService) return app_data_dir;
  return app_data_dir / kAccountChannelsDirectory / core::hash::sha256_hex(keychain_service);
}

AccountRuntime AccountRuntime::from_environment(std::string device_id, const fs::path& app_data_dir,
                                                AccountRuntimeOptions options) {
  return from_environment_with_keychain_service(std::move(device_id), app_data_dir, kDefaultKeychainService,
                                                std::move(options));
}

AccountRuntime AccountRuntime::from_environment_with_keychain_service(std::string device_id,
                                                                      const fs::path& app_data_dir,
                                                                      std::string_view keychain_service,
                                                                      AccountRuntimeOptions options) {
  // Construction has no error result. A problem with the origins, the keyring store or the client
  // is kept in client_error, and client() returns it later.
  auto inner = std::make_shared<AccountRuntimeInner>();
  inner->device_id = std::move(device_id);
  inner->profile_switch = std::move(options.profile_switch);
  // Without an injected clock, the system's.
  inner->metrics_clock = options.metrics_clock ? std::move(options.metrics_clock)
                                               : [] { return core::Timestamp::now().unix_seconds(); };
  const fs::path directory = account_state_directory(app_data_dir, keychain_service);
  inner->state_directory = directory;
  // A channel's own directory may not exist yet; a failure shows in the first write.
  (void)options.recent_profile_files.create_directories(directory);

  auto sync = options.intent_directory_sync ? options.intent_directory_sync
                                            : std::make_shared<FilesystemLogoutIntentDirectorySync>();
  inner->logout_intents = std::make_shared<FileLogoutIntentStore>(
      directory / kLogoutIntentFileName, directory / kLogoutIntentLockFileName, std::move(sync));
  inner->recent_profile =
      RecentProfileStore(directory / kRecentProfileFileName, options.recent_profile_files);

  {
    // The guard is a temporary that is gone when this statement ends, so the lines below use the
    // cache without the lock. That works only because no other thread can see `inner` yet;
    // elsewhere the guard must be kept in a variable.
    SessionCache& cache = **inner->session.lock();
    // The load takes the intent's file lock and releases it again.
    auto intent = inner->logout_intents->load();
    if (!intent) {
      // An intent that cannot be read is recorded separately, so it does not pass for the absence
      // of one.
      cache.logout_state_unreadable = true;
    } else if (*intent) {
      // A logout left over from an earlier run carries on: the session starts detached, at the
      // generation stored in the intent.
      cache.pending_logout = **intent;
      cache.session_detached = true;
      cache.generation = (*intent)->generation;
    }
    cache.recent_profile_path = directory / kRecentProfileFileName;
    // With a logout pending the recent profile is not read, so the account being signed out does
    // not reappear at startup.
    if (!cache.logout_pending()) {
      if (auto recent = inner->recent_profile.read_at_startup()) {
        // This identity comes from disk and not from the server. It lets refresh_session treat the
        // account as known even when the first request fails.
        cache.identity = std::move(recent->account);
        cache.active_organization_id = std::move(recent->active_organization_id);
      }
    }
  }

  const auto account_origin =
      configured_value(account::kAccountOriginVariable, account::kDefaultAccountOrigin);
  const auto gateway_origin = configured_value(account::kGatewayUrlVariable, account::kDefaultGatewayUrl);

  std::shared_ptr<platform::CredentialStore> keyring =
      options.keyring ? options.keyring : std::make_shared<platform::SecretServiceCredentialStore>();
  // If the service name or marker path is refused, token_store stays null and the chain below
  // reports CredentialStoreUnavailable.
  if (auto keychain = account::OsKeychainTokenStore::create(std::move(keyring), std::string(keychain_service),
                                                            directory / account::kInvalidationMarkerName)) {
    inner->token_store = std::make_shared<account::ResilientTokenStore>(std::move(*keychain));
  }

  // The first problem found wins: with a bad origin and no token store, the configuration error is
  // the one kept. Each branch may rely on what the earlier ones ruled out, so their order matters.
  if (!account_origin && !gateway_origin) {
    // Nothing configured: no client and nothing to report.
  } else if (!account_origin || !gateway_origin) {
    inner->client_error = E::InvalidConfiguration;
  } else if (auto config = account::AccountClientConfig::create(*account_origin, *gateway_origin); !config) {
    inner->client_error = config.error();
  } else if (!inner->token_store) {
    inner->client_error = E::CredentialStoreUnavailable;
  } else if (auto client = AccountClient::create(std::move(*config), inner->token_store); !client) {
    inner->client_error = client.error();
  } else {
    inner->client = std::move(*client);
  }
  return AccountRuntime(std::move(inner));
}

const std::string& AccountRuntime::device_id() const { return m_inner->device_id; }
const fs::path& AccountRuntime::state_directory() const { return m_inner->state_directory; }
PoisonableMutex<std::monostate>& AccountRuntime::login_start_lock() const { return m_inner->login_start; }

bool AccountRuntime::configured() const { return m_inner->client.has_value(); }
LogoutIntentStore& AccountRuntime::logout_intents() const { return *m_inner->logout_intents; }
const AuthenticatedProfileSwitch& AccountRuntime::profile_switch() const { return m_inner->profile_switch; }
void AccountRuntime::poison_session_for_test() const { m_inner->session.poison(); }
IdentityLock& AccountRuntime::identity_lock_for_test() const { return m_inner->identity_transition; }

AccountResult<AccountClient> AccountRuntime::client() const {
  // Callers get their own copy of the client. If nothing was configured there is no stored error,
  // and InvalidConfiguration stands in for it.
  if (m_inner->client) return *m_inner->client;
  return std::unexpected(m_inner->client_error.value_or(E::InvalidConfiguration));
}

AccountResult<AccountRuntime::SessionGuard> AccountRuntime::lock_session() const {
  return m_inner->session.lock();
}

AccountResult<IdentityLock::Guard> AccountRuntime::lock_identity_transition() const {
  return m_inner->identity_transition.write();
}

AccountResult<IdentityLock::Guard> AccountRuntime::read_identity_transition() const {
  return m_inner->identity_transition.read();
}

AccountResult<void> AccountRuntime::ensure_no_logout_pending_locked() const {
  // The session lock is released on return, so the answer can go out of date;
  // install_account_locked therefore checks again before it writes.
  auto session = TRY(lock_session());
  if (session->logout_pending()) return std::unexpected(E::SessionChanged);
  return {};
}

// Takes the cache as an argument because the caller already holds the session lock. Reading the
// identity relies on workspace_active() being true only when there is one.
AccountResult<std::string> AccountRuntime::checked_active_user(const SessionCache& cache) {
  if (!cache.workspace_active()) return std::unexpected(E::LoginRequired);
  return cache.identity->user.id;
}

std::optional<std::string> AccountRuntime::active_workspace_user_id() const {
  auto session = lock_session();
  // A failed lock and an inactive workspace both give nullopt, so callers cannot tell them apart.
  if (!session) return std::nullopt;
  auto user = checked_active_user(**session);
  if (!user) return std::nullopt;
  return std::move(*user);
}

bool AccountRuntime::workspace_active_for(std::string_view user_id) const {
  auto session = lock_session();
  // The order of the tests matters: the identity is read only after the lock and the active
  // workspace are confirmed.
  return session && (*session)->workspace_active() && (*session)->identity->user.id == user_id;
}

AccountResult<AccountSessionState> AccountRuntime::session_state() const {
  auto session = TRY(lock_session());
  return state_from_cache(*session, configured());
}

AccountResult<void> AccountRuntime::clear_recent_profile() const { return m_inner->recent_profile.clear(); }

bool AccountRuntime::clear_token_store() const {
  // False when the clear fails and also when there is no store at all.
  return m_inner->token_store && m_inner->token_store->clear();
}

AccountResult<void> AccountRuntime::persist_recent_profile(
    const AccountMe& me, const std::optional<std::string>& organization) const {
  return m_inner->recent_profile.persist(RecentAccountProfile{me, organization});
}

// ---- session state ----

AccountResult<AccountSessionRefresh> AccountRuntime::refresh_session() const {
  {
    // A pending logout is answered from the cache before the client is used. Both locks end with
    // this block, so the later parts check for a logout again.
    auto identity = TRY(lock_identity_transition());
    auto session = TRY(lock_session());
    if (session->logout_pending())
      return AccountSessionRefresh{std::nullopt, state_from_cache(*session, configured())};
  }
  if (!m_inner->client) {
    auto identity = TRY(lock_identity_transition());
    auto session = TRY(lock_session());
    if (session->logout_pending())
      return AccountSessionRefresh{std::nullopt, state_from_cache(*session, false)};
    // Without a client a known account cannot be renewed. It stays visible but marked for a new
    // sign-in, and client_error is returned only when no account is known.
    if (session->identity) {
      session->require_reauthentication();
      return AccountSessionRefresh{std::nullopt, state_from_cache(*session, false)};
    }
    if (m_inner->client_error) return std::unexpected(*m_inner->client_error);
    // Guest answers carry the generation they were based on; the returns for a pending logout or a
    // known account pass nullopt.
    return AccountSessionRefresh{session->generation, AccountSessionState::guest(false, false)};
  }
  AccountClient client = *m_inner->client;
  AccountSessionRefresh refresh;
  {
    // Held across the requests so that no other account change can slip in between them. The
    // session lock is not held here, so the cache can still be read meanwhile.
    auto identity = TRY(lock_identity_transition());
    TRY(ensure_no_logout_pending_locked());
    auto loaded = load_authenticated_session_locked(client);
    if (loaded) {
      refresh.state = std::move(*loaded);
    } else {
      const E error = loaded.error();
      auto session = TRY(lock_session());
      // Decides between a guest answer and keeping the account on show, for errors that do not
      // prove the account is gone.
      const bool known = session->identity.has_value();
      switch (error) {
        // Neither error leaves usable credentials. An unknown account becomes a guest; a known one
        // has to sign in again, with an issue attached only if the store failed. LoginRequired
        // also arrives here when the credentials turned out to belong to another user.
        case E::CredentialStoreUnavailable:
        case E::LoginRequired:
          if (!known)
            return AccountSessionRefresh{session->generation, AccountSessionState::guest(true, false)};
          session->require_reauthentication(error == E::CredentialStoreUnavailable
                                                ? std::optional(CredentialIssue::CredentialStoreUnavailable)
                                                : std::nullopt);
          return AccountSessionRefresh{std::nullopt, state_from_cache(*session, true)};
        case E::AccountUnavailable: {
          if (!known) return std::unexpected(error);
          // The stored credentials decide what a known account shows: refresh enabled gives
          // Offline, disabled gives ReauthenticationRequired. An unreadable store is recorded as
          // an issue, and any other failure falls back to Offline.
          auto stored = client.stored_account_session();
          if (stored) {
            session->credential_issue.reset();
            session->credential_status = stored->refresh_enabled ? CredentialStatus::Offline
                                                                 : CredentialStatus::ReauthenticationRequired;
            session->credential_storage = stored->mode;
          } else if (stored.error() == E::CredentialStoreUnavailable) {
            session->require_reauthentication(CredentialIssue::CredentialStoreUnavailable);
          } else {
            session->credential_issue.reset();
            session->credential_status = CredentialStatus::Offline;
          }
          return AccountSessionRefresh{std::nullopt, state_from_cache(*session, true)};
        }
        // Other errors are passed on and leave the cache as it was.
        default: return std::unexpected(error);
      }
    }
  }
  // The identity lock is released: the registration may take its 15 seconds.
  register_gateway_device_deferred(client);
  return refresh;
}

AccountResult<AccountSessionState> AccountRuntime::load_authenticated_session_locked(
    AccountClient& client) const {
  // The caller holds the identity lock but must not hold the session lock, which is taken below
  // and again in install_account_locked.
  AccountMe me = TRY(client.account_me());
  {
    auto session = TRY(lock_session());
    const std::string* cached = session->user_id();
    // The credentials answer for a different user than the cached one, so they are revoked and a
    // new login is asked for. The session lock is released first so the revocation does not block
    // readers, and its outcome does not change the answer.
    if (cached != nullptr && *cached != me.user.id) {
      session.unlock();
      (void)client.revoke_current_device();
      return std::unexpected(E::LoginRequired);
    }
  }
  // Read after account_me, so it reflects any change that call made to the stored credentials.
  StoredAccountSession stored = TRY(client.stored_account_session());
  return install_account_locked(me, stored);
}

AccountResult<AccountSessionState> AccountRuntime::install_account_locked(
    const AccountMe& me, const StoredAccountSession& stored) const {
  // Held to the end, disk write included, so nothing can change between the logout check and the
  // assignments.
  auto session = TRY(lock_session());
  if (session->logout_pending()) return std::unexpected(E::SessionChanged);
  // Must be worked out before the identity is replaced below; afterwards it would compare the new
  // user with itself.
  const bool keep_active = session->workspace_active() && session->identity->user.id == me.user.id;
  std::optional<std::string> organization = chosen_organization(session->active_organization_id, me);
  // Disk first: a failed write leaves memory as it was.
  TRY(persist_recent_profile(me, organization));
  // The last step with an error path. It comes before the first assignment, so a failure cannot
  // leave the cache half updated.
  const std::uint64_t generation = TRY(next_session_generation(session->generation));
  session->generation = generation;
  session->identity = me;
  session->active_organization_id = std::move(organization);
  session->take_credentials(stored);
  // An activation begun under the former generation is dropped.
  session->activating_workspace.reset();
  if (keep_active) {
    // The same user keeps the workspace open, but the marker must move to the new generation with
    // the session. Another user starts without an active workspace.
    session->active_workspace = WorkspaceMarker{me.user.id, generation};
  } else {
    session->active_workspace.reset();
  }
  return state_from_cache(*session, true);
}

AccountResult<AccountSessionState> AccountRuntime::install_authorized_account_locked(
    AccountClient& client, const AccountMe& me, const StoredAccountSession& stored) const {
  // If the account cannot be installed, its credentials are revoked so they do not stay usable
  // without a session here. The caller gets the install error, whatever the revocation returned.
  auto installed = install_account_locked(me, stored);
  if (installed) return installed;
  (void)client.revoke_current_device();
  auto session = TRY(lock_session());
  session->require_reauthentication();
  return std::unexpected(installed.error());
}

AccountResult<AccountSessionState> AccountRuntime::persist_account_credentials() const {
  AccountClient client = TRY(this->client());
  auto identity = TRY(lock_identity_transition());
  TRY(ensure_no_logout_pending_locked());
  // Runs without the session lock, which is why the identity is looked up again afterwards. Only
  // the credential fields change; profile, organization and generation stay.
  StoredAccountSession stored = TRY(client.persist_account_credentials());
  auto session = TRY(lock_session());
  if (!session->identity) return std::unexpected(E::SessionChanged);
  session->take_credentials(stored);
  return state_from_cache(*session, true);
}

AccountResult<AccountSessionState> AccountRuntime::update_profile(std::string_view display_name) const {
  AccountClient client = TRY(this->client());
  // The read side lets this overlap with other readers. The user id and generation are noted first
  // and compared after the request, because the session lock is not held while it runs.
  auto identity = TRY(read_identity_transition());
  std::string user_id;
  std::uint64_t generation = 0;
  {
    auto session = TRY(lock_session());
    if (session->logout_pending()) return std::unexpected(E::SessionChanged);
    if (!session->identity) return std::unexpected(E::LoginRequired);
    user_id = session->identity->user.id;
    generation = session->generation;
  }
  AccountMe me = TRY(client.update_account_profile(display_name));
  // An answer about another user is refused before it can reach the disk or the cache.
  if (me.user.id != user_id) return std::unexpected(E::InvalidResponse);
  auto session = TRY(lock_session());
  // If an account was installed or a logout began during the request, the answer belongs to a
  // former session and is dropped.
  if (session->logout_pending() || !session_identity_is_current(*session, user_id, generation)) {
    return std::unexpected(E::SessionChanged);
  }
  // The answer brings its own list of organizations, so the active one is chosen again; it may no
  // longer be offered.
  std::optional<std::string> organization = chosen_organization(session->active_organization_id, me);
  TRY(persist_recent_profile(me, organization));
  session->identity = std::move(me);
  session->active_organization_id = std::move(organization);
  return state_from_cache(*session, true);
}

AccountResult<AccountSessionState> AccountRuntime::select_organization(
    std::string_view organization_id) const {
  auto identity = TRY(lock_identity_transition());
  auto session = TRY(lock_session());
  if (!session->identity) return std::unexpected(E::LoginRequired);
  bool offered = false;
  // Checked against the cached list without a request, so an organization added on the server
  // since then is rejected until the account is loaded again.
  for (const auto& o : session->identity->organizations) offered = offered || o.id == organization_id;
  if (!offered) return std::unexpected(E::RequestRejected);
  // The recent profile first, as install and the profile update do: a failed
  // write keeps the organization the person sees and gateway calls use the same.
  TRY(persist_recent_profile(*session->identity, std::string(organization_id)));
  session->active_organization_id = std::string(organization_id);
  return state_from_cache(*session, true);
}

CommandResult<AccountSessionState> select_account_organization(const AccountRuntime& runtime,
                                                               AccountWorkspaceHost& host,
                                                               std::string_view organization_id) {
  // Runs before the selection, so the key state is cleared even when the organization is then
  // refused.
  host.clear_own_key_state();
  auto state = runtime.select_organization(organization_id);
  if (!state) return std::unexpected(account::account_error(state.error()));
  return std::move(*state);
}

}  // namespace orvo::desktop::account_runtime

namespace orvo::desktop::account_runtime {

// ---- daily metrics: the members that reach the runtime's caches ----

std::int64_t AccountRuntime::metrics_now() const { return m_inner->metrics_clock(); }

// False when the key is refused and also when the lock fails, so the caller schedules nothing in
// either case. A started key is later settled by the complete or the clear member below.
bool AccountRuntime::begin_client_daily_metrics_schedule(std::string_view key) const {
  auto cache = m_inner->metrics_schedule.lock();
  return cache && (*cache)->begin(key);
}

void AccountRuntime::complete_client_daily_metrics_schedule(std::string_view key) const {
  if (auto cache = m_inner->metrics_schedule.lock()) (*cache)->complete(key);
}

void AccountRuntime::clear_client_daily_metrics_schedule(std::string_view key) const {
  if (auto cache = m_inner->metrics_schedule.lock()) (*cache)->remove(key);
}

AccountResult<bool> AccountRuntime::report_client_daily_metrics(
    const ClientDailyMetricsReport& report) const {
  {
    auto cache = TRY(m_inner->metrics_reports.lock());
    // The key is claimed under the lock, so of two callers with the same key only one sends. False
    // tells the other that there was nothing to do; it is not an error.
    if (!cache->begin(report.key)) return false;
  }
  // No runtime lock is held during the request.
  AccountResult<void> sent = [&]() -> AccountResult<void> {
    // The lambda confines TRY's early return, so that a missing client still reaches the code
    // below that settles the key.
    AccountClient client = TRY(this->client());
    return client.report_client_daily_metrics(device_id(), report.payload);
  }();
  if (auto cache = m_inner->metrics_reports.lock()) {
    // Success marks the key as done; failure takes it out so that a later call can claim it again.
    // If the lock fails, this is skipped and the result of the request still stands.
    if (sent) {
      (*cache)->complete(report.key);
    } else {
      (*cache)->remove(report.key);
    }
  }
  if (!sent) {
    (void)record_diagnostic(DiagnosticReport{"account_analytics", "client_daily_metrics_deferred",
                                             kSourceNativeBackground, kSeverityError, DiagnosticFacts{}});
    return std::unexpected(sent.error());
  }
  return true;
}

void AccountRuntime::set_client_metrics_hook(ClientMetricsHook hook) const {
  // Replaces the earlier hook; an empty one turns the calls off.
  std::lock_guard lock(m_inner->metrics_hook_mutex);
  m_inner->metrics_hook = std::move(hook);
}

void AccountRuntime::schedule_client_metrics(std::string_view user_id) const {
  ClientMetricsHook hook;
  {
    std::lock_guard lock(m_inner->metrics_hook_mutex);
    // Called from a copy after the lock is released, so a slow hook blocks nobody and a hook that
    // sets a new one does not deadlock on this mutex.
    hook = m_inner->metrics_hook;
  }
  if (hook) hook(user_id);
}

}  // namespace orvo::desktop::account_runtime
