// The application's side of the phone-code login: at most one pending flow,
// its id handed to the page, the person's inputs checked before anything is
// sent, and a verified login turned into the signed-in account. No runtime
// lock is held while the service is asked; the identity lock is taken for
// writing only once the service has answered a verification.

#include "core/id/new_id.h"
#include "core/json/json_writer.h"
#include "core/result.h"
#include "desktop/account_client/account_client.h"
#include "desktop/account_runtime/account_runtime.h"

namespace orvo::desktop::account_runtime {

using account::AccountClient;
using account::AccountMe;
using account::AccountResult;
using account::StoredAccountSession;
using E = account::AccountClientError;

namespace {

// The device name the service shows in the account's session list: the one
// this build registers everywhere else.
constexpr std::string_view kLoginDeviceName = account::kGatewayDeviceName;

// An empty text passes, so callers check the length as well.
bool ascii_digits(std::string_view text) {
  for (char c : text) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

// Eleven ASCII digits, the first "1".
bool valid_phone(std::string_view phone) {
  return phone.size() == 11 && phone.front() == '1' && ascii_digits(phone);
}

bool valid_code(std::string_view code) { return code.size() >= 4 && code.size() <= 8 && ascii_digits(code); }

// Parsed ids are compared instead of text, so the same UUID in another notation still matches. A
// stored id that does not parse matches nothing.
bool same_flow(const ActiveNativeAuthorization& flow, const core::UuidBytes& id) {
  return core::parse_uuid_any_notation(flow.pending.flow_id) == id;
}

}  // namespace

std::string NativeLoginStart::to_json() const {
  core::json::JsonWriter w;
  w.begin_object();
  w.key("flowId").string(flow_id);
  w.key("expiresAt").unsigned_integer(expires_at);
  w.end_object();
  return w.take();
}

// The caller holds the session lock, since this edits the cache. The end is exclusive: with
// expires_at 1000 a flow survives at 999 and is dropped at 1000. If the clock fails, the cache is
// left as it was.
AccountResult<void> expire_native_authorization(SessionCache& cache, const account::AccountClock& clock) {
  const std::uint64_t now = TRY(clock.unix_seconds());
  if (cache.native_authorization && now >= cache.native_authorization->pending.expires_at) {
    cache.native_authorization.reset();
  }
  return {};
}

AccountResult<NativeLoginStart> AccountRuntime::start_login(bool allow_account_switch) const {
  AccountClient client = TRY(this->client());
  {
    // This lock ends with the block, before the service is contacted; it is needed only to see
    // that no logout is pending.
    auto identity = TRY(lock_identity_transition());
    TRY(ensure_no_logout_pending_locked());
  }
  // The guard lives until the function returns, so two starts cannot overlap across the service
  // call. A second start is refused at once with SessionChanged.
  auto start_guard = TRY(login_start_lock().try_lock());
  if (!start_guard) return std::unexpected(E::SessionChanged);

  account::PendingNativeAuthorization pending = TRY(client.start_native_authorization());
  // Copied out now because pending is moved into the cache below.
  NativeLoginStart started{pending.flow_id, pending.expires_at};

  auto session = TRY(lock_session());
  // An expired flow is dropped first so that it cannot block a new one; a live flow stays and the
  // new start is refused.
  TRY(expire_native_authorization(*session, client.clock()));
  if (session->native_authorization) return std::unexpected(E::SessionChanged);
  std::optional<std::string> required_user_id;
  // Without permission to switch accounts, the flow is tied to the user signed in now, and
  // verify_login_code compares against it. With nobody signed in it stays empty and any account is
  // accepted.
  if (!allow_account_switch && session->identity) required_user_id = session->identity->user.id;
  session->native_authorization = ActiveNativeAuthorization{std::move(pending), std::move(required_user_id)};
  return started;
}

// Falls back to the system clock so that expiry can still be judged when no client can be built.
account::AccountClock AccountRuntime::login_clock() const {
  auto built = client();
  return built ? built->clock() : account::AccountClock::system();
}

// The returned pointer refers into the cache and is valid only while the caller keeps the session
// lock. A malformed, unknown or expired id gives the same LoginFlowExpired.
AccountResult<ActiveNativeAuthorization*> AccountRuntime::pending_flow_locked(
    SessionCache& cache, std::string_view flow_id) const {
  const auto id = core::parse_uuid_any_notation(flow_id);
  if (!id) return std::unexpected(E::LoginFlowExpired);
  TRY(expire_native_authorization(cache, login_clock()));
  if (!cache.native_authorization || !same_flow(*cache.native_authorization, *id)) {
    return std::unexpected(E::LoginFlowExpired);
  }
  return &*cache.native_authorization;
}

AccountResult<ActiveNativeAuthorization> AccountRuntime::native_authorization(
    std::string_view flow_id) const {
  if (!core::parse_uuid_any_notation(flow_id)) return std::unexpected(E::LoginFlowExpired);
  auto session = TRY(lock_session());
  ActiveNativeAuthorization* flow = TRY(pending_flow_locked(*session, flow_id));
  // Returned as a copy, so the caller can use it after the session lock is gone.
  return *flow;
}

bool AccountRuntime::login_flow_active(std::string_view flow_id) const {
  const auto id = core::parse_uuid_any_notation(flow_id);
  if (!id) return false;
  auto session = lock_session();
  if (!session) return false;
  SessionCache& cache = **session;
  // With a clock before 1970 nothing can expire; the ids still compare.
  (void)expire_native_authorization(cache, login_clock());
  return cache.native_authorization && same_flow(*cache.native_authorization, *id);
}

// Expiry is not checked here, so a flow that runs out while the service is answering can still be
// consumed, unless another call has dropped it in the meantime.
AccountResult<void> AccountRuntime::clear_native_authorization(std::string_view flow_id) const {
  const auto id = core::parse_uuid_any_notation(flow_id);
  if (!id) return std::unexpected(E::LoginFlowExpired);
  auto session = TRY(lock_session());
  if (!session->native_authorization || !same_flow(*session->native_authorization, *id)) {
    return std::unexpected(E::LoginFlowExpired);
  }
  session->native_authorization.reset();
  return {};
}

AccountResult<ActiveNativeAuthorization> AccountRuntime::claim_flow_for_verification(
    std::string_view flow_id) const {
  if (!core::parse_uuid_any_notation(flow_id)) return std::unexpected(E::LoginFlowExpired);
  auto session = TRY(lock_session());
  ActiveNativeAuthorization* flow = TRY(pending_flow_locked(*session, flow_id));
  // The test and the mark happen under one hold of the session lock, so of two simultaneous
  // verifications only one reaches the service.
  if (flow->verifying) return std::unexpected(E::LoginFlowExpired);
  flow->verifying = true;
  return *flow;
}

// Called from a destructor, so it reports nothing. The id is compared again so that a newer flow's
// claim is not lifted by mistake.
void AccountRuntime::release_flow_claim(std::string_view flow_id) const {
  const auto id = core::parse_uuid_any_notation(flow_id);
  auto session = lock_session();
  if (!id || !session) return;
  if (auto& flow = (*session)->native_authorization; flow && same_flow(*flow, *id)) flow->verifying = false;
}

AccountResult<std::string> AccountRuntime::request_login_code(std::string_view flow_id,
                                                              std::string_view phone) const {
  if (!valid_phone(phone)) return std::unexpected(E::RequestRejected);
  AccountClient client = TRY(this->client());
  ActiveNativeAuthorization flow = TRY(native_authorization(flow_id));
  return client.request_native_login_code(flow.pending, phone);
}

AccountResult<AccountSessionState> AccountRuntime::verify_login_code(std::string_view flow_id,
                                                                     std::string_view phone,
                                                                     std::string_view code) const {
  if (!valid_phone(phone)) return std::unexpected(E::RequestRejected);
  if (!valid_code(code)) return std::unexpected(E::CodeInvalid);
  AccountClient client = TRY(this->client());
  ActiveNativeAuthorization flow = TRY(claim_flow_for_verification(flow_id));

  // Until the service has answered, the claim is lifted on every way out,
  // an exception included, so a wrong code can be retried.
  struct ClaimRelease {
    const AccountRuntime& runtime;
    std::string_view flow_id;
    bool armed = true;
    ~ClaimRelease() {
      if (armed) runtime.release_flow_claim(flow_id);
    }
  } claim{*this, flow_id};
  StoredAccountSession stored =
      TRY(client.verify_native_login_code(flow.pending, phone, code, kLoginDeviceName));
  // From here the flow is consumed, not released, so the code cannot be tried again.
  claim.armed = false;

  // The tokens are issued: from here every failure but a poisoned identity
  // lock and a pending logout revokes them.
  if (auto consumed = clear_native_authorization(flow_id); !consumed) {
    (void)client.revoke_current_device();
    return std::unexpected(consumed.error());
  }
  auto me = client.account_me();
  if (!me) {
    (void)client.revoke_current_device();
    return std::unexpected(me.error());
  }
  // Taken after the last question to the service about the account and kept to the end, so the
  // logout check still holds when the account is installed.
  auto identity = TRY(lock_identity_transition());
  TRY(ensure_no_logout_pending_locked());
  // The flow was tied to one user and another one logged in. The cached identity stays, but its
  // credential state is cleared and marked as needing a new login.
  if (flow.required_user_id && *flow.required_user_id != me->user.id) {
    (void)client.revoke_current_device();
    auto session = TRY(lock_session());
    session->credential_issue.reset();
    session->credential_status = CredentialStatus::ReauthenticationRequired;
    session->access_expires_at.reset();
    session->refresh_expires_at.reset();
    return std::unexpected(E::AccountMismatch);
  }
  AccountSessionState state = TRY(install_authorized_account_locked(client, *me, stored));
  register_gateway_device_deferred(client);
  return state;
}

}  // namespace orvo::desktop::account_runtime
