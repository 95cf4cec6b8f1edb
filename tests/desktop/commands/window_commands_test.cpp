// The window facilities and the guest session, called as the pages call them.

#include <gtest/gtest.h>

#include <limits>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "desktop/platform/shell/in_process_shell.h"
#include "tests/desktop/support/command_shell.h"
#include "tests/support/result_assertions.h"

namespace orvo::desktop::commands {
namespace {

using platform::shell::IpcAnswer;
using platform::shell::kWindowCloseRequestedEvent;
using platform::shell::WindowSpec;

// Both windows exist before a test body runs, so a call can be made from either label and a
// refusal can be checked against the window it named. Each test, and in the exit test each row,
// builds its own object, so zoom, menu requests and close guards start fresh.
class WindowShell : public testing::CommandShell {
 public:
  WindowShell() : CommandShell({}) {
    for (const char* label : {"main", "quick-capture"}) {
      WindowSpec spec;
      spec.label = label;
      EXPECT_TRUE(shell.create_window(spec).has_value());
    }
  }
  // Each comparison adds 0 or 1. The count runs over everything events_of returns and nothing here
  // resets it, so the guard test expects 1 after the first held close and 2 after the second.
  int close_requests(std::string_view label) {
    int count = 0;
    for (const auto& event : shell.events_of(label)) count += event.name == kWindowCloseRequestedEvent;
    return count;
  }
};

TEST(WindowCommands, ZoomActsOnTheCallersWindowWithinBounds) {
  WindowShell app;
  struct Case {
    const char* window;
    const char* arguments;
    bool ok;
    double zoom;
  };
  // The rows share one shell and must stay in this order: the first sets 1.2, the second 0.8, and
  // the refused ones expect that 0.8 to be left alone. The second row also shows that a missing
  // label means the calling window.
  const Case cases[] = {
      {"main", R"({"label":"main","value":1.2})", true, 1.2},
      {"main", R"({"value":0.8})", true, 0.8},
      {"main", R"({"label":"quick-capture","value":1.5})", false, 0.8},
      {"main", R"({"label":"main","value":0})", false, 0.8},
      {"main", R"({"label":"main","value":9})", false, 0.8},
      {"main", R"({"label":"main","value":"1.1"})", false, 0.8},
      {"quick-capture", R"({"label":"quick-capture","value":1.1})", false, 0.8},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.arguments);
    IpcAnswer answer = app.call("plugin:webview|set_webview_zoom", c.arguments, c.window);
    EXPECT_EQ(answer.ok, c.ok) << answer.json;
    EXPECT_DOUBLE_EQ(VALUE_OR_FAIL(app.shell.zoom_of("main")), c.zoom);
  }
}

TEST(WindowCommands, TheContextMenuOpensForTheMainWindowWithTheKeysNamedAsThePageNamesThem) {
  WindowShell app;
  using Key = platform::shell::MenuKey;
  struct Case {
    const char* window;
    const char* arguments;
    bool ok;
    std::vector<Key> keys;
  };
  // Modifier prefixes become flags in the order shift, ctrl, alt, and what remains is the key
  // name. "Ctrl++" gives "+" with ctrl set, while "Shift+" has no name after its prefix and so
  // stays whole as the key. An empty list is accepted; an empty name, a missing closeAfter or a
  // bare string for keys is refused.
  const Case cases[] = {
      {"main",
       R"({"label":"main","keys":["ArrowDown","Shift+F10","Ctrl+Alt+Shift+Enter","Ctrl++"," ","я"],"closeAfter":true})",
       true,
       {{"ArrowDown"}, {"F10", true}, {"Enter", true, true, true}, {"+", false, true}, {" "}, {"я"}}},
      {"main", R"({"keys":[],"closeAfter":false})", true, {}},
      {"main", R"({"keys":["Shift+"],"closeAfter":false})", true, {{"Shift+"}}},
      {"main", R"({"keys":[""],"closeAfter":false})", false, {}},
      {"main", R"({"keys":["Escape"]})", false, {}},
      {"main", R"({"keys":"Escape","closeAfter":false})", false, {}},
      {"main", R"({"label":"quick-capture","keys":["Escape"],"closeAfter":false})", false, {}},
      {"quick-capture", R"({"keys":["Escape"],"closeAfter":false})", false, {}},
  };
  // The shell keeps earlier requests, so this running total tells whether a row added one: an
  // accepted row must raise the size by one and a refused row must leave it.
  std::size_t opened = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.arguments);
    IpcAnswer answer = app.call("plugin:webview|popup_context_menu", c.arguments, c.window);
    EXPECT_EQ(answer.ok, c.ok) << answer.json;
    const auto requests = VALUE_OR_FAIL(app.shell.menu_requests_of("main"));
    ASSERT_EQ(requests.size(), opened + (c.ok ? 1 : 0));
    if (!c.ok) continue;
    EXPECT_EQ(requests.back().keys, c.keys);
    // The expected flag is read from the argument text itself, which works as long as no key in an
    // accepted row contains "true".
    EXPECT_EQ(requests.back().close_after,
              std::string_view(c.arguments).find("true") != std::string_view::npos);
    ++opened;
  }
  EXPECT_TRUE(VALUE_OR_FAIL(app.shell.menu_requests_of("quick-capture")).empty());
}

