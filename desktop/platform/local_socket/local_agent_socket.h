#pragma once
// The local-agent broker socket as both ends see it: where it lives, how a
// client reaches it, and the frames on it (a 4-byte big-endian length, then
// the body). The directory is taken from the effective user id alone, never
// from the environment: an MCP server whose host passed it only HOME, PATH
// and a few others must find the same socket as the application.
//
// Every socket here is blocking with 15-second read and write timeouts and
// writes with MSG_NOSIGNAL, so a peer that leaves ends one call, never the
// process.

#include <chrono>
#include <filesystem>
#include <string>
#include <string_view>

#include "core/os/unique_fd.h"
#include "desktop/platform/os_error.h"

namespace orvo::desktop::platform::local_socket {

inline constexpr std::chrono::seconds kLocalAgentIoTimeout{15};

// "/run/user/<euid>" when it is the user's private directory; otherwise
// "orvo-plen-<euid>" in the system temporary directory, created 0700 and
// checked (a directory, not a link, ours, no group or other bits).
[[nodiscard]] OsResult<std::filesystem::path> local_agent_socket_dir();

// The socket's name for an application data directory: "orvo-plen-" + the
// first 24 hex digits of SHA-256(path bytes) + "-local-agent-v1.sock",
// directly in local_agent_socket_dir().
[[nodiscard]] std::string local_agent_socket_name(const std::filesystem::path& data_dir);
[[nodiscard]] OsResult<std::filesystem::path> local_agent_socket_path(const std::filesystem::path& data_dir);

// Looks at `path` without following a link: a socket of the effective user
// without group or other bits, else "local Agent socket is not private"
// (PermissionDenied); the lstat's error when it cannot be looked at.
[[nodiscard]] OsResult<void> check_private_socket(const std::filesystem::path& path);

// The peer's effective uid must be ours: "local Agent peer belongs to
// another user" (PermissionDenied).
[[nodiscard]] OsResult<void> check_peer_is_us(int fd);

// Sets both timeouts on a connected socket.
[[nodiscard]] OsResult<void> set_io_timeouts(int fd, std::chrono::seconds timeout);

// Connects to the private socket at `path`, checks the peer and sets the
// timeouts.
[[nodiscard]] OsResult<core::UniqueFd> connect_local_agent_socket(const std::filesystem::path& path);

// Reads one frame: the length must lie in 1..2 MiB ("invalid frame size",
// InvalidData) before a body buffer of exactly that size is made. A short
// read is UnexpectedEof; a timeout TimedOut.
[[nodiscard]] OsResult<std::string> read_frame(int fd);
// Writes one frame; a body over 2 MiB is refused ("frame too large",
// InvalidInput) before anything is written.
[[nodiscard]] OsResult<void> write_frame(int fd, std::string_view body);

// Reads exactly `length` bytes / writes all of `bytes` on a blocking socket
// with timeouts.
[[nodiscard]] OsResult<std::string> read_exactly(int fd, std::size_t length);
[[nodiscard]] OsResult<void> write_all(int fd, std::string_view bytes);

}  // namespace orvo::desktop::platform::local_socket
