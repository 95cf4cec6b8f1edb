#pragma once
// The desktop-wide shortcut and the window in front, on X11. The shortcut is
// a key grab on the root window through keybinder; where no grab is possible
// (no X11 display, as under Wayland, or another client holds the key) it is
// not registered. The front window is the window manager's
// _NET_ACTIVE_WINDOW with its WM_CLASS and _NET_WM_PID.
//
// Main thread only, after the toolkit has started (the shell's set-up step
// and later).

#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace orvo::desktop::platform::shortcut {

// The grab string of an accelerator such as "CommandOrControl+Shift+Space"
// ("<Ctrl><Shift>space"; Command and Control both mean Control here); none
// when a part is not understood.
[[nodiscard]] std::optional<std::string> grab_string(std::string_view accelerator);

// Grabs `accelerator`; `on_press` runs on the main thread at each press (a
// release does nothing). False when the shortcut could not be registered.
[[nodiscard]] bool register_global_shortcut(std::string_view accelerator, std::function<void()> on_press);

struct FrontWindow {
  std::optional<std::string> instance;    // WM_CLASS instance ("xterm")
  std::optional<std::string> class_name;  // WM_CLASS class ("XTerm")
  bool ours = false;                      // its _NET_WM_PID is this process
};

// The active window as the window manager reports it; none without X11, a
// window manager that says, or an active window.
[[nodiscard]] std::optional<FrontWindow> front_window();

// Names this process's windows with WM_CLASS (instance, class). Call before
// the toolkit starts.
void set_window_class(std::string_view instance, std::string_view class_name);

}  // namespace orvo::desktop::platform::shortcut
