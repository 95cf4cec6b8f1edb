#include "desktop/platform/shell/gtk_shell.h"

#include <glib-unix.h>
#include <gtk/gtk.h>
#include <sys/random.h>
#include <webkit2/webkit2.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <iterator>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "desktop/platform/shell/asset_protocol.h"
#include "desktop/platform/shell/context_menu.h"
#include "desktop/platform/shell/dropped_call.h"
#include "desktop/platform/shell/ipc_bridge_script.h"
#include "desktop/platform/shell/kept_answers.h"
#include "desktop/platform/shell/outside_links.h"
#include "desktop/platform/shell/script_dialogs.h"
#include "desktop/platform/transfer/offered_files.h"

namespace orvo::desktop::platform::shell {
namespace {

constexpr const char* kScheme = "orvo";
constexpr std::string_view kOrigin = "orvo://localhost/";
constexpr const char* kMessageHandler = "orvoIpc";
// The page's message that reads the next piece of a kept answer.
constexpr std::string_view kReadAnswerCommand = "plugin:ipc|read_answer";

std::string random_key() {
  unsigned char bytes[16];
  std::size_t filled = 0;
  while (filled < sizeof bytes) {
    ssize_t got = getrandom(bytes + filled, sizeof bytes - filled, 0);
    if (got > 0) filled += static_cast<std::size_t>(got);
  }
  static constexpr char kHex[] = "0123456789abcdef";
  std::string key;
  for (unsigned char byte : bytes) {
    key.push_back(kHex[byte >> 4]);
    key.push_back(kHex[byte & 15]);
  }
  return key;
}

std::string js_string(std::string_view text) { return nlohmann::json(std::string(text)).dump(); }

// The script that hands a page an event of the native side.
std::string event_script(std::string_view event, std::string_view payload_json) {
  return "window.__orvoIpcEvent && window.__orvoIpcEvent(" + js_string(event) + ", " +
         js_string(payload_json) + ");";
}

// A page whose process ended is loaded again, unless its last such reload
// was this recent: a page that brings its process down as it starts would
// otherwise load for ever.
constexpr std::chrono::seconds kReloadAfterEndPause{60};

ShellError no_window(std::string_view label) {
  return ShellError{ShellErrc::WindowNotFound, "no window labelled " + std::string(label)};
}

// The whole UTF-8 text of a string property, NUL characters included (a
// C-string read would cut it at the first one); empty when not a string.
std::string property_text(JSCValue* object, const char* name) {
  JSCValue* value = jsc_value_object_get_property(object, name);
  std::string text;
  if (value != nullptr && jsc_value_is_string(value)) {
    GBytes* bytes = jsc_value_to_string_as_bytes(value);
    gsize size = 0;
    const auto* data = static_cast<const char*>(g_bytes_get_data(bytes, &size));
    if (data != nullptr) text.assign(data, size);
    g_bytes_unref(bytes);
  }
  if (value != nullptr) g_object_unref(value);
  return text;
}

// Whether the machine offers a GPU to render with: a DRM render node. Without
// one (a container, a virtual machine, a remote or virtual X display) GL is
// Mesa's software rasteriser, and the web engine's GPU painting spends the
// first frames of every page compiling shaders on the CPU (about half a
// second for the workspace); its CPU painting is then the faster path.
bool has_render_node() {
  GDir* dir = g_dir_open("/dev/dri", 0, nullptr);
  if (dir == nullptr) return false;
  bool found = false;
  while (const char* name = g_dir_read_name(dir)) {
    if (g_str_has_prefix(name, "renderD")) {
      found = true;
      break;
    }
  }
  g_dir_close(dir);
  return found;
}

// Returns `text` to the page as the text of the reply's error: the engine
// rejects the message's promise with an Error whose message is `text`, and
// the page's bridge reads it as the reply (see ipcBridge.ts). A reply value
// would have to be made in a JavaScript context of this process, and an
// answer may come long after its message: the engine keeps one shared
// context for messages and lets it go after 10 s without one. A context kept
// for the answer then outlives the engine's hold on it and ends in this
// shell's hands beside the engine's next one, after which the engine's
// allocator now and then finds its heap corrupt ("Alloc bit not set", a
// SIGILL or SIGTRAP of its own check), in a program of the engine's API
// alone too (bench/webkit_reply_stress.c). A text reply keeps nothing of the
// engine but the reply until the answer and makes no script value here.
// Main thread only.
void answer_reply(WebKitScriptMessageReply* reply, const std::string& text) {
  // The engine reads the text as UTF-8 up to its first NUL; an answer is
  // JSON (a NUL travels escaped) and a piece ends on a character's
  // boundary, so only a fault could give anything else, which then reaches
  // the page with its bad bytes replaced rather than as no answer at all.
  if (g_utf8_validate_len(text.c_str(), text.size(), nullptr)) {
    webkit_script_message_reply_return_error_message(reply, text.c_str());
    return;
  }
  gchar* valid = g_utf8_make_valid(text.c_str(), static_cast<gssize>(text.size()));
  webkit_script_message_reply_return_error_message(reply, valid);
  g_free(valid);
}

// answer_reply, then the reference taken when the answer was deferred is
// given back. Main thread only: the reply's last reference runs the
// engine's own clean-up.
void answer_deferred_reply(WebKitScriptMessageReply* reply, const std::string& text) {
  answer_reply(reply, text);
  webkit_script_message_reply_unref(reply);
}

bool has_property(JSCValue* object, const char* name) {
  JSCValue* value = jsc_value_object_get_property(object, name);
  bool present = value != nullptr && jsc_value_is_string(value);
  if (value != nullptr) g_object_unref(value);
  return present;
}

// What the web view's own menu may offer here, named in the window's own
// language (the engine names them in the desktop's): copying, cutting,
// pasting and selecting text, and copying a link's address or an image.
// Following a link in place or opening it, an image or a frame in a new
// window, downloads, back, forward, stop and reload do nothing in a window
// that keeps its page; the engine's own undo and text styling and the
// input-method and Unicode submenus work beside the page's editor rather than
// through it; the inspector and the media items have nothing to act on.
// nullptr: not offered.
const char* context_menu_label(WebKitContextMenuAction action) {
  switch (action) {
    case WEBKIT_CONTEXT_MENU_ACTION_COPY: return "复制";
    case WEBKIT_CONTEXT_MENU_ACTION_CUT: return "剪切";
    case WEBKIT_CONTEXT_MENU_ACTION_PASTE: return "粘贴";
    case WEBKIT_CONTEXT_MENU_ACTION_PASTE_AS_PLAIN_TEXT: return "粘贴为纯文本";
    case WEBKIT_CONTEXT_MENU_ACTION_DELETE: return "删除";
    case WEBKIT_CONTEXT_MENU_ACTION_SELECT_ALL: return "全选";
    case WEBKIT_CONTEXT_MENU_ACTION_COPY_LINK_TO_CLIPBOARD: return "复制链接地址";
    case WEBKIT_CONTEXT_MENU_ACTION_COPY_IMAGE_TO_CLIPBOARD: return "复制图片";
    default: return nullptr;
  }
}

// The item that stands for `item` in the window's words: its own action
// under `label` while the engine would let it act, else an item that shows
// the label greyed out and cannot be chosen (cut, copy and delete with
// nothing selected; the engine's own item says so, and an item made anew
// from its action would be offered as if it could act).
WebKitContextMenuItem* relabelled_item(WebKitContextMenuItem* item, WebKitContextMenuAction action,
                                       const char* label) {
  GAction* engine_action = webkit_context_menu_item_get_gaction(item);
  if (engine_action == nullptr || g_action_get_enabled(engine_action))
    return webkit_context_menu_item_new_from_stock_action_with_label(action, label);
  static unsigned serial = 0;
  const std::string name = "orvo-unavailable-" + std::to_string(++serial);
  GSimpleAction* unavailable = g_simple_action_new(name.c_str(), nullptr);
  g_simple_action_set_enabled(unavailable, FALSE);
  WebKitContextMenuItem* shown =
      webkit_context_menu_item_new_from_gaction(G_ACTION(unavailable), label, nullptr);
  g_object_unref(unavailable);
  return shown;
}

// The web view's menu without the items that do nothing here (and without
// a separator at either end or next to another), the rest named as the
// window names things and enabled only where the engine would act; no menu
// at all when no item is left.
gboolean on_context_menu(WebKitWebView*, WebKitContextMenu* menu, GdkEvent*, WebKitHitTestResult*, gpointer) {
  GList* items = g_list_copy(webkit_context_menu_get_items(menu));
  bool after_item = false;
  WebKitContextMenuItem* pending_separator = nullptr;
  int position = 0;
  for (GList* node = items; node != nullptr; node = node->next) {
    auto* item = static_cast<WebKitContextMenuItem*>(node->data);
    if (webkit_context_menu_item_is_separator(item)) {
      if (!after_item || pending_separator != nullptr) {
        webkit_context_menu_remove(menu, item);
      } else {
        pending_separator = item;
        ++position;
      }
      continue;
    }
    const WebKitContextMenuAction action = webkit_context_menu_item_get_stock_action(item);
    const char* label =
        webkit_context_menu_item_get_submenu(item) == nullptr ? context_menu_label(action) : nullptr;
    if (label == nullptr) {
      webkit_context_menu_remove(menu, item);
      continue;
    }
    WebKitContextMenuItem* shown = relabelled_item(item, action, label);
    webkit_context_menu_remove(menu, item);
    webkit_context_menu_insert(menu, shown, position++);
    after_item = true;
    pending_separator = nullptr;
  }
  if (pending_separator != nullptr) webkit_context_menu_remove(menu, pending_separator);
  g_list_free(items);
  return webkit_context_menu_get_n_items(menu) == 0 ? TRUE : FALSE;
}

}  // namespace

struct GtkShell::State {
  struct Window {
    GtkShell::State* state = nullptr;
    std::string label;
    GtkWidget* window = nullptr;
    WebKitWebView* view = nullptr;
    WebKitUserContentManager* content = nullptr;
    std::optional<WindowTheme> theme;
    bool close_guard = false;
    // Its page was asked to store what it holds and close (an exit request)
    // and has done neither yet.
    bool asked_to_end = false;
    // When its page was last loaded again after its process ended.
    std::optional<std::chrono::steady_clock::time_point> reloaded_after_end;
    bool offscreen = false;
    // The address its page was loaded from: the only one it may navigate to.
    std::string page_uri;
    // The context menu its page asked for (popup_context_menu), from the
    // request until the page is told that it closed: the keys handed to it
    // that it has not been given yet (they go to it once the engine shows
    // it), the menu while it shows, and how many keys it took.
    struct MenuRequest {
      std::vector<MenuKey> keys;
      bool close_after = false;
      // Tells this request from a later one in callbacks still on their way.
      unsigned serial = 0;
      // The engine answered with a menu, which the keys go to once it shows.
      bool answered = false;
      GtkWidget* menu = nullptr;
      bool closed = false;
      std::size_t taken = 0;
    };
    std::optional<MenuRequest> menu_request;
    unsigned menu_serial = 0;
  };