TEST(WindowCommands, KeysTypedAfterAContextMenuRequestGoToThatMenuAfterTheKeysItWasHanded) {
  WindowShell app;
  using Key = platform::shell::MenuKey;
  // Without a request nothing is asked of the shell's menu.
  EXPECT_TRUE(app.call("plugin:webview|give_context_menu_keys", R"({"keys":["ArrowDown"]})", "main").ok);
  EXPECT_TRUE(VALUE_OR_FAIL(app.shell.menu_requests_of("main")).empty());
  ASSERT_TRUE(
      app.call("plugin:webview|popup_context_menu", R"({"keys":["ArrowDown"],"closeAfter":false})", "main")
          .ok);
  for (const char* arguments :
       {R"({"keys":["ArrowDown","Enter"]})", R"({"label":"main","keys":["Shift+F10"]})"}) {
    IpcAnswer answer = app.call("plugin:webview|give_context_menu_keys", arguments, "main");
    EXPECT_TRUE(answer.ok) << answer.json;
  }
  const auto requests = VALUE_OR_FAIL(app.shell.menu_requests_of("main"));
  ASSERT_EQ(requests.size(), 1u);
  // One key came with the request, two with the first call and one with the second, so the single
  // request now holds 1 + 2 + 1 = 4 keys in order of arrival. "Shift+F10" is split here just as in
  // the request itself.
  EXPECT_EQ(requests[0].keys, (std::vector<Key>{{"ArrowDown"}, {"ArrowDown"}, {"Enter"}, {"F10", true}}));
  // A key without a name, another window's menu, the quick-capture window: refused, nothing given.
  for (auto [window, arguments] :
       {std::pair{"main", R"({"keys":[""]})"}, std::pair{"main", R"({"keys":"Escape"})"},
        std::pair{"main", R"({"label":"quick-capture","keys":["Escape"]})"},
        std::pair{"quick-capture", R"({"keys":["Escape"]})"}}) {
    SCOPED_TRACE(arguments);
    EXPECT_FALSE(app.call("plugin:webview|give_context_menu_keys", arguments, window).ok);
  }
  EXPECT_EQ(VALUE_OR_FAIL(app.shell.menu_requests_of("main"))[0].keys.size(), 4u);
}

TEST(WindowCommands, ToggleMaximizeMaximisesAndRestoresTheCallersResizableWindow) {
  WindowShell app;
  // A window that no longer exists also answers false, so a false result alone does not prove that
  // the window is still there.
  auto maximized = [&](std::string_view label) {
    auto state = app.shell.window_state(label);
    return state.has_value() && state->maximized;
  };
  struct Case {
    const char* window;
    const char* arguments;
    bool ok;
    bool maximized_after;
  };
  // The rows are one sequence on one window: on, off, on, then two refusals that leave it on, then
  // off. Moving a row changes what the later ones must expect.
  const Case cases[] = {
      {"main", "{}", true, true},           {"main", R"({"label":"main"})", true, false},
      {"main", "{}", true, true},           {"main", R"({"label":"quick-capture"})", false, true},
      {"quick-capture", "{}", false, true}, {"main", "{}", true, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.window) + " " + c.arguments);
    IpcAnswer answer = app.call("plugin:window|internal_toggle_maximize", c.arguments, c.window);
    EXPECT_EQ(answer.ok, c.ok) << answer.json;
    EXPECT_EQ(maximized("main"), c.maximized_after);
    EXPECT_FALSE(maximized("quick-capture"));
  }
  EXPECT_EQ(app.call("plugin:window|internal_toggle_maximize", "{}", "quick-capture").json,
            R"("Command plugin:window|internal_toggle_maximize not allowed by ACL")");
}

