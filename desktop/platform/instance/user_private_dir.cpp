#include "desktop/platform/instance/user_private_dir.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <string>

namespace orvo::desktop::platform::instance {

bool is_private_directory(const std::filesystem::path& path) {
  struct stat info {};
  if (::lstat(path.c_str(), &info) != 0) return false;
  return S_ISDIR(info.st_mode) && info.st_uid == ::geteuid() && (info.st_mode & 077) == 0;
}

OsResult<std::filesystem::path> user_private_temp_dir() {
  if (const char* runtime = std::getenv("XDG_RUNTIME_DIR"); runtime != nullptr && runtime[0] == '/') {
    if (is_private_directory(runtime)) return std::filesystem::path(runtime);
  }
  const char* temporary = std::getenv("TMPDIR");
  std::filesystem::path base = temporary != nullptr && temporary[0] == '/' ? temporary : "/tmp";
  std::filesystem::path dir = base / ("orvo-plen-" + std::to_string(::geteuid()));
  if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) {
    return std::unexpected(OsError::from_errno(errno, "cannot create the user temporary directory"));
  }
  if (!is_private_directory(dir)) {
    return std::unexpected(OsError{OsErrc::PermissionDenied, "user temporary directory is not private", 0});
  }
  return dir;
}

}  // namespace orvo::desktop::platform::instance
