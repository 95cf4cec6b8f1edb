// The appearance session through the real invoke path on the in-process
// shell: seeding by the main window only, revisions and events, the bare
// string failures, argument decoding, and the window theme command.

#include "desktop/appearance_runtime/appearance_session.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <limits>
#include <nlohmann/json.hpp>
#include <stdexcept>
#include <thread>

#include "desktop/appearance_runtime/window_theme.h"
#include "desktop/commands/command_registry.h"
#include "desktop/config/app_config.h"
#include "desktop/config/command_permissions.h"
#include "desktop/platform/shell/in_process_shell.h"
#include "tests/desktop/support/recording_diagnostics.h"
#include "tests/support/result_assertions.h"

namespace orvo::desktop::appearance_runtime {
namespace {

using platform::shell::InProcessShell;
using platform::shell::IpcAnswer;
using platform::shell::WindowTheme;

constexpr std::string_view kEvent = "appearance-session-changed";

// Turns plain text into a JSON string with quotes and escapes, the form in which a failed call is
// answered.
std::string json_string(const std::string& text) { return nlohmann::json(text).dump(); }

// The two configured windows on a running in-process shell, with the
// application's permissions and command table.
class AppearanceShell {
 public:
  // A test may pass a prepared state, for instance one with its revision already at the limit.
  // State, permissions, handler and windows are all set before the loop thread starts, so no call
  // can meet a half-configured shell.
  explicit AppearanceShell(
      std::shared_ptr<AppearanceSessionState> state = std::make_shared<AppearanceSessionState>())
      : m_state(std::move(state)) {
    shell.manage(m_state);
    shell.set_command_admission(&commands::compiled_permissions());
    shell.set_invoke_handler([](platform::shell::Invocation& invocation) {
      return ipc::application_command_table().invoke(invocation);
    });
    std::vector<platform::shell::WindowSpec> windows;
    for (const auto& spec : config::configured_windows()) windows.push_back(spec);
    shell.set_startup_windows(std::move(windows));
    // `run` blocks until exit is requested, so it gets a thread of its own.
    m_loop = std::jthread([this] { (void)shell.run([](platform::shell::Shell&, const auto&) {}); });
    // Without this wait a test could call a window before the loop is running.
    shell.wait_until_ready();
  }
  // The exit request has to come before the join, because the loop does not end by itself and the
  // join would wait forever.
  ~AppearanceShell() {
    shell.request_exit();
    m_loop.join();
  }

  // Blocks on the future, so the command has been answered before the test goes on.
  IpcAnswer call(std::string_view window, std::string_view command, std::string_view arguments) {
    return shell.invoke(window, command, arguments).get();
  }
  // Collects the appearance events of one window since start, in the order of the shell's log. The
  // log is not emptied, so successive calls return growing lists.
  std::vector<std::string> payloads(std::string_view window) {
    std::vector<std::string> seen;
    for (const auto& event : shell.events_of(window)) {
      if (event.name == kEvent) seen.push_back(event.payload_json);
    }
    return seen;
  }
  AppearanceSessionState& state() { return *m_state; }

  // Declared first and therefore destroyed last, after the loop thread that uses it. It is public
  // so that tests can inject failures and query window themes.
  InProcessShell shell;