  GtkShell* shell = nullptr;
  Options options;
  std::unique_ptr<AssetProtocol> protocol;
  std::string invoke_key = random_key();
  // The page's side of the bridge, completed once the run begins; calls carry
  // the invoke key, answers come back as one string, "1" or "0" followed by
  // the JSON value, or "2" and the token of an answer to read in pieces.
  std::string bridge_script;
  WebKitWebContext* context = nullptr;
  std::map<std::string, std::unique_ptr<Window>, std::less<>> windows;  // main thread only
  // A signal asked the guarded pages to end (main thread only), and the
  // source that exits once their grace is over.
  bool ending = false;
  guint ending_timeout = 0;
  // The loop is being ended (main thread only): the exit events have gone out.
  bool quitting = false;
  bool automation_claimed_main = false;
  int automation_windows = 0;
  const WindowSpec* main_spec = nullptr;
  std::size_t automation_windows_opened = 0;
  // The toolkit's own "prefer dark" value, read before a window first chose
  // a theme, so that following the system again restores it.
  std::optional<gboolean> system_prefer_dark;
  // Read once when the run begins; see has_render_node.
  bool gpu_rendering = true;
  // Answers of KeptAnswers::kMinimumBytes or more, until their page has read
  // them with kReadAnswerCommand messages (main thread only).
  KeptAnswers kept_answers{std::chrono::minutes(5)};
  // The files other applications' drags offered to each window.
  std::shared_ptr<transfer::OfferedFiles> offered_files = std::make_shared<transfer::OfferedFiles>();

  Window* find(std::string_view label) {
    auto it = windows.find(label);
    return it == windows.end() ? nullptr : it->second.get();
  }

  static void serve_asset(WebKitURISchemeRequest* request, gpointer user_data);
  static gboolean on_message(WebKitUserContentManager*, JSCValue* message, WebKitScriptMessageReply* reply,
                             gpointer user_data);
  static void on_load_changed(WebKitWebView*, WebKitLoadEvent event, gpointer user_data);
  static gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision,
                                   WebKitPolicyDecisionType type, gpointer user_data);
  static void on_drag_data_received(GtkWidget*, GdkDragContext*, gint, gint, GtkSelectionData* data, guint,
                                    guint, gpointer user_data);
  static void on_destroy(GtkWidget*, gpointer user_data);
  static void on_web_process_terminated(WebKitWebView* view, WebKitWebProcessTerminationReason reason,
                                        gpointer user_data);
  static gboolean on_ending_grace_over(gpointer user_data);
  static gboolean on_delete(GtkWidget*, GdkEvent*, gpointer user_data);
  static void on_automation_started(WebKitWebContext*, WebKitAutomationSession* session, gpointer user_data);
  static WebKitWebView* on_automation_create_view(WebKitAutomationSession*, gpointer user_data);
  static gboolean on_context_menu_request(WebKitWebView* view, WebKitContextMenu* menu, GdkEvent* event,
                                          WebKitHitTestResult* hit, gpointer user_data);
  static gboolean give_keys_to_menu(gpointer user_data);
  static void on_requested_menu_closed(GtkMenuShell* menu, gpointer user_data);
  static gboolean tell_requested_menu_closed(gpointer user_data);
  // The window's request that a callback named, if it is still the live one.
  Window::MenuRequest* requested_menu(const std::string& label, unsigned serial);
  // Ends the window's menu request: its page hears that the menu closed (or never showed).
  void end_menu_request(Window& window, bool shown);
  // Lets go of the window's menu request without a word to its page.
  static void forget_menu(Window& window);
  static gboolean on_idle(gpointer user_data);
  static gboolean on_signal(gpointer user_data);

