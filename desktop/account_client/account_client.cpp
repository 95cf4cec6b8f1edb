/*
 * Keeps one account session usable: it loads tokens from the store, renews them near expiry,
 * attaches them to requests and revokes them. RefreshCoordinator guards the session state with a
 * mutex, and its `refreshing` flag reserves a renewal for one thread while the network call runs
 * unlocked. Credentials are handed out with a generation number; when it has moved on, a late
 * renewal or reply is discarded. Revoking is split into begin_session_invalidation, the request,
 * and finish_session_invalidation. A login reads the invalidation epoch first and passes it to
 * install_login_credentials, which refuses if a revocation began in between.
 */
#include "desktop/account_client/account_client.h"

#include <algorithm>
#include <condition_variable>
#include <cstdlib>
#include <limits>
#include <mutex>

#include "core/id/new_id.h"
#include "core/json/json_reader.h"
#include "core/result.h"
#include "desktop/http/blocking_http_transport.h"

namespace orvo::desktop::account {

using http::HttpMethod;
using http::HttpResponse;
using http::HttpTransportError;
using http::PreparedHttpRequest;
using E = AccountClientError;

namespace {

// These paths go through join_origin_path, so each must start with a single slash and carry no
// query.
constexpr std::string_view kTokenPath = "/api/account/oauth/token";
constexpr std::string_view kRevokePath = "/api/account/oauth/revoke";
constexpr std::string_view kRevokeAllPath = "/api/account/sessions/revoke-all";
// A token with this many seconds left or fewer is renewed before use. parse_token_response demands
// a lifetime of at least 61 seconds, so that a token is not due for renewal the moment it arrives.
constexpr std::uint64_t kRefreshMarginSeconds = 60;

// Compares before adding, since the unsigned sum would wrap to a small number and make an old
// token look fresh.
std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) {
  return a > std::numeric_limits<std::uint64_t>::max() - b ? std::numeric_limits<std::uint64_t>::max()
                                                           : a + b;
}

// Used where a session must end whatever the counter says. At the maximum the number stays put and
// signed_out alone marks the end; paths that need a distinct new generation refuse instead.
std::uint64_t saturating_increment(std::uint64_t value) {
  return value == std::numeric_limits<std::uint64_t>::max() ? value : value + 1;
}

char ascii_lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

bool equals_ignoring_case(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (ascii_lower(a[i]) != ascii_lower(b[i])) return false;
  }
  return true;
}

std::string_view trim_whitespace(std::string_view text) {
  auto blank = [](char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v';
  };
  while (!text.empty() && blank(text.front())) text.remove_prefix(1);
  while (!text.empty() && blank(text.back())) text.remove_suffix(1);
  return text;
}

// A case-sensitive prefix test, looser about what follows than require_json_content_type. It only
// decides whether a 400 reply to a renewal is searched for "invalid_grant"; on a mismatch the
// outcome stays Uncertain and the credentials are kept.
bool starts_with_json_exactly(const std::optional<std::string>& content_type) {
  return content_type && content_type->size() >= 16 &&
         std::string_view(*content_type).substr(0, 16) == "application/json";
}

// Timeouts and other transport failures all become AccountUnavailable; only an oversized reply
// keeps an error of its own.
AccountClientError from_transport(HttpTransportError error) {
  return error == HttpTransportError::TooLarge ? E::ResponseTooLarge : E::AccountUnavailable;
}

http::SensitiveHeader header(std::string_view name, std::string value) {
  return http::SensitiveHeader{name, core::SecretText(std::move(value))};
}

http::SensitiveHeader bearer(std::string_view token) {
  std::string value;
  value.reserve(7 + token.size());
  value.append("Bearer ").append(token);
  return header("authorization", std::move(value));
}

}  // namespace

// ---- configuration and clock ----

AccountResult<AccountClientConfig> AccountClientConfig::create(std::string_view account_origin,
                                                               std::string_view gateway_url) {
  // Text that does not parse and a URL that validate_service_url refuses give the same error, so
  // callers cannot tell which of the two settings was wrong.
  auto origin = core::url::parse(account_origin);
  auto gateway = core::url::parse(gateway_url);
  if (!origin || !gateway) return std::unexpected(E::InvalidConfiguration);
  if (!http::validate_service_url(*origin, true, false) ||
      !http::validate_service_url(*gateway, false, false)) {
    return std::unexpected(E::InvalidConfiguration);
  }
  return AccountClientConfig{*std::move(origin), *std::move(gateway)};
}

AccountResult<AccountClientConfig> AccountClientConfig::from_environment() {
  auto read = [](std::string_view name, std::string_view fallback) {
    const char* value = std::getenv(std::string(name).c_str());
    // A variable that is set but blank counts as unset. Trimming serves this test alone: the value
    // goes on as written, and url::parse strips the blanks around it.
    if (value == nullptr || trim_whitespace(value).empty()) return std::string(fallback);
    return std::string(value);
  };
  return create(read(kAccountOriginVariable, kDefaultAccountOrigin),
                read(kGatewayUrlVariable, kDefaultGatewayUrl));
}

AccountResult<std::uint64_t> unix_timestamp() {
  auto since = std::chrono::system_clock::now().time_since_epoch();
  // A clock set before 1970 gives a negative count, which the cast to unsigned would turn into a
  // time far in the future.
  if (since.count() < 0) return std::unexpected(E::CoordinationUnavailable);
  return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::seconds>(since).count());
}

