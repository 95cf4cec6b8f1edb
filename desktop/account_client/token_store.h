#pragma once
// Where the account's credentials live. TokenStore is the one interface the
// account client reads and writes them through; OsKeychainTokenStore keeps them
// as one keyring item guarded by an invalidation marker file (a crash in the
// middle of a write or delete leaves the marker, and the next load deletes the
// stale item); ResilientTokenStore wraps it, keeps the session in memory when
// the keyring refuses a write, and tells where the credentials are.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "desktop/account_client/stored_credentials.h"
#include "desktop/platform/credential_store/credential_store.h"

namespace orvo::desktop::account {

enum class TokenStoreError : std::uint8_t {
  RecordNotFound,
  Unavailable,
  AccessDenied,
  InteractionNotAllowed,
  RecordInvalid,
};

// The diagnostic event code: "keychain_record_not_found", ...
[[nodiscard]] std::string_view event_code(TokenStoreError error);

template <class T>
using TokenStoreResult = std::expected<T, TokenStoreError>;

enum class CredentialStorageMode : std::uint8_t { Keychain, Memory, None };

// "keychain", "memory", "none"
[[nodiscard]] std::string_view mode_name(CredentialStorageMode mode);

class TokenStore {
 public:
  virtual ~TokenStore() = default;
  [[nodiscard]] virtual TokenStoreResult<std::optional<StoredCredentials>> load() = 0;
  [[nodiscard]] virtual TokenStoreResult<void> store(const StoredCredentials& credentials) = 0;
  [[nodiscard]] virtual TokenStoreResult<void> clear() = 0;
  [[nodiscard]] virtual CredentialStorageMode storage_mode() = 0;
  [[nodiscard]] virtual TokenStoreResult<void> persist() = 0;
};

inline constexpr std::string_view kAccountKeyringService = "com.orvo.plen.account";
inline constexpr std::string_view kAccountKeyringAccount = "account-token-family";
inline constexpr std::string_view kInvalidationMarkerName = "account-credentials.invalidated";

class OsKeychainTokenStore final : public TokenStore {
 public:
  // RecordInvalid unless the service is 1-255 bytes without NUL and the
  // marker path is absolute with a file name. Touches nothing.
  [[nodiscard]] static TokenStoreResult<std::shared_ptr<OsKeychainTokenStore>> create(
      std::shared_ptr<platform::CredentialStore> keyring, std::string service,
      std::filesystem::path marker_path);

  TokenStoreResult<std::optional<StoredCredentials>> load() override;
  TokenStoreResult<void> store(const StoredCredentials& credentials) override;
  TokenStoreResult<void> clear() override;
  CredentialStorageMode storage_mode() override { return CredentialStorageMode::Keychain; }
  TokenStoreResult<void> persist() override { return {}; }

  OsKeychainTokenStore(std::shared_ptr<platform::CredentialStore> keyring, std::string service,
                       std::filesystem::path marker_path)
      : m_keyring(std::move(keyring)), m_service(std::move(service)), m_marker(std::move(marker_path)) {}

 private:
  TokenStoreResult<void> persist_marker();
  TokenStoreResult<void> clear_marker();
  TokenStoreResult<void> delete_verified();
  TokenStoreResult<void> write_verified(const StoredCredentials& credentials);

  std::shared_ptr<platform::CredentialStore> m_keyring;
  std::string m_service;
  std::filesystem::path m_marker;
};

class ResilientTokenStore final : public TokenStore {
 public:
  explicit ResilientTokenStore(std::shared_ptr<TokenStore> inner) : m_inner(std::move(inner)) {}

  TokenStoreResult<std::optional<StoredCredentials>> load() override;
  TokenStoreResult<void> store(const StoredCredentials& credentials) override;
  TokenStoreResult<void> clear() override;
  CredentialStorageMode storage_mode() override;
  TokenStoreResult<void> persist() override;

 private:
  // Records a diagnostic for `error` unless it is the one recorded last
  // without a success since. REQUIRES: m_mutex held.
  void report(TokenStoreError error);

  std::shared_ptr<TokenStore> m_inner;
  std::mutex m_mutex;
  std::optional<StoredCredentials> m_memory;
  CredentialStorageMode m_mode = CredentialStorageMode::None;
  std::optional<TokenStoreError> m_reported;
};

// Credentials in memory only, with scripted failures: for tests of the client.
class MemoryTokenStore final : public TokenStore {
 public:
  TokenStoreResult<std::optional<StoredCredentials>> load() override;
  TokenStoreResult<void> store(const StoredCredentials& credentials) override;
  TokenStoreResult<void> clear() override;
  CredentialStorageMode storage_mode() override { return CredentialStorageMode::Memory; }
  TokenStoreResult<void> persist() override { return {}; }

  void set(std::optional<StoredCredentials> credentials);
  [[nodiscard]] std::optional<StoredCredentials> peek() const;
  // The next store fails with `error` (once).
  void fail_next_store(TokenStoreError error);
  void fail_next_load(TokenStoreError error);
  void fail_next_clear(TokenStoreError error);
  [[nodiscard]] int stores() const;

 private:
  mutable std::mutex m_mutex;
  std::optional<StoredCredentials> m_credentials;
  std::optional<TokenStoreError> m_store_failure;
  std::optional<TokenStoreError> m_load_failure;
  std::optional<TokenStoreError> m_clear_failure;
  int m_stores = 0;
};

}  // namespace orvo::desktop::account