  ShellResult<void> create(const WindowSpec& spec);
  void end_on_signal();
  // A signal's end under way and no page it asked is left to wait for: quit.
  void exit_when_pages_ended();
  // Dismisses every open dialog, delivers the exit events and ends the loop. Once.
  void quit();
};

void GtkShell::State::serve_asset(WebKitURISchemeRequest* request, gpointer user_data) {
  auto* state = static_cast<State*>(user_data);
  const char* path = webkit_uri_scheme_request_get_path(request);
  std::optional<AssetResponse> answer = state->protocol->respond(path != nullptr ? path : "/");
  if (!answer) {
    GError* error = g_error_new_literal(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, "no such asset");
    webkit_uri_scheme_request_finish_error(request, error);
    g_error_free(error);
    return;
  }
  auto* body = new std::string(std::move(answer->body));
  gsize size = body->size();
  GBytes* bytes = g_bytes_new_with_free_func(
      body->data(), size, [](gpointer owner) { delete static_cast<std::string*>(owner); }, body);
  GInputStream* stream = g_memory_input_stream_new_from_bytes(bytes);
  g_bytes_unref(bytes);
  WebKitURISchemeResponse* response = webkit_uri_scheme_response_new(stream, static_cast<gint64>(size));
  webkit_uri_scheme_response_set_content_type(response, answer->content_type.c_str());
  webkit_uri_scheme_response_set_status(response, 200, nullptr);
  SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
  if (answer->content_security_policy) {
    soup_message_headers_append(headers, "Content-Security-Policy", answer->content_security_policy->c_str());
  }
  webkit_uri_scheme_response_set_http_headers(response, headers);
  webkit_uri_scheme_request_finish_with_response(request, response);
  g_object_unref(response);
  g_object_unref(stream);
}

gboolean GtkShell::State::on_message(WebKitUserContentManager*, JSCValue* message,
                                     WebKitScriptMessageReply* reply, gpointer user_data) {
  auto* window = static_cast<Window*>(user_data);
  State* state = window->state;
  if (!jsc_value_is_object(message)) return FALSE;
  std::string key = property_text(message, "key");
  if (key != state->invoke_key) {
    std::fputs(dropped_call_line(key).c_str(), stderr);
    return FALSE;
  }
  IpcCall call;
  call.command = property_text(message, "command");
  if (call.command == kReadAnswerCommand) {
    std::string token;
    nlohmann::json body = nlohmann::json::parse(property_text(message, "json"), nullptr, false);
    if (body.is_object() && body.contains("token") && body["token"].is_string()) token = body["token"];
    answer_reply(reply, state->kept_answers.next_piece(window->label, token));
    return TRUE;
  }
  call.window_label = window->label;
  const char* uri = webkit_web_view_get_uri(window->view);
  call.local_origin = uri != nullptr && std::string_view(uri).starts_with(kOrigin);
  if (has_property(message, "raw")) {
    std::string encoded = property_text(message, "raw");
    gsize length = 0;
    guchar* bytes = g_base64_decode(encoded.c_str(), &length);
    call.body = IpcBody{IpcBody::Kind::Raw, std::string(reinterpret_cast<char*>(bytes), length)};
    g_free(bytes);
  } else {
    call.body = IpcBody{IpcBody::Kind::Json, property_text(message, "json")};
  }
  try {
    nlohmann::json headers = nlohmann::json::parse(property_text(message, "headers"), nullptr, false);
    if (headers.is_object()) {
      for (auto& [name, value] : headers.items()) {
        if (value.is_string()) call.headers.emplace_back(name, value.get<std::string>());
      }
    }
  } catch (const std::exception&) {
    // Headers are advisory; a malformed set is ignored.
  }

  // Nothing of the engine but the reply is kept until the answer, and the
  // reply is touched on the main thread only: answers may come from any
  // thread. A task dropped unrun (the loop ended) leaves the reply to the
  // process's end rather than give its last reference back off that thread.
  webkit_script_message_reply_ref(reply);
  GtkShell* shell = state->shell;
  IpcResponder respond = [state, shell, reply, label = window->label](IpcAnswer answer) {
    bool posted = false;
    if (answer.ok && answer.json.size() >= KeptAnswers::kMinimumBytes) {
      posted = shell->post([state, reply, label, json = std::move(answer.json)]() mutable {
        std::string token = random_key();
        state->kept_answers.keep(token, std::move(label), std::move(json), KeptAnswers::Clock::now());
        answer_deferred_reply(reply, "2" + token);
      });
    } else {
      // The answer's own text with its one-character status in front.
      std::string text = std::move(answer.json);
      text.insert(text.begin(), answer.ok ? '1' : '0');
      posted = shell->post([reply, text = std::move(text)] { answer_deferred_reply(reply, text); });
    }
    // After the loop ended nothing can be answered; the page is gone too.
    (void)posted;
  };
  state->shell->deliver_ipc(std::move(call), std::move(respond));
  return TRUE;
}

void GtkShell::State::on_load_changed(WebKitWebView*, WebKitLoadEvent event, gpointer user_data) {
  auto* window = static_cast<Window*>(user_data);
  if (event != WEBKIT_LOAD_STARTED && event != WEBKIT_LOAD_FINISHED) return;
  if (event == WEBKIT_LOAD_STARTED) {
    window->close_guard = false;
    window->state->kept_answers.drop_window(window->label);
  }
  try {
    window->state->shell->deliver_page_load(PageLoadEvent{window->label, event == WEBKIT_LOAD_FINISHED});
  } catch (const std::exception& error) {
    std::fprintf(stderr, "orvo-plen: page-load hook failed: %s\n", error.what());
  }
}

// A window's web view shows its own page and nothing else: a file dropped
// where the page does not take it, a script setting location.href or a link
// followed in place would otherwise replace the whole application with
// whatever the address names. The page's own reloads and moves within it
// (a fragment) stay allowed. A new window is never opened: an http, https or
// mailto link the person clicked to open in one goes to the desktop's own
// browser or mail program instead, and the view keeps its page.
gboolean GtkShell::State::on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision,
                                           WebKitPolicyDecisionType type, gpointer user_data) {
  auto* window = static_cast<Window*>(user_data);
  if (type != WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION &&
      type != WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION)
    return FALSE;
  WebKitNavigationAction* action =
      webkit_navigation_policy_decision_get_navigation_action(WEBKIT_NAVIGATION_POLICY_DECISION(decision));
  WebKitURIRequest* request = webkit_navigation_action_get_request(action);
  const char* target = request != nullptr ? webkit_uri_request_get_uri(request) : nullptr;
  const std::string_view full = target != nullptr ? std::string_view(target) : std::string_view();
  std::string_view uri = full;
  if (std::size_t hash = uri.find('#'); hash != std::string_view::npos) uri = uri.substr(0, hash);
  if (type == WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION && uri == window->page_uri) return FALSE;
  webkit_policy_decision_ignore(decision);
  // Only a click of the person's: a script cannot send them anywhere.
  const LinkRequest asked = type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION ? LinkRequest::NewWindow
                                                                                  : LinkRequest::Navigation;
  if (const std::optional<std::string> address =
          outside_address(asked, webkit_navigation_action_is_user_gesture(action) != FALSE, full)) {
    open_outside(*address);
  }
  return TRUE;
}

