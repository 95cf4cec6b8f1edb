#pragma once
// Where own-key API keys live: one desktop-keyring item per saved
// configuration, service "com.orvo.plen.byok", account = the credential id.
// Every failure is ByokCredentialUnavailable; a locked collection is a
// failure, never "no entry". Callers hold the runtime's settings lock.

#include <memory>
#include <string_view>

#include "core/text/secret_text.h"
#include "desktop/account_client/account_client_error.h"
#include "desktop/platform/credential_store/credential_store.h"

namespace orvo::desktop::byok {

inline constexpr std::string_view kByokKeyringService = "com.orvo.plen.byok";

class ByokSecretStore {
 public:
  virtual ~ByokSecretStore() = default;
  // Stores the key and reads it back; a key that reads back differently is deleted again.
  [[nodiscard]] virtual account::AccountResult<void> store(std::string_view credential_id,
                                                           const core::SecretText& api_key) = 0;
  [[nodiscard]] virtual account::AccountResult<bool> contains(std::string_view credential_id) = 0;
  [[nodiscard]] virtual account::AccountResult<core::SecretText> load(std::string_view credential_id) = 0;
  // A missing item is success; an item still readable afterwards is a failure.
  [[nodiscard]] virtual account::AccountResult<void> remove(std::string_view credential_id) = 0;
};

// The key store over a keyring: the Secret Service in the application, the
// in-memory credential store in tests.
class KeyringByokSecretStore final : public ByokSecretStore {
 public:
  explicit KeyringByokSecretStore(std::shared_ptr<platform::CredentialStore> keyring)
      : m_keyring(std::move(keyring)) {}

  account::AccountResult<void> store(std::string_view credential_id,
                                     const core::SecretText& api_key) override;
  account::AccountResult<bool> contains(std::string_view credential_id) override;
  account::AccountResult<core::SecretText> load(std::string_view credential_id) override;
  account::AccountResult<void> remove(std::string_view credential_id) override;

 private:
  std::shared_ptr<platform::CredentialStore> m_keyring;
};

}  // namespace orvo::desktop::byok
