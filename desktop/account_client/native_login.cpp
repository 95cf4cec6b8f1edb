/*
 * Signs a user in through two JSON calls and a token exchange. Starting a flow makes a
 * PendingNativeAuthorization with fresh random values, an expiry and the current invalidation
 * epoch; the caller keeps it and passes it to the code request and then to the verification, and
 * both first check that it is still current. Verification takes the authorization code out of the
 * returned redirect, exchanges it together with the verifier and installs the credentials,
 * revoking the refresh token if the scope or the installation fails. The free functions supply the
 * random values, the comparisons and the JSON bodies for these steps.
 */
#include "desktop/account_client/native_login.h"

#include <sys/random.h>

#include <array>
#include <cerrno>
#include <limits>

#include "core/hash/sha256.h"
#include "core/id/new_id.h"
#include "core/json/json_reader.h"
#include "core/json/json_writer.h"
#include "core/result.h"
#include "core/time/timestamp.h"
#include "desktop/account_client/account_client.h"

namespace orvo::desktop::account {

using E = AccountClientError;

namespace {

constexpr std::string_view kTokenPath = "/api/account/oauth/token";
constexpr std::size_t kRandomBytes = 32;
constexpr std::size_t kExpiresAtBytes = 64;
constexpr std::size_t kChallengeCodeBytes = 16;
constexpr std::size_t kRedirectBytes = 2048;

// Now in Unix seconds, with room for the flow's lifetime.
AccountResult<std::uint64_t> flow_clock(const AccountClock& clock) {
  // The upper bound keeps now + kNativeFlowSeconds from wrapping. A clock value within 600 seconds
  // of the 64-bit maximum is refused just like a clock that cannot be read, so
  // start_native_authorization can add without a check of its own.
  auto now = clock.unix_seconds();
  if (!now || *now > std::numeric_limits<std::uint64_t>::max() - kNativeFlowSeconds) {
    return std::unexpected(E::CoordinationUnavailable);
  }
  return *now;
}

// The redirect as a loopback callback must look: http, 127.0.0.1 with an
// explicit port, the callback path, nothing else.
bool usable_redirect(const core::url::Url& url) {
  // Applied to the configured redirect before a flow starts, so the pending value that
  // same_redirect_target later compares against has a port and carries no user name, password,
  // query or fragment.
  return url.scheme == "http" && url.username.empty() && !url.password && url.path == "/oauth2/callback" &&
         !url.query && !url.fragment && url.port && url.host == "127.0.0.1";
}

// The returned redirect against the pending one, part by part.
bool same_redirect_target(const core::url::Url& got, const core::url::Url& want) {
  // The query is not compared, because the returned redirect carries the code and state there
  // while the pending one has none. Everything else must agree: port 49153 in place of 49152 is a
  // different target.
  return got.scheme == want.scheme && got.host == want.host && got.port == want.port &&
         got.path == want.path && !got.fragment && got.username == want.username &&
         got.password == want.password;
}

}  // namespace

AccountResult<core::SecretText> random_base64url() {
  std::array<unsigned char, kRandomBytes> bytes{};
  std::size_t filled = 0;
  while (filled < bytes.size()) {
    // One call may deliver fewer bytes than asked, so each round continues at the offset reached:
    // after 20 bytes the next call asks for 12. An interruption by a signal is retried; any other
    // failure clears what was gathered and gives up, so a partly random value never leaves this
    // function.
    ssize_t got = ::getrandom(bytes.data() + filled, bytes.size() - filled, 0);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) {
      bytes.fill(0);
      return std::unexpected(E::RandomUnavailable);
    }
    filled += static_cast<std::size_t>(got);
  }
  // 32 bytes are 256 bits; at six bits per character that fills 42 characters and leaves four bits
  // for a 43rd.
  core::SecretText text =
      base64url_encode(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
  // A volatile pass so the wipe is not optimised away.
  volatile unsigned char* wipe = bytes.data();
  for (std::size_t i = 0; i < bytes.size(); ++i) wipe[i] = 0;
  return text;
}

std::string pkce_s256_challenge(std::string_view code_verifier) {
  core::hash::Sha256Digest digest = core::hash::sha256(code_verifier);
  // The digest's raw bytes are encoded, not a hex rendering of them, as S256 requires. The result
  // can be an ordinary string because the challenge is sent to the service anyway; only the
  // verifier has to stay secret until the exchange.
  core::SecretText encoded =
      base64url_encode(std::string_view(reinterpret_cast<const char*>(digest.data()), digest.size()));
  return std::string(encoded.view());
}

AccountResult<void> validate_opaque_token(std::string_view text) {
  if (text.size() < 16 || text.size() > 8192) return std::unexpected(E::InvalidResponse);
  for (char c : text) {
    // Bytes from 0x80 up are refused whether char is signed or not: as signed they are negative
    // and fall below 0x21, as unsigned they lie above 0x7E. Space and control characters fail as
    // well.
    if (c < 0x21 || c > 0x7E) return std::unexpected(E::InvalidResponse);
  }
  return {};
}

bool constant_time_equal(std::string_view a, std::string_view b) {
  const std::size_t longest = std::max(a.size(), b.size());
  // A length mismatch sets a bit before the loop, because the shorter text is padded with zeros
  // below. Without it, "a" and "a" followed by a zero byte would compare equal.
  unsigned difference = a.size() == b.size() ? 0u : 1u;
  for (std::size_t i = 0; i < longest; ++i) {
    unsigned char x = i < a.size() ? static_cast<unsigned char>(a[i]) : 0;
    unsigned char y = i < b.size() ? static_cast<unsigned char>(b[i]) : 0;
    // Differences are gathered with OR and there is no early exit, so the running time does not
    // tell where the first mismatch lies.
    difference |= static_cast<unsigned>(x ^ y);
  }
  return difference == 0;
}

std::string native_authorization_request_json(const PendingNativeAuthorization& pending) {
  core::json::JsonWriter w;
  w.begin_object();
  w.key("responseType").string("code");
  w.key("clientId").string(kClientId);
  w.key("redirectUri").string(pending.redirect.href());
  w.key("scope").string(kFullScope);
  w.key("state").string(pending.state.view());
  // Only the challenge goes out here. The verifier first leaves the client in the token exchange,
  // where the service can hash it and compare.
  w.key("codeChallenge").string(pending.code_challenge);
  w.key("codeChallengeMethod").string("S256");
  w.end_object();
  return w.take();
}

std::string native_code_request_body(const PendingNativeAuthorization& pending, std::string_view phone) {
  core::json::JsonWriter w;
  w.begin_object();
  // The nested object is already finished JSON, so it goes in raw; written as a string it would
  // arrive quoted and escaped.
  w.key("authorization").raw(native_authorization_request_json(pending));
  w.key("phone").string(phone);
  w.end_object();
  return w.take();
}

std::string native_code_verify_body(const PendingNativeAuthorization& pending, std::string_view phone,
                                    std::string_view code, std::string_view device_name) {
  core::json::JsonWriter w;
  w.begin_object();
  w.key("authorization").raw(native_authorization_request_json(pending));
  w.key("phone").string(phone);
  w.key("code").string(code);
  w.key("deviceName").string(device_name);
  w.end_object();
  return w.take();
}

std::string native_login_start_json(const PendingNativeAuthorization& pending) {
  core::json::JsonWriter w;
  w.begin_object();
  w.key("flowId").string(pending.flow_id);
  // This expiry is a number of Unix seconds for the whole flow, unlike the expiresAt of
  // native_login_code_challenge_json, which is the service's own text for the SMS code.
  w.key("expiresAt").unsigned_integer(pending.expires_at);
  w.end_object();
  return w.take();
}

std::string native_login_code_challenge_json(std::string_view expires_at) {
  core::json::JsonWriter w;
  w.begin_object();
  w.key("expiresAt").string(expires_at);
  w.end_object();
  return w.take();
}

// ---- the calls ----

AccountResult<PendingNativeAuthorization> AccountClient::start_native_authorization() {
  auto redirect = core::url::parse(kNativeRedirectUri);
  if (!redirect || !usable_redirect(*redirect)) return std::unexpected(E::InvalidConfiguration);
  PendingNativeAuthorization pending;
  pending.redirect = *std::move(redirect);
  pending.code_verifier = TRY(random_base64url());
  pending.state = TRY(random_base64url());
  pending.code_challenge = pkce_s256_challenge(pending.code_verifier.view());
  std::uint64_t now = TRY(flow_clock(m_clock));
  pending.flow_id = core::new_id();
  // The epoch is recorded now so that later steps can tell whether the session was invalidated
  // while the user was waiting for the code.
  pending.invalidation_epoch = TRY(current_invalidation_epoch());
  pending.expires_at = now + kNativeFlowSeconds;
  return pending;
}

AccountResult<void> AccountClient::ensure_native_authorization_current(std::uint64_t invalidation_epoch,
                                                                       std::uint64_t expires_at) {
  std::uint64_t now = TRY(flow_clock(m_clock));
  // The moment of expiry already counts as expired: a flow started at 1000 ends at 1600, so 1599
  // passes and 1600 does not.
  if (expires_at <= now) return std::unexpected(E::LoginFlowExpired);
  if (TRY(current_invalidation_epoch()) != invalidation_epoch) return std::unexpected(E::SessionChanged);
  return {};
}

AccountResult<std::string> AccountClient::request_native_login_code(const PendingNativeAuthorization& pending,
                                                                    std::string_view phone) {
  TRY(ensure_native_authorization_current(pending.invalidation_epoch, pending.expires_at));
  auto response = TRY(execute_unauthorized_account_json(
      kNativeCodeRequestPath, core::SecretText(native_code_request_body(pending, phone))));
  // The status is judged before the headers and the body, so an error answer is mapped as such
  // even when it does not have the form of a success.
  if (response.status != 200) return std::unexpected(map_native_api_error(response, false));
  TRY(require_account_no_store_json(response));
  namespace json = core::json;
  auto tree = json::parse(response.body.view());
  if (!tree) return std::unexpected(E::InvalidResponse);
  auto reader =
      json::ObjectReader::open(*tree, "struct NativeCodeChallengeResponse", json::UnknownKeys::Refuse);
  if (!reader) return std::unexpected(E::InvalidResponse);
  auto ok = reader->required_bool("ok");
  auto expires_at = reader->required_string("expiresAt");
  auto code = reader->optional_string("code");
  // finish() comes after all known keys have been read, since with UnknownKeys::Refuse it is the
  // last word on whether the object held anything else.
  if (!ok || !expires_at || !code || !reader->finish()) return std::unexpected(E::InvalidResponse);
  if (!*ok || expires_at->size() > kExpiresAtBytes ||
      !core::Timestamp::parse_rfc3339(*expires_at).has_value()) {
    return std::unexpected(E::InvalidResponse);
  }
  // A code echoed by the service is held to its size limit and then dropped; the caller receives
  // only the expiry text.
  if (*code && (*code)->size() > kChallengeCodeBytes) return std::unexpected(E::InvalidResponse);
  return *std::move(expires_at);
}

AccountResult<StoredAccountSession> AccountClient::verify_native_login_code(
    const PendingNativeAuthorization& pending, std::string_view phone, std::string_view code,
    std::string_view device_name) {
  TRY(ensure_native_authorization_current(pending.invalidation_epoch, pending.expires_at));
  auto response = TRY(execute_unauthorized_account_json(
      kNativeCodeVerifyPath, core::SecretText(native_code_verify_body(pending, phone, code, device_name))));
  if (response.status != 200) return std::unexpected(map_native_api_error(response, true));
  TRY(require_account_no_store_json(response));

  // The redirect a browser would have followed.
  namespace json = core::json;
  auto tree = json::parse(response.body.view());
  if (!tree) return std::unexpected(E::InvalidResponse);
  auto reader =
      json::ObjectReader::open(*tree, "struct NativeAuthorizationResponse", json::UnknownKeys::Refuse);
  if (!reader) return std::unexpected(E::InvalidResponse);
  auto redirect_text = reader->required_string("redirectUri");
  if (!redirect_text || !reader->finish()) return std::unexpected(E::InvalidResponse);
  if (redirect_text->size() > kRedirectBytes) return std::unexpected(E::InvalidResponse);
  auto redirect = core::url::parse(*redirect_text);
  if (!redirect) return std::unexpected(E::InvalidResponse);
  // Checked before the query is read, so a code that arrives on some other target is never used.
  if (!same_redirect_target(*redirect, pending.redirect)) return std::unexpected(E::InvalidCallback);

  std::optional<core::SecretText> returned_code;
  std::optional<core::SecretText> returned_state;
  for (auto& [key, value] : core::url::decode_form(redirect->query.value_or(""))) {
    std::optional<core::SecretText>* slot = key == "code"    ? &returned_code
                                            : key == "state" ? &returned_state
                                                             : nullptr;
    // Only code and state are accepted, each once. With code=a&state=b&code=c the third pair finds
    // its slot taken and ends the login; a key such as error has no slot and ends it too. The
    // refused value is wiped here because it never reached a SecretText.
    if (slot == nullptr || slot->has_value()) {
      core::wipe(value);
      return std::unexpected(E::InvalidCallback);
    }
    slot->emplace(std::move(value));
  }
  // A missing code is reported ahead of a missing state, so a redirect carrying neither ends as
  // AuthorizationDenied.
  if (!returned_code) return std::unexpected(E::AuthorizationDenied);
  if (!returned_state) return std::unexpected(E::StateMismatch);
  TRY(validate_opaque_token(returned_code->view()));
  // The state ties the answer to this flow. It has to match before the exchange below, or a code
  // issued for another login could be redeemed here.
  if (!constant_time_equal(returned_state->view(), pending.state.view())) {
    return std::unexpected(E::StateMismatch);
  }

  // The exchange.
  const std::string redirect_uri = pending.redirect.href();
  // The redirect_uri is the same href() text that the authorization object carried, because OAuth
  // expects both legs to name the same one. It is held in a local so that the view in the form
  // stays valid during encoding.
  auto form = TRY(encode_form({{"grant_type", "authorization_code"},
                               {"client_id", kClientId},
                               {"code", returned_code->view()},
                               {"redirect_uri", redirect_uri},
                               {"code_verifier", pending.code_verifier.view()}}));
  auto exchanged = execute_account_form_raw_with_timeout(kTokenPath, std::move(form), kAccountTimeout);
  if (!exchanged) {
    return std::unexpected(exchanged.error() == http::HttpTransportError::TooLarge ? E::ResponseTooLarge
                                                                                   : E::AccountUnavailable);
  }
  StoredCredentials credentials = TRY(parse_token_response(*exchanged));
  // From here on the service has issued live tokens, so both failures below revoke the refresh
  // token before returning; otherwise it would stay valid with nobody holding it. The caller gets
  // the original error, not the outcome of the revocation.
  if (!scope_matches_exact(credentials.scope(), kFullScope)) {
    revoke_refresh_token(credentials.refresh_token());
    return std::unexpected(E::InvalidResponse);
  }
  // The epoch from the start of the flow goes along, not a freshly read one, so the installation
  // can be judged against the session state the login began with.
  if (auto installed = install_login_credentials(credentials, pending.invalidation_epoch); !installed) {
    revoke_refresh_token(credentials.refresh_token());
    return std::unexpected(installed.error());
  }
  return StoredAccountSession{credentials.scope(), credentials.access_expires_at(),
                              credentials.refresh_expires_at(), credentials.refresh_enabled(),
                              m_token_store->storage_mode()};
}

AccountResult<StoredAccountSession> AccountClient::stored_account_session() {
  auto loaded = m_token_store->load();
  // A store that fails to load and a store that is empty are kept apart: only the empty one asks
  // the user to log in. The expiry times are passed on without being compared with the clock here.
  if (!loaded) return std::unexpected(E::CredentialStoreUnavailable);
  if (!loaded->has_value()) return std::unexpected(E::LoginRequired);
  const StoredCredentials& c = **loaded;
  return StoredAccountSession{c.scope(), c.access_expires_at(), c.refresh_expires_at(), c.refresh_enabled(),
                              m_token_store->storage_mode()};
}

}  // namespace orvo::desktop::account
