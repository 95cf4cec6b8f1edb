#include "desktop/platform/local_socket/local_agent_socket.h"

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <sys/un.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>

#include "core/hash/sha256.h"
#include "core/local_agent/broker_records.h"
#include "core/result.h"
#include "desktop/platform/instance/user_private_dir.h"

namespace orvo::desktop::platform::local_socket {
namespace {

namespace fs = std::filesystem;
using core::local_agent::kMaxBrokerFrameBytes;

OsError not_private() { return OsError{OsErrc::PermissionDenied, "local Agent socket is not private", 0}; }

}  // namespace

OsResult<fs::path> local_agent_socket_dir() {
  const std::string uid = std::to_string(::geteuid());
  const fs::path runtime = fs::path("/run/user") / uid;
  if (instance::is_private_directory(runtime)) return runtime;
  const fs::path dir = fs::path("/tmp") / ("orvo-plen-" + uid);
  if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST)
    return std::unexpected(OsError::from_errno(errno, "cannot create the user temporary directory"));
  if (!instance::is_private_directory(dir))
    return std::unexpected(OsError{OsErrc::PermissionDenied, "user temporary directory is not private", 0});
  return dir;
}

std::string local_agent_socket_name(const fs::path& data_dir) {
  return "orvo-plen-" + core::hash::sha256_hex(data_dir.native()).substr(0, 24) + "-local-agent-v1.sock";
}

OsResult<fs::path> local_agent_socket_path(const fs::path& data_dir) {
  fs::path dir = TRY(local_agent_socket_dir());
  fs::path path = dir / local_agent_socket_name(data_dir);
  if (path.native().size() >= sizeof(sockaddr_un{}.sun_path))
    return std::unexpected(OsError{OsErrc::InvalidData, "local Agent socket path is too long", 0});
  return path;
}

OsResult<void> check_private_socket(const fs::path& path) {
  struct stat info {};
  if (::lstat(path.c_str(), &info) != 0)
    return std::unexpected(OsError::from_errno(errno, "cannot inspect the local Agent socket"));
  if (!S_ISSOCK(info.st_mode) || info.st_uid != ::geteuid() || (info.st_mode & 077) != 0)
    return std::unexpected(not_private());
  return {};
}

OsResult<void> check_peer_is_us(int fd) {
  ucred credentials{};
  socklen_t size = sizeof credentials;
  if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &credentials, &size) != 0)
    return std::unexpected(OsError::from_errno(errno, "cannot read the local Agent peer"));
  if (credentials.uid != ::geteuid())
    return std::unexpected(OsError{OsErrc::PermissionDenied, "local Agent peer belongs to another user", 0});
  return {};
}

OsResult<void> set_io_timeouts(int fd, std::chrono::seconds timeout) {
  timeval value{};
  value.tv_sec = static_cast<time_t>(timeout.count());
  if (::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &value, sizeof value) != 0 ||
      ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &value, sizeof value) != 0) {
    return std::unexpected(OsError::from_errno(errno, "cannot set the local Agent socket timeouts"));
  }
  return {};
}

OsResult<core::UniqueFd> connect_local_agent_socket(const fs::path& path) {
  if (auto checked = check_private_socket(path); !checked) return std::unexpected(checked.error());
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  if (path.native().size() >= sizeof address.sun_path)
    return std::unexpected(OsError{OsErrc::InvalidData, "local Agent socket path is too long", 0});
  std::memcpy(address.sun_path, path.c_str(), path.native().size() + 1);
  core::UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!fd) return std::unexpected(OsError::from_errno(errno, "cannot create a socket"));
  int connected = -1;
  do {
    connected = ::connect(fd.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address);
  } while (connected != 0 && errno == EINTR);
  if (connected != 0) return std::unexpected(OsError::from_errno(errno, "cannot connect to the local Agent"));
  if (auto peer = check_peer_is_us(fd.get()); !peer) return std::unexpected(peer.error());
  if (auto set = set_io_timeouts(fd.get(), kLocalAgentIoTimeout); !set) return std::unexpected(set.error());
  return fd;
}

OsResult<std::string> read_exactly(int fd, std::size_t length) {
  std::string bytes(length, '\0');
  std::size_t filled = 0;
  while (filled < length) {
    const ssize_t got = ::recv(fd, bytes.data() + filled, length - filled, 0);
    if (got == 0) return std::unexpected(OsError{OsErrc::UnexpectedEof, "unexpected end of data", 0});
    if (got < 0) {
      if (errno == EINTR) continue;
      if (errno == EAGAIN || errno == EWOULDBLOCK)
        return std::unexpected(OsError{OsErrc::TimedOut, "local Agent read timed out", errno});
      return std::unexpected(OsError::from_errno(errno, "local Agent read failed"));
    }
    filled += static_cast<std::size_t>(got);
  }
  return bytes;
}

OsResult<void> write_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t sent = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (sent == 0) return std::unexpected(OsError{OsErrc::WriteZero, "local Agent write wrote nothing", 0});
    if (sent < 0) {
      if (errno == EINTR) continue;
      if (errno == EAGAIN || errno == EWOULDBLOCK)
        return std::unexpected(OsError{OsErrc::TimedOut, "local Agent write timed out", errno});
      return std::unexpected(OsError::from_errno(errno, "local Agent write failed"));
    }
    bytes.remove_prefix(static_cast<std::size_t>(sent));
  }
  return {};
}

OsResult<std::string> read_frame(int fd) {
  const std::string prefix = TRY(read_exactly(fd, 4));
  std::array<unsigned char, 4> raw{};
  std::memcpy(raw.data(), prefix.data(), raw.size());
  const std::uint32_t length = core::local_agent::frame_length_of(raw);
  if (!core::local_agent::frame_length_allowed(length))
    return std::unexpected(OsError{OsErrc::InvalidData, "invalid frame size", 0});
  return read_exactly(fd, length);
}

OsResult<void> write_frame(int fd, std::string_view body) {
  if (body.size() > kMaxBrokerFrameBytes)
    return std::unexpected(OsError{OsErrc::InvalidInput, "frame too large", 0});
  const auto prefix = core::local_agent::frame_length_prefix(static_cast<std::uint32_t>(body.size()));
  std::string frame(reinterpret_cast<const char*>(prefix.data()), prefix.size());
  frame.append(body);
  return write_all(fd, frame);
}

}  // namespace orvo::desktop::platform::local_socket
