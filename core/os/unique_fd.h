#pragma once
// UniqueFd: owns one POSIX file descriptor and closes it when dropped. The one
// descriptor holder of every layer; it opens nothing itself.

#include <utility>

namespace orvo::core {

class UniqueFd {
 public:
  UniqueFd() = default;
  explicit UniqueFd(int fd) noexcept : m_fd(fd) {}
  UniqueFd(UniqueFd&& other) noexcept : m_fd(other.release()) {}
  UniqueFd& operator=(UniqueFd&& other) noexcept {
    if (this != &other) reset(other.release());
    return *this;
  }
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;
  ~UniqueFd() { reset(); }

  int get() const noexcept { return m_fd; }
  bool valid() const noexcept { return m_fd >= 0; }
  explicit operator bool() const noexcept { return valid(); }
  // Gives the descriptor up without closing it.
  int release() noexcept { return std::exchange(m_fd, -1); }
  // Closes the held descriptor (ignoring the close's result) and holds `fd`.
  void reset(int fd = -1) noexcept;
  // Closes now and returns the close's own result (0, or -1 with errno), so a
  // failing close can be reported; -1 with EBADF when nothing is held.
  int close() noexcept;

 private:
  int m_fd = -1;
};

}  // namespace orvo::core
