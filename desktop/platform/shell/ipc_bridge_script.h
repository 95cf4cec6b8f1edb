#pragma once
// The script the shell injects at document start into the top frame of every
// page: the front-end's build of the page's side of the IPC bridge (the asset
// kIpcBridgeAssetKey), completed with the shell's invoke key and whether the
// bridge records the names of the commands it sends (for WebDriver tests).

#include <string>
#include <string_view>

#include "desktop/platform/shell/asset_source.h"
#include "desktop/platform/shell/shell_types.h"

namespace orvo::desktop::platform::shell {

// The placeholders the bridge's build carries, each exactly once.
inline constexpr std::string_view kIpcBridgeKeyPlaceholder = "@KEY@";
inline constexpr std::string_view kIpcBridgeRecordPlaceholder = "@RECORD@";

// The completed script: the key written over the key placeholder, "true" or
// "false" over the record placeholder. Fails (ShellErrc::Platform) when the
// assets hold no bridge or a placeholder is missing.
[[nodiscard]] ShellResult<std::string> ipc_bridge_script(const AssetSource& assets,
                                                         std::string_view invoke_key, bool record_sent);

}  // namespace orvo::desktop::platform::shell
