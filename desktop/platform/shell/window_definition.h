#pragma once
// WindowSpec: what the shell needs to create one window and its web view.
// Sizes are logical pixels; a window is a template copied at each creation.

#include <optional>
#include <string>

namespace orvo::desktop::platform::shell {

struct WindowSize {
  int width = 0;
  int height = 0;
  friend bool operator==(const WindowSize&, const WindowSize&) = default;
};

struct WindowSpec {
  std::string label;
  std::string url;  // relative to the application's own origin, e.g. "index.html?window=quick-capture"
  std::string title;
  bool create_at_startup = false;
  WindowSize size;
  std::optional<WindowSize> min_size;
  bool center = false;
  bool visible = true;
  bool focus = true;
  bool resizable = true;
  bool maximizable = true;
  bool minimizable = true;
  bool closable = true;
  bool decorations = true;
  bool always_on_top = false;
  bool skip_taskbar = false;
  // An off-screen toplevel: laid out and printable, never on a screen (the
  // hidden window of a PDF export). Implies not visible.
  bool offscreen = false;
};

}  // namespace orvo::desktop::platform::shell
