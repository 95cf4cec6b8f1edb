// The application assembled on the in-process shell: window reveal, the
// invoke path with its refusals, poisoned locks through a command, run events
// and the activation exchange with forwarded Markdown paths.

#include "desktop/app/application.h"
#include "desktop/commands/command_registry.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <future>
#include <stdexcept>
#include <thread>

#include "core/result.h"
#include "desktop/app/background_sync.h"
#include "desktop/app/run_events.h"
#include "desktop/config/command_permissions.h"
#include "desktop/ipc/command_table.h"
#include "desktop/main_window/main_window_startup.h"
#include "desktop/main_window/titlebar_runtime.h"
#include "desktop/platform/instance/activation_protocol.h"
#include "desktop/platform/instance/single_instance.h"
#include "desktop/platform/shell/in_process_shell.h"
#include "desktop/state/app_state.h"
#include "desktop/system_file_open/pending_markdown_open_state.h"
#include "tests/desktop/support/recording_diagnostics.h"
#include "tests/support/result_assertions.h"
#include "tests/support/waiting.h"

namespace orvo::desktop::app {
namespace {

namespace fs = std::filesystem;
using main_window::main_startup_shell_ready;
using main_window::MainWindowStartupState;
using main_window::reveal_main_window;
using main_window::sync_main_window_traffic_lights;
using main_window::TitlebarRuntimeState;
using main_window::traffic_light_layout;
using platform::instance::ActivationServer;
using platform::instance::AppInstanceLock;
using platform::shell::InProcessShell;
using platform::shell::IpcAnswer;
using state::AppState;
using state::kDocumentShareOperationsLockName;

class TempDir {
 public:
  TempDir() {
    // mkdtemp replaces the six X characters in place, which is why the pattern is a writable
    // string and not a constant.
    std::string pattern = (fs::temp_directory_path() / "orvo-app-test-XXXXXX").string();
    m_path = ::mkdtemp(pattern.data());
  }
  // The diagnostics uploader started by the set-up step may still be adding
  // outbox files while the directory goes: try again rather than throw.
  ~TempDir() {
    std::error_code error;
    // The error_code forms are used because a destructor must not throw on a file system error.
    // After ten attempts whatever is left stays on disk.
    for (int attempt = 0; attempt < 10 && fs::exists(m_path, error); ++attempt) fs::remove_all(m_path, error);
  }
  const fs::path& path() const { return m_path; }

 private:
  fs::path m_path;
};

// Runs an assembled in-process application on its own "main" thread.
class RunningApp {
 public:
  // The environment variable has to be set before assembly, since set-up works out its own data
  // directory from it and compares that with the directory of the lock. A caller that passes no
  // lock gets one taken on this directory.
  explicit RunningApp(StartupInstance instance = {}, std::vector<fs::path> opened = {}) {
    ::setenv("XDG_CONFIG_HOME", m_config.path().c_str(), 1);
    m_data_dir = m_config.path() / "com.orvo.plen";
    EXPECT_TRUE(create_app_data_dir(m_data_dir).has_value());
    if (!instance.lock) {
      auto lock = AppInstanceLock::acquire(m_data_dir);
      EXPECT_TRUE(lock.has_value());
      instance.lock = std::make_shared<AppInstanceLock>(std::move(*lock));
    }
    assemble_application(shell, std::move(instance), std::move(opened));
    // The loop runs on its own thread so that the test thread can make calls and wait for their
    // answers meanwhile.
    m_loop = std::jthread([this] {
      m_status = shell.run(make_run_event_handler());
      m_loop_ended = true;
    });
    // Tests can use the windows and managed state as soon as the constructor returns.
    shell.wait_until_ready();
  }
  ~RunningApp() {
    // The order matters: ask the loop to end, wait for it, then stop the background sync. The join
    // is written out because the destructor of the thread member would run too late for that last
    // step.
    shell.request_exit();
    m_loop.join();
    // As the application does once its loop has ended.
    stop_background_sync(shell);
  }
  const fs::path& data_dir() const { return m_data_dir; }
  // The shell's run loop has returned (the application ended).
  bool loop_ended() const { return m_loop_ended; }