TEST(WindowCommands, ToggleMaximizeLeavesAWindowThatCannotBeResized) {
  // The plain shell is used because WindowShell would already have made a "main" with the default
  // spec, and resizable has to be set before create_window.
  testing::CommandShell app({});
  WindowSpec spec;
  spec.label = "main";
  spec.resizable = false;
  ASSERT_TRUE(app.shell.create_window(spec).has_value());
  EXPECT_EQ(app.call("plugin:window|internal_toggle_maximize", "{}"), (IpcAnswer{true, "null"}));
  EXPECT_FALSE(VALUE_OR_FAIL(app.shell.window_state("main")).maximized);
}

// The application ends through its ordinary exit, with the page's status or 0.
TEST(ProcessCommands, ExitEndsTheRunWithTheStatusThePageGives) {
  struct Case {
    const char* arguments;
    int status;
  };
  // Each row needs a fresh shell because the call before it ended the run. A missing code and a
  // null code both give 0, and the last row is the lowest value an int holds.
  for (const Case& c :
       {Case{"{}", 0}, Case{R"({"code":0})", 0}, Case{R"({"code":null})", 0}, Case{R"({"code":3})", 3},
        Case{R"({"code":-2147483648})", std::numeric_limits<int>::min()}}) {
    SCOPED_TRACE(c.arguments);
    WindowShell app;
    EXPECT_EQ(app.call("plugin:process|exit", c.arguments), (IpcAnswer{true, "null"}));
    EXPECT_EQ(app.wait_for_exit(), c.status);
  }
  // The code must be a JSON integer that fits an int: 2147483648 is one above the highest value.
  // The window that is still present shows that the refused call ended nothing.
  for (const char* refused : {R"({"code":"0"})", R"({"code":2147483648})", R"({"code":1.5})"}) {
    SCOPED_TRACE(refused);
    WindowShell app;
    IpcAnswer answer = app.call("plugin:process|exit", refused);
    EXPECT_FALSE(answer.ok) << answer.json;
    EXPECT_TRUE(app.shell.has_window("main"));
  }
  WindowShell app;
  EXPECT_EQ(app.call("plugin:process|exit", "{}", "quick-capture").json,
            R"("Command plugin:process|exit not allowed by ACL")");
}

TEST(WindowCommands, AGuardedWindowAsksItsPageAndClosesOnlyWhenThePageDestroysIt) {
  WindowShell app;
  // Unguarded: a close request closes.
  ASSERT_TRUE(app.shell.close_window("quick-capture").has_value());
  EXPECT_FALSE(app.shell.has_window("quick-capture"));

  EXPECT_EQ(app.call("plugin:event|listen", R"({"event":"window-close-requested"})"),
            (IpcAnswer{true, "null"}));
  // close_window reports success here too, but with the guard set it sends the page an event in
  // place of closing. The caller has to ask has_window to learn which of the two happened.
  ASSERT_TRUE(app.shell.close_window("main").has_value());
  EXPECT_TRUE(app.shell.has_window("main"));
  EXPECT_EQ(app.close_requests("main"), 1);

  // Listening to any other event changes nothing; unlisten lifts the guard.
  EXPECT_EQ(app.call("plugin:event|unlisten", R"({"event":"workspace-sync-updated"})"),
            (IpcAnswer{true, "null"}));
  ASSERT_TRUE(app.shell.close_window("main").has_value());
  EXPECT_EQ(app.close_requests("main"), 2);

  // A new page load clears the guard: a page that went away cannot hold the window.
  ASSERT_TRUE(app.shell.finish_page_load("main").has_value());
  ASSERT_TRUE(app.shell.close_window("main").has_value());
  EXPECT_FALSE(app.shell.has_window("main"));
}

TEST(WindowCommands, DestroyAndDragActOnTheCallersWindowOnly) {
  WindowShell app;
  EXPECT_FALSE(app.call("plugin:window|destroy", R"({"label":"quick-capture"})").ok);
  EXPECT_TRUE(app.shell.has_window("quick-capture"));
  EXPECT_EQ(app.call("plugin:window|start_dragging", R"({"label":"quick-capture"})", "quick-capture"),
            (IpcAnswer{true, "null"}));
  EXPECT_EQ(VALUE_OR_FAIL(app.shell.drags_of("quick-capture")), 1);
  EXPECT_EQ(VALUE_OR_FAIL(app.shell.drags_of("main")), 0);
  // The guard is set first so that the destroy below is shown to close the window even while the
  // page listens for close requests, which close_window would not do.
  EXPECT_EQ(app.call("plugin:event|listen", R"({"event":"window-close-requested"})"),
            (IpcAnswer{true, "null"}));
  EXPECT_EQ(app.call("plugin:window|destroy", R"({"label":"main"})"), (IpcAnswer{true, "null"}));
  EXPECT_FALSE(app.shell.has_window("main"));
}

}  // namespace
}  // namespace orvo::desktop::commands
