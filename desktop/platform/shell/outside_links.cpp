#include "desktop/platform/shell/outside_links.h"

#include <gio/gio.h>
#include <gtk/gtk.h>

#include <algorithm>
#include <array>
#include <cstdio>
#include <string>
#include <vector>

#include "core/url/url.h"

namespace orvo::desktop::platform::shell {
namespace {

constexpr std::array<std::string_view, 3> kOutsideSchemes = {"http", "https", "mailto"};

// The header fields of a mailto address that only fill in a message.
constexpr std::array<std::string_view, 5> kMailFields = {"to", "subject", "body", "cc", "bcc"};

bool same_ascii_letters(std::string_view text, std::string_view lower) {
  return std::ranges::equal(text, lower, [](char a, char b) {
    return (a >= 'A' && a <= 'Z' ? static_cast<char>(a - 'A' + 'a') : a) == b;
  });
}

std::string_view scheme_of(std::string_view uri) { return uri.substr(0, uri.find(':')); }

// A field's name as a mail program reads it: percent-decoded, any case.
bool is_mail_field(std::string_view field) {
  const std::vector<std::pair<std::string, std::string>> pairs = core::url::decode_form(field);
  if (pairs.size() != 1) return false;
  return std::ranges::any_of(
      kMailFields, [&](std::string_view name) { return same_ascii_letters(pairs.front().first, name); });
}

// "mailto:", the recipients, and the fields of `kMailFields` as written, in
// their order; the fragment and every other field are left behind.
std::string mail_address(std::string_view uri) {
  std::string_view rest = uri.substr(uri.find(':') + 1);
  rest = rest.substr(0, rest.find('#'));
  const std::size_t query = rest.find('?');
  std::string out = "mailto:";
  out += rest.substr(0, query);
  if (query == std::string_view::npos) return out;
  std::string_view fields = rest.substr(query + 1);
  char separator = '?';
  while (true) {
    const std::size_t end = fields.find('&');
    const std::string_view field = fields.substr(0, end);
    if (is_mail_field(field)) {
      out += separator;
      out += field;
      separator = '&';
    }
    if (end == std::string_view::npos) break;
    fields.remove_prefix(end + 1);
  }
  return out;
}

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

std::optional<std::string> outside_address(LinkRequest request, bool user_gesture, std::string_view uri) {
  if (request != LinkRequest::NewWindow || !user_gesture || !opens_outside(uri)) return std::nullopt;
  if (same_ascii_letters(scheme_of(uri), "mailto")) return mail_address(uri);
  return std::string(uri);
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
