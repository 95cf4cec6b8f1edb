/*
 * Moves bytes over activation sockets under a fixed deadline and checks who owns the other end.
 * The read and write loops alternate `wait_ready` with one non-blocking call, so a slow peer can't
 * hold them past the deadline by trickling bytes. Failures come back as `OsError` values, and
 * bytes already read are dropped with them. The callers keep ownership of the descriptors; nothing
 * here closes one.
 */
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <utility>

#include "core/hash/sha256.h"
#include "desktop/platform/instance/activation_internal.h"
#include "desktop/platform/instance/activation_protocol.h"

namespace orvo::desktop::platform::instance {

std::filesystem::path activation_socket_path(const std::filesystem::path& data_dir,
                                             const std::filesystem::path& temp_dir) {
  // Hashes the bytes of the path as given, so both instances must spell the directory alike: "/d"
  // and "/d/" lead to different sockets. The file name is 53 bytes however long `data_dir` is,
  // which leaves only `temp_dir` to affect the socket path limit.
  std::string digest = core::hash::sha256_hex(data_dir.native());
  return temp_dir / ("orvo-plen-" + digest.substr(0, 24) + "-.app-instance.sock");
}

namespace internal {
namespace {

OsError timed_out() { return OsError{OsErrc::TimedOut, "existing instance activation timed out", ETIMEDOUT}; }

// Waits until `fd` is ready for `events` or the deadline passes.
OsResult<void> wait_ready(int fd, short events, Clock::time_point deadline) {
  for (;;) {
    // Recomputed on each pass, so interrupted polls don't extend the wait. The cast drops
    // fractions: with 0.9 ms left the count is 0 and the wait ends as timed out.
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    if (left.count() <= 0) return std::unexpected(timed_out());
    pollfd entry{fd, events, 0};
    int ready = ::poll(&entry, 1, static_cast<int>(left.count()));
    // Also reached on a hang-up or socket error, which the caller's next `recv` or `send` then
    // reports.
    if (ready > 0) return {};
    if (ready < 0 && errno != EINTR) return std::unexpected(OsError::from_errno(errno, "poll failed"));
  }
}

}  // namespace

OsResult<std::string> read_exactly_until(int fd, std::size_t length, Clock::time_point deadline) {
  std::string bytes;
  char buffer[512];
  while (bytes.size() < length) {
    if (auto ready = wait_ready(fd, POLLIN, deadline); !ready) return std::unexpected(ready.error());
    // Never asks for more than is still missing, so bytes sent after the `length` wanted stay in
    // the socket for the next read.
    std::size_t want = std::min(sizeof buffer, length - bytes.size());
    ssize_t got = ::recv(fd, buffer, want, MSG_DONTWAIT);
    if (got == 0) return std::unexpected(OsError{OsErrc::UnexpectedEof, "unexpected end of data", 0});
    if (got < 0) {
      // Readiness can be gone by the time of the call; going round again waits in `poll` under the
      // same deadline.
      if (errno == EINTR || errno == EAGAIN) continue;
      return std::unexpected(OsError::from_errno(errno, "activation read failed"));
    }
    bytes.append(buffer, static_cast<std::size_t>(got));
  }
  return bytes;
}

OsResult<std::string> read_to_end_until(int fd, std::size_t limit, Clock::time_point deadline) {
  std::string bytes;
  char buffer[4096];
  // Uses `<=` because exactly `limit` bytes are allowed but still need the peer's close to count
  // as complete. With a limit of 10, ten bytes and a close succeed, while an eleventh byte gives
  // InvalidData. The buffer can overshoot the limit by at most one read.
  while (bytes.size() <= limit) {
    if (auto ready = wait_ready(fd, POLLIN, deadline); !ready) return std::unexpected(ready.error());
    ssize_t got = ::recv(fd, buffer, sizeof buffer, MSG_DONTWAIT);
    if (got == 0) return bytes;
    if (got < 0) {
      if (errno == EINTR || errno == EAGAIN) continue;
      return std::unexpected(OsError::from_errno(errno, "activation read failed"));
    }
    bytes.append(buffer, static_cast<std::size_t>(got));
  }
  return std::unexpected(OsError{OsErrc::InvalidData, "forwarded paths exceed their limit", 0});
}

OsResult<void> write_all_until(int fd, std::string_view bytes, Clock::time_point deadline) {
  while (!bytes.empty()) {
    if (auto ready = wait_ready(fd, POLLOUT, deadline); !ready) return std::unexpected(ready.error());
    // MSG_NOSIGNAL turns a write to a closed peer into an EPIPE error; without it SIGPIPE would by
    // default end the process.
    ssize_t sent = ::send(fd, bytes.data(), bytes.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
    if (sent == 0) return std::unexpected(OsError{OsErrc::WriteZero, "activation write wrote nothing", 0});
    if (sent < 0) {
      if (errno == EINTR || errno == EAGAIN) continue;
      return std::unexpected(OsError::from_errno(errno, "activation write failed"));
    }
    // A send may take only part: if 8 of 20 bytes go out, the next pass sends the other 12.
    bytes.remove_prefix(static_cast<std::size_t>(sent));
  }
  return {};
}

OsResult<void> check_peer_is_us(int fd) {
  ucred credentials{};
  socklen_t size = sizeof credentials;
  // The kernel supplies these credentials, so the peer can't state a uid of its own choosing in
  // the data it sends.
  if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &credentials, &size) != 0) {
    return std::unexpected(OsError::from_errno(errno, "cannot read the activation peer"));
  }
  if (credentials.uid != ::geteuid()) {
    return std::unexpected(
        OsError{OsErrc::PermissionDenied, "app activation peer belongs to another user", 0});
  }
  return {};
}

OsResult<void> check_socket_path(const std::filesystem::path& path) {
  // `>=` keeps one byte for the terminating NUL: with Linux's 108-byte `sun_path`, 107 bytes fit
  // and 108 are refused. `bind_primary` relies on this when it copies size + 1 bytes.
  if (path.native().size() >= sizeof(sockaddr_un{}.sun_path)) {
    return std::unexpected(OsError{OsErrc::InvalidData, "app activation socket path is too long", 0});
  }
  return {};
}

OsResult<void> check_socket_file(const std::filesystem::path& path) {
  struct stat info {};
  // `lstat` doesn't follow a symbolic link, so a link fails the socket test below even when it
  // points to a socket of this user.
  if (::lstat(path.c_str(), &info) != 0) {
    return std::unexpected(OsError::from_errno(errno, "cannot inspect the app activation socket"));
  }
  if (!S_ISSOCK(info.st_mode) || info.st_uid != ::geteuid()) {
    return std::unexpected(
        OsError{OsErrc::PermissionDenied, "app activation socket is not owned by the current user", 0});
  }
  return {};
}

}  // namespace internal
}  // namespace orvo::desktop::platform::instance
