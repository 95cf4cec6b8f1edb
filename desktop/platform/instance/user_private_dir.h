#pragma once
// The per-user private temporary directory: $XDG_RUNTIME_DIR when it is a
// directory of the effective user without group or other permission bits;
// otherwise "orvo-plen-<uid>" under $TMPDIR (or /tmp), created 0700 and
// checked with lstat (a directory, not a link, ours, mode & 077 == 0).

#include <filesystem>

#include "desktop/platform/os_error.h"

namespace orvo::desktop::platform::instance {

// Fails with "user temporary directory is not private" (PermissionDenied)
// when the fallback directory is foreign, a link or group/other accessible.
[[nodiscard]] OsResult<std::filesystem::path> user_private_temp_dir();

// True when `path` (not followed when a link) is a directory owned by the
// effective user with no group or other permission bits.
[[nodiscard]] bool is_private_directory(const std::filesystem::path& path);

}  // namespace orvo::desktop::platform::instance
