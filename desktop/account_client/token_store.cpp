/*
 * Keeps credentials in the system keyring, protected by a marker file, with a fallback to memory
 * when the keyring fails. A store sets the marker, writes the item, reads it back and then removes
 * the marker, while a load that meets a marker deletes the item unread. The wrapper runs its calls
 * one at a time under a mutex and holds credentials that could not be written until a later store
 * or persist succeeds, or clear drops them. The store at the end keeps everything in memory and
 * fails on request.
 */
#include "desktop/account_client/token_store.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "core/result.h"
#include "core/text/utf8.h"
#include "desktop/diagnostic_sink.h"

namespace orvo::desktop::account {
namespace {

// There is no default case, so a compiler that warns about unhandled enumerators will point here
// when one is added; the final return covers values outside the enum.
TokenStoreError from_keyring(platform::CredentialStoreError error) {
  switch (error) {
    case platform::CredentialStoreError::NotFound: return TokenStoreError::RecordNotFound;
    case platform::CredentialStoreError::InteractionNotAllowed: return TokenStoreError::InteractionNotAllowed;
    case platform::CredentialStoreError::AccessDenied: return TokenStoreError::AccessDenied;
    case platform::CredentialStoreError::Unavailable: return TokenStoreError::Unavailable;
  }
  return TokenStoreError::Unavailable;
}

// Syncing a file does not make its directory entry durable. A created or removed marker is sure to
// outlast a power loss only after its directory is synced as well.
bool sync_directory(const std::filesystem::path& directory) {
  int fd = ::open(directory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return false;
  bool ok = ::fsync(fd) == 0;
  ::close(fd);
  return ok;
}

void record(TokenStoreError error) {
  (void)record_diagnostic(
      {"account_credentials", event_code(error), kSourceNativeBackground, kSeverityError, DiagnosticFacts{}});
}

// Equal texts compared over the longer length without stopping early.
bool same_text(std::string_view a, std::string_view b) {
  std::size_t longest = std::max(a.size(), b.size());
  // Unequal lengths must count from the start, because missing positions read as 0: "ab" and "ab"
  // plus a NUL byte would otherwise compare equal.
  unsigned char difference = a.size() == b.size() ? 0 : 1;
  for (std::size_t i = 0; i < longest; ++i) {
    unsigned char x = i < a.size() ? static_cast<unsigned char>(a[i]) : 0;
    unsigned char y = i < b.size() ? static_cast<unsigned char>(b[i]) : 0;
    difference |= static_cast<unsigned char>(x ^ y);
  }
  return difference == 0;
}

}  // namespace

std::string_view event_code(TokenStoreError error) {
  switch (error) {
    case TokenStoreError::RecordNotFound: return "keychain_record_not_found";
    case TokenStoreError::Unavailable: return "keychain_unavailable";
    case TokenStoreError::AccessDenied: return "keychain_access_denied";
    case TokenStoreError::InteractionNotAllowed: return "keychain_interaction_not_allowed";
    case TokenStoreError::RecordInvalid: return "keychain_record_invalid";
  }
  return "keychain_unavailable";
}

std::string_view mode_name(CredentialStorageMode mode) {
  switch (mode) {
    case CredentialStorageMode::Keychain: return "keychain";
    case CredentialStorageMode::Memory: return "memory";
    case CredentialStorageMode::None: return "none";
  }
  return "none";
}

// ---- the keyring store ----

TokenStoreResult<std::shared_ptr<OsKeychainTokenStore>> OsKeychainTokenStore::create(
    std::shared_ptr<platform::CredentialStore> keyring, std::string service,
    std::filesystem::path marker_path) {
  if (service.empty() || service.size() > 255 || service.find('\0') != std::string::npos) {
    return std::unexpected(TokenStoreError::RecordInvalid);
  }
  if (!marker_path.is_absolute() || !marker_path.has_filename())
    return std::unexpected(TokenStoreError::RecordInvalid);
  // make_shared needs the public constructor, which does not repeat the checks above.
  return std::make_shared<OsKeychainTokenStore>(std::move(keyring), std::move(service),
                                                std::move(marker_path));
}

// The marker's existence is its whole message, so the file stays empty.
TokenStoreResult<void> OsKeychainTokenStore::persist_marker() {
  std::filesystem::path parent = m_marker.parent_path();
  if (parent.empty() || !m_marker.has_filename()) return std::unexpected(TokenStoreError::RecordInvalid);
  std::error_code ec;
  std::filesystem::create_directories(parent, ec);
  if (ec) return std::unexpected(TokenStoreError::Unavailable);
  ::chmod(parent.c_str(), 0700);
  // O_EXCL fails with EEXIST when anything already has this name, even a dangling link. That
  // counts as success below, since load looks for the name with lstat in the same way.
  int fd = ::open(m_marker.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) {
    if (errno == EEXIST) return {};
    return std::unexpected(TokenStoreError::Unavailable);
  }
  bool synced = ::fsync(fd) == 0;
  ::close(fd);
  // Both syncs come before the caller touches the keyring, so that the marker is on disk before
  // the item can change.
  if (!synced || !sync_directory(parent)) return std::unexpected(TokenStoreError::Unavailable);
  return {};
}

TokenStoreResult<void> OsKeychainTokenStore::clear_marker() {
  std::filesystem::path parent = m_marker.parent_path();
  if (parent.empty() || !m_marker.has_filename()) return std::unexpected(TokenStoreError::RecordInvalid);
  if (::unlink(m_marker.c_str()) != 0) {
    // A marker that is already gone is success, so this can be called when none was set.
    if (errno == ENOENT) return {};
    return std::unexpected(TokenStoreError::Unavailable);
  }
  // Until the removal is synced, a crash could bring the marker back, and the next load would then
  // delete a good item.
  if (!sync_directory(parent)) return std::unexpected(TokenStoreError::Unavailable);
  return {};
}

TokenStoreResult<void> OsKeychainTokenStore::delete_verified() {
  auto removed = m_keyring->remove(m_service, kAccountKeyringAccount);
  // Deleting an item that is not there counts as done. The read that follows has to come back
  // empty, since a keyring could report a removal and still hold the item.
  if (!removed && removed.error() != platform::CredentialStoreError::NotFound) {
    return std::unexpected(from_keyring(removed.error()));
  }
  auto left = m_keyring->read(m_service, kAccountKeyringAccount);
  if (!left) return std::unexpected(from_keyring(left.error()));
  if (left->has_value()) return std::unexpected(TokenStoreError::Unavailable);
  return {};
}

TokenStoreResult<std::optional<StoredCredentials>> OsKeychainTokenStore::load() {
  struct stat info {};
  if (::lstat(m_marker.c_str(), &info) == 0) {
    // The item goes before the marker. After a crash between the two, the marker is still there
    // and the next load repeats the deletion; in the other order a stale item could be read as
    // valid.
    TRY(delete_verified());
    TRY(clear_marker());
    return std::optional<StoredCredentials>();
  }
  // Only ENOENT proves there is no marker. With any other error the item's state is unknown, so it
  // is not read.
  if (errno != ENOENT) return std::unexpected(TokenStoreError::Unavailable);
  auto item = m_keyring->read(m_service, kAccountKeyringAccount);
  if (!item) return std::unexpected(from_keyring(item.error()));
  if (!item->has_value()) return std::optional<StoredCredentials>();
  const core::SecretText& text = **item;
  // An oversized or undecodable item is reported as RecordInvalid and left in the keyring; load
  // does not delete it.
  if (text.size() > kMaxItemTextBytes || !core::text::is_valid_utf8(text.view())) {
    return std::unexpected(TokenStoreError::RecordInvalid);
  }
  auto blob = base64url_decode(text.view());
  if (!blob) return std::unexpected(TokenStoreError::RecordInvalid);
  auto credentials = decode_blob(blob->view());
  if (!credentials) return std::unexpected(TokenStoreError::RecordInvalid);
  return std::optional<StoredCredentials>(*std::move(credentials));
}

TokenStoreResult<void> OsKeychainTokenStore::write_verified(const StoredCredentials& credentials) {
  // The inner block releases the binary blob before the keyring calls, leaving only the encoded
  // text alive.
  core::SecretText encoded;
  {
    auto blob = encode_blob(credentials);
    if (!blob) return std::unexpected(TokenStoreError::RecordInvalid);
    encoded = base64url_encode(blob->view());
  }
  auto written = m_keyring->write(m_service, kAccountKeyringAccount, encoded);
  if (!written) return std::unexpected(from_keyring(written.error()));
  // A write that reports success is still read back and compared, because store removes the marker
  // on the strength of this result.
  auto back = m_keyring->read(m_service, kAccountKeyringAccount);
  if (!back) return std::unexpected(from_keyring(back.error()));
  if (!back->has_value()) return std::unexpected(TokenStoreError::RecordNotFound);
  if (!same_text((*back)->view(), encoded.view())) return std::unexpected(TokenStoreError::Unavailable);
  return {};
}

TokenStoreResult<void> OsKeychainTokenStore::store(const StoredCredentials& credentials) {
  // Without a marker, a crash during the write could not be noticed later, so nothing is written.
  // The previous item is deleted too, as its credentials have been superseded.
  if (auto marked = persist_marker(); !marked) {
    (void)delete_verified();
    return marked;
  }
  auto result = write_verified(credentials);
  if (result) {
    // Failing to remove the marker fails the whole store even though the item is good, because the
    // next load would delete that item.
    result = clear_marker();
    if (result) return {};
  }
  // Whatever could not be verified goes, behind the marker while it is deleted.
  (void)persist_marker();
  // The marker is removed only after the deletion is verified; otherwise it stays for the next
  // load to act on. The caller gets the first error, not one from this tidying.
  if (delete_verified()) (void)clear_marker();
  return result;
}

TokenStoreResult<void> OsKeychainTokenStore::clear() {
  auto marked = persist_marker();
  // Deletion is tried even when the marker could not be set, and if it works the marker error no
  // longer matters. If only the deletion fails, the marker stays and the next load finishes the
  // job.
  auto deleted = delete_verified();
  if (deleted) return clear_marker();
  if (!marked) return marked;
  return deleted;
}

// ---- the resilient wrapper ----

TokenStoreResult<std::optional<StoredCredentials>> ResilientTokenStore::load() {
  std::lock_guard lock(m_mutex);
  // A copy in memory exists because the last store failed, so it is newer than anything in the
  // keyring and wins.
  if (m_memory) return m_memory;
  auto loaded = m_inner->load();
  if (!loaded) {
    report(loaded.error());
    return loaded;
  }
  m_reported.reset();
  m_mode = loaded->has_value() ? CredentialStorageMode::Keychain : CredentialStorageMode::None;
  return loaded;
}

TokenStoreResult<void> ResilientTokenStore::store(const StoredCredentials& credentials) {
  std::lock_guard lock(m_mutex);
  auto stored = m_inner->store(credentials);
  if (stored) {
    m_reported.reset();
    m_memory.reset();
    m_mode = CredentialStorageMode::Keychain;
    return {};
  }
  // The caller gets success although the keyring refused; storage_mode() then says Memory, and
  // persist can try the keyring again.
  m_memory = credentials;
  m_mode = CredentialStorageMode::Memory;
  report(stored.error());
  return {};
}

TokenStoreResult<void> ResilientTokenStore::clear() {
  std::lock_guard lock(m_mutex);
  // Memory is emptied before the keyring is tried, so a keyring failure cannot keep the session
  // alive here. The error is still returned, since an item may remain.
  m_memory.reset();
  m_mode = CredentialStorageMode::None;
  auto cleared = m_inner->clear();
  if (!cleared) {
    report(cleared.error());
  } else {
    m_reported.reset();
  }
  return cleared;
}

void ResilientTokenStore::report(TokenStoreError error) {
  // A keyring that stays missing or locked answers every call the same way:
  // one diagnostic for the change, none for each later call that meets it.
  if (m_reported == error) return;
  m_reported = error;
  record(error);
}

CredentialStorageMode ResilientTokenStore::storage_mode() {
  std::lock_guard lock(m_mutex);
  return m_mode;
}

TokenStoreResult<void> ResilientTokenStore::persist() {
  std::lock_guard lock(m_mutex);
  if (!m_memory) return {};
  auto stored = m_inner->store(*m_memory);
  // Unlike store, this passes the failure on. The copy in memory is kept, as it may be the last
  // one.
  if (!stored) {
    report(stored.error());
    return stored;
  }
  m_reported.reset();
  m_memory.reset();
  m_mode = CredentialStorageMode::Keychain;
  return {};
}

// ---- the test store ----

TokenStoreResult<std::optional<StoredCredentials>> MemoryTokenStore::load() {
  std::lock_guard lock(m_mutex);
  // A scripted failure is used up by the call that meets it, and the credentials stay untouched.
  if (m_load_failure) {
    auto error = *m_load_failure;
    m_load_failure.reset();
    return std::unexpected(error);
  }
  return m_credentials;
}

TokenStoreResult<void> MemoryTokenStore::store(const StoredCredentials& credentials) {
  std::lock_guard lock(m_mutex);
  // Counts attempts, including those that are made to fail.
  ++m_stores;
  if (m_store_failure) {
    auto error = *m_store_failure;
    m_store_failure.reset();
    return std::unexpected(error);
  }
  m_credentials = credentials;
  return {};
}

TokenStoreResult<void> MemoryTokenStore::clear() {
  std::lock_guard lock(m_mutex);
  if (m_clear_failure) {
    auto error = *m_clear_failure;
    m_clear_failure.reset();
    return std::unexpected(error);
  }
  m_credentials.reset();
  return {};
}

// Replaces the credentials directly, without adding to the store count or using up a scripted
// failure.
void MemoryTokenStore::set(std::optional<StoredCredentials> credentials) {
  std::lock_guard lock(m_mutex);
  m_credentials = std::move(credentials);
}

std::optional<StoredCredentials> MemoryTokenStore::peek() const {
  std::lock_guard lock(m_mutex);
  return m_credentials;
}

// Failures do not queue: a second call before the next store replaces the first.
void MemoryTokenStore::fail_next_store(TokenStoreError error) {
  std::lock_guard lock(m_mutex);
  m_store_failure = error;
}

void MemoryTokenStore::fail_next_load(TokenStoreError error) {
  std::lock_guard lock(m_mutex);
  m_load_failure = error;
}

void MemoryTokenStore::fail_next_clear(TokenStoreError error) {
  std::lock_guard lock(m_mutex);
  m_clear_failure = error;
}

int MemoryTokenStore::stores() const {
  std::lock_guard lock(m_mutex);
  return m_stores;
}

}  // namespace orvo::desktop::account