AccountClock AccountClock::system() {
  return AccountClock{[] { return unix_timestamp(); }};
}

// ---- reply checks and forms ----

AccountResult<void> require_json_content_type(const std::optional<std::string>& content_type) {
  if (!content_type) return std::unexpected(E::InvalidResponse);
  // Parameters after ';' are ignored, as are case and blanks: "Application/JSON ; charset=utf-8"
  // passes. Without a ';' the whole value is compared.
  std::string_view media = std::string_view(*content_type).substr(0, content_type->find(';'));
  if (!equals_ignoring_case(trim_whitespace(media), "application/json"))
    return std::unexpected(E::InvalidResponse);
  return {};
}

AccountResult<void> require_account_no_store_json(const HttpResponse& response) {
  TRY(require_json_content_type(response.content_type));
  if (!response.cache_control) return std::unexpected(E::InvalidResponse);
  bool no_store = false;
  std::string_view rest = *response.cache_control;
  while (true) {
    std::size_t comma = rest.find(',');
    no_store = no_store || trim_whitespace(rest.substr(0, comma)) == "no-store";
    if (comma == std::string_view::npos) break;
    rest.remove_prefix(comma + 1);
  }
  if (!no_store) return std::unexpected(E::InvalidResponse);
  if (!response.pragma || !equals_ignoring_case(*response.pragma, "no-cache")) {
    return std::unexpected(E::InvalidResponse);
  }
  return {};
}

AccountResult<core::SecretText> encode_form(
    const std::vector<std::pair<std::string_view, std::string_view>>& pairs) {
  // The encoder takes owned strings, so secret values are copied here and wiped on both the
  // failing and the normal path. Keys are field names and are left alone.
  std::vector<std::pair<std::string, std::string>> owned;
  owned.reserve(pairs.size());
  for (const auto& [key, value] : pairs) {
    if (key.empty() || key.find('\0') != std::string_view::npos ||
        value.find('\0') != std::string_view::npos) {
      for (auto& pair : owned) core::wipe(pair.second);
      return std::unexpected(E::InvalidConfiguration);
    }
    owned.emplace_back(std::string(key), std::string(value));
  }
  core::SecretText encoded(core::url::encode_form_pairs(owned));
  for (auto& pair : owned) core::wipe(pair.second);
  // The limit applies to the encoded form, because escaping can triple a byte: "/" becomes "%2F".
  if (encoded.size() > kAccountRequestBytes) return std::unexpected(E::RequestTooLarge);
  return encoded;
}

// ---- the refresh coordinator ----

struct RefreshState {
  // Names the credentials now in force. A renewal, a login and the end of a session advance it, so
  // work begun under an older number can tell that it is out of date.
  std::uint64_t generation = 0;
  // Advanced only by an exclusive invalidation. If a login read 4 and a revocation made it 5, the
  // login's tokens are refused. A session ended by a failed renewal leaves the number alone and
  // does not block a login.
  std::uint64_t invalidation_epoch = 0;
  // Stays set while the mutex is released for the token request, which is what keeps a second
  // renewal from starting.
  bool refreshing = false;
  // Starts false even if nothing is stored; the first load that finds the store empty sets it. A
  // successful login clears it.
  bool signed_out = false;
  // Held from the beginning to the end of an exclusive invalidation, so that two revocations
  // cannot overlap.
  bool invalidating = false;
};

// A mutex that a failure in the middle of its work leaves unusable: lock()
// answers CoordinationUnavailable from then on.
class AccountClient::RefreshCoordinator {
 public:
  // Owns the mutex for its lifetime and gives access to the state it protects. References obtained
  // from state() must not be used while lock() is released.
  class Guard {
   public:
    explicit Guard(RefreshCoordinator& owner)
        : m_owner(&owner), m_lock(owner.m_mutex), m_exceptions(std::uncaught_exceptions()) {}
    Guard(RefreshCoordinator& owner, std::unique_lock<std::mutex> held)
        : m_owner(&owner), m_lock(std::move(held)), m_exceptions(std::uncaught_exceptions()) {}
    Guard(Guard&&) = default;
    ~Guard() {
      // Comparing counts, instead of asking whether an exception is in flight, stays right for a
      // guard created during another unwinding. This body runs before m_lock is destroyed, so the
      // flag is written under the mutex. A moved-from guard owns no lock and does nothing.
      if (m_lock.owns_lock() && std::uncaught_exceptions() > m_exceptions) m_owner->m_poisoned = true;
    }
    RefreshState& state() { return m_owner->m_state; }
    // Exposed because the condition variable waits on the unique_lock itself and a renewal
    // releases it during its request.
    std::unique_lock<std::mutex>& lock() { return m_lock; }
    bool poisoned() const { return m_owner->m_poisoned; }
    void wake_all() { m_owner->m_changed.notify_all(); }
    std::condition_variable& changed() { return m_owner->m_changed; }

   private:
    RefreshCoordinator* m_owner;
    std::unique_lock<std::mutex> m_lock;
    int m_exceptions;
  };

  AccountResult<Guard> lock() {
    Guard guard(*this);
    // Read after the guard has the mutex, which protects this flag too. Nothing sets it back to
    // false, so the client stays unusable from then on.
    if (m_poisoned) return std::unexpected(E::CoordinationUnavailable);
    return guard;
  }

