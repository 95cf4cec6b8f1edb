#pragma once
// Socket helpers shared by the activation client and server. Internal to
// desktop/platform/instance/.

#include <chrono>
#include <filesystem>
#include <string>
#include <string_view>

#include "core/os/unique_fd.h"
#include "desktop/platform/os_error.h"

namespace orvo::desktop::platform::instance::internal {

using Clock = std::chrono::steady_clock;

using Fd = core::UniqueFd;

// Reads exactly `length` bytes before `deadline`. Kinds: TimedOut,
// UnexpectedEof (peer closed first), or the errno's.
[[nodiscard]] OsResult<std::string> read_exactly_until(int fd, std::size_t length,
                                                       Clock::time_point deadline);
// Reads until the peer closes or `limit` bytes arrived, before `deadline`.
[[nodiscard]] OsResult<std::string> read_to_end_until(int fd, std::size_t limit, Clock::time_point deadline);
// Writes all bytes before `deadline`. Kinds: TimedOut, WriteZero, the errno's.
[[nodiscard]] OsResult<void> write_all_until(int fd, std::string_view bytes, Clock::time_point deadline);
// The peer's effective uid must equal ours: "app activation peer belongs to
// another user" (PermissionDenied).
[[nodiscard]] OsResult<void> check_peer_is_us(int fd);
// A Unix socket address for `path`; longer than 107 bytes: InvalidData.
[[nodiscard]] OsResult<void> check_socket_path(const std::filesystem::path& path);
// The socket file must be a socket of the effective user: "app activation
// socket is not owned by the current user" (PermissionDenied); missing: NotFound.
[[nodiscard]] OsResult<void> check_socket_file(const std::filesystem::path& path);

}  // namespace orvo::desktop::platform::instance::internal
