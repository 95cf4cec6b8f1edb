/*
 * Names the credential errors and implements the in-memory store. Its read, write and remove lock
 * the mutex, let take_failure count the call and possibly answer it with a scripted error, and
 * then work on a map keyed by service and account. The scripting and inspection methods take the
 * same mutex but bypass take_failure, so they neither count as calls nor use up a queued failure.
 */
#include "desktop/platform/credential_store/credential_store.h"

namespace orvo::desktop::platform {

std::string_view error_name(CredentialStoreError error) {
  switch (error) {
    case CredentialStoreError::NotFound: return "not_found";
    case CredentialStoreError::InteractionNotAllowed: return "interaction_not_allowed";
    case CredentialStoreError::AccessDenied: return "access_denied";
    case CredentialStoreError::Unavailable: return "unavailable";
  }
  // Reached only by a value outside the enumeration.
  return "unavailable";
}

// The caller must hold m_mutex. The call is counted even when it is about to fail, and a standing
// failure wins without using up the queue. Otherwise the oldest entry for this operation is taken:
// with Write then Read queued, a read removes the second entry and leaves the first for a later
// write.
std::optional<CredentialStoreError> InMemoryCredentialStore::take_failure(Operation operation) {
  ++m_calls[static_cast<int>(operation)];
  if (m_always) return m_always;
  for (auto it = m_failures.begin(); it != m_failures.end(); ++it) {
    if (it->first == operation) {
      // Copied out first, because erase invalidates the iterator.
      CredentialStoreError error = it->second;
      m_failures.erase(it);
      return error;
    }
  }
  return std::nullopt;
}

CredentialResult<std::optional<core::SecretText>> InMemoryCredentialStore::read(std::string_view service,
                                                                                std::string_view account) {
  std::lock_guard lock(m_mutex);
  if (auto failure = take_failure(Operation::Read)) return std::unexpected(*failure);
  // Checked after the failures, so a read that fails leaves the substitute answer for the next
  // one. It is given even for a pair that has no item.
  if (m_next_read) {
    core::SecretText answer = std::move(*m_next_read);
    // Moving the value out leaves the optional engaged; without the reset every later read would
    // take this branch.
    m_next_read.reset();
    return std::optional<core::SecretText>(std::move(answer));
  }
  auto it = m_items.find({std::string(service), std::string(account)});
  if (it == m_items.end()) return std::optional<core::SecretText>();
  return std::optional<core::SecretText>(it->second);
}

CredentialResult<void> InMemoryCredentialStore::write(std::string_view service, std::string_view account,
                                                      const core::SecretText& secret) {
  std::lock_guard lock(m_mutex);
  if (auto failure = take_failure(Operation::Write)) return std::unexpected(*failure);
  m_items[{std::string(service), std::string(account)}] = secret;
  return {};
}

CredentialResult<void> InMemoryCredentialStore::remove(std::string_view service, std::string_view account) {
  std::lock_guard lock(m_mutex);
  if (auto failure = take_failure(Operation::Remove)) return std::unexpected(*failure);
  // Erasing an absent key does nothing, which makes removing a missing item a success.
  m_items.erase({std::string(service), std::string(account)});
  return {};
}

void InMemoryCredentialStore::fail_next(Operation operation, CredentialStoreError error) {
  std::lock_guard lock(m_mutex);
  m_failures.emplace_back(operation, error);
}

void InMemoryCredentialStore::answer_next_read(core::SecretText secret) {
  std::lock_guard lock(m_mutex);
  m_next_read = std::move(secret);
}

void InMemoryCredentialStore::fail_always(std::optional<CredentialStoreError> error) {
  std::lock_guard lock(m_mutex);
  m_always = error;
}

std::optional<core::SecretText> InMemoryCredentialStore::peek(std::string_view service,
                                                              std::string_view account) const {
  std::lock_guard lock(m_mutex);
  auto it = m_items.find({std::string(service), std::string(account)});
  if (it == m_items.end()) return std::nullopt;
  return it->second;
}

void InMemoryCredentialStore::put(std::string_view service, std::string_view account,
                                  core::SecretText secret) {
  std::lock_guard lock(m_mutex);
  m_items[{std::string(service), std::string(account)}] = std::move(secret);
}

int InMemoryCredentialStore::calls(Operation operation) const {
  std::lock_guard lock(m_mutex);
  return m_calls[static_cast<int>(operation)];
}

}  // namespace orvo::desktop::platform
