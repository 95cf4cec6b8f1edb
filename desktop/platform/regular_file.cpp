#include "desktop/platform/regular_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdint>
#include <utility>

#include "core/result.h"

namespace orvo::desktop::platform {
namespace {

constexpr std::string_view kNotRegular = "not a regular file";

OsError not_regular() { return OsError{OsErrc::InvalidData, std::string(kNotRegular), 0}; }

}  // namespace

OsResult<core::UniqueFd> open_regular_file(const std::filesystem::path& path) {
  int fd = -1;
  do {
    fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) {
    // O_NOFOLLOW reports a final symbolic link as ELOOP; a UNIX socket
    // cannot be opened at all (ENXIO).
    if (errno == ELOOP || errno == ENXIO) return std::unexpected(not_regular());
    return std::unexpected(OsError::from_errno(errno, "open " + path.filename().string()));
  }
  core::UniqueFd file(fd);
  struct stat info {};
  if (::fstat(fd, &info) != 0) return std::unexpected(OsError::from_errno(errno, "inspect an opened file"));
  if (!S_ISREG(info.st_mode)) return std::unexpected(not_regular());
  const int flags = ::fcntl(fd, F_GETFL);
  if (flags < 0 || ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) != 0) {
    return std::unexpected(OsError::from_errno(errno, "switch an opened file to blocking reads"));
  }
  return file;
}

OsResult<std::string> read_regular_file(const std::filesystem::path& path, std::size_t max_bytes) {
  core::UniqueFd file = TRY(open_regular_file(path));
  // A file already over the limit is refused without reading a byte of it.
  struct stat info {};
  if (::fstat(file.get(), &info) == 0 && static_cast<std::uint64_t>(info.st_size) > max_bytes)
    return std::unexpected(OsError{OsErrc::InvalidData, "file is too large", 0});
  std::string bytes;
  std::array<char, 8192> buffer{};
  while (bytes.size() <= max_bytes) {
    const ssize_t count = ::read(file.get(), buffer.data(), buffer.size());
    if (count < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(OsError::from_errno(errno, "read " + path.filename().string()));
    }
    if (count == 0) return bytes;
    bytes.append(buffer.data(), static_cast<std::size_t>(count));
  }
  return std::unexpected(OsError{OsErrc::InvalidData, "file is too large", 0});
}

bool is_not_regular_file(const OsError& error) {
  return error.kind == OsErrc::InvalidData && error.error_number == 0 && error.message == kNotRegular;
}

}  // namespace orvo::desktop::platform
