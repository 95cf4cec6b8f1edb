#pragma once
// The desktop keyring through the Secret Service (libsecret): items keyed by
// the attributes "service" and "account", whatever schema stored them. No
// call ever prompts: a locked collection, or an item whose secret could only
// be read after unlocking, is InteractionNotAllowed (a locked lookup is never
// read as "no entry"); no session bus or no Secret Service is Unavailable.
// Every call is bounded by a GCancellable that a watchdog cancels.

#include <chrono>
#include <memory>

#include "desktop/platform/credential_store/credential_store.h"

namespace orvo::desktop::platform {

class SecretServiceCredentialStore final : public CredentialStore {
 public:
  explicit SecretServiceCredentialStore(std::chrono::milliseconds bound = std::chrono::seconds(10))
      : m_bound(bound) {}

  CredentialResult<std::optional<core::SecretText>> read(std::string_view service,
                                                         std::string_view account) override;
  CredentialResult<void> write(std::string_view service, std::string_view account,
                               const core::SecretText& secret) override;
  CredentialResult<void> remove(std::string_view service, std::string_view account) override;

 private:
  std::chrono::milliseconds m_bound;
};

}  // namespace orvo::desktop::platform
