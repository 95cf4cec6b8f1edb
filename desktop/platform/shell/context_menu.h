#pragma once
// The web view's context menu driven by keys a page hands it: the page held
// the Menu key (or a press of the secondary button) and what was typed after
// it while an operation kept its editor waiting, and plays them once the
// operation has answered; the menu opens then, and the keys typed after the
// Menu key are the menu's, as they are when it opens at once. Main thread
// only.

#include <cstddef>
#include <string_view>
#include <vector>

#include "desktop/platform/shell/shell_types.h"

using GtkWidget = struct _GtkWidget;

namespace orvo::desktop::platform::shell {

// The toolkit's key value of a key named as pages name keys ("ArrowDown",
// "Enter", "Escape", " ", "F10", "a"); 0 for a name it has no key for.
[[nodiscard]] unsigned int menu_keyval(std::string_view key);

// The context menu the engine shows for `view` now, or nullptr.
[[nodiscard]] GtkWidget* shown_context_menu(GtkWidget* view);

// Gives `menu` the keys in order, each pressed and released as the keyboard
// sends it, until it closes; answers how many it took (the one that closed
// it included).
[[nodiscard]] std::size_t give_menu_keys(GtkWidget* menu, const std::vector<MenuKey>& keys);

}  // namespace orvo::desktop::platform::shell
