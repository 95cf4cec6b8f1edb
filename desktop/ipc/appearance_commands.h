#pragma once
// Handlers of the appearance commands: the shared appearance session
// ("initialize_appearance_session_snapshot", "set_appearance_session_snapshot"),
// whose failures are answered as a bare JSON string rather than the command
// error object, and the shell's window theme ("plugin:window|set_theme").

#include "desktop/platform/shell/shell.h"

namespace orvo::desktop::ipc {

void handle_initialize_appearance_session_snapshot(platform::shell::Invocation& invocation);
void handle_set_appearance_session_snapshot(platform::shell::Invocation& invocation);
// Arguments: "label" (the window), "value" ("light", "dark", or null to follow the system).
void handle_set_window_theme(platform::shell::Invocation& invocation);

}  // namespace orvo::desktop::ipc
