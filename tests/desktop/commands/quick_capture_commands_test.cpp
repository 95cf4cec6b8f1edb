// The quick-capture commands as the pages call them, through the
// application's command table and permissions, with a real guest store.

#include <gtest/gtest.h>
#include <stdio.h>

#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "desktop/commands/quick_capture/quick_capture_commands.h"
#include "desktop/config/app_config.h"
#include "desktop/quick_capture/quick_capture_shortcut.h"
#include "desktop/quick_capture/quick_capture_state.h"
#include "desktop/quick_capture/quick_capture_window.h"
#include "desktop/state/active_profile.h"
#include "desktop/state/app_state.h"
#include "tests/desktop/support/command_shell.h"
#include "tests/support/temp_directory.h"
#include "tests/support/waiting.h"

namespace orvo::desktop::quick_capture {
namespace {

using platform::shell::InProcessShell;
using platform::shell::IpcAnswer;
using Phase = QuickCaptureWindowPhase;

// The panel's window label. It serves both to look the window up and as the calling window of
// commands that belong to the panel.
constexpr std::string_view kPanel = "quick-capture";
constexpr std::string_view kIdMessage = "快速记录 ID 必须非空、不含 NUL，且不超过 128 个 UTF-8 字节";
constexpr std::string_view kTimeMessage = "快速记录的创建时间必须是 RFC 3339 时间";

// Parses without exceptions: unreadable text gives a discarded value, which is not an object, so
// the result is "". An argument error, a bare JSON string, gives "" as well.
std::string error_code(const IpcAnswer& answer) {
  auto value = nlohmann::json::parse(answer.json, nullptr, false);
  return value.is_object() && value.contains("code") ? value["code"].get<std::string>() : "";
}
// The same reading as error_code for the message; "" means that the answer carried no error
// object.
std::string error_message(const IpcAnswer& answer) {
  auto value = nlohmann::json::parse(answer.json, nullptr, false);
  return value.is_object() && value.contains("message") ? value["message"].get<std::string>() : "";
}

// What `command` prints, without its line end.
std::string output_of(const char* command) {
  std::string out;
  FILE* pipe = ::popen(command, "r");
  // A command that cannot be started gives "" like one that prints nothing, so callers have to
  // check for an empty result before they use it.
  if (pipe == nullptr) return out;
  // fgets reads at most 255 characters at a time; longer output is put together over several
  // rounds of the loop.
  char buffer[256];
  while (std::fgets(buffer, sizeof buffer, pipe) != nullptr) out += buffer;
  ::pclose(pipe);
  while (!out.empty() && out.back() == '\n') out.pop_back();
  return out;
}

// `kind` is JSON text, not a plain word, so the default carries its own quotes and a caller could
// pass an object or a number instead. The other parameters are ordinary strings that get encoded
// here.
std::string save_body(std::string_view id, std::string_view kind = "\"todo\"",
                      std::string_view content = "buy milk",
                      std::string_view captured_at = "2026-12-13T21:00:00Z",
                      std::optional<std::string> source = std::nullopt) {
  nlohmann::json body = {{"captureId", std::string(id)},
                         {"kind", nlohmann::json::parse(kind)},
                         {"content", std::string(content)},
                         {"capturedAt", std::string(captured_at)}};
  // Without a source the key is left out entirely, which is a different input from a blank name
  // that is sent along.
  if (source) body["sourceApplication"] = *source;
  return body.dump();
}

// Each test calls start() itself, because some need a configuration without the panel. `app` and
// `capture` are shared with the shell, so a test can look at the state behind a command or change
// it directly.
class QuickCaptureCommands : public ::testing::Test {
 protected:
  // `entry`: the panel's window entry (none: the configuration lacks it).
  void start(std::optional<platform::shell::WindowSpec> entry = *config::find_window("quick-capture")) {
    // Opens a real guest store in the temporary directory, so saves are judged by the store's own
    // rules as well as by the command's.
    auto guest = workspace_profiles::open_guest_workspace(m_dir.path());
    ASSERT_TRUE(guest.has_value());
    app = std::make_shared<state::AppState>(std::move(*guest));
    capture = std::make_shared<QuickCaptureRuntimeState>();
    m_shell = std::make_unique<testing::CommandShell>(
        std::vector<ipc::CommandDefinition>{}, [this, entry](platform::shell::Shell& shell) {
          shell.manage(app);
          shell.manage(capture);
          shell.manage(std::make_shared<QuickCaptureWindowEntry>(QuickCaptureWindowEntry{entry}));
        });
    // The main window has to exist because call() uses it as the default caller and the saved
    // event is read from it.
    platform::shell::WindowSpec main = *config::find_window("main");
    ASSERT_TRUE(shell().create_window(main));
  }

