/*
 * Builds the injected script from the bridge asset by filling its two placeholders in turn, and
 * returns an error rather than a partly filled script.
 */
#include "desktop/platform/shell/ipc_bridge_script.h"

#include <optional>

namespace orvo::desktop::platform::shell {
namespace {

ShellError broken_bridge(std::string_view why) {
  return ShellError{ShellErrc::Platform,
                    "the embedded front-end's " + std::string(kIpcBridgeAssetKey) + " " + std::string(why)};
}

}  // namespace

ShellResult<std::string> ipc_bridge_script(const AssetSource& assets, std::string_view invoke_key,
                                           bool record_sent) {
  std::optional<std::string> script = assets.get(kIpcBridgeAssetKey);
  if (!script) return std::unexpected(broken_bridge("is missing"));
  // The explicit string_view gives both pairs one type, which the braced list needs. The key goes
  // in first, so a key containing @RECORD@ would count as a record placeholder too.
  for (auto [placeholder, value] :
       {std::pair{kIpcBridgeKeyPlaceholder, invoke_key},
        std::pair{kIpcBridgeRecordPlaceholder, std::string_view(record_sent ? "true" : "false")}}) {
    std::size_t at = script->find(placeholder);
    if (at == std::string::npos) {
      return std::unexpected(broken_bridge("has no " + std::string(placeholder) + " placeholder"));
    }
    // Only the occurrence at `at` is replaced below, so a second one would reach the page
    // unfilled.
    if (script->find(placeholder, at + placeholder.size()) != std::string::npos) {
      return std::unexpected(broken_bridge("has more than one " + std::string(placeholder) + " placeholder"));
    }
    script->replace(at, placeholder.size(), value);
  }
  return *std::move(script);
}

}  // namespace orvo::desktop::platform::shell