// The engine asks for a drag's data while it is over the view; what a drag
// from another application offers as a URI list is recorded for the reads
// the page may ask of the native side once it is dropped.
void GtkShell::State::on_drag_data_received(GtkWidget*, GdkDragContext*, gint, gint, GtkSelectionData* data,
                                            guint, guint, gpointer user_data) {
  auto* window = static_cast<Window*>(user_data);
  if (data == nullptr || gtk_selection_data_get_length(data) < 0) return;
  if (gtk_selection_data_get_target(data) != gdk_atom_intern_static_string("text/uri-list")) return;
  std::vector<std::string> uris;
  if (gchar** list = gtk_selection_data_get_uris(data); list != nullptr) {
    for (gchar** uri = list; *uri != nullptr; ++uri) uris.emplace_back(*uri);
    g_strfreev(list);
  }
  window->state->offered_files->offer(window->label, uris);
}

// A close request from the window manager. The window's handler may refuse
// it; a guarded window stays open and its page is asked, and the page closes
// it with destroy_window once it agrees.
gboolean GtkShell::State::on_delete(GtkWidget*, GdkEvent*, gpointer user_data) {
  auto* window = static_cast<Window*>(user_data);
  if (window->state->shell->deliver_window_event(window->label, WindowEvent::CloseRequested)) return TRUE;
  if (!window->close_guard) return FALSE;
  std::string script = event_script(kWindowCloseRequestedEvent, "null");
  webkit_web_view_evaluate_javascript(window->view, script.c_str(), -1, nullptr, nullptr, nullptr, nullptr,
                                      nullptr);
  return TRUE;
}

void GtkShell::State::on_destroy(GtkWidget*, gpointer user_data) {
  auto* window = static_cast<Window*>(user_data);
  State* state = window->state;
  std::string label = window->label;
  state->kept_answers.drop_window(label);
  auto it = state->windows.find(label);
  if (it != state->windows.end()) {
    forget_menu(*it->second);
    g_object_unref(it->second->content);
    state->windows.erase(it);
  }
  (void)state->shell->deliver_window_event(label, WindowEvent::Destroyed);
  if (state->windows.empty()) state->shell->request_exit();
  state->exit_when_pages_ended();
}

// The page's process ended (it crashed, ran out of memory or was killed):
// nothing is left to answer a close request, so the window closes as an
// unguarded one does, and nothing is left to wait for at an exit. What the
// page had sent on is stored by the native side all the same; a window on
// the screen loads its page again, so that the person sees the workspace
// rather than an empty window.
void GtkShell::State::on_web_process_terminated(WebKitWebView* view, WebKitWebProcessTerminationReason reason,
                                                gpointer user_data) {
  auto* window = static_cast<Window*>(user_data);
  State* state = window->state;
  window->close_guard = false;
  window->asked_to_end = false;
  state->kept_answers.drop_window(window->label);
  std::fprintf(stderr, "orvo-plen: the page of window %s ended\n", window->label.c_str());
  if (state->ending || state->shell->exit_requested()) {
    state->exit_when_pages_ended();
    return;
  }
  if (reason == WEBKIT_WEB_PROCESS_TERMINATED_BY_API || window->offscreen) return;
  const auto now = std::chrono::steady_clock::now();
  if (window->reloaded_after_end && now - *window->reloaded_after_end < kReloadAfterEndPause) return;
  window->reloaded_after_end = now;
  webkit_web_view_load_uri(view, window->page_uri.c_str());
}

// The first signal begins the end: every open dialog is dismissed as its
// cancelling answer does (the close question keeps the window's text, a file
// dialog chooses nothing), the exit counts as asked for at once, so that the
// activation listener stops and a launch meanwhile waits for this instance
// to end and starts in its place, and each guarded page is asked to store
// what it holds and close its window. A signal after that ends nothing
// early: a log-out sends SIGTERM and at once SIGHUP, and the grace bounds
// the wait.
void GtkShell::State::end_on_signal() {
  shell->open_dialogs().close_all();
  if (ending || quitting || shell->exit_requested()) return;
  ending = true;
  (void)shell->mark_exit_requested();
  shell->deliver_run_event(RunEvent{RunEventKind::ExitRequested, {}});
  const std::string script = event_script(kWindowExitRequestedEvent, "null");
  for (auto& [label, window] : windows) {
    if (!window->close_guard) continue;
    window->asked_to_end = true;
    webkit_web_view_evaluate_javascript(window->view, script.c_str(), -1, nullptr, nullptr, nullptr, nullptr,
                                        nullptr);
  }
  ending_timeout =
      g_timeout_add_seconds(static_cast<guint>(kExitRequestGrace.count()), on_ending_grace_over, this);
  exit_when_pages_ended();
}

void GtkShell::State::exit_when_pages_ended() {
  if (!ending) return;
  for (auto& [label, window] : windows)
    if (window->asked_to_end) return;
  // After the window's own destruction (this may run inside it), as an exit asked for is.
  (void)shell->post([this] { quit(); });
}

gboolean GtkShell::State::on_ending_grace_over(gpointer user_data) {
  auto* state = static_cast<State*>(user_data);
  state->ending_timeout = 0;
  state->quit();
  return G_SOURCE_REMOVE;
}

void GtkShell::State::quit() {
  if (quitting) return;
  quitting = true;
  if (ending_timeout != 0) g_source_remove(std::exchange(ending_timeout, 0));
  // A dialog's own loop would keep the application's from ending.
  shell->open_dialogs().close_all();
  if (!ending) shell->deliver_run_event(RunEvent{RunEventKind::ExitRequested, {}});
  shell->deliver_run_event(RunEvent{RunEventKind::Exit, {}});
  gtk_main_quit();
}

void GtkShell::State::on_automation_started(WebKitWebContext*, WebKitAutomationSession* session,
                                            gpointer user_data) {
  auto* state = static_cast<State*>(user_data);
  WebKitApplicationInfo* info = webkit_application_info_new();
  webkit_application_info_set_name(info, state->options.application_name.c_str());
  webkit_automation_session_set_application_info(session, info);
  webkit_application_info_unref(info);
  g_signal_connect(session, "create-web-view", G_CALLBACK(on_automation_create_view), state);
}

