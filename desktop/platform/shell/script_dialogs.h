#pragma once
// The page's alerts and confirmations as the application's own modal dialogs
// over its window, in the window's language, instead of the web engine's
// built-in ones (titled with the page's address, buttons in English).

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "desktop/platform/shell/open_dialogs.h"

using WebKitWebView = struct _WebKitWebView;
using GtkWindow = struct _GtkWindow;
using GtkDialog = struct _GtkDialog;

namespace orvo::desktop::platform::shell {

// The confirming button of a confirmation: a label that says what happens for
// the questions the page asks, "确定" for any other.
[[nodiscard]] std::string_view confirm_button_label(std::string_view message);

struct ScriptDialogButton {
  std::string_view label;
  bool confirms;  // choosing it answers the page's question with yes
};

// The buttons of an alert or a confirmation, left to right, and the one that
// holds the keyboard focus and is the default, so that Enter and Space choose
// it. A confirmation focuses "取消": every question the page asks this way
// gives up the person's work on yes, so only a deliberate choice may say yes.
struct ScriptDialogLayout {
  std::vector<ScriptDialogButton> buttons;
  std::size_t focused = 0;
};
[[nodiscard]] ScriptDialogLayout script_dialog_layout(bool confirmation, std::string_view message);
// The layout of any question whose yes gives something up: "取消" first and
// focused, then the button that says what yes does.
[[nodiscard]] ScriptDialogLayout question_layout(std::string_view confirm_label);

// Adds the layout's buttons to `dialog` (the confirming ones answer
// GTK_RESPONSE_ACCEPT, the others GTK_RESPONSE_CANCEL) and gives the focused
// one the keyboard focus and the default.
void add_layout_buttons(GtkDialog* dialog, const ScriptDialogLayout& layout);

// Shows `view`'s alerts and confirmations as dialogs titled `title`, modal to
// `parent`, each recorded in `dialogs` (the application's end dismisses it:
// a confirmation is then answered no); other prompts (text input,
// before-unload) keep the engine's own. `title` is copied; `parent` and
// `dialogs` outlive `view`.
void show_script_dialogs_natively(WebKitWebView* view, GtkWindow* parent, std::string title,
                                  OpenDialogs& dialogs);

}  // namespace orvo::desktop::platform::shell