  InProcessShell& shell() { return m_shell->shell; }
  // The calling window is part of the input: the same save is accepted from the panel and refused
  // from the main window.
  IpcAnswer call(std::string_view command, std::string_view arguments = "{}",
                 std::string_view window = "main") {
    return m_shell->call(command, arguments, window);
  }
  bool session_active() {
    return capture->with_session([](auto& session) { return session.session_active; });
  }
  Phase phase() {
    return capture->with_window([](auto& window) { return window.window_phase; });
  }
  // A window that does not exist counts as not visible, so tests can ask before the panel was ever
  // created.
  bool panel_visible() {
    auto state = shell().window_state(kPanel);
    return state && state->visible;
  }
  // Opens the panel from the main window and lets its page report ready.
  void open_ready() {
    // Order matters: opening creates the hidden window and notes that a show is owed, and the
    // page's ready call then pays it. Ready without a preceding open would show nothing.
    ASSERT_EQ(call("open_quick_capture"), (IpcAnswer{true, "null"}));
    ASSERT_EQ(call("quick_capture_renderer_ready", "{}", kPanel), (IpcAnswer{true, "null"}));
  }

  std::shared_ptr<state::AppState> app;
  std::shared_ptr<QuickCaptureRuntimeState> capture;

 private:
  orvo::testing::TempDirectory m_dir;
  std::unique_ptr<testing::CommandShell> m_shell;
};

TEST_F(QuickCaptureCommands, APressShowsThePanelOnlyOnceItsPageRendered) {
  start();
  ASSERT_EQ(call("open_quick_capture"), (IpcAnswer{true, "null"}));
  // The window exists but stays hidden, so the user does not see an empty panel while its page
  // loads. The session is already active at this point.
  EXPECT_TRUE(shell().has_window(kPanel));
  EXPECT_FALSE(panel_visible());
  EXPECT_EQ(phase(), Phase::Created);
  EXPECT_TRUE(session_active());
  ASSERT_EQ(call("quick_capture_renderer_ready", "{}", kPanel), (IpcAnswer{true, "null"}));
  EXPECT_EQ(phase(), Phase::RendererReady);
  EXPECT_TRUE(panel_visible());
  // Showing the panel also gives it the focus, so typing can start without a click.
  EXPECT_TRUE(shell().window_state(kPanel)->focused);
  // Ready without an owed show: nothing is shown.
  ASSERT_TRUE(shell().hide_window(kPanel));
  ASSERT_EQ(call("quick_capture_renderer_ready", "{}", kPanel), (IpcAnswer{true, "null"}));
  EXPECT_FALSE(panel_visible());
  // Once ready, a focus shows it at once.
  ASSERT_EQ(call("focus_quick_capture"), (IpcAnswer{true, "null"}));
  EXPECT_TRUE(panel_visible());
}

TEST_F(QuickCaptureCommands, ASaveAppendsEndsTheSessionPublishesAndHides) {
  start();
  open_ready();
  IpcAnswer saved = call("save_quick_capture", save_body("c1"), kPanel);
  ASSERT_TRUE(saved.ok) << saved.json;
  auto result = nlohmann::json::parse(saved.json);
  // The capture's id becomes the change id, which is what lets a repeated save be recognised
  // further down.
  EXPECT_EQ(result["changeId"], "c1");
  EXPECT_EQ(result["status"], "applied");
  EXPECT_TRUE(result.contains("latestUndoableChangeId"));
  EXPECT_TRUE(result.contains("focusBlockId"));
  std::vector<std::string> keys;
  for (auto& [key, value] : result.items()) keys.push_back(key);
  // No source was recorded at the press and none was sent, so the stored one falls back to
  // "Unknown".
  EXPECT_NE(saved.json.find(R"("source_application":"Unknown")"), std::string::npos) << saved.json;
  EXPECT_FALSE(session_active());
  EXPECT_FALSE(panel_visible());
  auto events = shell().events_of("main");
  // The event goes to the main window once and carries no data; the page fetches the details with
  // peek_quick_capture_update.
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].name, "quick-capture-saved");
  EXPECT_EQ(events[0].payload_json, "null");