  // The lock without waiting; nothing when it is busy or poisoned.
  std::optional<Guard> try_lock() {
    std::unique_lock<std::mutex> attempt(m_mutex, std::try_to_lock);
    if (!attempt.owns_lock() || m_poisoned) return std::nullopt;
    return Guard(*this, std::move(attempt));
  }

  void poison() {
    std::lock_guard lock(m_mutex);
    m_poisoned = true;
    // Waiting threads must wake to see the flag; they test poisoned() after each wait.
    m_changed.notify_all();
  }

 private:
  std::mutex m_mutex;
  std::condition_variable m_changed;
  RefreshState m_state;
  bool m_poisoned = false;
};

AccountResult<AccountClient> AccountClient::create(AccountClientConfig config,
                                                   std::shared_ptr<TokenStore> token_store) {
  auto transport = http::BlockingHttpTransport::create();
  if (!transport) return std::unexpected(E::InvalidConfiguration);
  return with_transport(std::move(config), std::move(token_store), std::move(transport),
                        AccountClock::system());
}

AccountClient AccountClient::with_transport(AccountClientConfig config,
                                            std::shared_ptr<TokenStore> token_store,
                                            std::shared_ptr<http::HttpTransport> transport,
                                            AccountClock clock) {
  // Each client gets a coordinator of its own, so two clients over one token store do not exclude
  // each other. The reload before a renewal is committed covers that case.
  return AccountClient(std::move(config), std::move(token_store), std::move(transport),
                       std::make_shared<RefreshCoordinator>(), std::move(clock));
}

AccountResult<AccountClient::StateSnapshot> AccountClient::state() const {
  auto guard = TRY(m_refresh->lock());
  const RefreshState& s = guard.state();
  return StateSnapshot{s.generation, s.invalidation_epoch, s.refreshing, s.signed_out, s.invalidating};
}

void AccountClient::poison_for_test() { m_refresh->poison(); }

// ---- calls ----

AccountResult<AuthorizedServiceResponse> AccountClient::execute_authorized_service(
    ServiceMethod method, const core::url::Url& url,
    const std::vector<std::pair<std::string_view, std::string>>& headers, core::SecretText body) {
  // Size and URL are checked before asking for a token, since that call may itself go to the
  // network.
  if (body.size() > kServiceRequestBytes) return std::unexpected(E::RequestTooLarge);
  if (!http::validate_service_url(url, false, true)) return std::unexpected(E::InvalidConfiguration);
  // Without a deadline this waits as long as another thread's renewal takes.
  AccessCredential credential = TRY(current_access_token_before(std::nullopt));
  PreparedHttpRequest request;
  request.headers.push_back(bearer(credential.access_token.view()));
  request.headers.push_back(header("accept", "application/json"));
  for (const auto& [name, value] : headers) {
    // A line break or NUL in a value could end the header early, so it is refused. The length of 3
    // is given because the set starts with NUL and would otherwise read as an empty string.
    if (value.empty() || value.size() > kExtraHeaderValueBytes ||
        value.find_first_of(std::string_view("\0\r\n", 3)) != std::string::npos) {
      return std::unexpected(E::InvalidConfiguration);
    }
    request.headers.push_back(header(name, value));
  }
  request.url = url;
  request.body = std::move(body);
  request.timeout = kServiceTimeout;
  request.max_response_bytes = kServiceResponseBytes;
  request.allow_query = true;
  switch (method) {
    case ServiceMethod::Get: request.method = HttpMethod::Get; break;
    case ServiceMethod::Post: request.method = HttpMethod::Post; break;
    case ServiceMethod::Put: request.method = HttpMethod::Put; break;
    case ServiceMethod::Delete: request.method = HttpMethod::Delete; break;
  }
  auto response = m_transport->execute(request);
  if (!response) return std::unexpected(from_transport(response.error()));
  // The reply is dropped if the session ended or changed during the request, though the server may
  // already have acted on it. A renewal by another thread also advances the generation and gives
  // SessionChanged here. A 401 is passed to the caller as it is, without clearing the credentials.
  TRY(ensure_session_generation_current(credential.generation));
  return AuthorizedServiceResponse{response->status, response->content_type, std::move(response->body)};
}

AccountResult<HttpResponse> AccountClient::execute_authorized_account(HttpMethod method,
                                                                      std::string_view path,
                                                                      std::string_view access_token,
                                                                      core::SecretText body) {
  // Takes the token from the caller and leaves out the generation check. revoke_all_devices
  // depends on both: it has already signed the session out, so asking for a token or checking the
  // generation would fail.
  if (body.size() > kAccountRequestBytes) return std::unexpected(E::RequestTooLarge);
  auto url = core::url::join_origin_path(m_config.account_origin, path);
  if (!url) return std::unexpected(E::InvalidConfiguration);
  PreparedHttpRequest request;
  request.url = *std::move(url);
  request.headers.push_back(bearer(access_token));
  request.headers.push_back(header("accept", "application/json"));
  if (!body.empty()) request.headers.push_back(header("content-type", "application/json"));
  request.body = std::move(body);
  request.timeout = kAccountTimeout;
  request.max_response_bytes = kAccountResponseBytes;
  request.method = method;
  auto response = m_transport->execute(request);
  if (!response) return std::unexpected(from_transport(response.error()));
  return *std::move(response);
}