// The driver's first browsing context is the main window itself; later ones
// get windows of their own, whose labels no permission grants anything.
WebKitWebView* GtkShell::State::on_automation_create_view(WebKitAutomationSession*, gpointer user_data) {
  auto* state = static_cast<State*>(user_data);
  if (!state->automation_claimed_main) {
    if (Window* main = state->find("main"); main != nullptr) {
      state->automation_claimed_main = true;
      return main->view;
    }
  }
  const std::vector<WindowSpec>& configured = state->options.automation_windows;
  while (state->automation_windows_opened < configured.size()) {
    WindowSpec spec = configured[state->automation_windows_opened++];
    // The page may have created the window already (the quick-capture panel
    // is preloaded hidden): the driver gets that one, shown.
    if (Window* existing = state->find(spec.label); existing != nullptr) {
      gtk_widget_show_all(existing->window);
      return existing->view;
    }
    spec.visible = true;
    if (!state->create(spec)) return nullptr;
    return state->find(spec.label)->view;
  }
  WindowSpec spec;
  if (state->main_spec != nullptr) spec = *state->main_spec;
  spec.label = "automation-" + std::to_string(++state->automation_windows);
  spec.visible = true;
  if (!state->create(spec)) return nullptr;
  return state->find(spec.label)->view;
}

namespace {

// Names a window's menu request in a callback that may outlive it.
struct RequestedMenu {
  GtkShell::State* state = nullptr;
  std::string label;
  unsigned serial = 0;
};

}  // namespace

GtkShell::State::Window::MenuRequest* GtkShell::State::requested_menu(const std::string& label,
                                                                      unsigned serial) {
  Window* window = find(label);
  if (window == nullptr || !window->menu_request || window->menu_request->serial != serial) return nullptr;
  return &*window->menu_request;
}

void GtkShell::State::forget_menu(Window& window) {
  if (!window.menu_request) return;
  GtkWidget*& menu = window.menu_request->menu;
  if (menu != nullptr) {
    g_signal_handlers_disconnect_matched(menu, G_SIGNAL_MATCH_FUNC, 0, 0, nullptr,
                                         reinterpret_cast<gpointer>(on_requested_menu_closed), nullptr);
    g_object_remove_weak_pointer(G_OBJECT(menu), reinterpret_cast<gpointer*>(&menu));
  }
  window.menu_request.reset();
}

void GtkShell::State::end_menu_request(Window& window, bool shown) {
  if (!window.menu_request) return;
  const nlohmann::json payload{{"shown", shown}, {"taken", window.menu_request->taken}};
  forget_menu(window);
  (void)shell->emit_to(window.label, kContextMenuClosedEvent, payload.dump());
}

// The window's own menu (on_context_menu), and for a menu its page asked for,
// the keys it handed: they go to the menu once the engine has shown it.
gboolean GtkShell::State::on_context_menu_request(WebKitWebView* view, WebKitContextMenu* menu,
                                                  GdkEvent* event, WebKitHitTestResult* hit,
                                                  gpointer user_data) {
  auto* window = static_cast<Window*>(user_data);
  const gboolean withheld = on_context_menu(view, menu, event, hit, nullptr);
  Window::MenuRequest* request = window->menu_request ? &*window->menu_request : nullptr;
  if (request == nullptr || request->answered) return withheld;
  if (withheld) {
    window->state->end_menu_request(*window, false);
    return withheld;
  }
  request->answered = true;
  g_idle_add(give_keys_to_menu, new RequestedMenu{window->state, window->label, request->serial});
  return withheld;
}

gboolean GtkShell::State::give_keys_to_menu(gpointer user_data) {
  std::unique_ptr<RequestedMenu> requested(static_cast<RequestedMenu*>(user_data));
  Window::MenuRequest* request = requested->state->requested_menu(requested->label, requested->serial);
  if (request == nullptr) return G_SOURCE_REMOVE;
  Window* window = requested->state->find(requested->label);
  GtkWidget* menu = shown_context_menu(GTK_WIDGET(window->view));
  if (menu == nullptr) {
    requested->state->end_menu_request(*window, false);
    return G_SOURCE_REMOVE;
  }
  // From now on its closing, however it comes (a key given here, the person), ends the request.
  request->menu = menu;
  g_object_add_weak_pointer(G_OBJECT(menu), reinterpret_cast<gpointer*>(&request->menu));
  g_signal_connect_data(
      menu, "deactivate", G_CALLBACK(on_requested_menu_closed), requested.release(),
      [](gpointer data, GClosure*) { delete static_cast<RequestedMenu*>(data); }, G_CONNECT_AFTER);
  request->taken += give_menu_keys(menu, std::exchange(request->keys, {}));
  if (request->close_after && !request->closed && shown_context_menu(GTK_WIDGET(window->view)) == menu)
    gtk_menu_shell_cancel(GTK_MENU_SHELL(menu));
  return G_SOURCE_REMOVE;
}

// The menu closes before the item chosen in it acts: the page is told after
// this round of the main loop, once the item's action has gone to the page.
void GtkShell::State::on_requested_menu_closed(GtkMenuShell* menu, gpointer user_data) {
  const auto* requested = static_cast<const RequestedMenu*>(user_data);
  if (Window::MenuRequest* request = requested->state->requested_menu(requested->label, requested->serial))
    request->closed = true;
  g_idle_add(tell_requested_menu_closed, new RequestedMenu(*requested));
  g_signal_handlers_disconnect_by_func(menu, reinterpret_cast<gpointer>(on_requested_menu_closed), user_data);
}

gboolean GtkShell::State::tell_requested_menu_closed(gpointer user_data) {
  std::unique_ptr<RequestedMenu> requested(static_cast<RequestedMenu*>(user_data));
  if (requested->state->requested_menu(requested->label, requested->serial) == nullptr)
    return G_SOURCE_REMOVE;
  requested->state->end_menu_request(*requested->state->find(requested->label), true);
  return G_SOURCE_REMOVE;
}

gboolean GtkShell::State::on_idle(gpointer user_data) {
  static_cast<GtkShell*>(user_data)->run_posted_tasks();
  return G_SOURCE_REMOVE;
}

gboolean GtkShell::State::on_signal(gpointer user_data) {
  static_cast<State*>(user_data)->end_on_signal();
  return G_SOURCE_CONTINUE;
}

