#pragma once
// The signed-in account's credentials, their one checked constructor, the
// supported scope sets, and the credential blob kept in the desktop keyring:
// a versioned big-endian record ("ORPL1" to "ORPL3") carried as unpadded
// base64url text. Every buffer that held a token is wiped when released.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "core/text/secret_text.h"
#include "desktop/account_client/account_client_error.h"

namespace orvo::desktop::account {

// The scope the client asks for, and the only full set accepted.
inline constexpr std::string_view kFullScope =
    "account.read account.profile.write organizations.read organizations.create account.sessions.revoke "
    "plen.control-plane plen.sync lirra.import";

// True when `scope`, split on blanks, tabs, LF, FF and CR (not VT), holds
// exactly the tokens of `set` with none repeated, in any order.
[[nodiscard]] bool scope_matches_exact(std::string_view scope, std::string_view set);
// The full set, or the legacy one without "account.profile.write".
[[nodiscard]] bool scope_is_supported(std::string_view scope);

class StoredCredentials {
 public:
  // Checks, in order: each token 16-8192 bytes of 0x21-0x7E; the tokens
  // differ, access_expires_at is not 0, refresh_expires_at is later; the scope
  // is supported; an attempt id is a UUID. Any failure is InvalidResponse.
  [[nodiscard]] static AccountResult<StoredCredentials> with_refresh_state(
      core::SecretText access_token, core::SecretText refresh_token, std::uint64_t access_expires_at,
      std::uint64_t refresh_expires_at, std::string scope, bool refresh_enabled,
      std::optional<std::string> refresh_attempt_id);

  const core::SecretText& access_token() const { return m_access_token; }
  const core::SecretText& refresh_token() const { return m_refresh_token; }
  const std::string& scope() const { return m_scope; }
  const std::optional<std::string>& refresh_attempt_id() const { return m_refresh_attempt_id; }
  std::uint64_t access_expires_at() const { return m_access_expires_at; }
  std::uint64_t refresh_expires_at() const { return m_refresh_expires_at; }
  bool refresh_enabled() const { return m_refresh_enabled; }

  // The same credentials carrying `attempt_id` (a UUID written by new_id()).
  [[nodiscard]] StoredCredentials with_attempt_id(std::string attempt_id) const;

  // Equal in refresh token, refresh expiry, scope, flag and attempt id: the
  // parts a concurrent change of the session would alter.
  [[nodiscard]] bool same_refresh_state(const StoredCredentials& other) const;

  friend bool operator==(const StoredCredentials&, const StoredCredentials&) = default;

 private:
  StoredCredentials() = default;
  core::SecretText m_access_token;
  core::SecretText m_refresh_token;
  std::string m_scope;
  std::optional<std::string> m_refresh_attempt_id;
  std::uint64_t m_access_expires_at = 0;
  std::uint64_t m_refresh_expires_at = 0;
  bool m_refresh_enabled = true;
};

inline constexpr std::size_t kMaxBlobBytes = 32'768;
inline constexpr std::size_t kMaxItemTextBytes = 65'536;

enum class BlobError : std::uint8_t { TooLarge, Invalid };

// The version 3 blob; TooLarge when a token exceeds 8192 bytes, the scope
// 1024, the attempt id 128 or the whole 32,768.
[[nodiscard]] std::expected<core::SecretText, BlobError> encode_blob(const StoredCredentials& credentials);
// A version 1, 2 or 3 blob, checked to the byte; Invalid otherwise.
[[nodiscard]] std::expected<StoredCredentials, BlobError> decode_blob(std::string_view blob);

// Unpadded base64url (RFC 4648 section 5).
[[nodiscard]] core::SecretText base64url_encode(std::string_view bytes);
// Refuses padding, other characters, an impossible length and non-zero trailing bits.
[[nodiscard]] std::optional<core::SecretText> base64url_decode(std::string_view text);

}  // namespace orvo::desktop::account
