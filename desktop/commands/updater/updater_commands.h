#pragma once
// The shell's self-updater and process facilities the main window calls:
// "plugin:updater|check" (the offer of a newer version, or null),
// "plugin:updater|download_and_install" (with the download's "Started",
// "Progress" and "Finished" events sent to the calling window as
// kUpdaterDownloadEvent) and "plugin:process|restart" (the application
// stops and the process executes the installed executable). Failures are
// answered as plain texts, like the other facilities.

#include <string_view>
#include <vector>

#include "desktop/ipc/command_definition.h"

namespace orvo::desktop::commands::updater {

// Payloads: {"event":"Started","data":{"contentLength":N|null}},
// {"event":"Progress","data":{"chunkLength":N}}, {"event":"Finished"}.
inline constexpr std::string_view kUpdaterDownloadEvent = "updater-download-event";

[[nodiscard]] std::vector<ipc::CommandDefinition> updater_commands();

}  // namespace orvo::desktop::commands::updater
