// The dispatcher under load and at its edges, on the in-process shell with
// test commands: asynchronous commands run on the worker pool while
// synchronous ones keep answering on the dispatch thread, a read answers
// while a synchronous command holds that thread, a stop request
// ends one task, the main loop keeps turning; bodies over their limit, bodies
// that are not JSON and command names with NUL are refused.
// Ordering is proved with latches and promises, never with timings.

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <future>
#include <latch>
#include <mutex>
#include <nlohmann/json.hpp>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

#include "core/result.h"
#include "desktop/commands/body_limits.h"
#include "desktop/commands/command_registry.h"
#include "desktop/ipc/command_table.h"
#include "desktop/platform/shell/in_process_shell.h"
#include "tests/desktop/support/command_shell.h"
#include "tests/desktop/support/recording_diagnostics.h"

namespace orvo::desktop::ipc {
namespace {

using platform::shell::IpcAnswer;
using namespace std::chrono_literals;

constexpr int kSlowCommands = 50;

// A gate the slow commands wait at until the test opens it (or their stop is requested).
struct Gate {
  std::mutex mutex;
  std::condition_variable_any opened_cv;
  bool opened = false;

  // True when opened, false when the stop was requested first.
  bool wait(std::stop_token stop) {
    std::unique_lock lock(mutex);
    return opened_cv.wait(lock, stop, [this] { return opened; });
  }
  void open() {
    {
      std::lock_guard lock(mutex);
      opened = true;
    }
    opened_cv.notify_all();
  }
};

// The test commands and what they share with the test.
struct TestCommands {
  Gate gate;
  std::latch slow_started{kSlowCommands};
  std::promise<void> cancellable_started;
  std::atomic<int> parsed_bodies{0};
  std::promise<void> first_ordered_started;
  std::promise<void> hold_started;
  std::mutex ordered_mutex;
  std::vector<std::string> ordered_started;

