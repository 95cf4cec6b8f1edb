#pragma once
// The shell's self-updater and process facilities the main window calls:
// "plugin:updater|check" (the offer of a newer version, or null),
// "plugin:updater|download_and_install" (with the download's "Started",
// "Progress" and "Finished" events sent to the calling window as
// kUpdaterDownloadEvent), the same two steps apart, "plugin:updater|download"
// (the same events; the verified download is kept) and "plugin:updater|install"
// (installs the kept download), "plugin:process|restart" (the application
// stops and the process executes the installed executable) and
// "plugin:process|exit" (the application stops as when its last window
// closes, and the process ends with the status the page gives, 0 unless it
// gives one). Failures of check and download_and_install are answered as
// plain texts, like the other facilities; download and install answer the
// error object with a code of updater_texts.h.

#include <string_view>
#include <vector>

#include "desktop/ipc/command_definition.h"

namespace orvo::desktop::commands::updater {

// Payloads: {"event":"Started","data":{"contentLength":N|null}},
// {"event":"Progress","data":{"chunkLength":N}}, {"event":"Finished"}.
inline constexpr std::string_view kUpdaterDownloadEvent = "updater-download-event";

[[nodiscard]] std::vector<ipc::CommandDefinition> updater_commands();

}  // namespace orvo::desktop::commands::updater