ShellResult<void> GtkShell::State::create(const WindowSpec& spec) {
  if (find(spec.label) != nullptr) {
    return std::unexpected(
        ShellError{ShellErrc::WindowExists, "a window labelled " + spec.label + " exists"});
  }
  auto window = std::make_unique<Window>();
  window->state = this;
  window->label = spec.label;
  window->content = webkit_user_content_manager_new();
  WebKitUserScript* script =
      webkit_user_script_new(bridge_script.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                             WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
  webkit_user_content_manager_add_script(window->content, script);
  webkit_user_script_unref(script);
  g_signal_connect(window->content, "script-message-with-reply-received::orvoIpc", G_CALLBACK(on_message),
                   window.get());
  webkit_user_content_manager_register_script_message_handler_with_reply(window->content, kMessageHandler,
                                                                         nullptr);

  window->view = WEBKIT_WEB_VIEW(
      g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context, "user-content-manager", window->content,
                   "is-controlled-by-automation", options.automation ? TRUE : FALSE, nullptr));
  if (!gpu_rendering) {
    webkit_settings_set_hardware_acceleration_policy(webkit_web_view_get_settings(window->view),
                                                     WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER);
  }
  g_signal_connect(window->view, "load-changed", G_CALLBACK(on_load_changed), window.get());
  g_signal_connect(window->view, "decide-policy", G_CALLBACK(on_decide_policy), window.get());
  g_signal_connect(window->view, "drag-data-received", G_CALLBACK(on_drag_data_received), window.get());
  g_signal_connect(window->view, "context-menu", G_CALLBACK(on_context_menu_request), window.get());
  g_signal_connect(window->view, "web-process-terminated", G_CALLBACK(on_web_process_terminated),
                   window.get());
  window->offscreen = spec.offscreen;

  window->window = spec.offscreen ? gtk_offscreen_window_new() : gtk_window_new(GTK_WINDOW_TOPLEVEL);
  GtkWindow* gtk_window = GTK_WINDOW(window->window);
  // An off-screen window has the size it is asked for: nothing else sizes it.
  if (spec.offscreen) gtk_widget_set_size_request(window->window, spec.size.width, spec.size.height);
  gtk_window_set_title(gtk_window, spec.title.c_str());
  gtk_window_set_default_size(gtk_window, spec.size.width, spec.size.height);
  if (spec.min_size) {
    GdkGeometry hints{};
    hints.min_width = spec.min_size->width;
    hints.min_height = spec.min_size->height;
    gtk_window_set_geometry_hints(gtk_window, nullptr, &hints, GDK_HINT_MIN_SIZE);
  }
  gtk_window_set_resizable(gtk_window, spec.resizable ? TRUE : FALSE);
  gtk_window_set_deletable(gtk_window, spec.closable ? TRUE : FALSE);
  gtk_window_set_decorated(gtk_window, spec.decorations ? TRUE : FALSE);
  gtk_window_set_keep_above(gtk_window, spec.always_on_top ? TRUE : FALSE);
  gtk_window_set_skip_taskbar_hint(gtk_window, spec.skip_taskbar ? TRUE : FALSE);
  gtk_window_set_skip_pager_hint(gtk_window, spec.skip_taskbar ? TRUE : FALSE);
  gtk_window_set_focus_on_map(gtk_window, spec.focus ? TRUE : FALSE);
  if (spec.center) gtk_window_set_position(gtk_window, GTK_WIN_POS_CENTER);
  // Under automation the driver answers the page's prompts, through the
  // engine's own dialogs.
  if (!options.automation)
    show_script_dialogs_natively(window->view, gtk_window, options.application_name, shell->open_dialogs());
  gtk_container_add(GTK_CONTAINER(window->window), GTK_WIDGET(window->view));
  gtk_widget_show(GTK_WIDGET(window->view));
  g_signal_connect(window->window, "destroy", G_CALLBACK(on_destroy), window.get());
  g_signal_connect(window->window, "delete-event", G_CALLBACK(on_delete), window.get());

  std::string uri = std::string(kOrigin) + spec.url;
  window->page_uri = uri;
  Window* raw = window.get();
  windows.emplace(spec.label, std::move(window));
  webkit_web_view_load_uri(raw->view, uri.c_str());
  // An off-screen window is "shown" so that it lays out and paints; it
  // never reaches a screen.
  if (spec.visible || spec.offscreen) gtk_widget_show_all(raw->window);
  return {};
}

GtkShell::GtkShell(Options options) : m_state(std::make_unique<State>()) {
  m_state->shell = this;
  m_state->options = std::move(options);
  m_state->protocol =
      std::make_unique<AssetProtocol>(*m_state->options.assets, m_state->options.content_security_policy);
  manage(m_state->offered_files);
}

GtkShell::~GtkShell() { stop_dispatch(); }

void GtkShell::wake_main_loop() { g_idle_add_full(G_PRIORITY_DEFAULT, State::on_idle, this, nullptr); }

int GtkShell::run(RunEventHandler handler) {
  become_main_thread();
  m_run_event_handler = std::move(handler);
  if (!gtk_init_check(nullptr, nullptr)) {
    std::fprintf(stderr, "orvo-plen: cannot open a display\n");
    close_main_queue();
    return 1;
  }
  State& state = *m_state;
  auto bridge = ipc_bridge_script(*state.options.assets, state.invoke_key, state.options.automation);
  if (!bridge) {
    std::fprintf(stderr, "orvo-plen: %s\n", bridge.error().message.c_str());
    close_main_queue();
    return 1;
  }
  state.bridge_script = std::move(*bridge);
  std::string data_dir = (state.options.web_data_dir / "data").string();
  std::string cache_dir = (state.options.web_data_dir / "cache").string();
  WebKitWebsiteDataManager* data = webkit_website_data_manager_new(
      "base-data-directory", data_dir.c_str(), "base-cache-directory", cache_dir.c_str(), nullptr);
  state.context = webkit_web_context_new_with_website_data_manager(data);
  state.gpu_rendering = has_render_node();
  g_object_unref(data);
  webkit_web_context_register_uri_scheme(state.context, kScheme, State::serve_asset, &state, nullptr);
  WebKitSecurityManager* security = webkit_web_context_get_security_manager(state.context);
  webkit_security_manager_register_uri_scheme_as_secure(security, kScheme);
  webkit_security_manager_register_uri_scheme_as_cors_enabled(security, kScheme);
  if (state.options.automation) {
    webkit_web_context_set_automation_allowed(state.context, TRUE);
    g_signal_connect(state.context, "automation-started", G_CALLBACK(State::on_automation_started), &state);
  }
  g_unix_signal_add(SIGINT, State::on_signal, &state);
  g_unix_signal_add(SIGTERM, State::on_signal, &state);
  g_unix_signal_add(SIGHUP, State::on_signal, &state);

  for (const WindowSpec& spec : startup_windows()) {
    if (spec.label == "main") state.main_spec = &spec;
    if (auto created = state.create(spec); !created) {
      std::fprintf(stderr, "orvo-plen: %s\n", created.error().message.c_str());
      close_main_queue();
      return 1;
    }
  }
  if (auto setup = run_setup(); !setup) {
    std::fprintf(stderr, "orvo-plen: %s\n", setup.error().c_str());
    close_main_queue();
    return 101;
  }
  (void)post_run_event(RunEvent{RunEventKind::Ready, {}});
  gtk_main();
  if (state.ending_timeout != 0) g_source_remove(std::exchange(state.ending_timeout, 0));
  run_posted_tasks();
  close_main_queue();
  stop_dispatch();
  for (auto& [label, window] : state.windows) {
    g_signal_handlers_disconnect_by_data(window->window, window.get());
  }
  return exit_status();
}

// While a signal's end is under way the exit is asked for already: the pages
// it asked (the main window's page closing its window ends here too) are
// waited for, within the grace.
void GtkShell::request_exit() {
  if (mark_exit_requested()) return;
  bool posted = post([this] { m_state->quit(); });
  (void)posted;
}

ShellResult<void> GtkShell::create_window(const WindowSpec& spec) {
  return call_on_main<void>([this, spec]() { return m_state->create(spec); });
}

bool GtkShell::has_window(std::string_view label) {
  auto found = call_on_main<bool>(
      [this, label = std::string(label)]() -> ShellResult<bool> { return m_state->find(label) != nullptr; });
  return found && *found;
}

ShellResult<void> GtkShell::show_window(std::string_view label) {
  return call_on_main<void>([this, label = std::string(label)]() -> ShellResult<void> {
    State::Window* window = m_state->find(label);
    if (window == nullptr) return std::unexpected(no_window(label));
    gtk_widget_show_all(window->window);
    return {};
  });
}

