#pragma once
// The shell's window facilities a page calls for its own window: closing it
// ("plugin:window|destroy"), its zoom ("plugin:webview|set_webview_zoom"),
// its context menu opened with keys to hand it, for input the page held
// while the menu could not open ("plugin:webview|popup_context_menu"),
// moving it with the pointer ("plugin:window|start_dragging"), maximising
// or restoring it ("plugin:window|internal_toggle_maximize"), and the
// registration by which the page asks to be consulted before the window
// closes ("plugin:event|listen" / "plugin:event|unlisten" for
// "window-close-requested"). A page acts on its own window only.

#include <vector>

#include "desktop/ipc/command_definition.h"

namespace orvo::desktop::commands::window {

[[nodiscard]] std::vector<ipc::CommandDefinition> window_commands();

}  // namespace orvo::desktop::commands::window
