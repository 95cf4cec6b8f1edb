#pragma once
// The update manifest served at the configured endpoint:
//   {"version", "notes"?, "pub_date"?, "platforms": {"linux-x86_64": {"url", "signature"}}}
// where "signature" is the download's minisign signature file, base64-encoded
// like the key. A version newer than the running one is an update.

#include <expected>
#include <optional>
#include <string>
#include <string_view>

namespace orvo::desktop::updater {

inline constexpr std::string_view kUpdatePlatform = "linux-x86_64";

struct UpdateManifest {
  std::string version;
  std::optional<std::string> notes;
  std::optional<std::string> pub_date;
  std::string url;
  std::string signature;
};

// The manifest, or why it cannot be used (for the log).
[[nodiscard]] std::expected<UpdateManifest, std::string> parse_update_manifest(std::string_view json);

// Semantic-version order ("1.2.3", an optional leading "v", pre-releases
// before their release); nullopt when either is not a version.
[[nodiscard]] std::optional<bool> is_newer_version(std::string_view candidate, std::string_view running);

}  // namespace orvo::desktop::updater
