#pragma once
// The values that pass between the application and its desktop shell: IPC
// calls and their answers, run events, page-load events and the shell's error.

#include <cmath>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <limits>
#include <string>
#include <utility>
#include <vector>

#include "desktop/platform/shell/window_definition.h"

namespace orvo::desktop::platform::shell {

enum class ShellErrc : std::uint8_t {
  WindowNotFound,  // no window has that label
  WindowExists,    // a window with that label exists already
  EventLoopGone,   // the main loop has ended; nothing more runs on it
  Platform,        // the toolkit refused the operation
};

struct ShellError {
  ShellErrc code;
  std::string message;
  friend bool operator==(const ShellError&, const ShellError&) = default;
};

template <class T>
using ShellResult = std::expected<T, ShellError>;

// The theme a window is asked to use; no theme means following the system.
enum class WindowTheme : std::uint8_t { Light, Dark };

struct WindowState {
  bool visible = false;
  bool focused = false;
  bool minimized = false;
  WindowSize size;
  bool maximized = false;
};

// A key a page hands the web view's context menu: its name as pages name
// keys ("ArrowDown", "Enter", "Escape", " ", "a") and the modifiers held.
struct MenuKey {
  std::string key;
  bool shift = false;
  bool control = false;
  bool alt = false;
  friend bool operator==(const MenuKey&, const MenuKey&) = default;
};

// The body of one IPC call: the JSON text of the arguments, or raw bytes.
struct IpcBody {
  enum class Kind : std::uint8_t { Json, Raw };
  Kind kind = Kind::Json;
  std::string bytes;
};

struct IpcCall {
  std::string command;  // as sent by the page
  IpcBody body;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string window_label;  // the calling window
  bool local_origin = true;  // the page was served by the application itself
};

// One answer: a JSON success value, or an error value (also JSON).
struct IpcAnswer {
  bool ok = false;
  std::string json;
  friend bool operator==(const IpcAnswer&, const IpcAnswer&) = default;
};

// Answers a call; called exactly once, from any thread.
using IpcResponder = std::move_only_function<void(IpcAnswer)>;

enum class RunEventKind : std::uint8_t {
  Ready,          // set-up has run and the event loop is running
  FilesOpened,    // the operating system (or a second instance) opened files
  Reopen,         // the person launched the application again without files
  ExitRequested,  // the last window closed or an exit was asked for
  Exit,           // the event loop is about to end
};

struct RunEvent {
  RunEventKind kind = RunEventKind::Ready;
  std::vector<std::filesystem::path> paths;  // FilesOpened only
};

// What happened to a window, for the handler installed for its label.
enum class WindowEvent : std::uint8_t {
  CloseRequested,  // the person (or the window manager) asked to close it
  Destroyed,       // the window is gone
};

// A window's page printed to a one-page PDF file: the page is as wide as the
// document's content (in CSS pixels, its root's zoom undone), rounded up to a
// multiple of `column_width` (print_columns), and `height` high, both in
// points, with no margins. One CSS pixel is one point only when the page's
// style sheet undoes the engine's print shrink (the export page zooms its
// root by 1.25).
struct PdfPrintRequest {
  std::filesystem::path path;
  double column_width = 0;
  double height = 0;
};

// The columns a content `content_width` CSS pixels wide fills, at least one.
// The engine measures whole device pixels, so a zoomed page reads up to a
// pixel wider than it is (the export page's one column, 595 wide at zoom
// 1.25, reads 595.2): a column counts only for content more than one pixel
// past the columns before it, as the export page counts its pages.
[[nodiscard]] inline long print_columns(double content_width, double column_width) {
  constexpr double kMeasureSlack = 1;
  double columns = std::ceil((content_width - kMeasureSlack) / column_width);
  if (!std::isfinite(columns) || columns < 1) return 1;
  if (columns > static_cast<double>(std::numeric_limits<long>::max()))
    return std::numeric_limits<long>::max();
  return static_cast<long>(columns);
}

// The end of a print: nothing on success, else the error's text. Called once,
// on the main thread.
using PdfPrintDone = std::move_only_function<void(std::expected<void, std::string>)>;

struct PageLoadEvent {
  std::string webview_label;
  bool finished = false;  // false: started
};

}  // namespace orvo::desktop::platform::shell