AccountResult<HttpResponse> AccountClient::execute_authorized_account_json(std::string_view path,
                                                                           core::SecretText body) {
  if (body.size() > kAccountRequestBytes) return std::unexpected(E::RequestTooLarge);
  AccessCredential credential = TRY(current_access_token_before(std::nullopt));
  auto url = core::url::join_origin_path(m_config.account_origin, path);
  if (!url) return std::unexpected(E::InvalidConfiguration);
  PreparedHttpRequest request;
  request.url = *std::move(url);
  request.headers.push_back(bearer(credential.access_token.view()));
  request.headers.push_back(header("accept", "application/json"));
  request.headers.push_back(header("content-type", "application/json"));
  request.body = std::move(body);
  request.timeout = kAccountTimeout;
  request.max_response_bytes = kAccountResponseBytes;
  request.method = HttpMethod::Post;
  auto response = m_transport->execute(request);
  if (!response) return std::unexpected(from_transport(response.error()));
  // Must come before the 401 is acted on: a refusal of an old token says nothing about a session
  // installed since.
  TRY(ensure_session_generation_current(credential.generation));
  if (response->status == 401) {
    // The generation is compared again under the lock, so a login that slips in after the check
    // above keeps its credentials and the caller gets SessionChanged.
    TRY(clear_credentials_if_generation(credential.generation));
    return std::unexpected(E::LoginRequired);
  }
  return *std::move(response);
}

AccountResult<HttpResponse> AccountClient::execute_unauthorized_account_json(std::string_view path,
                                                                             core::SecretText body) {
  // No token is sent, so there is no generation to compare when the reply arrives.
  if (body.size() > kAccountRequestBytes) return std::unexpected(E::RequestTooLarge);
  auto url = core::url::join_origin_path(m_config.account_origin, path);
  if (!url) return std::unexpected(E::InvalidConfiguration);
  PreparedHttpRequest request;
  request.url = *std::move(url);
  request.headers.push_back(header("content-type", "application/json"));
  request.headers.push_back(header("accept", "application/json"));
  request.body = std::move(body);
  request.timeout = kAccountTimeout;
  request.max_response_bytes = kAccountResponseBytes;
  request.method = HttpMethod::Post;
  auto response = m_transport->execute(request);
  if (!response) return std::unexpected(from_transport(response.error()));
  return *std::move(response);
}

HttpResultWithError AccountClient::execute_account_form_raw_with_timeout(std::string_view path,
                                                                         core::SecretText form,
                                                                         std::chrono::milliseconds timeout) {
  // Errors stay in the transport's own terms, because the renewal has to tell a timeout from other
  // failures before it chooses an outcome.
  if (form.size() > kAccountRequestBytes) return std::unexpected(HttpTransportError::Invalid);
  auto url = core::url::join_origin_path(m_config.account_origin, path);
  if (!url) return std::unexpected(HttpTransportError::Invalid);
  PreparedHttpRequest request;
  request.url = *std::move(url);
  request.headers.push_back(header("content-type", "application/x-www-form-urlencoded"));
  request.headers.push_back(header("accept", "application/json"));
  request.body = std::move(form);
  // A deadline that has just passed leaves a zero or negative remainder; the clamp raises it to
  // one millisecond and also caps it at kAccountTimeout.
  request.timeout =
      std::clamp<std::chrono::milliseconds>(timeout, std::chrono::milliseconds(1), kAccountTimeout);
  request.max_response_bytes = kAccountResponseBytes;
  request.method = HttpMethod::Post;
  return m_transport->execute(request);
}

// ---- tokens ----

