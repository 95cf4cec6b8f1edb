#include "core/os/unique_fd.h"

#include <unistd.h>

#include <cerrno>

namespace orvo::core {

void UniqueFd::reset(int fd) noexcept {
  const int old = std::exchange(m_fd, fd);
  if (old >= 0) (void)::close(old);
}

int UniqueFd::close() noexcept {
  const int fd = release();
  if (fd < 0) {
    errno = EBADF;
    return -1;
  }
  return ::close(fd);
}

}  // namespace orvo::core