  std::string document_id = result["document"]["id"];
  std::int64_t revision = result["document"]["revision"];
  // Peeking does not use the update up. It stays until an ack names the same document and
  // revision, so a page that fails halfway can ask again.
  IpcAnswer peeked = call("peek_quick_capture_update");
  EXPECT_EQ(nlohmann::json::parse(peeked.json), (nlohmann::json{{"documentId", document_id},
                                                                {"documentRevision", revision},
                                                                {"latestUndoableChangeId", "c1"}}));
  // An older revision is not this update: false, and it stays pending.
  nlohmann::json older = {{"documentId", document_id}, {"documentRevision", revision - 1}};
  EXPECT_EQ(call("ack_quick_capture_update", older.dump()), (IpcAnswer{true, "false"}));
  EXPECT_EQ(call("peek_quick_capture_update").json, peeked.json);
  nlohmann::json exact = {{"documentId", document_id}, {"documentRevision", revision}};
  // Only the matching ack clears the update, and the next peek then answers null.
  EXPECT_EQ(call("ack_quick_capture_update", exact.dump()), (IpcAnswer{true, "true"}));
  EXPECT_EQ(call("peek_quick_capture_update"), (IpcAnswer{true, "null"}));
  // A blank document id is refused by the operation with an error code, while the revision sent as
  // a string below already fails in argument decoding.
  EXPECT_EQ(error_code(call("ack_quick_capture_update", R"({"documentId":"  ","documentRevision":1})")),
            "INVALID_QUICK_CAPTURE");
  EXPECT_FALSE(call("ack_quick_capture_update", R"({"documentId":"d","documentRevision":"1"})").ok);

  // The last capture, sent again after its session ended, is replayed.
  IpcAnswer again = call("save_quick_capture", save_body("c1"), kPanel);
  // Accepted although the session has ended, because the id equals that of the last capture. A
  // page that lost the first answer can therefore send the save again without adding the text
  // twice.
  ASSERT_TRUE(again.ok) << again.json;
  EXPECT_EQ(nlohmann::json::parse(again.json)["status"], "replayed");
  EXPECT_EQ(nlohmann::json::parse(again.json)["changeId"], "c1");
  EXPECT_EQ(call("peek_quick_capture_update").ok, true);
  // The replay publishes its update again, although the first one had been acknowledged and peek
  // had returned null.
  EXPECT_NE(call("peek_quick_capture_update").json, "null");
  // A new capture without a session is expired.
  IpcAnswer expired = call("save_quick_capture", save_body("c2"), kPanel);
  EXPECT_EQ(error_code(expired), "QUICK_CAPTURE_SESSION_EXPIRED");
  EXPECT_EQ(error_message(expired), "快速记录会话已失效，请重新打开后保存。");
}

TEST_F(QuickCaptureCommands, CaptureIdsAreCheckedAsReceived) {
  start();
  open_ready();
  struct Case {
    std::string name;
    std::string id;
    bool accepted;
  };
  // 1 + 126 + 1 = 128 bytes, exactly the limit. Trimmed it would be 126, so the id in the answer
  // shows whether the blanks were kept.
  const std::string padded = " " + std::string(126, 'x') + " ";  // 128 bytes with blanks around
  // The accepted case comes last because a successful save ends the session the others share. The
  // NUL case gives its length of 3, since a string built from the bare literal would stop after
  // "a".
  const std::vector<Case> cases = {
      {"129 bytes", std::string(129, 'x'), false},
      {"blank", " \t ", false},
      {"empty", "", false},
      {"NUL", std::string("a\0b", 3), false},
      {"128 bytes with blanks around, untrimmed", padded, true},
  };
  for (const Case& test : cases) {
    IpcAnswer answer = call("save_quick_capture", save_body(test.id), kPanel);
    if (test.accepted) {
      ASSERT_TRUE(answer.ok) << test.name << ": " << answer.json;
      EXPECT_EQ(nlohmann::json::parse(answer.json)["changeId"], test.id) << test.name;
    } else {
      EXPECT_EQ(error_code(answer), "INVALID_QUICK_CAPTURE") << test.name;
      EXPECT_EQ(error_message(answer), kIdMessage) << test.name;
      // A refused id must leave the session open; the next case in the loop relies on it.
      EXPECT_TRUE(session_active()) << test.name;
    }
  }
}

