#pragma once
// Reading a file the application finds in its data directory without trusting
// what stands at the path: a symbolic link is not followed, a FIFO or device
// is never waited on, and only a regular file is read. Start-up reads its
// state files through here, so a directory, a FIFO or a link planted under a
// known name is refused at once instead of hanging or ending the launch.

#include <cstddef>
#include <filesystem>
#include <string>

#include "core/os/unique_fd.h"
#include "desktop/platform/os_error.h"

namespace orvo::desktop::platform {

// Opens `path` for reading with O_NOFOLLOW | O_NONBLOCK and keeps it only when
// the opened object is a regular file; reads on it then block as usual.
// Errors: NotFound when nothing is there; InvalidData "not a regular file" for
// a symbolic link, directory, FIFO, socket or device; other failures by errno.
[[nodiscard]] OsResult<core::UniqueFd> open_regular_file(const std::filesystem::path& path);

// The whole content of a regular file (as opened above) of at most
// `max_bytes`; a larger one is InvalidData "file is too large", refused by its
// size before anything is read (and reading stops one byte past the limit, so
// a file growing meanwhile is bounded too).
[[nodiscard]] OsResult<std::string> read_regular_file(const std::filesystem::path& path,
                                                      std::size_t max_bytes);

// Whether the error is the refusal of something that is not a regular file.
[[nodiscard]] bool is_not_regular_file(const OsError& error);

}  // namespace orvo::desktop::platform
