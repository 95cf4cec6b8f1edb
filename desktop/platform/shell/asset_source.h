#pragma once
// AssetSource: the files the shell serves on the application's own origin,
// with the script hashes the content-security policy lists, and the files
// below "/shell/" that the shell reads for itself and never serves (the
// bridge script it injects into every page). Read-only; safe from any thread.

#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace orvo::desktop::platform::shell {

// Assets for the shell alone: never served, never listed in the policy.
inline constexpr std::string_view kShellOnlyAssetPrefix = "/shell/";
// The page's side of the IPC bridge, as the front-end's build writes it.
inline constexpr std::string_view kIpcBridgeAssetKey = "/shell/ipc-bridge.js";

class AssetSource {
 public:
  virtual ~AssetSource() = default;
  // The uncompressed bytes of the asset with that exact key ("/index.html",
  // "/assets/app.js"), or nothing.
  [[nodiscard]] virtual std::optional<std::string> get(std::string_view key) const = 0;
  // One "'sha256-...'" expression per script asset, the same for every page.
  [[nodiscard]] virtual std::span<const std::string_view> script_hashes() const = 0;
  // The expressions of a page's inline script elements; empty for non-pages.
  [[nodiscard]] virtual std::span<const std::string_view> page_hashes(std::string_view key) const = 0;
};

}  // namespace orvo::desktop::platform::shell
