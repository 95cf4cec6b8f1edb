#pragma once
// AssetProtocol: answers a request on the application's own origin from an
// AssetSource. Any path that names no asset (or one of the shell's own, below
// "/shell/") gets "/index.html", so every page address of the application
// ends at the page. An HTML answer carries a
// Content-Security-Policy built from the configured policy with the script
// nonces and hashes added (style nonces are filled into the page but kept out
// of style-src, so the configured 'unsafe-inline' applies). Safe from any thread.

#include <optional>
#include <string>
#include <string_view>

#include "desktop/platform/shell/asset_source.h"

namespace orvo::desktop::platform::shell {

// The tokens a page carries where the shell puts a fresh nonce per response.
inline constexpr std::string_view kStyleNoncePlaceholder = "__ORVO_STYLE_NONCE__";
inline constexpr std::string_view kScriptNoncePlaceholder = "__ORVO_SCRIPT_NONCE__";

struct AssetResponse {
  std::string key;  // the asset that was served
  std::string body;
  std::string content_type;
  std::optional<std::string> content_security_policy;  // HTML answers only
};

class AssetProtocol {
 public:
  // REQUIRES: `assets` outlives the protocol.
  AssetProtocol(const AssetSource& assets, std::string_view policy) : m_assets(&assets), m_policy(policy) {}

  // `path` is the request path without its query. Answers nothing only when
  // the source holds no "/index.html" either.
  [[nodiscard]] std::optional<AssetResponse> respond(std::string_view path) const;

 private:
  const AssetSource* m_assets;
  std::string m_policy;
};

// The content type of an asset, from its name.
[[nodiscard]] std::string_view content_type_of(std::string_view key);

}  // namespace orvo::desktop::platform::shell