ShellResult<void> GtkShell::hide_window(std::string_view label) {
  return call_on_main<void>([this, label = std::string(label)]() -> ShellResult<void> {
    State::Window* window = m_state->find(label);
    if (window == nullptr) return std::unexpected(no_window(label));
    gtk_widget_hide(window->window);
    return {};
  });
}

ShellResult<void> GtkShell::unminimize_window(std::string_view label) {
  return call_on_main<void>([this, label = std::string(label)]() -> ShellResult<void> {
    State::Window* window = m_state->find(label);
    if (window == nullptr) return std::unexpected(no_window(label));
    gtk_window_deiconify(GTK_WINDOW(window->window));
    return {};
  });
}

ShellResult<void> GtkShell::focus_window(std::string_view label) {
  return call_on_main<void>([this, label = std::string(label)]() -> ShellResult<void> {
    State::Window* window = m_state->find(label);
    if (window == nullptr) return std::unexpected(no_window(label));
    gtk_window_present(GTK_WINDOW(window->window));
    return {};
  });
}

ShellResult<void> GtkShell::destroy_window(std::string_view label) {
  return call_on_main<void>([this, label = std::string(label)]() -> ShellResult<void> {
    State::Window* window = m_state->find(label);
    if (window == nullptr) return std::unexpected(no_window(label));
    gtk_widget_destroy(window->window);
    return {};
  });
}

ShellResult<void> GtkShell::set_webview_zoom(std::string_view label, double factor) {
  return call_on_main<void>([this, label = std::string(label), factor]() -> ShellResult<void> {
    State::Window* window = m_state->find(label);
    if (window == nullptr) return std::unexpected(no_window(label));
    webkit_web_view_set_zoom_level(window->view, factor);
    return {};
  });
}

ShellResult<void> GtkShell::start_dragging(std::string_view label) {
  return call_on_main<void>([this, label = std::string(label)]() -> ShellResult<void> {
    State::Window* window = m_state->find(label);
    if (window == nullptr) return std::unexpected(no_window(label));
    GdkDisplay* display = gtk_widget_get_display(window->window);
    GdkSeat* seat = display != nullptr ? gdk_display_get_default_seat(display) : nullptr;
    GdkDevice* pointer = seat != nullptr ? gdk_seat_get_pointer(seat) : nullptr;
    if (pointer == nullptr)
      return std::unexpected(ShellError{ShellErrc::Platform, "no pointer to drag with"});
    int x = 0;
    int y = 0;
    gdk_device_get_position(pointer, nullptr, &x, &y);
    gtk_window_begin_move_drag(GTK_WINDOW(window->window), 1, x, y, GDK_CURRENT_TIME);
    return {};
  });
}

ShellResult<void> GtkShell::popup_context_menu(std::string_view label, std::vector<MenuKey> keys,
                                               bool close_after) {
  return call_on_main<void>(
      [this, label = std::string(label), keys = std::move(keys), close_after]() mutable -> ShellResult<void> {
        State::Window* window = m_state->find(label);
        if (window == nullptr) return std::unexpected(no_window(label));
        // An earlier request is over: a newer one replaces it (one the engine
        // never answered with a menu, because the page kept its
        // "contextmenu" event, showed none).
        if (window->menu_request) m_state->end_menu_request(*window, window->menu_request->menu != nullptr);
        State::Window::MenuRequest request;
        request.keys = std::move(keys);
        request.close_after = close_after;
        request.serial = ++window->menu_serial;
        window->menu_request = std::move(request);
        // What the toolkit does for the Menu key: the engine asks the page,
        // then shows the menu at the caret or selection.
        gboolean handled = FALSE;
        g_signal_emit_by_name(window->view, "popup-menu", &handled);
        if (handled == FALSE && window->menu_request && !window->menu_request->answered)
          m_state->end_menu_request(*window, false);
        return {};
      });
}

ShellResult<void> GtkShell::give_context_menu_keys(std::string_view label, std::vector<MenuKey> keys) {
  return call_on_main<void>(
      [this, label = std::string(label), keys = std::move(keys)]() mutable -> ShellResult<void> {
        State::Window* window = m_state->find(label);
        if (window == nullptr) return std::unexpected(no_window(label));
        if (!window->menu_request || window->menu_request->closed) return {};
        State::Window::MenuRequest& request = *window->menu_request;
        if (request.menu == nullptr) {
          // Not showing yet: the keys wait with those handed before them.
          std::move(keys.begin(), keys.end(), std::back_inserter(request.keys));
          return {};
        }
        request.taken += give_menu_keys(request.menu, keys);
        return {};
      });
}

ShellResult<void> GtkShell::toggle_maximize(std::string_view label) {
  return call_on_main<void>([this, label = std::string(label)]() -> ShellResult<void> {
    State::Window* window = m_state->find(label);
    if (window == nullptr) return std::unexpected(no_window(label));
    GtkWindow* gtk_window = GTK_WINDOW(window->window);
    if (!gtk_window_get_resizable(gtk_window)) return {};
    if (gtk_window_is_maximized(gtk_window))
      gtk_window_unmaximize(gtk_window);
    else
      gtk_window_maximize(gtk_window);
    return {};
  });
}

ShellResult<void> GtkShell::set_close_guard(std::string_view label, bool guarded) {
  return call_on_main<void>([this, label = std::string(label), guarded]() -> ShellResult<void> {
    State::Window* window = m_state->find(label);
    if (window == nullptr) return std::unexpected(no_window(label));
    window->close_guard = guarded;
    return {};
  });
}

namespace {

// One print of a page to a PDF file: the width is measured in the page
// first, then WebKit's print operation writes the file through GTK's
// "Print to File" backend.
struct PrintJob {
  WebKitWebView* view = nullptr;  // a reference of its own
  PdfPrintRequest request;
  PdfPrintDone done;
  std::string failure;

  ~PrintJob() { g_object_unref(view); }

