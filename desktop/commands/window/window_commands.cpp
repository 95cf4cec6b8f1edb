/*
 * Lets a page act on its own window through the shell: destroy, zoom, drag or maximise it, open
 * its context menu, or ask to be consulted on closing. The handlers that take a label settle it
 * first with own_window, then read and check their other arguments, and call the shell last, so a
 * refused argument changes nothing. Shell failures become plain text through as_text_failure, and
 * success is answered as null. Event registration reads no label and reaches the shell for a
 * single event name.
 */
#include "desktop/commands/window/window_commands.h"

#include <cmath>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/result.h"
#include "desktop/commands/body_limits.h"
#include "desktop/ipc/command_table.h"

namespace orvo::desktop::commands::window {
namespace {

using ipc::ArgumentError;
using ipc::ArgumentResult;
using ipc::CommandArguments;
using ipc::CommandCall;
using ipc::CommandKind;
using ipc::CommandOutcome;

// Zoom factors outside this range are refused; the page's own steps lie well inside.
constexpr double kMinZoom = 0.25;
// The refusal text in set_webview_zoom spells out both bounds, so it has to change together with
// these constants.
constexpr double kMaxZoom = 5.0;

// The label is only a view, so the context may be used while its call is being handled and not
// kept beyond that.
struct WindowContext {
  platform::shell::Shell& shell;
  std::string_view window;
};

ArgumentResult<WindowContext> window_context(const CommandCall& call) {
  return WindowContext{call.shell, call.call.window_label};
}

// The window a call acts on: the caller's own. A "label" naming another window is refused.
ArgumentResult<std::string_view> own_window(const WindowContext& context, const CommandArguments& arguments) {
  std::optional<std::string> label = TRY(arguments.optional_text("label"));
  // A missing label stands for the caller's own window; only a label that is given and differs is
  // refused.
  if (label && *label != context.window)
    return std::unexpected(arguments.invalid_value("label", "a window may only act on itself"));
  // The view returned is the context's, not one of `label`, which is a local string that ends with
  // this function.
  return context.window;
}

// Shell failures are answered as plain texts, like the other facilities.
ArgumentResult<void> as_text_failure(const platform::shell::ShellResult<void>& result) {
  // Changing the shell's error into an ArgumentError is what allows the handlers to pass it up
  // with TRY, in the same way as a bad argument.
  if (!result) return std::unexpected(ArgumentError{result.error().message});
  return {};
}

CommandOutcome destroy(const WindowContext& context, const CommandArguments& arguments) {
  std::string_view label = TRY(own_window(context, arguments));
  TRY(as_text_failure(context.shell.destroy_window(label)));
  return ipc::null_answer();
}

CommandOutcome set_webview_zoom(const WindowContext& context, const CommandArguments& arguments) {
  std::string_view label = TRY(own_window(context, arguments));
  double value = TRY(arguments.number("value"));
  // NaN compares false with both bounds and would slip through the range tests, hence the test for
  // a finite value. The bounds themselves are allowed: 0.25 and 5 pass, 5.01 does not.
  if (!std::isfinite(value) || value < kMinZoom || value > kMaxZoom)
    return std::unexpected(arguments.invalid_value("value", "the zoom factor must lie between 0.25 and 5"));
  TRY(as_text_failure(context.shell.set_webview_zoom(label, value)));
  return ipc::null_answer();
}

CommandOutcome start_dragging(const WindowContext& context, const CommandArguments& arguments) {
  std::string_view label = TRY(own_window(context, arguments));
  TRY(as_text_failure(context.shell.start_dragging(label)));
  return ipc::null_answer();
}

CommandOutcome internal_toggle_maximize(const WindowContext& context, const CommandArguments& arguments) {
  std::string_view label = TRY(own_window(context, arguments));
  TRY(as_text_failure(context.shell.toggle_maximize(label)));
  return ipc::null_answer();
}

// A key as the page names it for its context menu: the key's name after any
// of "Ctrl+", "Alt+" and "Shift+" ("Shift+F10", "ArrowDown", "Ctrl++").
std::optional<platform::shell::MenuKey> menu_key(std::string_view text) {
  platform::shell::MenuKey key;
  // Each pass strips one modifier, so they may come in any order and may repeat: "Shift+Ctrl+F10"
  // sets shift, then control, and leaves "F10". The loop ends because every further pass has made
  // the text shorter.
  for (;;) {
    auto take = [&text](std::string_view prefix) {
      // A prefix is taken only when something follows it, which keeps the plus key usable:
      // "Ctrl++" loses "Ctrl+" and leaves "+". A bare "Ctrl+" is not stripped and becomes the
      // key's name as it stands.
      if (text.size() <= prefix.size() || !text.starts_with(prefix)) return false;
      text.remove_prefix(prefix.size());
      return true;
    };
    if (take("Ctrl+"))
      key.control = true;
    else if (take("Alt+"))
      key.alt = true;
    else if (take("Shift+"))
      key.shift = true;
    else
      break;
  }
  // Since a prefix never takes the last of the text, only a name that was empty from the start
  // ends here.
  if (text.empty()) return std::nullopt;
  key.key = std::string(text);
  return key;
}

// The "keys" argument: each key as the page names it for its context menu.
ipc::ArgumentResult<std::vector<platform::shell::MenuKey>> menu_keys(const CommandArguments& arguments) {
  std::vector<std::string> names = TRY(arguments.text_list("keys"));
  std::vector<platform::shell::MenuKey> keys;
  keys.reserve(names.size());
  for (const std::string& name : names) {
    // One name without a key refuses the whole list, so the shell never receives part of it. The
    // keys keep the order of the names.
    std::optional<platform::shell::MenuKey> key = menu_key(name);
    if (!key) return std::unexpected(arguments.invalid_value("keys", "every key must have a name"));
    keys.push_back(std::move(*key));
  }
  return keys;
}

CommandOutcome popup_context_menu(const WindowContext& context, const CommandArguments& arguments) {
  std::string_view label = TRY(own_window(context, arguments));
  // The keys and the flag are both read before the menu is opened, so a bad argument leaves no
  // menu on the screen.
  std::vector<platform::shell::MenuKey> keys = TRY(menu_keys(arguments));
  bool close_after = TRY(arguments.boolean("closeAfter"));
  TRY(as_text_failure(context.shell.popup_context_menu(label, std::move(keys), close_after)));
  return ipc::null_answer();
}

// Reads its keys through the same function as popup_context_menu, so both commands accept the same
// names; there is no closeAfter here.
CommandOutcome give_context_menu_keys(const WindowContext& context, const CommandArguments& arguments) {
  std::string_view label = TRY(own_window(context, arguments));
  std::vector<platform::shell::MenuKey> keys = TRY(menu_keys(arguments));
  TRY(as_text_failure(context.shell.give_context_menu_keys(label, std::move(keys))));
  return ipc::null_answer();
}

// Events reach every page without registering; only the close request needs
// the shell to know that the page is listening.
CommandOutcome set_listening(const WindowContext& context, const CommandArguments& arguments,
                             bool listening) {
  std::string event = TRY(arguments.text("event"));
  // Any other event name succeeds without reaching the shell, so a page can register for whatever
  // it likes through the same call.
  if (event == platform::shell::kWindowCloseRequestedEvent)
    TRY(as_text_failure(context.shell.set_close_guard(context.window, listening)));
  return ipc::null_answer();
}

// Registrations are not counted on this side: each listen for the close request passes true and
// each unlisten passes false, whatever came before.
CommandOutcome listen(const WindowContext& context, const CommandArguments& arguments) {
  return set_listening(context, arguments, true);
}

CommandOutcome unlisten(const WindowContext& context, const CommandArguments& arguments) {
  return set_listening(context, arguments, false);
}

}  // namespace

// Two limits work together: the mask here decides which windows may call a command, and own_window
// decides which window it may act on. The quick-capture window gets destroying, dragging and event
// registration; zoom, menus and maximising are for the main window alone.
std::vector<ipc::CommandDefinition> window_commands() {
  using ipc::kMainWindow;
  using ipc::kQuickCaptureWindow;
  using ipc::with_context;
  constexpr std::size_t kLimit = kWindowBodyLimit;
  return {
      // The quick-capture panel closes itself only once it has saved its
      // draft as the application ends.
      {"plugin:window|destroy", CommandKind::Synchronous, kMainWindow | kQuickCaptureWindow,
       with_context(window_context, destroy), kLimit},
      {"plugin:webview|set_webview_zoom", CommandKind::Synchronous, kMainWindow,
       with_context(window_context, set_webview_zoom), kLimit},
      {"plugin:webview|popup_context_menu", CommandKind::Synchronous, kMainWindow,
       with_context(window_context, popup_context_menu), kLimit},
      {"plugin:webview|give_context_menu_keys", CommandKind::Synchronous, kMainWindow,
       with_context(window_context, give_context_menu_keys), kLimit},
      {"plugin:window|start_dragging", CommandKind::Synchronous, kMainWindow | kQuickCaptureWindow,
       with_context(window_context, start_dragging), kLimit},
      {"plugin:window|internal_toggle_maximize", CommandKind::Synchronous, kMainWindow,
       with_context(window_context, internal_toggle_maximize), kLimit},
      {"plugin:event|listen", CommandKind::Synchronous, kMainWindow | kQuickCaptureWindow,
       with_context(window_context, listen), kLimit},
      {"plugin:event|unlisten", CommandKind::Synchronous, kMainWindow | kQuickCaptureWindow,
       with_context(window_context, unlisten), kLimit},
  };
}

}  // namespace orvo::desktop::commands::window
