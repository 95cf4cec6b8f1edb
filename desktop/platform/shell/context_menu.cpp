#include "desktop/platform/shell/context_menu.h"

#include <gtk/gtk.h>

#include <array>
#include <optional>
#include <string_view>
#include <utility>

namespace orvo::desktop::platform::shell {
namespace {

struct NamedKey {
  std::string_view name;
  guint keyval;
};

// The keys a menu acts on, and those a person may type at one by mistake.
constexpr std::array kNamedKeys{
    NamedKey{"ArrowDown", GDK_KEY_Down},   NamedKey{"ArrowUp", GDK_KEY_Up},
    NamedKey{"ArrowLeft", GDK_KEY_Left},   NamedKey{"ArrowRight", GDK_KEY_Right},
    NamedKey{"Home", GDK_KEY_Home},        NamedKey{"End", GDK_KEY_End},
    NamedKey{"PageUp", GDK_KEY_Page_Up},   NamedKey{"PageDown", GDK_KEY_Page_Down},
    NamedKey{"Enter", GDK_KEY_Return},     NamedKey{"Escape", GDK_KEY_Escape},
    NamedKey{"Tab", GDK_KEY_Tab},          NamedKey{"Backspace", GDK_KEY_BackSpace},
    NamedKey{"Delete", GDK_KEY_Delete},    NamedKey{"Insert", GDK_KEY_Insert},
    NamedKey{"ContextMenu", GDK_KEY_Menu},
};

constexpr int kFunctionKeys = 12;

// The one code point `text` spells in UTF-8, or nothing.
std::optional<gunichar> single_character(std::string_view text) {
  if (text.empty() || !g_utf8_validate(text.data(), static_cast<gssize>(text.size()), nullptr))
    return std::nullopt;
  const char* next = g_utf8_next_char(text.data());
  if (next != text.data() + text.size()) return std::nullopt;
  return g_utf8_get_char(text.data());
}

bool menu_closed(GtkWidget* menu) {
  return !gtk_widget_get_visible(menu) || !gtk_widget_get_visible(gtk_widget_get_toplevel(menu));
}

// One key event as the keyboard sends it, to whatever holds the keyboard now
// (the open menu's grab).
void send_key_event(GtkWidget* menu, GdkEventType type, guint keyval, const MenuKey& key) {
  GdkWindow* window = gtk_widget_get_window(menu);
  if (window == nullptr) return;
  GdkDisplay* display = gtk_widget_get_display(menu);
  GdkSeat* seat = gdk_display_get_default_seat(display);
  GdkEvent* event = gdk_event_new(type);
  event->key.window = GDK_WINDOW(g_object_ref(window));
  event->key.send_event = TRUE;
  event->key.time = GDK_CURRENT_TIME;
  event->key.keyval = keyval;
  event->key.state =
      static_cast<GdkModifierType>((key.shift ? GDK_SHIFT_MASK : 0) | (key.control ? GDK_CONTROL_MASK : 0) |
                                   (key.alt ? GDK_MOD1_MASK : 0));
  GdkKeymapKey* entries = nullptr;
  gint count = 0;
  if (gdk_keymap_get_entries_for_keyval(gdk_keymap_get_for_display(display), keyval, &entries, &count) &&
      count > 0) {
    event->key.hardware_keycode = static_cast<guint16>(entries[0].keycode);
    event->key.group = static_cast<guint8>(entries[0].group);
  }
  g_free(entries);
  if (GdkDevice* keyboard = seat != nullptr ? gdk_seat_get_keyboard(seat) : nullptr; keyboard != nullptr)
    gdk_event_set_device(event, keyboard);
  gtk_main_do_event(event);
  gdk_event_free(event);
}

}  // namespace

unsigned int menu_keyval(std::string_view key) {
  for (const NamedKey& named : kNamedKeys)
    if (named.name == key) return named.keyval;
  if (key.size() >= 2 && key.size() <= 3 && key.front() == 'F') {
    int number = 0;
    for (char digit : key.substr(1)) {
      if (digit < '0' || digit > '9') return 0;
      number = number * 10 + (digit - '0');
    }
    return number >= 1 && number <= kFunctionKeys ? GDK_KEY_F1 + static_cast<guint>(number - 1) : 0;
  }
  std::optional<gunichar> character = single_character(key);
  if (!character) return 0;
  const guint keyval = gdk_unicode_to_keyval(*character);
  // A code point with no key of its own comes back flagged; no keyboard types it.
  return (keyval & 0x01000000U) != 0 ? 0 : keyval;
}

GtkWidget* shown_context_menu(GtkWidget* view) {
  for (GList* node = gtk_menu_get_for_attach_widget(view); node != nullptr; node = node->next) {
    GtkWidget* menu = GTK_WIDGET(node->data);
    if (!menu_closed(menu)) return menu;
  }
  // A menu not attached to the view: the pop-up window it shows in.
  GList* toplevels = gtk_window_list_toplevels();
  GtkWidget* found = nullptr;
  for (GList* node = toplevels; node != nullptr && found == nullptr; node = node->next) {
    GtkWidget* window = GTK_WIDGET(node->data);
    if (gtk_window_get_window_type(GTK_WINDOW(window)) != GTK_WINDOW_POPUP || !gtk_widget_get_visible(window))
      continue;
    GtkWidget* child = gtk_bin_get_child(GTK_BIN(window));
    if (child != nullptr && GTK_IS_MENU(child) && !menu_closed(child)) found = child;
  }
  g_list_free(toplevels);
  return found;
}

std::size_t give_menu_keys(GtkWidget* menu, const std::vector<MenuKey>& keys) {
  g_object_ref(menu);
  std::size_t taken = 0;
  for (const MenuKey& key : keys) {
    if (menu_closed(menu)) break;
    ++taken;
    // A key with no key value of the toolkit's does nothing in a menu.
    const guint keyval = menu_keyval(key.key);
    if (keyval == 0) continue;
    send_key_event(menu, GDK_KEY_PRESS, keyval, key);
    if (!menu_closed(menu)) send_key_event(menu, GDK_KEY_RELEASE, keyval, key);
  }
  g_object_unref(menu);
  return taken;
}

}  // namespace orvo::desktop::platform::shell