TEST_F(QuickCaptureCommands, CaptureTimesMustBeRfc3339WithAnOffset) {
  start();
  struct Case {
    std::string name;
    std::string captured_at;
    bool accepted;
  };
  // The first two are real output of the date tool: one has a blank between date and time and
  // nanoseconds, the other a "T" and whole seconds, and both end in an offset. A date alone, or a
  // time without an offset, does not name a moment and is refused.
  const std::vector<Case> cases = {
      {"date --rfc-3339=ns", output_of("date --rfc-3339=ns"), true},
      {"date -Iseconds", output_of("date -Iseconds"), true},
      {"date +%F", output_of("date +%F"), false},
      {"no offset", "2026-12-13T21:00:00", false},
  };
  int n = 0;
  for (const Case& test : cases) {
    // Guards against output_of returning "" when the tool could not run, which would otherwise
    // look like a refused time.
    ASSERT_FALSE(test.captured_at.empty()) << test.name;
    // Opened again for each case, because an accepted save ended the session before it.
    ASSERT_EQ(call("open_quick_capture"), (IpcAnswer{true, "null"}));
    IpcAnswer answer =
        call("save_quick_capture",
             save_body("t" + std::to_string(++n), "\"paragraph\"", "note", test.captured_at), kPanel);
    if (test.accepted) {
      ASSERT_TRUE(answer.ok) << test.name << ": " << answer.json;
      EXPECT_NE(answer.json.find(R"("captured_at":")"), std::string::npos);
    } else {
      EXPECT_EQ(error_code(answer), "INVALID_QUICK_CAPTURE") << test.name;
      EXPECT_EQ(error_message(answer), kTimeMessage) << test.name;
    }
  }
}

TEST_F(QuickCaptureCommands, TheSourceIsTheNamedOneElseTheRecordedOneElseUnknown) {
  start();
  struct Case {
    std::string name;
    std::optional<std::string> recorded;  // detected at the press
    std::optional<std::string> named;     // sent with the save
    std::string expected;                 // stored, or the error code
  };
  // A name sent with the save wins unless it is blank or the application's own, compared without
  // regard to case; then the recorded one is used. 257 bytes is one over the limit, and that is
  // refused instead of falling back to "XTerm".
  const std::vector<Case> cases = {
      {"recorded", "XTerm", std::nullopt, "XTerm"},
      {"named wins", "XTerm", "Firefox", "Firefox"},
      {"blank name: recorded", "XTerm", "  ", "XTerm"},
      {"our name: recorded", "XTerm", "ORVO plen", "XTerm"},
      {"nothing: Unknown", std::nullopt, std::nullopt, "Unknown"},
      {"257 bytes refused", "XTerm", std::string(257, 'a'), "INVALID_QUICK_CAPTURE"},
  };
  int n = 0;
  for (const Case& test : cases) {
    // Ends whatever session the previous case left, since a refused save keeps its session open
    // and the recorded source belongs to the session.
    capture->dismiss(false);
    // Prepares the session directly instead of through a press, so that the case decides which
    // application was recorded, including none.
    ASSERT_TRUE(prepare_capture_session(*app, *capture, test.recorded));
    IpcAnswer answer = call(
        "save_quick_capture",
        save_body("s" + std::to_string(++n), "\"todo\"", "x", "2026-12-13T21:00:00Z", test.named), kPanel);
    // `expected` holds either the stored source or this error code, so the refused case is told
    // apart by its value.
    if (test.expected == "INVALID_QUICK_CAPTURE") {
      EXPECT_EQ(error_code(answer), test.expected) << test.name;
      EXPECT_EQ(error_message(answer), "来源应用名称不得包含 NUL，且不能超过 256 个 UTF-8 字节");
      continue;
    }
    ASSERT_TRUE(answer.ok) << test.name << ": " << answer.json;
    // The closing quote is part of the search, so a longer source that merely begins with the
    // expected name does not match.
    EXPECT_NE(answer.json.find(R"("source_application":")" + test.expected + "\""), std::string::npos)
        << test.name << ": " << answer.json;
  }
}

