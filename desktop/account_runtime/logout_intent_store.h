#pragma once
// Makes a logout survive a crash: before the account is detached, a small
// record says which logout is under way and how far its revocation reaches;
// it is removed only after the revocation was attempted. A record found at
// start-up means a logout was interrupted.
//
// One JSON file guarded by an advisory lock file, both in the account state
// directory. Every acquisition opens its own descriptor and never waits
// (flock LOCK_EX | LOCK_NB), so a second holder, in this process or another,
// fails at once. Failures are CoordinationUnavailable for anything the file
// system refuses and SessionChanged for a record that is not the caller's.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "core/os/unique_fd.h"
#include "desktop/account_runtime/durable_files.h"

namespace orvo::desktop::account_runtime {

inline constexpr std::string_view kLogoutIntentFileName = "account-logout-intent.json";
inline constexpr std::string_view kLogoutIntentLockFileName = ".account-logout-intent.lock";
inline constexpr std::size_t kMaxLogoutIntentBytes = 4096;

enum class LogoutScope : std::uint8_t { CurrentDevice, AllDevices };

struct LogoutIntent {
  std::string intent_id;  // UUID, lower-case hyphenated
  std::uint64_t generation = 0;
  LogoutScope scope = LogoutScope::CurrentDevice;
  friend bool operator==(const LogoutIntent&, const LogoutIntent&) = default;
};

// {"schema_version":1,"intent_id":...,"generation":...,"scope":...}, compact.
[[nodiscard]] std::string encode_logout_intent(const LogoutIntent& intent);
// A readable record or CoordinationUnavailable.
[[nodiscard]] AccountResult<LogoutIntent> decode_logout_intent(std::string_view bytes);

class LogoutIntentDirectorySync {
 public:
  virtual ~LogoutIntentDirectorySync() = default;
  [[nodiscard]] virtual AccountResult<void> sync(const std::filesystem::path& directory) = 0;
};

class FilesystemLogoutIntentDirectorySync final : public LogoutIntentDirectorySync {
 public:
  explicit FilesystemLogoutIntentDirectorySync(DurableFiles files = DurableFiles())
      : m_files(std::move(files)) {}
  AccountResult<void> sync(const std::filesystem::path& directory) override {
    return m_files.sync_directory(directory);
  }

 private:
  DurableFiles m_files;
};

// An open descriptor of the lock file holding the exclusive lock; released
// (unlocked and closed) with the object, the file left in place.
class LogoutIntentFileLock {
 public:
  [[nodiscard]] static AccountResult<LogoutIntentFileLock> acquire(const std::filesystem::path& lock_path);

 private:
  explicit LogoutIntentFileLock(core::UniqueFd fd) : m_fd(std::move(fd)) {}
  core::UniqueFd m_fd;
};

using LogoutIntentAction = std::function<AccountResult<void>()>;

class LogoutIntentStore {
 public:
  virtual ~LogoutIntentStore() = default;
  [[nodiscard]] virtual AccountResult<std::optional<LogoutIntent>> load() = 0;
  // True when the record is in place but its directory flush failed.
  [[nodiscard]] virtual AccountResult<bool> persist(const LogoutIntent& intent) = 0;
  [[nodiscard]] virtual AccountResult<void> stabilize(const LogoutIntent& intent) = 0;
  [[nodiscard]] virtual AccountResult<void> run_if_current(const LogoutIntent& intent,
                                                           const LogoutIntentAction& action) = 0;
  [[nodiscard]] virtual AccountResult<void> clear(const LogoutIntent& intent) = 0;
  [[nodiscard]] virtual AccountResult<void> discard_unreadable() = 0;
};

class FileLogoutIntentStore final : public LogoutIntentStore {
 public:
  FileLogoutIntentStore(std::filesystem::path intent_path, std::filesystem::path lock_path,
                        std::shared_ptr<LogoutIntentDirectorySync> directory_sync,
                        DurableFiles files = DurableFiles())
      : m_intent_path(std::move(intent_path)),
        m_lock_path(std::move(lock_path)),
        m_directory_sync(std::move(directory_sync)),
        m_files(std::move(files)) {}
  // The two files in `directory` with the file-system flush.
  [[nodiscard]] static std::shared_ptr<FileLogoutIntentStore> in_directory(
      const std::filesystem::path& directory);

  AccountResult<std::optional<LogoutIntent>> load() override;
  AccountResult<bool> persist(const LogoutIntent& intent) override;
  AccountResult<void> stabilize(const LogoutIntent& intent) override;
  AccountResult<void> run_if_current(const LogoutIntent& intent, const LogoutIntentAction& action) override;
  AccountResult<void> clear(const LogoutIntent& intent) override;
  AccountResult<void> discard_unreadable() override;

 private:
  [[nodiscard]] AccountResult<std::optional<LogoutIntent>> load_unlocked() const;
  // The record must be this intent: a read error as is, anything else SessionChanged.
  [[nodiscard]] AccountResult<void> require_current(const LogoutIntent& intent) const;
  [[nodiscard]] AccountResult<std::filesystem::path> directory() const;

  std::filesystem::path m_intent_path;
  std::filesystem::path m_lock_path;
  std::shared_ptr<LogoutIntentDirectorySync> m_directory_sync;
  DurableFiles m_files;
  std::mutex m_marks;
  std::optional<LogoutIntent> m_unconfirmed_persist;
  std::optional<LogoutIntent> m_unconfirmed_clear;
};

}  // namespace orvo::desktop::account_runtime
