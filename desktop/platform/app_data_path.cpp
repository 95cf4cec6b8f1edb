/*
 * Picks the per-user base directory from the environment and appends the identifier without
 * touching the disk.
 */
#include "desktop/platform/app_data_path.h"

#include <cstdlib>

namespace orvo::desktop::platform {

OsResult<std::filesystem::path> app_data_path(std::string_view bundle_identifier) {
  const char* config_home = std::getenv("XDG_CONFIG_HOME");
  std::filesystem::path base;
  // A set but empty value fails this test too, so it falls through to HOME just as a relative
  // "cfg" does.
  if (config_home != nullptr && config_home[0] == '/') {
    base = config_home;
  } else if (const char* home = std::getenv("HOME"); home != nullptr && home[0] == '/') {
    base = std::filesystem::path(home) / ".config";
  } else {
    return std::unexpected(OsError{OsErrc::NotFound, "app data path unavailable", 0});
  }
  return base / bundle_identifier;
}

}  // namespace orvo::desktop::platform
