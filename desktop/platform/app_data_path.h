#pragma once
// The application data directory: the per-user configuration directory
// ($XDG_CONFIG_HOME when absolute, else ~/.config) joined with the bundle
// identifier. Neither created nor examined here.

#include <filesystem>
#include <string_view>

#include "desktop/platform/os_error.h"

namespace orvo::desktop::platform {

// "app data path unavailable" (NotFound) when neither variable gives an
// absolute directory.
[[nodiscard]] OsResult<std::filesystem::path> app_data_path(std::string_view bundle_identifier);

}  // namespace orvo::desktop::platform
