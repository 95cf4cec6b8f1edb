#include "desktop/platform/session_environment.h"

#include <gio/gio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <string_view>

namespace orvo::desktop::platform {

void default_session_bus_address() {
  if (std::getenv("DBUS_SESSION_BUS_ADDRESS") != nullptr) return;
  const std::string path = "/run/user/" + std::to_string(::geteuid()) + "/bus";
  struct stat info {};
  if (::lstat(path.c_str(), &info) != 0 || !S_ISSOCK(info.st_mode) || info.st_uid != ::geteuid()) return;
  ::setenv("DBUS_SESSION_BUS_ADDRESS", ("unix:path=" + path).c_str(), 1);
}

std::vector<std::string> user_manager_display_environment() {
  std::vector<std::string> found;
  GError* error = nullptr;
  GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error);
  if (bus == nullptr) {
    g_clear_error(&error);
    return found;
  }
  GVariant* reply = g_dbus_connection_call_sync(
      bus, "org.freedesktop.systemd1", "/org/freedesktop/systemd1", "org.freedesktop.DBus.Properties", "Get",
      g_variant_new("(ss)", "org.freedesktop.systemd1.Manager", "Environment"), G_VARIANT_TYPE("(v)"),
      G_DBUS_CALL_FLAGS_NO_AUTO_START, 2000, nullptr, &error);
  g_object_unref(bus);
  if (reply == nullptr) {
    g_clear_error(&error);
    return found;
  }
  GVariant* boxed = nullptr;
  g_variant_get(reply, "(v)", &boxed);
  if (boxed != nullptr && g_variant_is_of_type(boxed, G_VARIANT_TYPE_STRING_ARRAY)) {
    gsize count = 0;
    const gchar** entries = g_variant_get_strv(boxed, &count);
    for (gsize i = 0; i < count; ++i) {
      const std::string_view entry(entries[i]);
      for (std::string_view name : {"DISPLAY=", "WAYLAND_DISPLAY=", "XAUTHORITY="}) {
        if (entry.starts_with(name) && entry.size() > name.size()) found.emplace_back(entry);
      }
    }
    g_free(entries);
  }
  if (boxed != nullptr) g_variant_unref(boxed);
  g_variant_unref(reply);
  return found;
}

}  // namespace orvo::desktop::platform
