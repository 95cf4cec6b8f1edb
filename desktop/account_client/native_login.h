#pragma once
// Signing in with a phone number and an SMS code, without a browser and
// without a listening port: an OAuth 2.0 authorization-code grant with PKCE
// (RFC 7636, S256) whose browser leg is two JSON calls carrying the
// authorization request. The second call answers, as data, the loopback
// redirect a browser would have followed; the client checks it exactly as it
// would check that redirect before exchanging the code.

#include <cstdint>
#include <string>
#include <string_view>

#include "core/text/secret_text.h"
#include "core/url/url.h"
#include "desktop/account_client/account_client_error.h"
#include "desktop/account_client/token_store.h"

namespace orvo::desktop::account {

inline constexpr std::string_view kNativeRedirectUri = "http://127.0.0.1:49152/oauth2/callback";
inline constexpr std::uint64_t kNativeFlowSeconds = 600;
inline constexpr std::string_view kNativeCodeRequestPath = "/api/account/oauth/native/sms/request";
inline constexpr std::string_view kNativeCodeVerifyPath = "/api/account/oauth/native/sms/verify";

// One started login, owned by the runtime until it is verified, cancelled or
// expires. The state and the verifier are wiped when it is released.
struct PendingNativeAuthorization {
  core::SecretText state;          // 43 characters of unpadded base64url
  core::SecretText code_verifier;  // 43 characters of unpadded base64url
  std::string code_challenge;      // base64url(SHA-256(verifier)), 43 characters
  core::url::Url redirect;
  std::string flow_id;  // UUID version 7, lower-case hyphenated
  std::uint64_t invalidation_epoch = 0;
  std::uint64_t expires_at = 0;  // Unix seconds
};

// What the runtime learns of the stored credentials; no token in it.
struct StoredAccountSession {
  std::string scope;
  std::uint64_t access_expires_at = 0;
  std::uint64_t refresh_expires_at = 0;
  bool refresh_enabled = false;
  CredentialStorageMode mode = CredentialStorageMode::None;
};

// 32 bytes from getrandom(2) as 43 characters of unpadded base64url; the raw
// bytes are wiped. RandomUnavailable when the entropy source fails.
[[nodiscard]] AccountResult<core::SecretText> random_base64url();
// Unpadded base64url of the SHA-256 of the verifier's bytes (the S256 method).
[[nodiscard]] std::string pkce_s256_challenge(std::string_view code_verifier);
// 16 to 8192 bytes, each 0x21-0x7E; otherwise InvalidResponse.
[[nodiscard]] AccountResult<void> validate_opaque_token(std::string_view text);
// Equal length and bytes, every byte looked at whatever differs first.
[[nodiscard]] bool constant_time_equal(std::string_view a, std::string_view b);

// The authorization object both SMS calls carry, as compact JSON with its
// keys in the fixed order.
[[nodiscard]] std::string native_authorization_request_json(const PendingNativeAuthorization& pending);
// The two request bodies.
[[nodiscard]] std::string native_code_request_body(const PendingNativeAuthorization& pending,
                                                   std::string_view phone);
[[nodiscard]] std::string native_code_verify_body(const PendingNativeAuthorization& pending,
                                                  std::string_view phone, std::string_view code,
                                                  std::string_view device_name);

// The result bodies of "start_account_login" and "request_account_login_code".
[[nodiscard]] std::string native_login_start_json(const PendingNativeAuthorization& pending);
[[nodiscard]] std::string native_login_code_challenge_json(std::string_view expires_at);

}  // namespace orvo::desktop::account
