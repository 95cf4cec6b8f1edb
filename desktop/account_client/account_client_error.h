#pragma once
// The one error type of the account client, the gateway client built on it
// and the own-key provider: a plain enumeration whose values each carry a
// fixed user message (Simplified Chinese) and a fixed front-end code.
// account_error turns a value into the command error the front-end receives.

#include <cstdint>
#include <expected>
#include <string_view>

#include "desktop/command_error.h"
#include "desktop/http/http_transport.h"

namespace orvo::desktop::account {

enum class AccountClientError : std::uint8_t {
  InvalidConfiguration,
  RandomUnavailable,
  InvalidCallback,
  StateMismatch,
  AuthorizationDenied,
  CodeInvalid,
  RateLimited,
  SignupNotAllowed,
  LoginFlowExpired,
  AccountMismatch,
  CredentialStoreUnavailable,
  LoginRequired,
  SessionChanged,
  AccountUnavailable,
  RequestRejected,
  ProfileInvalid,
  ProfileWriteRequired,
  OrganizationRequired,
  GatewayUnavailable,
  DeadlineExceeded,
  AgentAccessDenied,
  AgentRateLimited,
  AgentQuotaExceeded,
  PersonalQuotaExceeded,
  GatewayRequestRejected,
  OutputTruncated,
  ContextTooLarge,
  RequestTooLarge,
  ResponseTooLarge,
  InvalidResponse,
  ByokNotConfigured,
  ByokCredentialUnavailable,
  ByokRequestRejected,
  ByokRateLimited,
  ByokUnavailable,
  ByokRequestCancelled,
  ByokModelIncompatible,
  ByokContextTooLarge,
  CoordinationUnavailable,
};

inline constexpr std::size_t kAccountClientErrorCount = 39;

template <class T>
using AccountResult = std::expected<T, AccountClientError>;

// The value's name as written in code ("InvalidConfiguration"), for logs and tests.
[[nodiscard]] std::string_view error_name(AccountClientError error);
// What the value displays; also the command error's message.
[[nodiscard]] std::string_view message(AccountClientError error);
// The upper-snake-case front-end code.
[[nodiscard]] std::string_view code(AccountClientError error);

// The command error of a value: its code and message, no diagnostic.
[[nodiscard]] CommandError account_error(AccountClientError error);

// The value for a failed reply of the native phone-login endpoints; the verify
// endpoint passes code_means_invalid = true, the request endpoint false.
[[nodiscard]] AccountClientError map_native_api_error(const http::HttpResponse& response,
                                                      bool code_means_invalid);

// A gateway call that got no answer: past a deadline the caller set, an answer
// over its limit, or else the gateway unreachable.
[[nodiscard]] AccountClientError gateway_transport_error(http::HttpTransportError error, bool deadline_bound);

}  // namespace orvo::desktop::account
