#pragma once
// The keyring as one state of the process instead of a question per call.
//
// A keyring that is missing (no session bus, no Secret Service, a call that
// timed out) or locked stays so until something changes it, and asking again
// costs a D-Bus round trip or a 10-second time-out each time. So a read that
// meets one of those two answers is remembered, and later reads get the same
// answer without asking. What changes the answer:
//   - a write or a removal, which only a person's action makes (signing in,
//     saving an own key, granting a local agent, signing out): it always asks
//     the keyring and remembers what it answered;
//   - recheck(), for a person's "try again" that only reads;
//   - the Secret Service's name appearing on the session bus (watched from
//     the default main context once a failure is remembered and a session
//     bus is named).
// Every other answer (an item, no item, a refusal of one item) is not a state
// of the keyring and is not remembered.

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>

#include "desktop/platform/credential_store/credential_store.h"

namespace orvo::desktop::platform {

class RememberedKeyring final : public CredentialStore,
                                public std::enable_shared_from_this<RememberedKeyring> {
 public:
  explicit RememberedKeyring(std::shared_ptr<CredentialStore> inner, bool watch_bus = false)
      : m_inner(std::move(inner)), m_watch_bus(watch_bus) {}

  CredentialResult<std::optional<core::SecretText>> read(std::string_view service,
                                                         std::string_view account) override;
  CredentialResult<void> write(std::string_view service, std::string_view account,
                               const core::SecretText& secret) override;
  CredentialResult<void> remove(std::string_view service, std::string_view account) override;

  // Forgets the remembered failure: the next read asks the keyring again.
  void recheck();

  // The remembered failure (Unavailable or InteractionNotAllowed), if any.
  [[nodiscard]] std::optional<CredentialStoreError> remembered_failure() const;

  // How many times the keyring itself was asked (for tests and benchmarks).
  [[nodiscard]] std::uint64_t questions() const;

 private:
  template <class T>
  CredentialResult<T> noted(CredentialResult<T> answer);
  void start_bus_watch();

  std::shared_ptr<CredentialStore> m_inner;
  const bool m_watch_bus;
  mutable std::mutex m_mutex;
  std::optional<CredentialStoreError> m_failure;
  std::uint64_t m_questions = 0;
  bool m_watching = false;
};

// Whether an answer of the keyring is a state of the whole keyring (missing
// or locked) rather than of one item.
[[nodiscard]] bool is_keyring_state(CredentialStoreError error);

// The process's one keyring: the Secret Service behind a RememberedKeyring
// that watches the session bus. Every part of the application that keeps a
// secret shares it, so they share what it answered.
[[nodiscard]] std::shared_ptr<RememberedKeyring> system_keyring();

}  // namespace orvo::desktop::platform
