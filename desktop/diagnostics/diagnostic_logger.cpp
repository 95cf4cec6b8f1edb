#include "desktop/diagnostics/diagnostic_logger.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>

#include "core/os/unique_fd.h"
#include "core/result.h"
#include "desktop/diagnostics/diagnostic_event_json.h"

namespace orvo::desktop::diagnostics {
namespace {

// Files the program creates are private to the user.
constexpr mode_t kFileMode = 0600;

// Holds an exclusive flock on a file until destroyed.
class AdvisoryLock {
 public:
  explicit AdvisoryLock(int fd) : m_fd(fd) {}
  AdvisoryLock(const AdvisoryLock&) = delete;
  AdvisoryLock& operator=(const AdvisoryLock&) = delete;
  ~AdvisoryLock() { ::flock(m_fd, LOCK_UN); }

 private:
  int m_fd;
};

DiagnosticsResult<void> write_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t wrote = ::write(fd, bytes.data(), bytes.size());
    if (wrote < 0 && errno == EINTR) continue;
    if (wrote < 0) return std::unexpected(io_error("write diagnostics log", errno));
    bytes.remove_prefix(static_cast<std::size_t>(wrote));
  }
  return {};
}

}  // namespace

DiagnosticLogger::DiagnosticLogger(std::filesystem::path log_path)
    : m_path(std::move(log_path)),
      m_lock_path(std::filesystem::path(m_path).replace_extension("lock")),
      m_previous_path(std::filesystem::path(m_path).replace_extension("previous.jsonl")) {}

DiagnosticsResult<void> DiagnosticLogger::append(const DiagnosticEvent& event) {
  std::string line;
  line.reserve(128);
  line = to_json(event);
  if (line.empty()) {
    return std::unexpected(DiagnosticsError{DiagnosticsErrc::Serialization, 0, "diagnostic event is empty"});
  }
  line += '\n';
  const std::lock_guard guard(m_append_lock);
  return append_locked(line);
}

DiagnosticsResult<void> DiagnosticLogger::append_locked(std::string_view line) {
  core::UniqueFd lock_file(::open(m_lock_path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, kFileMode));
  if (lock_file.get() < 0) return std::unexpected(io_error("open diagnostics lock", errno));
  while (::flock(lock_file.get(), LOCK_EX) != 0) {
    if (errno != EINTR) return std::unexpected(io_error("lock diagnostics log", errno));
  }
  const AdvisoryLock held(lock_file.get());

  struct stat info {};
  std::uintmax_t size = 0;
  if (::stat(m_path.c_str(), &info) == 0) {
    size = static_cast<std::uintmax_t>(info.st_size);
  } else if (errno != ENOENT) {
    return std::unexpected(io_error("size of diagnostics log", errno));
  }

  // An empty log is never rotated: a line longer than the limit on its own is
  // written to a fresh file rather than lost to a rename of nothing.
  if (size > 0 && size + line.size() > kLogRotateBytes) {
    if (::unlink(m_previous_path.c_str()) != 0 && errno != ENOENT) {
      return std::unexpected(io_error("remove rotated diagnostics log", errno));
    }
    if (::rename(m_path.c_str(), m_previous_path.c_str()) != 0) {
      return std::unexpected(io_error("rotate diagnostics log", errno));
    }
  }

  // O_NONBLOCK: a FIFO planted under the log's name fails the append instead
  // of blocking every recording thread until a reader appears.
  core::UniqueFd log(
      ::open(m_path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_NONBLOCK | O_CLOEXEC, kFileMode));
  if (log.get() < 0) return std::unexpected(io_error("open diagnostics log", errno));
  TRY(write_all(log.get(), line));
  if (log.close() != 0) return std::unexpected(io_error("close diagnostics log", errno));
  return {};
}

}  // namespace orvo::desktop::diagnostics