AccountResult<StoredCredentials> AccountClient::parse_token_response(const HttpResponse& response) {
  // Any status below 500 other than 200 asks for a new login, while 500 and above counts as a
  // passing fault. The renewal calls this only for a 200.
  if (response.status != 200)
    return std::unexpected(response.status < 500 ? E::LoginRequired : E::AccountUnavailable);
  TRY(require_account_no_store_json(response));
  namespace json = core::json;
  auto tree = json::parse(response.body.view());
  if (!tree) return std::unexpected(E::InvalidResponse);
  auto reader = json::ObjectReader::open(*tree, "struct TokenSuccessResponse", json::UnknownKeys::Refuse);
  if (!reader) return std::unexpected(E::InvalidResponse);
  auto token_type = reader->required_string("token_type");
  auto access_token = reader->required_string("access_token");
  auto expires_in_node = reader->required("expires_in");
  auto refresh_token = reader->required_string("refresh_token");
  auto refresh_expires_in_node = reader->required("refresh_expires_in");
  auto scope = reader->required_string("scope");
  // All fields are read before any is judged, so one token may already be in a plain string when
  // another field is missing. Both are wiped before leaving.
  if (!token_type || !access_token || !expires_in_node || !refresh_token || !refresh_expires_in_node ||
      !scope || !reader->finish()) {
    if (access_token) core::wipe(*access_token);
    if (refresh_token) core::wipe(*refresh_token);
    return std::unexpected(E::InvalidResponse);
  }
  core::SecretText access(*std::move(access_token));
  core::SecretText refresh(*std::move(refresh_token));
  auto expires_in = json::read_u64(**expires_in_node);
  auto refresh_expires_in = json::read_u64(**refresh_expires_in_node);
  if (!expires_in || !refresh_expires_in) return std::unexpected(E::InvalidResponse);
  if (*token_type != "Bearer") return std::unexpected(E::InvalidResponse);
  // 61 is one more than kRefreshMarginSeconds, and 86'400 seconds is one day. With a lifetime of
  // 60 the renewed token would already fall within the margin.
  if (*expires_in < 61 || *expires_in > 86'400) return std::unexpected(E::InvalidResponse);
  // The refresh token must outlive the access token, or it could not be used to replace it. The
  // upper bound is 90 days.
  if (*refresh_expires_in <= *expires_in || *refresh_expires_in > 7'776'000)
    return std::unexpected(E::InvalidResponse);
  if (!scope_is_supported(*scope)) return std::unexpected(E::InvalidResponse);
  std::uint64_t now = TRY(m_clock.unix_seconds());
  // Testing the longer lifetime covers both sums below, as expires_in is smaller by now.
  if (now > std::numeric_limits<std::uint64_t>::max() - *refresh_expires_in)
    return std::unexpected(E::InvalidResponse);
  return StoredCredentials::with_refresh_state(std::move(access), std::move(refresh), now + *expires_in,
                                               now + *refresh_expires_in, *std::move(scope), true,
                                               std::nullopt);
}

namespace {

// Decided without the lock and acted on once it is held again. Only Rejected ends the session by
// itself; Deadline and Uncertain keep the stored credentials, so a later call tries again with the
// same attempt id.
enum class RefreshOutcome : std::uint8_t { Renewed, Deadline, Uncertain, Rejected };

// The stored credentials; none stored means the session has ended.
AccountResult<StoredCredentials> load_stored_credentials(TokenStore& store, RefreshState& state) {
  // A store that cannot be read leaves the session as it was; only an empty one signs it out. The
  // caller must hold the coordinator's lock, since this writes to its state.
  auto loaded = store.load();
  if (!loaded) return std::unexpected(E::CredentialStoreUnavailable);
  if (!loaded->has_value()) {
    state.signed_out = true;
    return std::unexpected(E::LoginRequired);
  }
  return **std::move(loaded);
}

}  // namespace

AccountResult<AccessCredential> AccountClient::current_access_token_before(Deadline deadline) {
  using Clock = std::chrono::steady_clock;
  // One pass either answers or starts over. It starts over when the credentials changed during the
  // request, so the next pass judges what is stored by then.
  while (true) {
    // A. Admission.
    auto guard = TRY(m_refresh->lock());
    RefreshState& state = guard.state();
    // Waiting gives up the mutex, so the state is tested again after each wake. A sign-out ends
    // the wait at once, even with the renewal still running.
    while (state.refreshing && !state.signed_out) {
      if (!deadline) {
        guard.changed().wait(guard.lock());
      } else {
        if (Clock::now() >= *deadline) return std::unexpected(E::DeadlineExceeded);
        bool woken = guard.changed().wait_until(guard.lock(), *deadline) == std::cv_status::no_timeout;
        // A timeout is reported only if the renewal is still going. If it finished just as the
        // time ran out, its result is used.
        if (!woken && state.refreshing && !state.signed_out && !guard.poisoned()) {
          return std::unexpected(E::DeadlineExceeded);
        }
      }
      if (guard.poisoned()) return std::unexpected(E::CoordinationUnavailable);
    }
    if (state.signed_out) return std::unexpected(E::LoginRequired);
    // From here on this thread owns the pass, and each exit must go through settle() or the others
    // would wait for good. The one exception is a poisoned coordinator, which answers no one.
    state.refreshing = true;
    const std::uint64_t pass_generation = state.generation;

    // B. Load and decide, under the lock.
    auto settle = [&] {
      state.refreshing = false;
      guard.wake_all();
    };
    auto invalidate_uncertain = [&](AccountClientError error) -> AccountClientError {
      // Memory is signed out before the store is cleared, so the session is over even if clearing
      // fails. That failure then replaces the error passed in, as old credentials may remain
      // stored.
      state.signed_out = true;
      state.generation = saturating_increment(state.generation);
      auto cleared = m_token_store->clear();
      settle();
      return cleared ? error : E::CredentialStoreUnavailable;
    };
    auto end_session = [&] { return invalidate_uncertain(E::LoginRequired); };
    auto now = m_clock.unix_seconds();
    if (!now) {
      settle();
      return std::unexpected(E::CoordinationUnavailable);
    }
    auto loaded = load_stored_credentials(*m_token_store, state);
    if (!loaded) {
      settle();
      return std::unexpected(loaded.error());
    }
    StoredCredentials credentials = *std::move(loaded);
    auto hand_out = [&](const StoredCredentials& c, std::uint64_t generation) {
      return AccessCredential{c.access_token(), c.scope(), generation};
    };
    // At 1000 a token expiring at 1061 is handed out, while one expiring at 1060 goes on to
    // renewal.
    if (credentials.access_expires_at() > saturating_add(*now, kRefreshMarginSeconds)) {
      settle();
      return hand_out(credentials, pass_generation);
    }
    if (!credentials.refresh_enabled()) {
      // Without renewal the margin does not apply: the token is used until its last second, and
      // then the session ends.
      if (credentials.access_expires_at() > *now) {
        settle();
        return hand_out(credentials, pass_generation);
      }
      return std::unexpected(end_session());
    }
    // An expired refresh token cannot be exchanged, so the session ends without a request.
    if (credentials.refresh_expires_at() <= *now) return std::unexpected(end_session());
    // The id is stored before the request goes out. If the reply is lost or the program stops, the
    // next attempt finds it and repeats the same id with the same refresh token. If it cannot be
    // stored, no request is made and the session ends.
    if (!credentials.refresh_attempt_id()) {
      credentials = credentials.with_attempt_id(core::new_id());
      if (!m_token_store->store(credentials)) {
        return std::unexpected(invalidate_uncertain(E::CredentialStoreUnavailable));
      }
    }
    // Loading and storing may have used up the time. The attempt id just written stays for the
    // next caller.
    if (deadline && Clock::now() >= *deadline) {
      settle();
      return std::unexpected(E::DeadlineExceeded);
    }

    // C. The request, without the lock; `refreshing` keeps the others waiting.
    guard.lock().unlock();
    // The starting value covers each path that proves nothing: a form that cannot be built, a 200
    // that fails its checks, or an error body that cannot be read.
    RefreshOutcome outcome = RefreshOutcome::Uncertain;
    std::optional<StoredCredentials> renewed;
    {
      auto form = encode_form({{"grant_type", "refresh_token"},
                               {"client_id", kClientId},
                               {"refresh_token", credentials.refresh_token().view()},
                               {"refresh_attempt_id", *credentials.refresh_attempt_id()}});
      std::chrono::milliseconds timeout = kAccountTimeout;
      bool deadline_binding = false;
      if (deadline) {
        // Rounded up, so that 0.4 ms left becomes 1 ms instead of 0.
        auto remaining = std::chrono::ceil<std::chrono::milliseconds>(*deadline - Clock::now());
        // Records whose limit applies. If the caller's time is the shorter or equal one, a timeout
        // means DeadlineExceeded; otherwise the service was too slow and the result is
        // AccountUnavailable.
        deadline_binding = remaining <= kAccountTimeout;
        timeout =
            std::clamp<std::chrono::milliseconds>(remaining, std::chrono::milliseconds(1), kAccountTimeout);
      }
      if (form) {
        auto response = execute_account_form_raw_with_timeout(kTokenPath, *std::move(form), timeout);
        if (!response) {
          outcome = response.error() == HttpTransportError::Timeout && deadline_binding
                        ? RefreshOutcome::Deadline
                        : RefreshOutcome::Uncertain;
        } else if (response->status == 200) {
          auto parsed = parse_token_response(*response);
          if (parsed) {
            renewed = *std::move(parsed);
            outcome = RefreshOutcome::Renewed;
          }
        } else if (starts_with_json_exactly(response->content_type) && response->status == 400) {
          namespace json = core::json;
          auto tree = json::parse(response->body.view());
          if (tree) {
            auto reader = json::ObjectReader::open(*tree, "struct OAuthError", json::UnknownKeys::Ignore);
            if (reader) {
              auto error = reader->required_string("error");
              // Only this code means that the refresh token was refused. Other OAuth errors leave
              // the outcome Uncertain, so they do not sign the user out.
              if (error && *error == "invalid_grant") outcome = RefreshOutcome::Rejected;
            }
          }
        }
      }
    }

    // D. Commit, under the lock again.
    guard.lock().lock();
    if (guard.poisoned()) return std::unexpected(E::CoordinationUnavailable);
    // A revocation or login took place during the request, so its outcome is thrown away. The next
    // pass reports LoginRequired or uses the new credentials.
    if (state.generation != pass_generation || state.signed_out) {
      settle();
      continue;
    }
    // The store may have been written by someone who does not hold this mutex, so it is read again
    // before being overwritten.
    auto reloaded = m_token_store->load();
    if (!reloaded) {
      state.signed_out = true;
      state.generation = saturating_increment(state.generation);
      (void)m_token_store->clear();
      settle();
      return std::unexpected(E::CredentialStoreUnavailable);
    }
    // Someone else replaced or removed the credentials, so a renewal based on the old ones must
    // not overwrite them. Advancing the generation also outdates tokens handed out from the
    // earlier set.
    if (!reloaded->has_value() || !(*reloaded)->same_refresh_state(credentials)) {
      if (!reloaded->has_value()) state.signed_out = true;
      if (state.generation == std::numeric_limits<std::uint64_t>::max()) {
        settle();
        return std::unexpected(E::CoordinationUnavailable);
      }
      ++state.generation;
      settle();
      continue;
    }
    switch (outcome) {
      case RefreshOutcome::Renewed: {
        if (state.generation == std::numeric_limits<std::uint64_t>::max()) {
          settle();
          return std::unexpected(E::CoordinationUnavailable);
        }
        std::uint64_t next = state.generation + 1;
        auto stored = m_token_store->store(*renewed);
        // Advanced before the result of the store is examined, so the old credentials are out of
        // date either way. On failure, invalidate_uncertain signs out and advances the number once
        // more.
        state.generation = next;
        if (!stored) return std::unexpected(invalidate_uncertain(E::CredentialStoreUnavailable));
        settle();
        return hand_out(*renewed, next);
      }
      case RefreshOutcome::Deadline: settle(); return std::unexpected(E::DeadlineExceeded);
      case RefreshOutcome::Uncertain: settle(); return std::unexpected(E::AccountUnavailable);
      case RefreshOutcome::Rejected: return std::unexpected(invalidate_uncertain(E::LoginRequired));
    }
  }
}

// ---- the diagnostics upload target ----

std::optional<DiagnosticUploadTarget> AccountClient::client_diagnostic_upload_target() {
  auto url = gateway_endpoint("/v1/client-diagnostics");
  if (!url) return std::nullopt;
  // The target starts without a token, and each check below that fails returns it in that form, so
  // an upload can be prepared with no session at all.
  DiagnosticUploadTarget target{*std::move(url), std::nullopt};
  // Does not wait, so diagnostics are not held up by a renewal or another thread's work. It starts
  // no renewal either: a token inside the margin is left out.
  auto guard = m_refresh->try_lock();
  if (!guard || guard->state().refreshing || guard->state().signed_out) return target;
  auto loaded = m_token_store->load();
  if (!loaded || !loaded->has_value()) return target;
  auto now = m_clock.unix_seconds();
  if (!now || (*loaded)->access_expires_at() <= saturating_add(*now, kRefreshMarginSeconds)) return target;
  target.access_token = (*loaded)->access_token();
  return target;
}

// ---- sessions ----

AccountResult<void> AccountClient::ensure_session_generation_current(std::uint64_t generation) {
  auto guard = TRY(m_refresh->lock());
  // Tested first, so a session that is over reports LoginRequired even though its generation has
  // moved as well.
  if (guard.state().signed_out) return std::unexpected(E::LoginRequired);
  if (guard.state().generation != generation) return std::unexpected(E::SessionChanged);
  return {};
}

// Ends the session in memory and leaves the store to finish_session_invalidation, so the caller
// can make its request in between without the lock. `expected` limits it to one generation.
// `exclusive` admits one revocation at a time and advances the epoch; after such a start, the
// finishing call must follow or later revocations stay refused.
AccountResult<SessionInvalidation> AccountClient::begin_session_invalidation(
    bool load_credentials, std::optional<std::uint64_t> expected, bool exclusive) {
  auto guard = TRY(m_refresh->lock());
  RefreshState& state = guard.state();
  constexpr auto kMax = std::numeric_limits<std::uint64_t>::max();
  if (expected && *expected != state.generation) return std::unexpected(E::SessionChanged);
  if (exclusive) {
    if (state.invalidating) return std::unexpected(E::LoginRequired);
    // Both counters are tested before either is changed, so a refusal leaves the state untouched.
    if (state.generation == kMax || state.invalidation_epoch == kMax) {
      return std::unexpected(E::CoordinationUnavailable);
    }
    ++state.generation;
    ++state.invalidation_epoch;
    state.invalidating = true;
  } else {
    if (state.generation == kMax) return std::unexpected(E::CoordinationUnavailable);
    ++state.generation;
  }
  state.signed_out = true;
  // Threads waiting for a renewal need not wait for its reply now; they wake and report
  // LoginRequired.
  guard.wake_all();
  SessionInvalidation out{std::nullopt, state.generation, exclusive};
  if (load_credentials) {
    auto loaded = m_token_store->load();
    // The session is already over, so clearing is still attempted. The caller gets an error and
    // will not call the finishing half, so the flag is dropped here.
    if (!loaded) {
      (void)m_token_store->clear();
      if (exclusive) {
        state.invalidating = false;
        guard.wake_all();
      }
      return std::unexpected(E::CredentialStoreUnavailable);
    }
    out.credentials = *std::move(loaded);
  }
  return out;
}

// Clears the store only if the session is still the one that was ended. If the first half made
// generation 8 and a login made it 9, nothing is cleared and the answer is false, which callers
// report as SessionChanged.
AccountResult<bool> AccountClient::finish_session_invalidation(std::uint64_t generation, bool exclusive) {
  auto guard = TRY(m_refresh->lock());
  RefreshState& state = guard.state();
  AccountResult<bool> result = false;
  if (state.generation == generation && state.signed_out) {
    if (m_token_store->clear()) {
      result = true;
    } else {
      result = std::unexpected(E::CredentialStoreUnavailable);
    }
  }
  // Dropped even when clearing failed or was skipped, so that another revocation can be tried.
  if (exclusive) {
    state.invalidating = false;
    guard.wake_all();
  }
  return result;
}

// Not exclusive, so the invalidation epoch stays as it was and a login already under way can still
// install its tokens.
AccountResult<void> AccountClient::clear_credentials_if_generation(std::uint64_t generation) {
  SessionInvalidation invalidation = TRY(begin_session_invalidation(false, generation, false));
  bool cleared = TRY(finish_session_invalidation(invalidation.generation, false));
  if (!cleared) return std::unexpected(E::SessionChanged);
  return {};
}

AccountResult<void> AccountClient::revoke_current_device() {
  // The credentials are loaded in this step because the refresh token is needed for the request
  // and will be cleared afterwards.
  SessionInvalidation invalidation = TRY(begin_session_invalidation(true, std::nullopt, true));
  if (!invalidation.credentials) {
    // With nothing stored there is no token to revoke, but the second half must still run to
    // release `invalidating`.
    bool cleared = TRY(finish_session_invalidation(invalidation.generation, true));
    return std::unexpected(cleared ? E::LoginRequired : E::SessionChanged);
  }
  // Starts as success and collects a failure of the request without returning, so the device is
  // signed out locally even when the server cannot be reached.
  AccountResult<void> revoked;
  auto form = encode_form({{"client_id", kClientId},
                           {"token", invalidation.credentials->refresh_token().view()},
                           {"token_type_hint", "refresh_token"}});
  if (!form) {
    revoked = std::unexpected(form.error());
  } else {
    auto response = execute_account_form_raw_with_timeout(kRevokePath, *std::move(form), kAccountTimeout);
    if (!response) {
      revoked = std::unexpected(from_transport(response.error()));
    } else if (response->status != 200 || !response->body.empty()) {
      revoked = std::unexpected(E::InvalidResponse);
    }
  }
  // Local errors take precedence: a failed clear or a changed session is returned before the
  // server's answer is considered.
  bool cleared = TRY(finish_session_invalidation(invalidation.generation, true));
  if (!cleared) return std::unexpected(E::SessionChanged);
  return revoked;
}

AccountResult<void> AccountClient::revoke_all_devices() {
  auto credential = current_access_token_before(std::nullopt);
  if (!credential) {
    if (credential.error() != E::LoginRequired) return std::unexpected(credential.error());
    auto guard = TRY(m_refresh->lock());
    // LoginRequired can mean an ended session or a revocation in progress elsewhere. Only in the
    // first case is the store cleared again, in case an earlier attempt failed; otherwise clearing
    // is left to the revocation that is running.
    if (guard.state().signed_out && !guard.state().invalidating) {
      if (!m_token_store->clear()) return std::unexpected(E::CredentialStoreUnavailable);
      return std::unexpected(E::LoginRequired);
    }
    return std::unexpected(E::SessionChanged);
  }
  // Bound to the generation of the token just obtained, so a login made since is not ended by
  // mistake. That token is already in hand, so nothing is loaded.
  SessionInvalidation invalidation = TRY(begin_session_invalidation(false, credential->generation, true));
  AccountResult<void> revoked;
  auto response =
      execute_authorized_account(HttpMethod::Post, kRevokeAllPath, credential->access_token.view(), {});
  if (!response) {
    revoked = std::unexpected(response.error());
  } else if (response->status == 204) {
    // Success is a 204 with an empty body. The other answers are recorded and returned only after
    // the local credentials have been dealt with.
    if (!response->body.empty()) revoked = std::unexpected(E::InvalidResponse);
  } else if (response->status == 401) {
    revoked = std::unexpected(E::LoginRequired);
  } else if (response->status == 403) {
    revoked = std::unexpected(E::RequestRejected);
  } else if (response->status >= 500 && response->status <= 599) {
    revoked = std::unexpected(E::AccountUnavailable);
  } else {
    revoked = std::unexpected(E::InvalidResponse);
  }
  bool cleared = TRY(finish_session_invalidation(invalidation.generation, true));
  if (!cleared) return std::unexpected(E::SessionChanged);
  return revoked;
}

// ---- the login's share of the coordinator ----

AccountResult<std::uint64_t> AccountClient::current_invalidation_epoch() {
  // Meant to be read before the login begins; a value read just before installing would hide a
  // revocation that happened during it.
  auto guard = TRY(m_refresh->lock());
  return guard.state().invalidation_epoch;
}

AccountResult<void> AccountClient::install_login_credentials(const StoredCredentials& credentials,
                                                             std::uint64_t invalidation_epoch) {
  auto guard = TRY(m_refresh->lock());
  RefreshState& state = guard.state();
  // Nothing has changed at this point, so a refused login leaves the state and the stored
  // credentials as they were.
  if (state.invalidation_epoch != invalidation_epoch) return std::unexpected(E::SessionChanged);
  if (state.generation == std::numeric_limits<std::uint64_t>::max()) {
    return std::unexpected(E::CoordinationUnavailable);
  }
  // The new generation stays even when the store fails: whatever was handed
  // out before belongs to a session that is over.
  ++state.generation;
  if (!m_token_store->store(credentials)) {
    state.signed_out = true;
    guard.wake_all();
    return std::unexpected(E::CredentialStoreUnavailable);
  }
  state.signed_out = false;
  // Waiting threads look at the state again. A renewal begun under the old session still finds the
  // generation changed and drops its result.
  guard.wake_all();
  return {};
}

AccountResult<StoredAccountSession> AccountClient::persist_account_credentials() {
  auto guard = TRY(m_refresh->lock());
  RefreshState& state = guard.state();
  // Waits for a running renewal, so the credentials made persistent are not ones about to be
  // replaced.
  while (state.refreshing && !state.signed_out) {
    guard.changed().wait(guard.lock());
    if (guard.poisoned()) return std::unexpected(E::CoordinationUnavailable);
  }
  if (state.signed_out) return std::unexpected(E::LoginRequired);
  state.refreshing = true;
  auto settle = [&] {
    state.refreshing = false;
    guard.wake_all();
  };
  // Loading first keeps an empty store from being persisted and supplies the scope and expiry
  // times for the result.
  auto loaded = load_stored_credentials(*m_token_store, state);
  if (!loaded) {
    settle();
    return std::unexpected(loaded.error());
  }
  auto persisted = m_token_store->persist();
  settle();
  if (!persisted) return std::unexpected(E::CredentialStoreUnavailable);
  const StoredCredentials& c = *loaded;
  // The storage mode is read after persist(), so it describes where the credentials are kept now.
  // No token text is part of the result.
  return StoredAccountSession{c.scope(), c.access_expires_at(), c.refresh_expires_at(), c.refresh_enabled(),
                              m_token_store->storage_mode()};
}

void AccountClient::revoke_refresh_token(const core::SecretText& refresh_token) {
  // Touches neither the store nor the coordinator, so it also suits a token that was never
  // installed. Failures are dropped, and the caller cannot learn whether the server accepted the
  // request.
  auto form = encode_form(
      {{"client_id", kClientId}, {"token", refresh_token.view()}, {"token_type_hint", "refresh_token"}});
  if (!form) return;
  (void)execute_account_form_raw_with_timeout(kRevokePath, *std::move(form), kAccountTimeout);
}

}  // namespace orvo::desktop::account