 private:
  std::shared_ptr<AppearanceSessionState> m_state;
  std::jthread m_loop;
};

constexpr std::string_view kInitialize = "initialize_appearance_session_snapshot";
constexpr std::string_view kSet = "set_appearance_session_snapshot";

TEST(AppearanceSession, QuickCaptureBeforeTheMainWindowGetsNothingAndStoresNothing) {
  AppearanceShell app;
  EXPECT_EQ(app.call("quick-capture", kInitialize, R"({"snapshot":{"preference":"dark","persisted":true}})"),
            (IpcAnswer{true, "null"}));
  EXPECT_TRUE(app.payloads("main").empty());
  auto guard = VALUE_OR_FAIL(state::lock(app.state().session(), "appearance session"));
  // Revision 0 means that nothing has been stored; the first stored choice gets 1.
  EXPECT_EQ(guard->revision, 0u);
  EXPECT_FALSE(guard->snapshot.has_value());
}

TEST(AppearanceSession, TheMainWindowSeedsRevisionOneAndLaterReportsAreIgnored) {
  AppearanceShell app;
  const std::string seeded = R"({"preference":"dark","persisted":true,"revision":1})";
  EXPECT_EQ(app.call("main", kInitialize, R"({"snapshot":{"preference":"dark","persisted":true}})"),
            (IpcAnswer{true, seeded}));
  // Whatever the window reports later, the stored choice is answered unchanged.
  EXPECT_EQ(app.call("main", kInitialize, R"({"snapshot":["light",false]})"), (IpcAnswer{true, seeded}));
  // The array form is positional, preference and then persisted. This window may read the choice
  // now because the main window has stored one.
  EXPECT_EQ(app.call("quick-capture", kInitialize, R"({"snapshot":["system",true]})"),
            (IpcAnswer{true, seeded}));
  // Announced once, to every window.
  EXPECT_EQ(app.payloads("main"), std::vector<std::string>{seeded});
  // One event after three calls: the two later ones returned the stored choice without announcing
  // it.
  EXPECT_EQ(app.payloads("quick-capture"), std::vector<std::string>{seeded});
}

TEST(AppearanceSession, ChoicesRaiseTheRevisionOnlyWhenSomethingChanged) {
  AppearanceShell app;
  struct Step {
    const char* snapshot;
    const char* announced;  // nullptr: no event
  };
  // The steps share one session, so each builds on the choice before it, and the announced
  // revisions run 1, 2, 3, 4 with the repeats using none. Comparison is by decoded value: another
  // key order, an unknown extra key or the array form does not make a repeat a change.
  const Step steps[] = {
      // A choice before any report stores revision 1.
      {R"({"preference":"light","persisted":true})",
       R"({"preference":"light","persisted":true,"revision":1})"},
      {R"({"preference":"light","persisted":true})", nullptr},
      {R"({"preference":"dark","persisted":true})", R"({"preference":"dark","persisted":true,"revision":2})"},
      // Only `persisted` differs: still a change.
      {R"(["dark",false])", R"({"preference":"dark","persisted":false,"revision":3})"},
      {R"({"persisted":false,"preference":"dark","extra":1})", nullptr},
      {R"({"preference":"system","persisted":false})",
       R"({"preference":"system","persisted":false,"revision":4})"},
  };
  // Holds every event announced so far, because `payloads` returns the whole log. An event too
  // many or in the wrong order fails at the step that caused it.
  std::vector<std::string> expected;
  for (const Step& step : steps) {
    SCOPED_TRACE(step.snapshot);
    // A repeat and a real change get the same answer, null; just the events tell them apart.
    EXPECT_EQ(app.call("main", kSet, std::string(R"({"snapshot":)") + step.snapshot + "}"),
              (IpcAnswer{true, "null"}));
    if (step.announced != nullptr) expected.push_back(step.announced);
    EXPECT_EQ(app.payloads("main"), expected);
    EXPECT_EQ(app.payloads("quick-capture"), expected);
  }
  EXPECT_EQ(app.call("quick-capture", kInitialize, R"({"snapshot":["light",true]})"),
            (IpcAnswer{true, R"({"preference":"system","persisted":false,"revision":4})"}));
}

TEST(AppearanceSession, SnapshotsThatDoNotDecodeAreRefusedBeforeTheBodyRuns) {
  AppearanceShell app;
  // The decoder's text is wrapped with the argument and the command name, so each case lists only
  // the part that differs.
  const std::string prefix = "invalid args `snapshot` for command `set_appearance_session_snapshot`: ";
  struct Case {
    const char* arguments;
    std::string answer;
  };
  // Some rules differ by form. An object may carry unknown keys but not the same field twice, even
  // with equal values, while an array must have exactly two elements.
  const Case cases[] = {
      {R"({})", "command set_appearance_session_snapshot missing required key snapshot"},
      {R"({"snapshot":{"preference":"dark"}})", "missing field `persisted`"},
      {R"({"snapshot":{"persisted":true}})", "missing field `preference`"},
      {R"({"snapshot":{"preference":"blue","persisted":true}})",
       "unknown variant `blue`, expected one of `light`, `dark`, `system`"},
      {R"({"snapshot":{"preference":"dark","persisted":"yes"}})",
       "invalid type: string \"yes\", expected a boolean"},
      {R"({"snapshot":{"preference":"dark","persisted":true,"persisted":true}})",
       "duplicate field `persisted`"},
      {R"({"snapshot":["dark"]})",
       "invalid length 1, expected struct AppearanceSessionSnapshot with 2 elements"},
      {R"({"snapshot":["dark",true,1]})",
       "invalid length 3, expected struct AppearanceSessionSnapshot with 2 elements"},
      {R"({"snapshot":null})", "invalid type: null, expected struct AppearanceSessionSnapshot"},
      {R"({"snapshot":"dark"})", "invalid type: string \"dark\", expected struct AppearanceSessionSnapshot"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.arguments);
    // Encoding the expected text matters for messages that contain quotes themselves, such as the
    // one about "yes".
    EXPECT_EQ(app.call("main", kSet, c.arguments), (IpcAnswer{false, json_string(prefix + c.answer)}));
  }
  EXPECT_TRUE(app.payloads("main").empty());
}

TEST(AppearanceSession, APoisonedSessionAnswersTheBareUnavailableText) {
  testing::RecordingDiagnostics diagnostics;
  AppearanceShell app;
  try {
    auto guard = state::lock(app.state().session(), kAppearanceSessionLockName);
    // If the lock failed, this would return before the throw and end the test, so the checks below
    // run just when the session really was held.
    ASSERT_TRUE(guard.has_value());
    // Unwinding destroys the guard while an exception is in flight, which leaves the session
    // poisoned. Locks taken afterwards fail, although nobody holds the session any more.
    throw std::runtime_error("broken while holding the session");
  } catch (const std::runtime_error&) {
  }
  // The answer is a bare JSON string and not an object with code and message, so the quotes are
  // part of the expected text.
  const IpcAnswer unavailable{false, R"("appearance_session_unavailable")"};
  EXPECT_EQ(app.call("main", kSet, R"({"snapshot":["dark",true]})"), unavailable);
  EXPECT_EQ(app.call("main", kInitialize, R"({"snapshot":["dark",true]})"), unavailable);
  EXPECT_TRUE(app.payloads("main").empty());
}

TEST(AppearanceSession, AnExhaustedRevisionRefusesAChangeAndKeepsTheChoice) {
  constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();
  // Starts at the largest 64-bit value, 18446744073709551615, so the next change would have to
  // wrap around to 0.
  AppearanceShell app(std::make_shared<AppearanceSessionState>(
      AppearanceSession{kMax, AppearanceSessionSnapshot{AppearancePreference::Light, true}}));
  // The same choice again uses no revision, so it still succeeds.
  EXPECT_EQ(app.call("main", kSet, R"({"snapshot":["light",true]})"), (IpcAnswer{true, "null"}));
  // A real change needs a new revision. With none left it is refused before anything is stored, so
  // windows never see the number go backwards.
  EXPECT_EQ(app.call("main", kSet, R"({"snapshot":["dark",true]})"),
            (IpcAnswer{false, R"("appearance_session_revision_exhausted")"}));
  EXPECT_EQ(app.call("main", kInitialize, R"({"snapshot":["dark",true]})"),
            (IpcAnswer{true, R"({"preference":"light","persisted":true,"revision":18446744073709551615})"}));
  // The repeat, the refused change and the read all passed without an event.
  EXPECT_TRUE(app.payloads("main").empty());
}

TEST(AppearanceSession, AFailedAnnouncementIsReportedButTheChoiceStaysStored) {
  AppearanceShell app;
  app.shell.set_failing(InProcessShell::Operation::Emit, true);
  const IpcAnswer failed{false, R"("appearance_session_emit_failed")"};
  // The choice is stored before it is announced. The caller gets an error, yet dark is kept as
  // revision 1.
  EXPECT_EQ(app.call("main", kInitialize, R"({"snapshot":["dark",true]})"), failed);
  EXPECT_EQ(app.call("main", kSet, R"({"snapshot":["light",true]})"), failed);
  app.shell.set_failing(InProcessShell::Operation::Emit, false);
  // Light at revision 2 shows that both failed calls were stored: dark took revision 1 and light
  // took 2.
  EXPECT_EQ(app.call("quick-capture", kInitialize, R"({"snapshot":["system",true]})"),
            (IpcAnswer{true, R"({"preference":"light","persisted":true,"revision":2})"}));
}

TEST(AppearanceSession, RacingChoicesGetUniqueRevisionsOneApart) {
  AppearanceShell app;
  constexpr int kThreads = 4;
  constexpr int kChoicesEach = 25;
  {
    // The block joins the threads at its end, so all choices are finished before the revisions are
    // read.
    std::vector<std::jthread> choosers;
    for (int t = 0; t < kThreads; ++t) {
      choosers.emplace_back([&app, t] {
        // The preference moves on by one modulo 3 at each turn, so a thread never repeats its own
        // previous choice.
        for (int i = 0; i < kChoicesEach; ++i) {
          // Each thread alternates between two choices of its own, so every call is a change.
          auto preference = static_cast<AppearancePreference>((t + i) % 3);
          // Calls the function directly from four threads instead of going through the window
          // call, so the session's own locking has to keep the revisions apart.
          auto stored = set_appearance_session_snapshot(app.shell, app.state(),
                                                        AppearanceSessionSnapshot{preference, t % 2 == 0});
          EXPECT_TRUE(stored.has_value());
        }
      });
    }
  }
  std::vector<std::uint64_t> revisions;
  for (const std::string& payload : app.payloads("quick-capture")) {
    revisions.push_back(nlohmann::json::parse(payload).at("revision").get<std::uint64_t>());
  }
  auto guard = VALUE_OR_FAIL(state::lock(app.state().session(), kAppearanceSessionLockName));
  // Announcements may arrive out of order, but each stored change has its own revision.
  std::sort(revisions.begin(), revisions.end());
  // The number is not fixed at 100. Threads 0 and 2 both store persisted as true, so one may
  // repeat what the other has just stored, and a repeat uses no revision.
  ASSERT_FALSE(revisions.empty());
  // Once sorted, the list must read 1, 2, 3 without a gap or a double: 1, 2, 2 would fail at index
  // 2, which expects 3.
  for (std::size_t i = 0; i < revisions.size(); ++i) EXPECT_EQ(revisions[i], i + 1);
  // The stored revision is the highest announced one, so no change was stored without its event.
  EXPECT_EQ(guard->revision, revisions.back());
}

TEST(WindowTheme, ThePageSetsAndClearsAWindowTheme) {
  AppearanceShell app;
  constexpr std::string_view kSetTheme = "plugin:window|set_theme";
  // `main_theme` is the theme expected on the main window after the call, whichever window the
  // call came from or was aimed at.
  struct Case {
    const char* window;
    const char* arguments;
    IpcAnswer answer;
    std::optional<WindowTheme> main_theme;
  };
  // The rows run in order on one shell. The second dark row gives the row without a value
  // something to clear, since a missing value works like null. The refused rows that follow expect
  // no theme because main was cleared before them. In the last row the label is a valid one; the
  // refusal depends on the window that calls.
  const Case cases[] = {
      {"main", R"({"label":"main","value":"dark"})", {true, "null"}, WindowTheme::Dark},
      {"main", R"({"label":"main","value":"light"})", {true, "null"}, WindowTheme::Light},
      {"main", R"({"label":"main","value":null})", {true, "null"}, std::nullopt},
      {"main", R"({"label":"main","value":"dark"})", {true, "null"}, WindowTheme::Dark},
      {"main", R"({"label":"main"})", {true, "null"}, std::nullopt},
      {"main",
       R"({"label":"main","value":"blue"})",
       {false,
        R"("invalid args `value` for command `plugin:window|set_theme`: unknown variant `blue`, expected `light` or `dark`")"},
       std::nullopt},
      {"main",
       R"({"value":"dark"})",
       {false,
        R"("invalid args `label` for command `plugin:window|set_theme`: command plugin:window|set_theme missing required key label")"},
       std::nullopt},
      {"main",
       R"({"label":"nowhere","value":"dark"})",
       {false, R"("no window labelled nowhere")"},
       std::nullopt},
      {"quick-capture", R"({"label":"quick-capture","value":"dark"})", {true, "null"}, std::nullopt},
      {"document-export-1",
       R"({"label":"main","value":"dark"})",
       {false, R"("Command plugin:window|set_theme not allowed by ACL")"},
       std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.arguments);
    EXPECT_EQ(app.call(c.window, kSetTheme, c.arguments), c.answer);
    EXPECT_EQ(VALUE_OR_FAIL(app.shell.window_theme("main")), c.main_theme);
  }
  // The theme set by the quick-capture row is still there and never showed on main, so each window
  // keeps its own.
  EXPECT_EQ(VALUE_OR_FAIL(app.shell.window_theme("quick-capture")), WindowTheme::Dark);
}

}  // namespace
}  // namespace orvo::desktop::appearance_runtime