  std::vector<CommandDefinition> specs() {
    const std::size_t limit = commands::kTestBodyLimit;
    return {
        {"test_slow_work", CommandKind::Asynchronous, kMainWindow,
         [this](const CommandCall& call) -> CommandOutcome {
           slow_started.count_down();
           if (!gate.wait(call.stop)) return std::unexpected(CommandError::make("TEST_STOPPED", "stopped"));
           return std::string(R"("done")");
         },
         limit},
        {"test_cancellable_work", CommandKind::Asynchronous, kMainWindow,
         [this](const CommandCall& call) -> CommandOutcome {
           cancellable_started.set_value();
           if (!gate.wait(call.stop))
             return std::unexpected(CommandError::make("TEST_CANCELLED", "cancelled"));
           return std::string(R"("done")");
         },
         limit},
        {"test_ordered", CommandKind::Ordered, kMainWindow,
         [this](const CommandCall& call) -> CommandOutcome {
           std::string note = TRY(call.arguments.text("note"));
           {
             std::lock_guard lock(ordered_mutex);
             ordered_started.push_back(note);
           }
           if (note == "first") {
             first_ordered_started.set_value();
             if (!gate.wait(call.stop)) return std::unexpected(CommandError::make("TEST_STOPPED", "stopped"));
           }
           return nlohmann::json(note).dump();
         },
         limit},
        {"test_quick", CommandKind::Synchronous, kMainWindow,
         [](const CommandCall&) -> CommandOutcome { return std::string(R"("quick")"); }, limit},
        {"test_hold", CommandKind::Synchronous, kMainWindow,
         [this](const CommandCall&) -> CommandOutcome {
           hold_started.set_value();
           gate.wait({});
           return std::string(R"("held")");
         },
         limit},
        {"test_read", CommandKind::Read, kMainWindow,
         [this](const CommandCall& call) -> CommandOutcome {
           ++parsed_bodies;
           std::string note = TRY(call.arguments.text("note"));
           return nlohmann::json(note).dump();
         },
         limit},
        {"test_echo", CommandKind::Synchronous, kMainWindow,
         [this](const CommandCall& call) -> CommandOutcome {
           ++parsed_bodies;
           std::string note = TRY(call.arguments.text("note"));
           return nlohmann::json(note).dump();
         },
         limit},
        {"test_async_echo", CommandKind::Asynchronous, kMainWindow,
         [](const CommandCall& call) -> CommandOutcome {
           std::string note = TRY(call.arguments.text("note"));
           if (note == "break") orvo::broken_invariant("the test command found its state broken");
           return nlohmann::json(note).dump();
         },
         limit},
        {"test_raw", CommandKind::RawBody, kMainWindow,
         [](const CommandCall& call) -> CommandOutcome {
           return std::to_string(call.call.body.bytes.size());
         },
         limit},
    };
  }
};

using DispatchShell = testing::CommandShell;

TEST(CommandDispatch, SlowAsynchronousCommandsDoNotHoldUpASynchronousOne) {
  TestCommands commands;
  DispatchShell app(commands.specs());
  std::vector<std::future<IpcAnswer>> slow;
  for (int i = 0; i < kSlowCommands; ++i) slow.push_back(app.shell.invoke("main", "test_slow_work", "{}"));
  // All fifty run at once: each has started while none can finish.
  commands.slow_started.wait();
  EXPECT_GE(app.shell.workers().thread_count(), static_cast<std::size_t>(kSlowCommands));

  std::future<IpcAnswer> cancellable = app.shell.invoke("main", "test_cancellable_work", "{}");
  commands.cancellable_started.get_future().wait();

  // A synchronous command answers while all of them are still in flight.
  EXPECT_EQ(app.call("test_quick", "{}"), (IpcAnswer{true, R"("quick")"}));
  // So does the main loop: a task posted to it runs.
  bool ran_on_main = false;
  app.shell.run_on_main([&] { ran_on_main = true; });
  EXPECT_TRUE(ran_on_main);
  for (auto& answer : slow) EXPECT_EQ(answer.wait_for(0s), std::future_status::timeout);

  // Cancelling one through its stop token ends it, and only it.
  EXPECT_EQ(app.shell.cancel("test_cancellable_work"), 1u);
  IpcAnswer cancelled = cancellable.get();
  EXPECT_FALSE(cancelled.ok);
  EXPECT_EQ(cancelled.json, R"({"code":"TEST_CANCELLED","message":"cancelled"})");
  for (auto& answer : slow) EXPECT_EQ(answer.wait_for(0s), std::future_status::timeout);
  EXPECT_EQ(app.call("test_quick", "{}"), (IpcAnswer{true, R"("quick")"}));

  commands.gate.open();
  for (auto& answer : slow) EXPECT_EQ(answer.get(), (IpcAnswer{true, R"("done")"}));
}

// Ordered commands leave the dispatch thread free, and each starts only
// after the one sent before it has answered.
TEST(CommandDispatch, OrderedCommandsRunOneAfterAnotherOffTheDispatchThread) {
  TestCommands commands;
  DispatchShell app(commands.specs());
  std::vector<std::future<IpcAnswer>> answers;
  answers.push_back(app.shell.invoke("main", "test_ordered", R"({"note":"first"})"));
  commands.first_ordered_started.get_future().wait();
  for (const char* note : {"second", "third", "fourth"})
    answers.push_back(app.shell.invoke("main", "test_ordered", std::string(R"({"note":")") + note + "\"}"));
  // Synchronous commands answer while the first ordered one is held.
  EXPECT_EQ(app.call("test_quick", "{}"), (IpcAnswer{true, R"("quick")"}));
  for (auto& answer : answers) EXPECT_EQ(answer.wait_for(0s), std::future_status::timeout);
  {
    std::lock_guard lock(commands.ordered_mutex);
    EXPECT_EQ(commands.ordered_started, std::vector<std::string>{"first"});
  }
  commands.gate.open();
  const std::vector<std::string> notes{"first", "second", "third", "fourth"};
  for (std::size_t i = 0; i < answers.size(); ++i)
    EXPECT_EQ(answers[i].get(), (IpcAnswer{true, nlohmann::json(notes[i]).dump()}));
  std::lock_guard lock(commands.ordered_mutex);
  EXPECT_EQ(commands.ordered_started, notes);
}

// A read command starts as it arrives, beside the line of calls: it answers
// while a synchronous command holds the dispatch thread and the calls behind
// that one wait; its body is checked against its limit before it is read.
TEST(CommandDispatch, AReadAnswersWhileASynchronousCommandHoldsTheLine) {
  TestCommands commands;
  DispatchShell app(commands.specs());
  std::future<IpcAnswer> held = app.shell.invoke("main", "test_hold", "{}");
  commands.hold_started.get_future().wait();
  std::future<IpcAnswer> behind = app.shell.invoke("main", "test_quick", "{}");
  EXPECT_EQ(app.call("test_read", R"({"note":"read"})"), (IpcAnswer{true, R"("read")"}));
  const std::string too_large = R"({"code":"IPC_BODY_TOO_LARGE","message":"请求内容超过本地上限。"})";
  EXPECT_EQ(app.call("test_read", std::string(commands::kTestBodyLimit + 1, '[')),
            (IpcAnswer{false, too_large}));
  EXPECT_EQ(commands.parsed_bodies.load(), 1);
  EXPECT_EQ(held.wait_for(0s), std::future_status::timeout);
  EXPECT_EQ(behind.wait_for(0s), std::future_status::timeout);
  commands.gate.open();
  EXPECT_EQ(held.get(), (IpcAnswer{true, R"("held")"}));
  EXPECT_EQ(behind.get(), (IpcAnswer{true, R"("quick")"}));
}

TEST(CommandDispatch, StoppingTheShellStopsTasksStillRunning) {
  TestCommands commands;
  std::future<IpcAnswer> pending;
  {
    DispatchShell app(commands.specs());
    pending = app.shell.invoke("main", "test_cancellable_work", "{}");
    commands.cancellable_started.get_future().wait();
  }
  IpcAnswer answer = pending.get();
  EXPECT_EQ(answer.json, R"({"code":"TEST_CANCELLED","message":"cancelled"})");
}

TEST(CommandDispatch, BodiesAreCheckedAgainstTheirLimitBeforeParsing) {
  TestCommands commands;
  DispatchShell app(commands.specs());
  const std::string too_large = R"({"code":"IPC_BODY_TOO_LARGE","message":"请求内容超过本地上限。"})";
  // Nested deeper than the JSON reader accepts: parsing would fail on the
  // nesting, so the refusal shows that nothing was parsed.
  std::string nested(commands::kTestBodyLimit + 1, '[');
  EXPECT_EQ(app.call("test_echo", nested), (IpcAnswer{false, too_large}));
  EXPECT_EQ(commands.parsed_bodies.load(), 0);
  EXPECT_EQ(app.shell.invoke_raw("main", "test_raw", std::string(commands::kTestBodyLimit + 1, 'x')).get(),
            (IpcAnswer{false, too_large}));

  // A body of exactly the limit is read.
  std::string note(commands::kTestBodyLimit - std::string(R"({"note":""})").size(), 'n');
  IpcAnswer at_limit = app.call("test_echo", R"({"note":")" + note + R"("})");
  EXPECT_TRUE(at_limit.ok);
  EXPECT_EQ(at_limit.json, nlohmann::json(note).dump());
  EXPECT_EQ(app.shell.invoke_raw("main", "test_raw", std::string(commands::kTestBodyLimit, 'x')).get(),
            (IpcAnswer{true, std::to_string(commands::kTestBodyLimit)}));

  // The application's own commands have their limits too.
  EXPECT_EQ(app.call("main_startup_shell_ready", std::string(1 << 20, ' ')), (IpcAnswer{false, too_large}));
}

TEST(CommandDispatch, ABodyThatIsNotJsonIsAnsweredAsAParseError) {
  testing::RecordingDiagnostics diagnostics;
  TestCommands commands;
  DispatchShell app(commands.specs());
  const std::string prefix = "invalid args `note` for command `test_echo`: the body is not valid JSON: ";
  // The last two are not UTF-8: the answer quotes the bytes read last, with
  // U+FFFD for the bad ones, and no diagnostic is recorded.
  for (std::string_view body :
       {std::string_view(R"({"note":"abc)"), std::string_view(R"({"note":)"), std::string_view("{"),
        std::string_view(""), std::string_view("nul"), std::string_view("{\"note\":\"a\xFF\"}"),
        std::string_view("{\"no\xC3te\":\"a\"}")}) {
    SCOPED_TRACE(body);
    IpcAnswer answer = app.call("test_echo", body);
    EXPECT_FALSE(answer.ok);
    std::string text = nlohmann::json::parse(answer.json).get<std::string>();
    EXPECT_TRUE(text.starts_with(prefix)) << text;
    EXPECT_EQ(text.find("missing required key"), std::string::npos) << text;
  }
  EXPECT_TRUE(diagnostics.records().empty());
  // Valid JSON that is not an object still holds no key.
  EXPECT_EQ(app.call("test_echo", "[1]"),
            (IpcAnswer{false, nlohmann::json("invalid args `note` for command `test_echo`: command test_echo "
                                             "missing required key note")
                                  .dump()}));
}

TEST(CommandDispatch, AsynchronousCommandsAnswerTheirArgumentErrorsAndFailures) {
  testing::RecordingDiagnostics diagnostics;
  TestCommands commands;
  DispatchShell app(commands.specs());
  EXPECT_EQ(app.call("test_async_echo", R"({"note":"hi"})"), (IpcAnswer{true, R"("hi")"}));
  EXPECT_EQ(
      app.call("test_async_echo", R"({"note":1})"),
      (IpcAnswer{false, nlohmann::json("invalid args `note` for command `test_async_echo`: invalid type: "
                                       "integer `1`, expected a string")
                            .dump()}));
  EXPECT_EQ(app.call("test_async_echo", R"({"note":"break"})"),
            (IpcAnswer{false, R"("command test_async_echo failed unexpectedly")"}));
  auto records = diagnostics.records();
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0].event_code, "command_failed_unexpectedly");
  // The pool goes on serving.
  EXPECT_EQ(app.call("test_async_echo", R"({"note":"again"})"), (IpcAnswer{true, R"("again")"}));
}

TEST(CommandDispatch, ACommandNameWithNulIsRefused) {
  TestCommands commands;
  DispatchShell app(commands.specs());
  using std::string_view_literals::operator""sv;
  for (std::string_view name : {"main_startup_shell_ready\0x"sv, "test_quick\0"sv, "\0test_quick"sv}) {
    IpcAnswer answer = app.call(name, "{}");
    EXPECT_EQ(
        answer,
        (IpcAnswer{false, nlohmann::json("Command " + std::string(name) + " not allowed by ACL").dump()}));
  }
  // A name that is not UTF-8 is answered with U+FFFD for its bad byte.
  EXPECT_EQ(app.call("test_quick\xFF"sv, "{}"),
            (IpcAnswer{false, nlohmann::json("Command test_quick\uFFFD not allowed by ACL").dump()}));
  EXPECT_EQ(app.call("test_quick", "{}"), (IpcAnswer{true, R"("quick")"}));
}

}  // namespace
}  // namespace orvo::desktop::ipc