TEST_F(QuickCaptureCommands, RefusedSavesLeaveTheSessionForARetry) {
  start();
  open_ready();
  // From the main window, which the shell admits: refused by the operation;
  // but a missing argument is found first.
  EXPECT_EQ(error_code(call("save_quick_capture", save_body("c1"))), "QUICK_CAPTURE_FORBIDDEN");
  IpcAnswer missing =
      call("save_quick_capture", R"({"kind":"todo","content":"x","capturedAt":"2026-12-13T21:00:00Z"})");
  EXPECT_FALSE(missing.ok);
  // The same wrong window, yet the missing key is reported: arguments are decoded before the
  // operation looks at who is calling.
  EXPECT_NE(missing.json.find("missing required key captureId"), std::string::npos) << missing.json;
  EXPECT_EQ(error_code(call("dismiss_quick_capture", R"({"preserveSession":false})")),
            "QUICK_CAPTURE_FORBIDDEN");
  // Blank and oversized content: the store refuses, the session stays.
  EXPECT_EQ(error_code(call("save_quick_capture", save_body("c1", "\"todo\"", " \n "), kPanel)),
            "INVALID_CHANGE");
  // 65,537 bytes is one more than 64 KiB. Like the blank text above, it fails with the store's own
  // code rather than the command's INVALID_QUICK_CAPTURE.
  EXPECT_EQ(
      error_code(call("save_quick_capture", save_body("c1", "\"todo\"", std::string(65'537, 'a')), kPanel)),
      "INVALID_CHANGE");
  EXPECT_TRUE(session_active());
  // The active profile changed: refused, nothing appended.
  {
    // The inner braces release the profile lock before the save is called; held any longer, it
    // would stand in the way of a command that reads the active profile.
    auto profile = state::lock(app->active_workspace_profile(), state::kActiveWorkspaceProfileLockName);
    ASSERT_TRUE(profile);
    (**profile)->subject_hash = "another-account";
  }
  // The content is the same as in a valid save. What no longer matches is the profile the session
  // was opened for, so the text cannot land in another account's store.
  IpcAnswer changed = call("save_quick_capture", save_body("c1"), kPanel);
  EXPECT_EQ(error_code(changed), "QUICK_CAPTURE_PROFILE_CHANGED");
  EXPECT_EQ(error_message(changed), "账号或工作区已切换；草稿仍保留，请切回原工作区后重试。");
  // Keeping the session is what makes the advice in the message work: after switching back, the
  // same draft can be saved.
  EXPECT_TRUE(session_active());
  EXPECT_EQ(call("peek_quick_capture_update"), (IpcAnswer{true, "null"}));
}

TEST_F(QuickCaptureCommands, KindIsAStringOrASingleKeyObject) {
  struct Case {
    std::string kind_json;
    std::optional<QuickCaptureKind> expected;
    std::string error_part;
  };
  const std::vector<Case> cases = {
      {R"("paragraph")", QuickCaptureKind::Paragraph, ""},
      {R"("todo")", QuickCaptureKind::Todo, ""},
      {R"({"todo":null})", QuickCaptureKind::Todo, ""},
      {R"({"paragraph":null})", QuickCaptureKind::Paragraph, ""},
      {R"("Todo")", std::nullopt, "unknown variant `Todo`, expected `paragraph` or `todo`"},
      {R"({"note":null})", std::nullopt, "unknown variant `note`, expected `paragraph` or `todo`"},
      {R"({"todo":1})", std::nullopt, "invalid type: integer `1`"},
      {R"({"todo":null,"paragraph":null})", std::nullopt, "invalid type: map"},
      {R"(1)", std::nullopt, "invalid type: integer `1`"},
      {R"(null)", std::nullopt, "invalid type: null"},
  };
  for (const Case& test : cases) {
    // Calls the decoder directly on a body that holds nothing but the kind, so no session, window
    // or other argument can influence the result.
    platform::shell::IpcBody body{platform::shell::IpcBody::Kind::Json, R"({"kind":)" + test.kind_json + "}"};
    ipc::CommandArguments arguments("save_quick_capture", body);
    auto kind = commands::quick_capture::kind_argument(arguments);
    if (test.expected) {
      ASSERT_TRUE(kind.has_value()) << test.kind_json << ": " << kind.error().text;
      EXPECT_EQ(*kind, *test.expected) << test.kind_json;
    } else {
      ASSERT_FALSE(kind.has_value()) << test.kind_json;
      // The prefix names the argument and the command; the part after it differs by case and is
      // searched separately below.
      EXPECT_TRUE(kind.error().text.starts_with("invalid args `kind` for command `save_quick_capture`: "))
          << kind.error().text;
      EXPECT_NE(kind.error().text.find(test.error_part), std::string::npos) << kind.error().text;
    }
  }
  // A missing key is a different error from a null one: null is reported as an invalid type,
  // absence as a missing required key.
  platform::shell::IpcBody absent{platform::shell::IpcBody::Kind::Json, "{}"};
  ipc::CommandArguments none("save_quick_capture", absent);
  EXPECT_NE(commands::quick_capture::kind_argument(none).error().text.find("missing required key kind"),
            std::string::npos);
}

TEST_F(QuickCaptureCommands, AMissingWindowEntryEndsTheSessionAndIsTriedAgain) {
  // The entry is managed but empty, as when the configuration has no panel window.
  start(std::nullopt);
  // The second round shows that the failure is not remembered: the phase went back to Absent, so
  // opening tries again and answers the same error.
  for (int attempt = 0; attempt < 2; ++attempt) {
    IpcAnswer answer = call("open_quick_capture");
    EXPECT_EQ(error_code(answer), "QUICK_CAPTURE_UNAVAILABLE");
    EXPECT_EQ(error_message(answer), "快速记录窗口配置不存在");
    EXPECT_FALSE(session_active());
    EXPECT_EQ(phase(), Phase::Absent);
    // The owed show has to be dropped together with the session; left set, it would make a window
    // created later appear without a request.
    EXPECT_FALSE(capture->with_window([](auto& window) { return window.show_requested; }));
  }
  // A preload owes no show, so a session opened elsewhere stays.
  ASSERT_TRUE(capture->open_session("guest:x", std::nullopt));
  EXPECT_EQ(error_message(call("preload_quick_capture")), "快速记录窗口配置不存在");
  // A failed open ends the session it started, whereas the preload started none and must not end
  // this one.
  EXPECT_TRUE(session_active());
  EXPECT_EQ(phase(), Phase::Absent);
}

TEST_F(QuickCaptureCommands, AFailedCreationAndAFailedShowEndTheSessionTheyOpened) {
  start();
  // Here the configuration is present and the shell itself fails, which gives a different message
  // but the same clean-up.
  shell().set_failing_creation(true);
  EXPECT_EQ(error_message(call("open_quick_capture")), "无法创建快速记录窗口，请重试");
  EXPECT_FALSE(session_active());
  EXPECT_EQ(phase(), Phase::Absent);
  shell().set_failing_creation(false);

  // This open succeeds although showing is about to fail, because the show is put off until the
  // page reports ready. The error therefore appears in the ready call below.
  ASSERT_EQ(call("open_quick_capture"), (IpcAnswer{true, "null"}));
  shell().set_failing(InProcessShell::Operation::Show, true);
  IpcAnswer ready = call("quick_capture_renderer_ready", "{}", kPanel);
  EXPECT_EQ(error_message(ready), "无法显示快速记录窗口，请重试");
  EXPECT_FALSE(session_active());
  // With the session ended, the request to show is withdrawn too, so another ready call has
  // nothing left to show.
  EXPECT_FALSE(capture->with_window([](auto& window) { return window.show_requested; }));
  shell().set_failing(InProcessShell::Operation::Show, false);
}

TEST_F(QuickCaptureCommands, FocusNeedsASessionAndShowsAReadyPanel) {
  start();
  // Nothing has been opened yet, so there is no draft to return to; focusing does not start a
  // session by itself.
  IpcAnswer ended = call("focus_quick_capture");
  EXPECT_EQ(error_code(ended), "QUICK_CAPTURE_SESSION_EXPIRED");
  EXPECT_EQ(error_message(ended), "快速记录会话已结束");
  // The panel is made ready and then hidden, so the focus that follows has to show it and not
  // merely raise it.
  open_ready();
  ASSERT_TRUE(shell().hide_window(kPanel));
  ASSERT_EQ(call("focus_quick_capture"), (IpcAnswer{true, "null"}));
  EXPECT_TRUE(panel_visible());
  // A focus failure answers the error and keeps the session.
  shell().set_failing(InProcessShell::Operation::Focus, true);
  EXPECT_EQ(error_message(call("focus_quick_capture")), "无法聚焦快速记录窗口，请重试");
  // Differs from a failed show after opening, which ends the session: here a draft may already be
  // in the panel, and dropping the session would make it impossible to save.
  EXPECT_TRUE(session_active());
  shell().set_failing(InProcessShell::Operation::Focus, false);
}

TEST_F(QuickCaptureCommands, ClosingIsRefusedAndDestructionEndsTheSession) {
  start();
  open_ready();
  // The close call itself succeeds, but the window stays. The panel's page receives an event
  // instead and can decide what happens to the draft.
  ASSERT_TRUE(shell().close_window(kPanel));
  EXPECT_TRUE(shell().has_window(kPanel));
  EXPECT_TRUE(session_active());
  auto events = shell().events_of(kPanel);
  ASSERT_FALSE(events.empty());
  EXPECT_EQ(events.back().name, kCloseRequestedEvent);

  // Destroying the window cannot be refused, and the draft goes with the page, so the session ends
  // and the phase returns to Absent.
  ASSERT_TRUE(shell().destroy_window(kPanel));
  EXPECT_FALSE(session_active());
  EXPECT_EQ(phase(), Phase::Absent);
  // The next open builds it again.
  ASSERT_EQ(call("open_quick_capture"), (IpcAnswer{true, "null"}));
  EXPECT_TRUE(shell().has_window(kPanel));
}

TEST_F(QuickCaptureCommands, APreservedDismissHidesButKeepsTheSession) {
  start();
  open_ready();
  // With preserveSession the panel is hidden and the draft kept, so hidden does not mean finished.
  ASSERT_EQ(call("dismiss_quick_capture", R"({"preserveSession":true})", kPanel), (IpcAnswer{true, "null"}));
  EXPECT_FALSE(panel_visible());
  // shortcutRegistered is false because this fixture does not run initialize(), which is what
  // records the outcome of the registration.
  EXPECT_EQ(nlohmann::json::parse(call("quick_capture_status", "{}", kPanel).json),
            (nlohmann::json{{"shortcut", "CommandOrControl+Shift+Space"},
                            {"shortcutLabel", "Ctrl+Shift+Space"},
                            {"shortcutRegistered", false},
                            {"sessionActive", true}}));
  // A kept session blocks the start of an account login, since the change of profile would leave
  // the hidden draft without its workspace.
  EXPECT_EQ(capture->begin_account_login_transition("f").error().code(), "QUICK_CAPTURE_DRAFT_PENDING");
  ASSERT_EQ(call("dismiss_quick_capture", R"({"preserveSession":false})", kPanel), (IpcAnswer{true, "null"}));
  EXPECT_FALSE(session_active());
  shell().set_failing(InProcessShell::Operation::Hide, true);
  // Hiding is attempted even though the session has already ended, and a failure there is reported
  // to the page.
  EXPECT_EQ(error_message(call("dismiss_quick_capture", R"({"preserveSession":false})", kPanel)),
            "无法隐藏快速记录窗口，请重试");
  shell().set_failing(InProcessShell::Operation::Hide, false);
}

TEST_F(QuickCaptureCommands, TheShortcutOpensForTheFrontApplication) {
  start();
  // The panel exists before the press, so the test is about the session and the source and not
  // about creating the window.
  ASSERT_TRUE(shell().create_window(*config::find_window("quick-capture")));
  // The press is delivered on the shell's main thread, with the name of the application that was
  // in front at that moment.
  shell().run_on_main([&] { on_shortcut_pressed(shell(), "XTerm"); });
  // The press hands the opening to a worker of the shell; wait (bounded) for it.
  ASSERT_TRUE(::orvo::testing::wait_until([&] { return session_active(); }, std::chrono::seconds(10)));
  // The source is recorded at the press, because once the panel has the focus it is itself the
  // front application.
  EXPECT_EQ(capture->with_session([](auto& session) { return session.source_application; }), "XTerm");
}

// Each handler takes the calling window, the application handle and its
// states, then its named arguments in order; a failure there is answered as
// the argument error's text before the operation runs.
TEST_F(QuickCaptureCommands, HandlersDecodeTheirArgumentsInOrder) {
  start();
  struct Case {
    std::string command;
    std::string window;
    std::string arguments;
    IpcAnswer expected;
  };
  // Argument errors are a bare JSON string; dumping the message also escapes the quotes inside it,
  // so the whole answer can be compared.
  auto text = [](std::string message) { return IpcAnswer{false, nlohmann::json(message).dump()}; };
  // Where two arguments are wrong, the first one in the handler's order is reported: the save with
  // content 5 also lacks capturedAt, yet the error names content. No session is open here, so an
  // answer about arguments shows that decoding came before the operation.
  const std::vector<Case> cases = {
      {"ack_quick_capture_update", "main", R"({"documentRevision":1})",
       text("invalid args `documentId` for command `ack_quick_capture_update`: command "
            "ack_quick_capture_update "
            "missing required key documentId")},
      {"ack_quick_capture_update", "main", R"({"documentId":"d","documentRevision":"1"})",
       text("invalid args `documentRevision` for command `ack_quick_capture_update`: invalid type: string "
            "\"1\", expected i64")},
      {"ack_quick_capture_update", "main", R"({"documentId":"d","documentRevision":1})", {true, "false"}},
      {"dismiss_quick_capture", kPanel.data(), "{}",
       text("invalid args `preserveSession` for command `dismiss_quick_capture`: command "
            "dismiss_quick_capture "
            "missing required key preserveSession")},
      {"dismiss_quick_capture", kPanel.data(), R"({"preserveSession":"yes"})",
       text("invalid args `preserveSession` for command `dismiss_quick_capture`: invalid type: string "
            "\"yes\", "
            "expected a boolean")},
      {"save_quick_capture", kPanel.data(), R"({"captureId":"c","kind":"todo","content":5})",
       text("invalid args `content` for command `save_quick_capture`: invalid type: integer `5`, expected a "
            "string")},
      {"save_quick_capture", kPanel.data(), R"({"captureId":"c","content":"x"})",
       text("invalid args `kind` for command `save_quick_capture`: command save_quick_capture missing "
            "required "
            "key kind")},
      // Arguments a command does not read are ignored.
      {"peek_quick_capture_update", "main", R"({"anything":[1,2]})", {true, "null"}},
      {"quick_capture_status",
       kPanel.data(),
       R"([1])",
       {true, R"({"shortcut":"CommandOrControl+Shift+Space","shortcutLabel":"Ctrl+Shift+Space",)"
              R"("shortcutRegistered":false,"sessionActive":false})"}},
  };
  for (const Case& test : cases) {
    EXPECT_EQ(call(test.command, test.arguments, test.window), test.expected)
        << test.command << " " << test.arguments;
  }
  // A null or absent sourceApplication reaches the operation as none.
  for (std::string_view source : {R"(,"sourceApplication":null)", ""}) {
    // Opened for each round because the save ends the session. The key is computed from the active
    // profile; any other would be refused as a changed profile.
    ASSERT_TRUE(capture->open_session(capture_profile_key(*state::active_profile(*app)), "XTerm"));
    // The length of the inserted text makes the ids differ: n25 for the null source and n0 for the
    // empty one. With equal ids the second save would be a replay and prove nothing.
    std::string body = R"({"captureId":"n)" + std::to_string(source.size()) +
                       R"(","kind":{"todo":null},"content":"x","capturedAt":"2026-12-13T21:00:00Z")" +
                       std::string(source) + "}";
    IpcAnswer answer = call("save_quick_capture", body, kPanel);
    ASSERT_TRUE(answer.ok) << answer.json;
    // Both forms fall back to the source recorded in the session, just as if no name had been
    // sent.
    EXPECT_NE(answer.json.find(R"("source_application":"XTerm")"), std::string::npos);
  }
}

TEST(QuickCaptureCommandsWithoutState, AnswerTheManagedStateText) {
  // A shell with no managed state at all, unlike the fixture, which hands over its three states
  // before the first call.
  testing::CommandShell commands({});
  IpcAnswer answer = commands.call("quick_capture_status", "{}");
  EXPECT_FALSE(answer.ok);
  EXPECT_TRUE(
      answer.json.starts_with(R"("state not managed for field `state` on command `quick_capture_status`)"))
      << answer.json;
  // The field named is the first one the handler cannot obtain: `app` for the open command,
  // `state` for the other two.
  IpcAnswer open = commands.call("open_quick_capture", "{}");
  EXPECT_TRUE(open.json.starts_with(R"("state not managed for field `app` on command `open_quick_capture`)"))
      << open.json;
  // The empty arguments lack each required key of a save, but the state is looked up first and so
  // its error is the one answered.
  IpcAnswer save = commands.call("save_quick_capture", "{}", "quick-capture");
  EXPECT_TRUE(
      save.json.starts_with(R"("state not managed for field `state` on command `save_quick_capture`)"))
      << save.json;
}

TEST(QuickCaptureInitialize, RecordsWhetherTheShortcutWasRegistered) {
  // Runs once with the shortcut granted and once with it refused, each time on a new shell, so no
  // state carries over between the two.
  for (bool grabbed : {true, false}) {
    platform::shell::InProcessShell shell;
    std::string accelerator;
    initialize(shell, [&](std::string_view text, std::function<void()>) {
      // Copied into a string because the view is only sure to be valid during the callback.
      accelerator = std::string(text);
      return grabbed;
    });
    EXPECT_EQ(accelerator, "CommandOrControl+Shift+Space");
    ASSERT_NE(shell.state<QuickCaptureRuntimeState>(), nullptr);
    // A refused shortcut does not stop the set-up: the states are managed in both rounds and the
    // flag alone differs, so the panel can still be opened from the main window.
    EXPECT_EQ(shell.state<QuickCaptureRuntimeState>()->shortcut_registered(), grabbed);
    ASSERT_NE(shell.state<QuickCaptureWindowEntry>(), nullptr);
    EXPECT_TRUE(shell.state<QuickCaptureWindowEntry>()->spec.has_value());
  }
}

}  // namespace
}  // namespace orvo::desktop::quick_capture