  void finish(std::expected<void, std::string> outcome) {
    if (done) std::exchange(done, nullptr)(std::move(outcome));
  }
};

// The failure is reported at once; "finished", which follows, frees the job.
void print_failed(WebKitPrintOperation*, GError* error, gpointer user_data) {
  auto* job = static_cast<PrintJob*>(user_data);
  job->failure = error != nullptr && error->message != nullptr ? error->message : "printing failed";
  job->finish(std::unexpected(job->failure));
}

void print_finished(WebKitPrintOperation* operation, gpointer user_data) {
  std::unique_ptr<PrintJob> job(static_cast<PrintJob*>(user_data));
  g_signal_handlers_disconnect_by_data(operation, job.get());
  g_object_unref(operation);
  if (!job->failure.empty()) {
    job->finish(std::unexpected(job->failure));
    return;
  }
  job->finish({});
}

void start_print(std::unique_ptr<PrintJob> job, double content_width) {
  double columns = static_cast<double>(print_columns(content_width, job->request.column_width));
  GtkPrintSettings* settings = gtk_print_settings_new();
  gtk_print_settings_set_printer(settings, "Print to File");
  gtk_print_settings_set(settings, GTK_PRINT_SETTINGS_OUTPUT_FILE_FORMAT, "pdf");
  gchar* uri = g_filename_to_uri(job->request.path.c_str(), nullptr, nullptr);
  if (uri == nullptr) {
    g_object_unref(settings);
    job->finish(std::unexpected(std::string("the PDF path cannot be a file URI")));
    return;
  }
  gtk_print_settings_set(settings, GTK_PRINT_SETTINGS_OUTPUT_URI, uri);
  g_free(uri);
  GtkPaperSize* paper =
      gtk_paper_size_new_custom("orvo-export", "orvo-export", columns * job->request.column_width,
                                job->request.height, GTK_UNIT_POINTS);
  GtkPageSetup* setup = gtk_page_setup_new();
  gtk_page_setup_set_orientation(setup, GTK_PAGE_ORIENTATION_PORTRAIT);
  gtk_page_setup_set_paper_size(setup, paper);
  gtk_page_setup_set_top_margin(setup, 0, GTK_UNIT_POINTS);
  gtk_page_setup_set_bottom_margin(setup, 0, GTK_UNIT_POINTS);
  gtk_page_setup_set_left_margin(setup, 0, GTK_UNIT_POINTS);
  gtk_page_setup_set_right_margin(setup, 0, GTK_UNIT_POINTS);
  gtk_paper_size_free(paper);
  WebKitPrintOperation* operation = webkit_print_operation_new(job->view);
  webkit_print_operation_set_print_settings(operation, settings);
  webkit_print_operation_set_page_setup(operation, setup);
  g_object_unref(settings);
  g_object_unref(setup);
  PrintJob* raw = job.release();
  g_signal_connect(operation, "failed", G_CALLBACK(print_failed), raw);
  g_signal_connect(operation, "finished", G_CALLBACK(print_finished), raw);
  webkit_print_operation_print(operation);
}

void measured(GObject* source, GAsyncResult* result, gpointer user_data) {
  std::unique_ptr<PrintJob> job(static_cast<PrintJob*>(user_data));
  GError* error = nullptr;
  JSCValue* value = webkit_web_view_evaluate_javascript_finish(WEBKIT_WEB_VIEW(source), result, &error);
  if (value == nullptr) {
    std::string text = error != nullptr && error->message != nullptr ? error->message : "no answer";
    if (error != nullptr) g_error_free(error);
    job->finish(std::unexpected("the page's width could not be measured: " + text));
    return;
  }
  double width = jsc_value_is_number(value) ? jsc_value_to_double(value) : 0;
  g_object_unref(value);
  start_print(std::move(job), width);
}

}  // namespace

ShellResult<void> GtkShell::print_to_pdf(std::string_view label, PdfPrintRequest request, PdfPrintDone done) {
  State::Window* window = m_state->find(label);
  if (window == nullptr) return std::unexpected(no_window(label));
  auto job = std::make_unique<PrintJob>();
  job->view = WEBKIT_WEB_VIEW(g_object_ref(window->view));
  job->request = std::move(request);
  job->done = std::move(done);
  // The content's width: the document's, which includes the columns that
  // overflow the page to the right, in CSS pixels (the engine answers the
  // root's scroll width in device pixels, its zoom applied).
  static constexpr char kMeasure[] =
      "document.documentElement.scrollWidth / "
      "(parseFloat(getComputedStyle(document.documentElement).zoom) || 1)";
  WebKitWebView* view = job->view;
  webkit_web_view_evaluate_javascript(view, kMeasure, -1, nullptr, nullptr, nullptr, measured, job.release());
  return {};
}

ShellResult<WindowState> GtkShell::window_state(std::string_view label) {
  return call_on_main<WindowState>([this, label = std::string(label)]() -> ShellResult<WindowState> {
    State::Window* window = m_state->find(label);
    if (window == nullptr) return std::unexpected(no_window(label));
    WindowState result;
    GtkWindow* gtk_window = GTK_WINDOW(window->window);
    result.visible = gtk_widget_get_visible(window->window);
    result.focused = gtk_window_is_active(gtk_window);
    GdkWindow* gdk = gtk_widget_get_window(window->window);
    result.minimized = gdk != nullptr && (gdk_window_get_state(gdk) & GDK_WINDOW_STATE_ICONIFIED) != 0;
    result.maximized = gtk_window_is_maximized(gtk_window);
    gtk_window_get_size(gtk_window, &result.size.width, &result.size.height);
    return result;
  });
}

ShellResult<void> GtkShell::set_window_theme(std::string_view label, std::optional<WindowTheme> theme) {
  return call_on_main<void>([this, label = std::string(label), theme]() -> ShellResult<void> {
    State::Window* window = m_state->find(label);
    if (window == nullptr) return std::unexpected(no_window(label));
    window->theme = theme;
    GtkSettings* settings = gtk_settings_get_default();
    if (settings == nullptr) {
      return std::unexpected(ShellError{ShellErrc::Platform, "the toolkit has no settings to theme"});
    }
    if (!m_state->system_prefer_dark) {
      gboolean prefer_dark = FALSE;
      g_object_get(settings, "gtk-application-prefer-dark-theme", &prefer_dark, nullptr);
      m_state->system_prefer_dark = prefer_dark;
    }
    gboolean prefer_dark =
        theme ? (*theme == WindowTheme::Dark ? TRUE : FALSE) : *m_state->system_prefer_dark;
    // Setting the property reloads the toolkit's whole theme on the main
    // thread (tens of milliseconds) even when the value stays the same, and
    // every page asks again at start-up, on focus and on page show: only a
    // change is written.
    gboolean current = FALSE;
    g_object_get(settings, "gtk-application-prefer-dark-theme", &current, nullptr);
    if ((current != FALSE) != (prefer_dark != FALSE)) {
      g_object_set(settings, "gtk-application-prefer-dark-theme", prefer_dark, nullptr);
    }
    return {};
  });
}

ShellResult<std::optional<WindowTheme>> GtkShell::window_theme(std::string_view label) {
  return call_on_main<std::optional<WindowTheme>>(
      [this, label = std::string(label)]() -> ShellResult<std::optional<WindowTheme>> {
        State::Window* window = m_state->find(label);
        if (window == nullptr) return std::unexpected(no_window(label));
        return window->theme;
      });
}

ShellResult<void> GtkShell::emit(std::string_view event, std::string_view payload_json) {
  std::string script = event_script(event, payload_json);
  return call_on_main<void>([this, script = std::move(script)]() -> ShellResult<void> {
    for (auto& [label, window] : m_state->windows) {
      webkit_web_view_evaluate_javascript(window->view, script.c_str(), -1, nullptr, nullptr, nullptr,
                                          nullptr, nullptr);
    }
    return {};
  });
}

ShellResult<void> GtkShell::emit_to(std::string_view label, std::string_view event,
                                    std::string_view payload_json) {
  std::string script = event_script(event, payload_json);
  return call_on_main<void>(
      [this, label = std::string(label), script = std::move(script)]() -> ShellResult<void> {
        State::Window* window = m_state->find(label);
        if (window == nullptr) return std::unexpected(no_window(label));
        webkit_web_view_evaluate_javascript(window->view, script.c_str(), -1, nullptr, nullptr, nullptr,
                                            nullptr, nullptr);
        return {};
      });
}

}  // namespace orvo::desktop::platform::shell
