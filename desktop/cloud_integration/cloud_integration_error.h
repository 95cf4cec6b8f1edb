#pragma once
// CloudIntegrationError: every failure of the cloud library client, with its
// code, its Chinese user message and, for a failed mirror upload or trash,
// whether the failure ends the mirror for good (terminal_state).

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "desktop/account_client/account_client_error.h"
#include "storage/sources/cloud_mirror_repository.h"

namespace orvo::desktop::cloud_integration {

inline constexpr std::string_view kAccountUnavailableCode = "PLEN_ACCOUNT_UNAVAILABLE";
inline constexpr std::string_view kCloudUnavailableCode = "PLEN_CLOUD_UNAVAILABLE";
inline constexpr std::string_view kCloudUnavailableMessage = "Cloud 暂时不可用；本地资料不受影响";
inline constexpr std::string_view kInvalidResponseCode = "PLEN_CLOUD_INVALID_RESPONSE";
inline constexpr std::string_view kInvalidResponseMessage = "Cloud 返回了无法识别的响应；本地资料不受影响";
inline constexpr std::string_view kExchangeFailedCode = "PLEN_INTEGRATION_EXCHANGE_FAILED";
inline constexpr std::string_view kExchangeFailedMessage = "Cloud 集成授权失败";
inline constexpr std::string_view kRequestRejectedCode = "PLEN_CLOUD_REQUEST_REJECTED";
inline constexpr std::string_view kRequestRejectedMessage = "Cloud 请求被拒绝";
inline constexpr std::string_view kLocalSourceChangedCode = "PLEN_LOCAL_SOURCE_CHANGED";
inline constexpr std::string_view kLocalSourceChangedMessage = "本地资料原文件已变化，未上传到 Cloud";
inline constexpr std::string_view kLocalSourceMissingCode = "PLEN_LOCAL_SOURCE_MISSING";
inline constexpr std::string_view kLocalSourceMissingMessage = "本地资料已移除，已取消 Cloud 上传";

class CloudIntegrationError {
 public:
  enum class Kind : std::uint8_t { Account, Unavailable, InvalidResponse, Remote };

  [[nodiscard]] static CloudIntegrationError account(account::AccountClientError error) {
    CloudIntegrationError out(Kind::Account);
    out.m_account = error;
    return out;
  }
  [[nodiscard]] static CloudIntegrationError unavailable() {
    return CloudIntegrationError(Kind::Unavailable);
  }
  [[nodiscard]] static CloudIntegrationError invalid_response() {
    return CloudIntegrationError(Kind::InvalidResponse);
  }
  [[nodiscard]] static CloudIntegrationError remote(std::string code, std::string message,
                                                    std::uint16_t status) {
    CloudIntegrationError out(Kind::Remote);
    out.m_code = std::move(code);
    out.m_message = std::move(message);
    out.m_status = status;
    return out;
  }

  Kind kind() const { return m_kind; }
  // Remote only: the HTTP status (0 otherwise).
  std::uint16_t status() const { return m_status; }
  // Account only.
  account::AccountClientError account_error() const { return m_account; }

  [[nodiscard]] std::string code() const;
  [[nodiscard]] std::string user_message() const;
  // Whether a failed mirror operation (a trash when `is_trash`) ends its
  // mirror for good, and in which state; nullopt: it is retried later. An
  // expired or refused cloud session (401) is never final: a new session may
  // well succeed.
  [[nodiscard]] std::optional<storage::CloudMirrorState> terminal_state(bool is_trash) const;

  friend bool operator==(const CloudIntegrationError&, const CloudIntegrationError&) = default;

 private:
  explicit CloudIntegrationError(Kind kind) : m_kind(kind) {}
  Kind m_kind;
  account::AccountClientError m_account = account::AccountClientError::AccountUnavailable;
  std::string m_code;
  std::string m_message;
  std::uint16_t m_status = 0;
};

template <class T>
using CloudResult = std::expected<T, CloudIntegrationError>;

// A present code of 1 to 100 bytes of A-Z, 0-9 and "_" as it is; anything
// else "PLEN_CLOUD_REQUEST_REJECTED".
[[nodiscard]] std::string bounded_remote_error_code(const std::optional<std::string>& code);
// An absent message as "Cloud 请求被拒绝"; control characters (U+0000-U+001F,
// U+007F-U+009F) dropped, the rest cut after 500 characters; nothing left:
// "Cloud 请求被拒绝". Invalid UTF-8 is read lossily first.
[[nodiscard]] std::string bounded_remote_error_message(const std::optional<std::string>& message);

}  // namespace orvo::desktop::cloud_integration
