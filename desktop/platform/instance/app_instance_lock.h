#pragma once
// AppInstanceLock: the exclusive advisory lock (flock) on ".app-instance.lock"
// in the application data directory, held for the life of the primary
// instance. The file is never written, read or deleted; dropping the lock
// unlocks and closes it.

#include <filesystem>

#include "desktop/platform/os_error.h"

namespace orvo::desktop::platform::instance {

inline constexpr std::string_view kInstanceLockFileName = ".app-instance.lock";

class AppInstanceLock {
 public:
  // Opens (creating 0600, never following a link) and locks the file. When
  // another process holds it the error is EWOULDBLOCK (kind WouldBlock). A
  // lock path that is not a regular file fails with "app instance lock is not
  // a regular file" (InvalidData).
  [[nodiscard]] static OsResult<AppInstanceLock> acquire(const std::filesystem::path& data_dir);

  AppInstanceLock(AppInstanceLock&& other) noexcept;
  AppInstanceLock& operator=(AppInstanceLock&& other) noexcept;
  AppInstanceLock(const AppInstanceLock&) = delete;
  AppInstanceLock& operator=(const AppInstanceLock&) = delete;
  ~AppInstanceLock();

  const std::filesystem::path& data_dir() const { return m_data_dir; }

 private:
  AppInstanceLock(std::filesystem::path data_dir, int fd) : m_data_dir(std::move(data_dir)), m_fd(fd) {}
  void release();

  std::filesystem::path m_data_dir;
  int m_fd = -1;
};

}  // namespace orvo::desktop::platform::instance
