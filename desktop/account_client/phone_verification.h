#pragma once
// The companion link's phone verification at the account service: the
// person proves again that they hold the account's phone number and receives
// a short-lived grant whose only purpose is linking the companion recorder.
// The grant is a bearer credential: it lives in wiped buffers, is never
// logged or stored, and is handed only to the front-end.

#include <cstdint>
#include <string>
#include <string_view>

#include "core/text/secret_text.h"
#include "desktop/account_client/account_client_error.h"

namespace orvo::desktop::account {

inline constexpr std::string_view kPhoneVerificationRequestPath = "/api/account/phone-verifications/request";
inline constexpr std::string_view kPhoneVerificationVerifyPath = "/api/account/phone-verifications/verify";
inline constexpr std::string_view kLirraLinkPurpose = "lirra.link";
inline constexpr std::string_view kLirraLinkAudience = "lirra-cloud";

// What the front-end is told after a code was sent; the code a service may
// echo is never part of it.
struct LirraPhoneVerificationChallenge {
  std::string phone_masked;
  std::string expires_at;
  // {"phoneMasked","expiresAt"}
  [[nodiscard]] std::string to_json() const;
};

struct LirraPhoneVerificationGrant {
  core::SecretText grant;
  std::string expires_at;
  std::uint64_t expires_in = 0;
  // {"grant","purpose","audience","expiresAt","expiresIn"}, in a wiped buffer.
  [[nodiscard]] core::SecretText to_json() const;
};

// The status of a phone-verification answer other than 200: 400, 403, 404,
// 409, 422 RequestRejected; 429 RateLimited; 5xx AccountUnavailable; any
// other InvalidResponse.
[[nodiscard]] AccountClientError phone_verification_status_error(std::uint16_t status);

// A code as typed: 4 to 12 ASCII digits, nothing else (RequestRejected).
[[nodiscard]] AccountResult<void> check_phone_verification_code(std::string_view code);

// The body of a verification, keys in byte order: {"code":...,"purpose":"lirra.link"}.
[[nodiscard]] core::SecretText phone_verification_verify_body(std::string_view code);

// Readers of a 200 body with its checks (InvalidResponse on any fault).
[[nodiscard]] AccountResult<LirraPhoneVerificationChallenge> read_phone_verification_challenge(
    std::string_view body);
[[nodiscard]] AccountResult<LirraPhoneVerificationGrant> read_phone_verification_grant(std::string_view body);

}  // namespace orvo::desktop::account
