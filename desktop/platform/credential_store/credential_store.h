#pragma once
// The desktop keyring as the application uses it: one secret text per
// (service, account) pair. The Secret Service implementation
// (secret_service_store.h) never prompts and bounds every call in time; the
// in-memory one serves tests and can be scripted to fail.

#include <cstdint>
#include <expected>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/text/secret_text.h"

namespace orvo::desktop::platform {

enum class CredentialStoreError : std::uint8_t {
  NotFound,               // the item vanished while being written or read back
  InteractionNotAllowed,  // a locked collection, or an item whose secret cannot be read without a prompt
  AccessDenied,           // the keyring refused, or the user dismissed a prompt
  Unavailable,            // no Secret Service, a time-out, any other failure
};

[[nodiscard]] std::string_view error_name(CredentialStoreError error);

template <class T>
using CredentialResult = std::expected<T, CredentialStoreError>;

class CredentialStore {
 public:
  virtual ~CredentialStore() = default;
  // The item's secret, or nothing when there is no item.
  [[nodiscard]] virtual CredentialResult<std::optional<core::SecretText>> read(std::string_view service,
                                                                               std::string_view account) = 0;
  // Creates the item or replaces its secret.
  [[nodiscard]] virtual CredentialResult<void> write(std::string_view service, std::string_view account,
                                                     const core::SecretText& secret) = 0;
  // Deletes the item; a missing item is success.
  [[nodiscard]] virtual CredentialResult<void> remove(std::string_view service, std::string_view account) = 0;
};

// Items in memory. Failures are scripted per operation: each queued failure
// answers one later call of that operation, in order, before the store works
// again; a queued "mismatch" makes the next read answer a different secret.
class InMemoryCredentialStore final : public CredentialStore {
 public:
  enum class Operation : std::uint8_t { Read, Write, Remove };

  CredentialResult<std::optional<core::SecretText>> read(std::string_view service,
                                                         std::string_view account) override;
  CredentialResult<void> write(std::string_view service, std::string_view account,
                               const core::SecretText& secret) override;
  CredentialResult<void> remove(std::string_view service, std::string_view account) override;

  void fail_next(Operation operation, CredentialStoreError error);
  // The next read answers `secret` instead of the stored one.
  void answer_next_read(core::SecretText secret);
  // Every call fails with `error` until cleared with nullopt.
  void fail_always(std::optional<CredentialStoreError> error);

  // For tests: the stored secret, untouched by scripted failures.
  [[nodiscard]] std::optional<core::SecretText> peek(std::string_view service,
                                                     std::string_view account) const;
  void put(std::string_view service, std::string_view account, core::SecretText secret);
  [[nodiscard]] int calls(Operation operation) const;

 private:
  std::optional<CredentialStoreError> take_failure(Operation operation);

  mutable std::mutex m_mutex;
  std::map<std::pair<std::string, std::string>, core::SecretText> m_items;
  std::vector<std::pair<Operation, CredentialStoreError>> m_failures;
  std::optional<core::SecretText> m_next_read;
  std::optional<CredentialStoreError> m_always;
  int m_calls[3] = {0, 0, 0};
};

}  // namespace orvo::desktop::platform
