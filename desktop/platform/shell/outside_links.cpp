#include "desktop/platform/shell/outside_links.h"

#include <gio/gio.h>
#include <gtk/gtk.h>

#include <algorithm>
#include <array>
#include <cstdio>
#include <string>

namespace orvo::desktop::platform::shell {
namespace {

constexpr std::array<std::string_view, 3> kOutsideSchemes = {"http", "https", "mailto"};

bool same_ascii_letters(std::string_view text, std::string_view lower) {
  return std::ranges::equal(text, lower, [](char a, char b) {
    return (a >= 'A' && a <= 'Z' ? static_cast<char>(a - 'A' + 'a') : a) == b;
  });
}

std::string_view scheme_of(std::string_view uri) { return uri.substr(0, uri.find(':')); }

// Runs on the main loop once the desktop answered; `data` is the scheme, owned.
void on_launched(GObject*, GAsyncResult* result, gpointer data) {
  std::string* scheme = static_cast<std::string*>(data);
  GError* error = nullptr;
  if (!g_app_info_launch_default_for_uri_finish(result, &error)) {
    std::fprintf(stderr, "orvo-plen: no application opened the %s link: %s\n", scheme->c_str(),
                 error != nullptr ? error->message : "unknown failure");
    g_clear_error(&error);
  }
  delete scheme;
}

}  // namespace

bool opens_outside(std::string_view uri) {
  if (uri.find(':') == std::string_view::npos) return false;
  if (std::ranges::any_of(uri, [](char c) { return static_cast<unsigned char>(c) <= 0x20 || c == 0x7f; }))
    return false;
  const std::string_view scheme = scheme_of(uri);
  return std::ranges::any_of(kOutsideSchemes, [&](std::string_view allowed) {
    return scheme.size() == allowed.size() && same_ascii_letters(scheme, allowed);
  });
}

void open_outside(std::string_view uri) {
  const std::string target(uri);
  // The display's launch context passes the click's time on, so the desktop
  // raises the program it starts or reuses.
  GdkDisplay* display = gdk_display_get_default();
  GdkAppLaunchContext* context = display != nullptr ? gdk_display_get_app_launch_context(display) : nullptr;
  if (context != nullptr) gdk_app_launch_context_set_timestamp(context, gtk_get_current_event_time());
  g_app_info_launch_default_for_uri_async(target.c_str(),
                                          context != nullptr ? G_APP_LAUNCH_CONTEXT(context) : nullptr,
                                          nullptr, on_launched, new std::string(scheme_of(uri)));
  if (context != nullptr) g_object_unref(context);
}

}  // namespace orvo::desktop::platform::shell
