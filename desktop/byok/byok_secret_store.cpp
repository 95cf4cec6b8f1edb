/*
 * Keeps API keys in a keyring and checks each change by reading the item back. store and remove
 * report success only when a second read confirms the result, so a keyring that merely accepts the
 * call is not enough.
 */
#include "desktop/byok/byok_secret_store.h"

#include "core/text/utf8.h"

namespace orvo::desktop::byok {
namespace {

constexpr auto kUnavailable = account::AccountClientError::ByokCredentialUnavailable;

}  // namespace

account::AccountResult<void> KeyringByokSecretStore::store(std::string_view credential_id,
                                                           const core::SecretText& api_key) {
  if (!m_keyring->write(kByokKeyringService, credential_id, api_key)) return std::unexpected(kUnavailable);
  auto read_back = m_keyring->read(kByokKeyringService, credential_id);
  // Three outcomes undo the write: the read failed, the item is missing, or its value differs from
  // api_key.
  if (!read_back || !*read_back || !(**read_back == api_key)) {
    (void)m_keyring->remove(kByokKeyringService, credential_id);
    return std::unexpected(kUnavailable);
  }
  return {};
}

account::AccountResult<bool> KeyringByokSecretStore::contains(std::string_view credential_id) {
  // The Secret Service has no existence query without unlocking; the copy
  // read is wiped at once.
  auto read = m_keyring->read(kByokKeyringService, credential_id);
  // A failed read is an error, while a read that finds no item gives false.
  if (!read) return std::unexpected(kUnavailable);
  return read->has_value();
}

account::AccountResult<core::SecretText> KeyringByokSecretStore::load(std::string_view credential_id) {
  auto read = m_keyring->read(kByokKeyringService, credential_id);
  // Bytes that are not valid UTF-8 count as an unavailable key.
  if (!read || !*read || !core::text::is_valid_utf8((*read)->view())) return std::unexpected(kUnavailable);
  return std::move(**read);
}

account::AccountResult<void> KeyringByokSecretStore::remove(std::string_view credential_id) {
  if (!m_keyring->remove(kByokKeyringService, credential_id)) return std::unexpected(kUnavailable);
  auto read = m_keyring->read(kByokKeyringService, credential_id);
  // Success needs a read that worked and found nothing.
  if (!read || read->has_value()) return std::unexpected(kUnavailable);
  return {};
}

}  // namespace orvo::desktop::byok