  IpcAnswer call(std::string_view window, std::string_view command, std::string_view arguments) {
    // Waits for the answer, so the calls of a test run one after another.
    return shell.invoke(window, command, arguments).get();
  }

  InProcessShell shell;

 private:
  TempDir m_config;
  fs::path m_data_dir;
  int m_status = 0;
  // Atomic because the loop thread sets it while the test thread polls it.
  std::atomic<bool> m_loop_ended = false;
  // Declared last so that it is destroyed first: the thread uses the shell and the flags above,
  // which must outlive it.
  std::jthread m_loop;
};

template <class F>
bool eventually(F condition) {
  // Gives up after ten seconds, so a condition that never comes true fails the test instead of
  // hanging it.
  return ::orvo::testing::wait_until(condition, std::chrono::seconds(10));
}

TEST(Application, MainWindowIsRevealedOnlyAfterItsPageLoaded) {
  RunningApp app;
  auto before = VALUE_OR_FAIL(app.shell.window_state("main"));
  EXPECT_FALSE(before.visible);
  EXPECT_EQ(before.size, (platform::shell::WindowSize{1320, 860}));
  ASSERT_OK(app.shell.finish_page_load("main"));
  auto after = VALUE_OR_FAIL(app.shell.window_state("main"));
  EXPECT_TRUE(after.visible);
  EXPECT_TRUE(after.focused);
  // The front-end's report after the page load finds nothing owed.
  EXPECT_EQ(app.call("main", "main_startup_shell_ready", "{}"), (IpcAnswer{true, "null"}));
}

TEST(Application, ShellReadyRevealsBeforeThePageLoadSignal) {
  RunningApp app;
  // No page load is signalled here. Either signal alone is enough to show the window, whichever
  // arrives first.
  EXPECT_EQ(app.call("main", "main_startup_shell_ready", "{}"), (IpcAnswer{true, "null"}));
  EXPECT_TRUE(VALUE_OR_FAIL(app.shell.window_state("main")).visible);
}

TEST(Application, AFailedRevealStaysOwedAndNamesTheFailingStep) {
  RunningApp app;
  // Makes one step of the reveal fail until it is switched back below.
  app.shell.set_failing(InProcessShell::Operation::Focus, true);
  // The front end gets a general message; which step failed is visible only in the error of the
  // direct call further down.
  EXPECT_EQ(app.call("main", "main_startup_shell_ready", "{}"),
            (IpcAnswer{false, R"({"code":"MAIN_STARTUP_UNAVAILABLE","message":"主窗口暂时无法显示"})"}));
  auto startup = app.shell.state<MainWindowStartupState>();
  EXPECT_TRUE(startup->reveal_pending());
  auto revealed = reveal_main_window(app.shell);
  ASSERT_FALSE(revealed.has_value());
  EXPECT_EQ(revealed.error().message, "main window could not be focused");
  app.shell.set_failing(InProcessShell::Operation::Focus, false);
  // The failed attempts did not use up the reveal, so the next signal carries it out.
  ASSERT_OK(app.shell.finish_page_load("main"));
  EXPECT_TRUE(VALUE_OR_FAIL(app.shell.window_state("main")).focused);
}

TEST(Application, OnlyTheMainWindowControlsItsStartup) {
  RunningApp app;
  auto startup = app.shell.state<MainWindowStartupState>();
  // Called directly and not through the shell, so the answer comes from the function's own window
  // check and not from the permission check on the invoke path.
  auto refused = main_startup_shell_ready("quick-capture", app.shell, *startup);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().to_json(),
            R"({"code":"MAIN_STARTUP_FORBIDDEN","message":"当前窗口不能控制主窗口启动状态"})");
  // A refused caller must not use up the reveal that the main window is still owed.
  EXPECT_TRUE(startup->reveal_pending());
}

TEST(Application, CallsAreRefusedByPermissionOrUnknownName) {
  RunningApp app;
  struct Case {
    const char* window;
    const char* command;
    const char* answer;
  };
  // The first four rows stop at the permission check, which compares names exactly: a capital M is
  // enough to be refused, and an unknown command gets the same answer as a forbidden one. The last
  // two are permitted, so they get as far as their arguments and fail on the missing key.
  const Case cases[] = {
      {"quick-capture", "bootstrap_workspace", R"("Command bootstrap_workspace not allowed by ACL")"},
      {"main", "quick_capture_renderer_ready",
       R"("Command quick_capture_renderer_ready not allowed by ACL")"},
      {"main", "Main_startup_shell_ready", R"("Command Main_startup_shell_ready not allowed by ACL")"},
      {"main", "no_such_command", R"("Command no_such_command not allowed by ACL")"},
      {"main", "drive_document_agent_loop_v1",
       R"("invalid args `action` for command `drive_document_agent_loop_v1`: command drive_document_agent_loop_v1 missing required key action")"},
      {"main", "sync_main_window_traffic_lights",
       R"("invalid args `zoomFactor` for command `sync_main_window_traffic_lights`: command sync_main_window_traffic_lights missing required key zoomFactor")"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.command);
    EXPECT_EQ(app.call(c.window, c.command, "{}"), (IpcAnswer{false, c.answer}));
  }
  // The command is permitted, but a byte payload has no named arguments. The message therefore
  // differs from the one for a JSON object that lacks the key.
  IpcAnswer raw = app.shell.invoke_raw("main", "sync_main_window_traffic_lights", "\x01").get();
  EXPECT_EQ(
      raw.json,
      R"("invalid args `zoomFactor` for command `sync_main_window_traffic_lights`: command sync_main_window_traffic_lights expected a value for key zoomFactor but the IPC call used a bytes payload")");
}

TEST(Application, TrafficLightLayoutIsCheckedAndStored) {
  RunningApp app;
  struct Case {
    const char* arguments;
    const char* answer;
  };
  // Both ends of the range are accepted, 0.8 and 1.5, and the nearest hundredth outside each is
  // refused. The order of the rows matters for the check after the loop.
  const Case cases[] = {
      {R"({"zoomFactor":0.8})", "null"},
      {R"({"zoomFactor":1.5})", "null"},
      {R"({"zoomFactor":0.79})", R"({"code":"INVALID_ZOOM_FACTOR","message":"无法同步窗口标题栏位置。"})"},
      {R"({"zoomFactor":1.51})", R"({"code":"INVALID_ZOOM_FACTOR","message":"无法同步窗口标题栏位置。"})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.arguments);
    EXPECT_EQ(app.call("main", "sync_main_window_traffic_lights", c.arguments).json, c.answer);
  }
  auto stored = app.shell.state<TitlebarRuntimeState>()->current();
  ASSERT_TRUE(stored.has_value());
  // The last accepted row was 1.5 and two refused ones followed it, so finding the layout for 1.5
  // shows that a refused factor does not replace the stored one.
  EXPECT_EQ(*stored, traffic_light_layout(1.5));
  // A factor of 1 lies within the range, so the refusal can be due only to the window.
  auto refused = sync_main_window_traffic_lights("quick-capture", app.shell,
                                                 *app.shell.state<TitlebarRuntimeState>(), 1);
  EXPECT_EQ(refused.error().code(), "INVALID_WINDOW");
}

TEST(Application, AHandlerFailingWhileHoldingALockLeavesItUnavailable) {
  testing::RecordingDiagnostics diagnostics;
  // A bare shell with a table of one command, without the full assembly, so that the handler can
  // be made to fail at a chosen point.
  InProcessShell shell;
  auto state = std::make_shared<AppState>();
  shell.manage(state);
  // Declared before the loop thread because the invoke handler refers to it: locals are destroyed
  // in reverse order, so the loop has ended before the table goes.
  ipc::CommandTable table(std::vector<ipc::CommandDefinition>{
      {"bootstrap_workspace", ipc::CommandKind::Synchronous, ipc::kMainWindow,
       [](const ipc::CommandCall& call) -> ipc::CommandOutcome {
         // The first call gets the lock and fails with the guard still in scope, which poisons it.
         // Later calls find it poisoned and leave through the error return on the next line.
         auto guard = state::lock(call.shell.state<AppState>()->document_share_operations(),
                                  kDocumentShareOperationsLockName);
         if (!guard) return std::unexpected(ipc::CommandFailure(guard.error()));
         orvo::broken_invariant("the handler found its state broken");
       },
       1024},
  });
  // The real permissions apply here too, so the test command has to carry a name that the main
  // window may call.
  shell.set_command_admission(&commands::compiled_permissions());
  shell.set_invoke_handler(
      [&table](platform::shell::Invocation& invocation) { return table.invoke(invocation); });
  std::jthread loop([&] { (void)shell.run(nullptr); });
  shell.wait_until_ready();
  IpcAnswer first = shell.invoke("main", "bootstrap_workspace", "{}").get();
  EXPECT_EQ(first.json, R"("command bootstrap_workspace failed unexpectedly")");
  // Asked twice to show that reporting the poisoned lock does not repair it.
  for (int attempt = 0; attempt < 2; ++attempt) {
    IpcAnswer later = shell.invoke("main", "bootstrap_workspace", "{}").get();
    EXPECT_FALSE(later.ok);
    // The diagnostic id is not known in advance, so only the text before it and the message after
    // it are compared.
    EXPECT_TRUE(later.json.starts_with(R"({"code":"LOCAL_STATE_UNAVAILABLE","diagnosticId":")"))
        << later.json;
    EXPECT_NE(later.json.find("document share operations is unavailable（诊断编号："), std::string::npos);
  }
  // Needed before the end of the scope: the thread's destructor joins, and the loop would
  // otherwise have no reason to return.
  shell.request_exit();
}

TEST(Application, FilesOpenedAfterReadyAreAnnouncedAndRestoreTheWindow) {
  RunningApp app;
  ASSERT_TRUE(app.shell.post_run_event(
      {platform::shell::RunEventKind::FilesOpened, {"/notes/a.md", "/notes/b.txt", "/notes/C.MARKDOWN"}}));
  // Posting does not wait for the event to be handled, so the announcement has to be awaited.
  ASSERT_TRUE(eventually([&] { return !app.shell.events_of("main").empty(); }));
  auto events = app.shell.events_of("main");
  EXPECT_EQ(events[0].name, "system-open-markdown");
  // The event carries no paths; it only says that some are waiting, and they are kept in the
  // pending state read below.
  EXPECT_EQ(events[0].payload_json, "null");
  auto pending =
      VALUE_OR_FAIL(app.shell.state<system_file_open::PendingMarkdownOpenState>()->pending_paths());
  // b.txt is dropped, while C.MARKDOWN is kept, so the extension is matched regardless of case.
  // The order of the remaining files is preserved.
  EXPECT_EQ(pending, (std::vector<fs::path>{"/notes/a.md", "/notes/C.MARKDOWN"}));
  // The page had not loaded, so the restore leaves the reveal owed.
  EXPECT_FALSE(VALUE_OR_FAIL(app.shell.window_state("main")).visible);
}

TEST(Application, ClosingTheMainWindowEndsTheApplication) {
  RunningApp app;
  ASSERT_OK(app.shell.finish_page_load("main"));
  ASSERT_OK(app.shell.close_window("main"));
  // Nothing here asks the shell to exit, so the loop can have ended only because its main window
  // was closed.
  EXPECT_TRUE(eventually([&] { return app.loop_ended(); }));
}

TEST(Application, RestoreRecreatesAClosedMainWindow) {
  RunningApp app;
  ASSERT_OK(app.shell.finish_page_load("main"));
  // The application ends with its main window; restore's own path for a
  // missing window is checked with that handler out of the way.
  app.shell.set_window_event_handler(
      "main", [](platform::shell::Shell&, platform::shell::WindowEvent) { return false; });
  ASSERT_OK(app.shell.close_window("main"));
  auto startup = app.shell.state<MainWindowStartupState>();
  // Restoring creates a window, so it is run on the loop's thread and not on the test's.
  app.shell.run_on_main([&] { ASSERT_OK(restore_main_window(app.shell, *startup)); });
  // The new window counts as a second generation with a reveal of its own: it stays hidden until
  // its page has loaded, although the first window had already been shown.
  EXPECT_EQ(startup->generation(), 2u);
  EXPECT_FALSE(VALUE_OR_FAIL(app.shell.window_state("main")).visible);
  ASSERT_OK(app.shell.finish_page_load("main"));
  EXPECT_TRUE(VALUE_OR_FAIL(app.shell.window_state("main")).visible);
}

TEST(Activation, ASecondInstanceActivatesTheFirstAndForwardsItsMarkdownPaths) {
  TempDir runtime;
  TempDir config;
  fs::path data_dir = config.path() / "com.orvo.plen";
  ASSERT_OK(create_app_data_dir(data_dir));
  fs::path socket = platform::instance::activation_socket_path(data_dir, runtime.path());
  // Nothing holds the lock yet, so this call wins it and becomes the primary, with both the lock
  // and a listening server in hand.
  auto decided = VALUE_OR_FAIL(platform::instance::decide_instance(data_dir, socket, {}));
  auto primary = std::get<ActivationServer::Primary>(std::move(decided));

  struct stat info {};
  // lstat looks at the entry itself, so a link that leads to a socket would not pass.
  ASSERT_EQ(::lstat(socket.c_str(), &info), 0);
  EXPECT_TRUE(S_ISSOCK(info.st_mode));
  // The mask removes the file type bits; what remains gives read and write to the owner and
  // nothing to others.
  EXPECT_EQ(info.st_mode & 0777, 0600u);
  // The lock refuses a second holder at once instead of waiting, and does so even within one
  // process.
  auto second_lock = AppInstanceLock::acquire(data_dir);
  ASSERT_FALSE(second_lock.has_value());
  EXPECT_EQ(second_lock.error().kind, platform::OsErrc::WouldBlock);

  // The running instance, on the in-process shell. Its set-up compares the
  // data directory of the lock with its own.
  ::setenv("XDG_CONFIG_HOME", config.path().c_str(), 1);
  InProcessShell shell;
  std::shared_ptr<ActivationServer> server(std::move(primary.server));
  assemble_application(shell, {std::make_shared<AppInstanceLock>(std::move(primary.lock)), server}, {});
  std::jthread loop([&] { (void)shell.run(make_run_event_handler()); });
  shell.wait_until_ready();
  ASSERT_OK(shell.finish_page_load("main"));

  // The same call as before, but now the lock is taken and the server is answering, so it hands
  // over its two paths and does not become a second primary.
  auto handed =
      VALUE_OR_FAIL(platform::instance::decide_instance(data_dir, socket, {"/docs/plan.md", "/docs/x.md"}));
  EXPECT_TRUE(std::holds_alternative<platform::instance::HandedOver>(handed));
  auto pending = shell.state<system_file_open::PendingMarkdownOpenState>();
  // Being handed over does not yet mean the paths are stored, so their arrival is awaited. A
  // failed read counts as an empty list and is tried again.
  ASSERT_TRUE(
      eventually([&] { return pending->pending_paths().value_or(std::vector<fs::path>{}).size() == 2; }));
  EXPECT_EQ(*pending->pending_paths(), (std::vector<fs::path>{"/docs/plan.md", "/docs/x.md"}));

  shell.request_exit();
  // Joined by hand so that the shutdown is complete before the socket is looked for.
  loop.join();
  EXPECT_NE(::lstat(socket.c_str(), &info), 0);  // removed at exit
}

// The running instance has stopped listening (its socket is gone) but still
// holds the lock while it stores what it was doing: a second instance waits
// past its activation time for the lock and starts in its place once the
// ending one lets go.
TEST(Activation, ASecondInstanceWaitsForAnEndingOneAndStartsInItsPlace) {
  using namespace std::chrono_literals;
  TempDir runtime;
  TempDir config;
  fs::path data_dir = config.path() / "com.orvo.plen";
  ASSERT_OK(create_app_data_dir(data_dir));
  fs::path socket = platform::instance::activation_socket_path(data_dir, runtime.path());
  // The first wait is tiny so that it runs out almost at once; the second is generous, so the lock
  // is still being awaited when the test releases it, even on a slow machine.
  const platform::instance::InstanceWaits waits{1ms, ::orvo::testing::scaled(30s)};

  // Held in an optional so that the test can choose the moment of release with reset.
  std::optional<AppInstanceLock> ending(VALUE_OR_FAIL(AppInstanceLock::acquire(data_dir)));
  // Noted before the task starts, so the 200 ms below count from a moment no later than the start
  // of its waiting.
  const auto asked = std::chrono::steady_clock::now();
  // A future from std::async waits for its task when destroyed, so if an assertion below fails,
  // the test still ends only once this decision has returned.
  auto deciding = std::async(std::launch::async, [&] {
    return platform::instance::decide_instance(data_dir, socket, {"/docs/a.md"}, waits);
  });
  // Well past its activation time it still waits (without the wait for an
  // ending instance it would have answered "timed out" long before).
  ASSERT_EQ(deciding.wait_until(asked + 200ms), std::future_status::timeout);
  // Releasing the lock is the one thing that changes; the waiting call must notice it and take
  // over by itself.
  ending.reset();
  ASSERT_EQ(deciding.wait_for(waits.ending_instance), std::future_status::ready);
  auto decided = VALUE_OR_FAIL(deciding.get());
  ASSERT_TRUE(std::holds_alternative<ActivationServer::Primary>(decided));
  std::get<ActivationServer::Primary>(decided).server->stop();
}

TEST(Activation, ForwardedPathRecordsRoundTripAndRefuseMalformedBytes) {
  using platform::instance::encode_forwarded_paths;
  using platform::instance::parse_forwarded_paths;
  // The space and the non-ASCII letter check that paths are carried as counted bytes: the accented
  // letter takes two bytes in UTF-8, so counting characters would cut the path short.
  std::vector<fs::path> paths{"/a/b.md", "/c d/é.markdown"};
  EXPECT_EQ(parse_forwarded_paths(encode_forwarded_paths(paths)), paths);
  // Lengths are given because the bytes contain zeros, at which a plain literal would end. In
  // order: three bytes, too few for the four-byte length; a length of 5 with only the four bytes
  // "/a.m" after it; a complete but relative path, "a.md"; and a length of zero.
  const std::string malformed[] = {std::string("\0\0\0", 3), std::string("\0\0\0\5/a.md", 8),
                                   std::string("\0\0\0\4a.md", 8), std::string("\0\0\0\0", 4)};
  for (const std::string& bytes : malformed) EXPECT_EQ(parse_forwarded_paths(bytes), std::nullopt);
}

TEST(Activation, ALockFileThatIsASymbolicLinkIsRefused) {
  TempDir dir;
  // The link points to a file that does not exist. The lock must be refused for being a link, and
  // not be created at the far end.
  fs::create_symlink(dir.path() / "elsewhere", dir.path() / ".app-instance.lock");
  auto lock = AppInstanceLock::acquire(dir.path());
  ASSERT_FALSE(lock.has_value());
  EXPECT_EQ(lock.error().message, "app instance lock is not a regular file");
}

TEST(Activation, AStaleSocketOfAnEndedInstanceIsReplaced) {
  TempDir dir;
  fs::path socket = dir.path() / "s.sock";
  {
    auto lock = VALUE_OR_FAIL(AppInstanceLock::acquire(dir.path()));
    auto primary = VALUE_OR_FAIL(ActivationServer::bind_primary(std::move(lock), socket));
    // Ended without stopping: the socket file stays behind.
    std::string leftover = socket.string() + ".kept";
    // Moved aside while the server is destroyed, so that its clean-up does not find the file, then
    // put back. The result looks like an instance that died without tidying up.
    fs::rename(socket, leftover);
    primary.server.reset();
    fs::rename(leftover, socket);
  }
  // The first lock ended with the block above, so it can be taken again, and holding it shows that
  // no running instance owns the socket file.
  auto lock = VALUE_OR_FAIL(AppInstanceLock::acquire(dir.path()));
  // Binding a Unix socket to a path that already exists fails, so success here means the leftover
  // file was removed first.
  ASSERT_OK(ActivationServer::bind_primary(std::move(lock), socket));
}

}  // namespace
}  // namespace orvo::desktop::app
