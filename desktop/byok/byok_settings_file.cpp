/*
 * Reads and replaces the settings record in a profile directory and deletes the keys that the
 * record has retired. Both directions pass through validate_stored_settings, so a record that
 * breaks its rules is neither returned nor written. A write goes to a new temporary file, which is
 * flushed, closed and renamed over the target before the directory is flushed. Cleanup depends on
 * that order: it flushes the directory again, removes the keys, and only then writes the record
 * without their ids.
 */
#include "desktop/byok/byok_settings_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

#include "core/id/new_id.h"
#include "core/text/secret_text.h"
#include "desktop/byok/byok_secret_store.h"

namespace orvo::desktop::byok {
namespace {

using account::AccountClientError;
using account::AccountResult;
using core::byok::StoredByokSettings;

constexpr auto kUnavailable = AccountClientError::CoordinationUnavailable;

class Descriptor {
 public:
  explicit Descriptor(int fd) : m_fd(fd) {}
  Descriptor(const Descriptor&) = delete;
  Descriptor& operator=(const Descriptor&) = delete;
  ~Descriptor() { close(); }
  int get() const { return m_fd; }
  bool close() {
    if (m_fd < 0) return true;
    int fd = m_fd;
    // Cleared before the call so that the destructor cannot close the same number again, which
    // might by then belong to another file.
    m_fd = -1;
    return ::close(fd) == 0;
  }

 private:
  int m_fd;
};

bool write_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    ssize_t written = ::write(fd, bytes.data(), bytes.size());
    if (written < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    // write may take only part of the bytes: if 4 of 10 were written, the next round sends the
    // remaining 6.
    bytes.remove_prefix(static_cast<std::size_t>(written));
  }
  return true;
}

}  // namespace

AccountClientError account_error_of(core::byok::ByokError error) {
  switch (error) {
    case core::byok::ByokError::InvalidConfiguration: return AccountClientError::InvalidConfiguration;
    case core::byok::ByokError::CoordinationUnavailable: return AccountClientError::CoordinationUnavailable;
    case core::byok::ByokError::ModelIncompatible: return AccountClientError::ByokModelIncompatible;
    case core::byok::ByokError::OutputTruncated: return AccountClientError::OutputTruncated;
    case core::byok::ByokError::ResponseTooLarge: return AccountClientError::ResponseTooLarge;
  }
  // Reached only by a value outside the cases above.
  return AccountClientError::ByokModelIncompatible;
}

AccountResult<std::optional<StoredByokSettings>> read_settings(const std::filesystem::path& directory) {
  std::filesystem::path path = directory / core::byok::kSettingsFileName;
  struct stat info {};
  if (::lstat(path.c_str(), &info) != 0) {
    // A missing file is a normal result, an empty optional; other lstat errors are failures.
    if (errno == ENOENT) return std::nullopt;
    return std::unexpected(kUnavailable);
  }
  if (!S_ISREG(info.st_mode) || info.st_size > static_cast<off_t>(core::byok::kMaxSettingsFileBytes)) {
    return std::unexpected(kUnavailable);
  }
  // O_NONBLOCK keeps the open from hanging if a FIFO has taken the name since lstat, and
  // O_NOFOLLOW refuses a link.
  Descriptor fd(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  if (fd.get() < 0) return std::unexpected(kUnavailable);
  // The descriptor itself is checked: the name may have changed since lstat.
  if (::fstat(fd.get(), &info) != 0 || !S_ISREG(info.st_mode)) return std::unexpected(kUnavailable);
  core::SecretText bytes;
  // The one extra byte reveals a file that grew past the limit after its size was checked: filling
  // it makes filled exceed the maximum.
  bytes.buffer().resize(core::byok::kMaxSettingsFileBytes + 1);
  std::size_t filled = 0;
  while (filled < bytes.size()) {
    ssize_t got = ::read(fd.get(), bytes.buffer().data() + filled, bytes.size() - filled);
    if (got < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(kUnavailable);
    }
    if (got == 0) break;
    filled += static_cast<std::size_t>(got);
  }
  if (filled > core::byok::kMaxSettingsFileBytes) return std::unexpected(kUnavailable);
  // Only the filled part is parsed; the rest of the buffer is padding.
  auto parsed = core::byok::parse_settings_json(bytes.view().substr(0, filled));
  if (!parsed) return std::unexpected(kUnavailable);
  if (auto valid = core::byok::validate_stored_settings(*parsed); !valid) {
    return std::unexpected(account_error_of(valid.error()));
  }
  return *std::move(parsed);
}

AccountResult<void> write_settings(const std::filesystem::path& directory, const StoredByokSettings& settings,
                                   const SettingsFileFaults& faults) {
  if (auto valid = core::byok::validate_stored_settings(settings); !valid) {
    return std::unexpected(account_error_of(valid.error()));
  }
  std::string text = core::byok::write_settings_json(settings);
  if (text.size() > core::byok::kMaxSettingsFileBytes) return std::unexpected(kUnavailable);
  std::filesystem::path target = directory / core::byok::kSettingsFileName;
  struct stat info {};
  // A target that does not exist yet is fine, so only a link found here stops the write.
  if (::lstat(target.c_str(), &info) == 0 && S_ISLNK(info.st_mode)) return std::unexpected(kUnavailable);
  std::filesystem::path temporary =
      directory / ("." + std::string(core::byok::kSettingsFileName) + "." + core::new_id() + ".tmp");
  Descriptor fd(::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (fd.get() < 0) return std::unexpected(kUnavailable);
  // The umask can take bits away from the mode given to open; fchmod sets exactly 0600.
  bool ok = ::fchmod(fd.get(), 0600) == 0 && write_all(fd.get(), text);
  ok = ok && !(faults.fail_fsync && faults.fail_fsync()) && ::fsync(fd.get()) == 0;
  // close comes first in the expression so that it runs even after an earlier failure, and its own
  // error also stops the rename.
  ok = fd.close() && ok;
  ok =
      ok && !(faults.fail_rename && faults.fail_rename()) && ::rename(temporary.c_str(), target.c_str()) == 0;
  if (!ok) {
    (void)::unlink(temporary.c_str());
    return std::unexpected(kUnavailable);
  }
  (void)sync_settings_directory(directory);
  // By now the new file is in place. An error here would make validate_and_store remove the key
  // that this file names.
  return {};
}

std::error_code sync_settings_directory(const std::filesystem::path& directory) {
  Descriptor fd(::open(directory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  // errno is copied into the result before the destructor closes anything.
  if (fd.get() < 0) return {errno, std::generic_category()};
  if (::fsync(fd.get()) != 0) return {errno, std::generic_category()};
  if (!fd.close()) return {errno, std::generic_category()};
  return {};
}

void cleanup_retired_credentials(const std::filesystem::path& directory, const StoredByokSettings& settings,
                                 ByokSecretStore& store) {
  if (settings.retired_credential_ids.empty()) return;
  // The record that no longer uses these keys must be durable first; otherwise a crash could bring
  // back the old record with its key already deleted.
  if (sync_settings_directory(directory)) return;
  for (const std::string& id : settings.retired_credential_ids) {
    // Stopping keeps all the ids in the file, so a later cleanup can start over; ids already
    // removed then count as success.
    if (!store.remove(id)) return;
  }
  StoredByokSettings cleaned = settings;
  cleaned.retired_credential_ids.clear();
  (void)write_settings(directory, cleaned);
}

}  // namespace orvo::desktop::byok
