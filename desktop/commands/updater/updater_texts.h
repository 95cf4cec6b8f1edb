#pragma once
// The codes of the updater's separate download and install steps, answered
// as the error object {code, message} (the message is the updater's own).

#include <string_view>

namespace orvo::desktop::commands::updater::texts {

inline constexpr std::string_view kNoUpdateCode = "UPDATER_NO_UPDATE";
inline constexpr std::string_view kNotDownloadedCode = "UPDATER_NOT_DOWNLOADED";
inline constexpr std::string_view kBusyCode = "UPDATER_BUSY";
inline constexpr std::string_view kNetworkCode = "UPDATER_NETWORK";
inline constexpr std::string_view kManifestCode = "UPDATER_MANIFEST";
inline constexpr std::string_view kSignatureCode = "UPDATER_SIGNATURE";
inline constexpr std::string_view kInstallCode = "UPDATER_INSTALL";
// A build without a release endpoint answers this code, and the page stops asking.
inline constexpr std::string_view kNotConfiguredCode = "UPDATER_NOT_CONFIGURED";
inline constexpr std::string_view kNotConfiguredMessage = "当前构建未配置更新地址";

}  // namespace orvo::desktop::commands::updater::texts
