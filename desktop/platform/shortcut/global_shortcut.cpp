/*
 * Turns an accelerator into a keybinder grab, and asks the X server which window is active.
 * register_global_shortcut() parses first, then requires an X11 display, then hands a
 * heap-allocated Binding to keybinder, which passes it back to on_key() at each press.
 * front_window() reads the root window's and then the active window's properties through
 * property_item().
 */
#include "desktop/platform/shortcut/global_shortcut.h"

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <gdk/gdkx.h>
#include <gtk/gtk.h>
#include <keybinder.h>
#include <unistd.h>

#include <memory>

namespace orvo::desktop::platform::shortcut {
namespace {

// Reads one item of a window property of `type` and format 32.
std::optional<unsigned long> property_item(Display* display, Window window, const char* name, Atom type) {
  // With only_if_exists True, a name that no client has interned gives None instead of creating an
  // atom.
  Atom property = XInternAtom(display, name, True);
  if (property == None) return std::nullopt;
  Atom actual_type = None;
  int actual_format = 0;
  unsigned long items = 0;
  unsigned long after = 0;
  unsigned char* data = nullptr;
  int status = XGetWindowProperty(display, window, property, 0, 1, False, type, &actual_type, &actual_format,
                                  &items, &after, &data);
  std::optional<unsigned long> value;
  // Xlib hands out format 32 items as C longs, eight bytes each on 64-bit Linux, hence the
  // unsigned long read. A property of another type comes back with its actual type and no items.
  if (status == Success && actual_type == type && actual_format == 32 && items == 1 && data != nullptr)
    value = *reinterpret_cast<unsigned long*>(data);
  if (data != nullptr) XFree(data);
  return value;
}

struct Binding {
  std::function<void()> on_press;
};

void on_key(const char* /*keystring*/, void* user_data) {
  auto* binding = static_cast<Binding*>(user_data);
  if (binding->on_press) binding->on_press();
}

void free_binding(gpointer user_data) { delete static_cast<Binding*>(user_data); }

bool x11_display() {
  GdkDisplay* display = gdk_display_get_default();
  return display != nullptr && GDK_IS_X11_DISPLAY(display);
}

}  // namespace

std::optional<std::string> grab_string(std::string_view accelerator) {
  std::string modifiers;
  std::string key;
  std::size_t start = 0;
  // The <= lets an empty last part be seen: for "Ctrl+" (size 5) start becomes 5, the part is
  // empty and the string is refused. An empty accelerator fails the same way.
  while (start <= accelerator.size()) {
    std::size_t end = accelerator.find('+', start);
    if (end == std::string_view::npos) end = accelerator.size();
    std::string_view part = accelerator.substr(start, end - start);
    start = end + 1;
    if (!key.empty()) return std::nullopt;  // nothing may follow the key
    if (part == "CommandOrControl" || part == "CmdOrCtrl" || part == "Control" || part == "Ctrl" ||
        part == "Command" || part == "Cmd") {
      modifiers += "<Ctrl>";
    } else if (part == "Shift") {
      modifiers += "<Shift>";
    } else if (part == "Alt" || part == "Option") {
      modifiers += "<Alt>";
    } else if (part == "Super" || part == "Meta") {
      modifiers += "<Super>";
    } else if (part == "Space") {
      key = "space";
    } else if (part.size() == 1 &&
               ((part[0] >= 'A' && part[0] <= 'Z') || (part[0] >= '0' && part[0] <= '9'))) {
      // Letters are lowered, so "Ctrl+Shift+K" gives "<Ctrl><Shift>k"; a letter already in lower
      // case is refused.
      key =
          std::string(1, static_cast<char>(part[0] >= 'A' && part[0] <= 'Z' ? part[0] - 'A' + 'a' : part[0]));
    } else {
      return std::nullopt;
    }
  }
  // Modifiers alone, as in "Ctrl+Shift", leave no key to grab.
  if (key.empty()) return std::nullopt;
  return modifiers + key;
}

bool register_global_shortcut(std::string_view accelerator, std::function<void()> on_press) {
  std::optional<std::string> grab = grab_string(accelerator);
  if (!grab || !x11_display()) return false;
  // The static makes keybinder_init() run once, at the first registration that passes the checks
  // above.
  static const bool initialised = [] {
    keybinder_init();
    return true;
  }();
  (void)initialised;
  auto binding = std::make_unique<Binding>(Binding{std::move(on_press)});
  // The pointer is only lent until the bind succeeds: on FALSE the unique_ptr still deletes the
  // Binding, afterwards free_binding() does.
  if (keybinder_bind_full(grab->c_str(), on_key, binding.get(), free_binding) == FALSE) return false;
  (void)binding.release();  // keybinder owns it now
  return true;
}

std::optional<FrontWindow> front_window() {
  if (!x11_display()) return std::nullopt;
  GdkDisplay* gdk_display = gdk_display_get_default();
  Display* display = GDK_DISPLAY_XDISPLAY(gdk_display);
  // The active window can be destroyed between two requests. Without the trap, GDK's handler would
  // end the process on the resulting BadWindow error.
  gdk_x11_display_error_trap_push(gdk_display);
  std::optional<FrontWindow> front;
  std::optional<unsigned long> active =
      property_item(display, DefaultRootWindow(display), "_NET_ACTIVE_WINDOW", XA_WINDOW);
  if (active && *active != None) {
    Window window = static_cast<Window>(*active);
    FrontWindow found;
    XClassHint hint{};
    if (XGetClassHint(display, window, &hint) != 0) {
      if (hint.res_name != nullptr) found.instance = std::string(hint.res_name);
      if (hint.res_class != nullptr) found.class_name = std::string(hint.res_class);
      // Xlib allocates the two strings separately, so each is freed on its own once copied.
      if (hint.res_name != nullptr) XFree(hint.res_name);
      if (hint.res_class != nullptr) XFree(hint.res_class);
    }
    std::optional<unsigned long> pid = property_item(display, window, "_NET_WM_PID", XA_CARDINAL);
    // A window without the property counts as not ours.
    found.ours = pid && *pid == static_cast<unsigned long>(::getpid());
    front = std::move(found);
  }
  // A window that vanished meanwhile only leaves less to report.
  gdk_x11_display_error_trap_pop_ignored(gdk_display);
  return front;
}

void set_window_class(std::string_view instance, std::string_view class_name) {
  g_set_prgname(std::string(instance).c_str());
  gdk_set_program_class(std::string(class_name).c_str());
}

}  // namespace orvo::desktop::platform::shortcut
