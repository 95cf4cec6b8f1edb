#include "desktop/platform/instance/app_instance_lock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <utility>

namespace orvo::desktop::platform::instance {
namespace {

OsError not_regular() { return OsError{OsErrc::InvalidData, "app instance lock is not a regular file", 0}; }

}  // namespace

OsResult<AppInstanceLock> AppInstanceLock::acquire(const std::filesystem::path& data_dir) {
  std::filesystem::path path = data_dir / kInstanceLockFileName;
  struct stat info {};
  if (::lstat(path.c_str(), &info) == 0) {
    if (!S_ISREG(info.st_mode)) return std::unexpected(not_regular());
  } else if (errno != ENOENT) {
    return std::unexpected(OsError::from_errno(errno, "cannot inspect the app instance lock"));
  }
  int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) {
    int error = errno;
    if (error == ELOOP) return std::unexpected(not_regular());
    return std::unexpected(OsError::from_errno(error, "cannot open the app instance lock"));
  }
  if (::fstat(fd, &info) != 0 || !S_ISREG(info.st_mode)) {
    ::close(fd);
    return std::unexpected(not_regular());
  }
  while (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    int error = errno;
    if (error == EINTR) continue;
    ::close(fd);
    return std::unexpected(OsError::from_errno(error, "cannot lock the app instance lock"));
  }
  return AppInstanceLock(data_dir, fd);
}

AppInstanceLock::AppInstanceLock(AppInstanceLock&& other) noexcept
    : m_data_dir(std::move(other.m_data_dir)), m_fd(std::exchange(other.m_fd, -1)) {}

AppInstanceLock& AppInstanceLock::operator=(AppInstanceLock&& other) noexcept {
  if (this != &other) {
    release();
    m_data_dir = std::move(other.m_data_dir);
    m_fd = std::exchange(other.m_fd, -1);
  }
  return *this;
}

AppInstanceLock::~AppInstanceLock() { release(); }

void AppInstanceLock::release() {
  if (m_fd < 0) return;
  ::flock(m_fd, LOCK_UN);
  ::close(m_fd);
  m_fd = -1;
}

}  // namespace orvo::desktop::platform::instance
