/*
 * Runs the performance sampler against real files in a private temporary directory. Four
 * environment values are checked first, and a sampler that passes appends samples and milestones
 * as JSON lines to events.jsonl, which the tests read back. Session builds a layout that passes,
 * so a test changes one thing and sees what that alone does. The mode decides what may be
 * reported: an interactive session takes durations and quick capture, a warm start takes its two
 * milestones. The last test goes through the shell's commands, where the state of the window
 * counts even with sampling off.
 */
#include "desktop/performance/performance_sampler.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <fstream>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "desktop/commands/performance/performance_commands.h"
#include "tests/desktop/support/command_shell.h"
#include "tests/support/temp_directory.h"

namespace orvo::desktop::performance {
namespace {

namespace fs = std::filesystem;
using platform::OsErrc;

// Makes a directory the way a harness would, with install(1).
void install_private_dir(const fs::path& path) {
  // The quotes keep a path with spaces in one piece, so the path itself must hold no single quote.
  // The mode given with -m is set exactly, whatever the umask.
  std::string command = "install -d -m 0700 '" + path.string() + "'";
  ASSERT_EQ(std::system(command.c_str()), 0) << command;
}

void make_file(const fs::path& path, mode_t mode) {
  std::ofstream(path).close();
  // The mode of a file made by ofstream depends on the umask, so it is set outright. The
  // permission cases rely on exact bits.
  ASSERT_EQ(::chmod(path.c_str(), mode), 0);
}

// A missing file and an empty one both give no lines, so back() may be called on the result only
// after something was written.
std::vector<std::string> lines_of(const fs::path& path) {
  std::ifstream in(path);
  std::vector<std::string> lines;
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

// A session layout inside a private temporary directory.
struct Session {
  orvo::testing::TempDirectory temp;
  fs::path dir;
  SamplerEnvironment environment;

  // Builds the layout the sampler accepts: a directory with the fixed prefix, holding events.jsonl
  // with mode 0600 and app-data with mode 0700. The output file is made here because the sampler
  // doesn't create it, as the case with a missing output shows. The files belong to temp and go
  // away with the Session, so it must outlive a sampler that writes to them.
  explicit Session(std::string dir_name = "orvo-plen-performance-abc", std::string mode = "interactive") {
    dir = temp.path() / dir_name;
    install_private_dir(dir);
    install_private_dir(dir / "app-data");
    make_file(dir / "events.jsonl", 0600);
    environment = {"0123abcDEF", mode, (dir / "events.jsonl").string(), (dir / "app-data").string()};
  }
  fs::path events() const { return dir / "events.jsonl"; }
};

// Each case starts from a working layout and spoils one part of it, so the error can be put down
// to that part. The session made at the top serves the check of the empty environment at the end.
TEST(PerformanceSamplerEnvironment, AllFourOrNone) {
  Session session;
  struct Case {
    std::string name;
    std::function<void(Session&)> change;
    std::optional<OsErrc> kind;  // none: enabled
    std::string message;
  };
  // The session takes 1 to 64 hex digits: 32 a's and 32 F's make 64 and pass, 65 fail. Modes must
  // match exactly: an output with 0700 is refused as much as one with 0640. A case with a kind but
  // an empty message has its kind compared and its wording left open.
  const std::vector<Case> cases = {
      {"the layout as given", [](Session&) {}, std::nullopt, ""},
      {"64 hex digits in either case",
       [](Session& s) { s.environment.session = std::string(32, 'a') + std::string(32, 'F'); }, std::nullopt,
       ""},
      {"65 hex digits", [](Session& s) { s.environment.session = std::string(65, 'a'); },
       OsErrc::InvalidInput, "invalid performance sampler session"},
      {"a letter beyond F", [](Session& s) { s.environment.session = "abg"; }, OsErrc::InvalidInput,
       "invalid performance sampler session"},
      {"an empty session", [](Session& s) { s.environment.session = ""; }, OsErrc::InvalidInput,
       "invalid performance sampler session"},
      {"only the session",
       [](Session& s) { s.environment.mode = s.environment.output = s.environment.app_data = std::nullopt; },
       OsErrc::InvalidInput, "performance sampler environment is incomplete"},
      {"warmStart is not a mode", [](Session& s) { s.environment.mode = "warmStart"; }, OsErrc::InvalidInput,
       "invalid performance sampler mode"},
      {"warm-start is", [](Session& s) { s.environment.mode = "warm-start"; }, std::nullopt, ""},
      {"output 0700", [](Session& s) { ::chmod(s.events().c_str(), 0700); }, OsErrc::PermissionDenied,
       "performance sampler output must be a private user-owned file"},
      {"output 0640", [](Session& s) { ::chmod(s.events().c_str(), 0640); }, OsErrc::PermissionDenied,
       "performance sampler output must be a private user-owned file"},
      {"output a link to a 0600 file",
       [](Session& s) {
         // The target would pass by itself, so the refusal shows that the link is judged and not
         // what it points to. The old file goes first because create_symlink fails on a name
         // already taken.
         make_file(s.dir / "real.jsonl", 0600);
         fs::remove(s.events());
         fs::create_symlink(s.dir / "real.jsonl", s.events());
       },
       OsErrc::PermissionDenied, "performance sampler output must be a private user-owned file"},
      {"output missing", [](Session& s) { fs::remove(s.events()); }, OsErrc::NotFound, ""},
      {"data directory 0755", [](Session& s) { ::chmod((s.dir / "app-data").c_str(), 0755); },
       OsErrc::PermissionDenied, "performance sampler directory must be private and user-owned"},
      {"session directory 0750", [](Session& s) { ::chmod(s.dir.c_str(), 0750); }, OsErrc::PermissionDenied,
       "performance sampler directory must be private and user-owned"},
      {"another output name",
       [](Session& s) {
         // Private and in the right directory, so nothing but the name can be the reason for
         // refusing it.
         make_file(s.dir / "out.jsonl", 0600);
         s.environment.output = (s.dir / "out.jsonl").string();
       },
       OsErrc::PermissionDenied, "sampler paths do not use the fixed session layout"},
      {"two parents",
       [](Session& s) {
         // The app-data directory under the second parent is never made. The error still speaks of
         // the shared parent and not of a missing directory, so the parents are compared before
         // that directory is looked at.
         install_private_dir(s.temp.path() / "orvo-plen-performance-other");
         s.environment.app_data = (s.temp.path() / "orvo-plen-performance-other" / "app-data").string();
       },
       OsErrc::PermissionDenied, "sampler paths must share one private session directory"},
      {"no parent", [](Session& s) { s.environment.output = "events.jsonl"; }, OsErrc::InvalidInput,
       "sampler output has no parent"},
  };
  for (const Case& test : cases) {
    // A fresh layout for each case, since the changes touch files and modes on disk and would
    // spoil the next one.
    Session fresh;
    test.change(fresh);
    auto sampler = PerformanceSamplerState::from_values(fresh.environment, fresh.temp.path());
    if (!test.kind) {
      ASSERT_TRUE(sampler.has_value()) << test.name << ": " << sampler.error().message;
      EXPECT_TRUE(sampler->enabled()) << test.name;
      EXPECT_EQ(sampler->app_data_dir(), fs::path(*fresh.environment.app_data)) << test.name;
      continue;
    }
    ASSERT_FALSE(sampler.has_value()) << test.name;
    EXPECT_EQ(sampler.error().kind, *test.kind) << test.name << ": " << sampler.error().message;
    if (!test.message.empty()) {
      EXPECT_EQ(sampler.error().message, test.message) << test.name;
    }
  }
  // None of the four values set means sampling is off, which is a success. One of them alone is an
  // error, as the case with only the session shows.
  auto disabled = PerformanceSamplerState::from_values({}, session.temp.path());
  ASSERT_TRUE(disabled.has_value());
  EXPECT_FALSE(disabled->enabled());
  EXPECT_EQ(disabled->status_json(), R"({"enabled":false,"mode":null})");
}

// Nothing has to follow the prefix in the directory's name. The mode has two spellings:
// "warm-start" in the environment and "warmStart" in the JSON. The session ID ends the keychain
// service name with its letter case kept, so each session has credentials of its own.
TEST(PerformanceSamplerEnvironment, TheSessionDirectoryMayBeNamedThePrefixAlone) {
  Session session("orvo-plen-performance-", "warm-start");
  auto sampler = PerformanceSamplerState::from_values(session.environment, session.temp.path());
  ASSERT_TRUE(sampler.has_value()) << sampler.error().message;
  EXPECT_EQ(sampler->status_json(), R"({"enabled":true,"mode":"warmStart"})");
  EXPECT_EQ(sampler->account_keychain_service(), "com.orvo.plen.account.performance-sampling.0123abcDEF");
}

TEST(PerformanceSamplerEnvironment, TheSessionMustLieInsideThePrivateTemporaryDirectory) {
  Session session;
  orvo::testing::TempDirectory elsewhere;
  // The same layout passes in the other tests. Here only the root it is compared with differs.
  auto sampler = PerformanceSamplerState::from_values(session.environment, elsewhere.path());
  ASSERT_FALSE(sampler.has_value());
  EXPECT_EQ(sampler.error().message,
            "performance sampler session must be inside the private user temp directory");
}

// Values go to the nearest thousandth and trailing zeros are dropped, but one decimal stays so
// that the number reads as a fraction: 1.23456 becomes 1.235 and 100 becomes 100.0. Below half a
// thousandth nothing is left, so 0.0004 gives 0.0.
TEST(PerformanceSampler, DurationsAreWrittenToThreeDecimals) {
  struct Case {
    double ms;
    std::string text;
  };
  for (const Case& test : std::vector<Case>{{100, "100.0"},
                                            {12.5, "12.5"},
                                            {0, "0.0"},
                                            {0.0004, "0.0"},
                                            {0.0005, "0.001"},
                                            {1.23456, "1.235"},
                                            {600000, "600000.0"}}) {
    EXPECT_EQ(duration_ms_text(test.ms), test.text) << test.ms;
  }
}

TEST(PerformanceSampler, SamplesAreLinesWithKeysInOrderAndAtMostTwentyPerMetric) {
  Session session;
  auto sampler = PerformanceSamplerState::from_values(session.environment, session.temp.path());
  ASSERT_TRUE(sampler.has_value());
  ASSERT_TRUE(sampler->record(PerformanceMetric::EditorInput, 100));
  EXPECT_EQ(
      lines_of(session.events()).back(),
      R"({"schemaVersion":1,"sessionId":"0123abcDEF","kind":"sample","metric":"editorInput","durationMs":100.0})");
  // The longest duration allowed is 600000, which is recorded further down, and a thousandth more
  // is refused. NaN needs a check that expects it, because every ordering comparison with it is
  // false.
  for (double bad : {600000.001, -1.0, std::nan("")}) {
    auto refused = sampler->record(PerformanceMetric::Autosave, bad);
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error().message, "invalid performance duration");
  }
  // The page gets one general message for a bad duration, while record names the cause.
  EXPECT_EQ(sampler->record_from_page(PerformanceMetric::Autosave, -1).error().message(),
            "无法写入本地性能采样文件");
  // A duration of 1 is valid, so the metric is what gets refused: a page can't report quick
  // capture, which the sampler times by itself.
  EXPECT_EQ(sampler->record_from_page(PerformanceMetric::QuickCapture, 1).error().message(),
            "采样指标不适用于当前会话");
  // With the sample above this makes 26 calls for one metric, and 20 lines are written. The other
  // six still succeed, so a caller needn't know about the limit.
  for (int i = 0; i < 25; ++i) ASSERT_TRUE(sampler->record(PerformanceMetric::EditorInput, 1));
  // Written although editorInput is full, because each metric has a count of its own.
  ASSERT_TRUE(sampler->record(PerformanceMetric::Autosave, 600000));
  std::size_t editor = 0;
  for (const std::string& line : lines_of(session.events())) {
    auto value = nlohmann::json::parse(line);
    if (value["metric"] == "editorInput") ++editor;
  }
  EXPECT_EQ(editor, 20u);
  EXPECT_EQ(nlohmann::json::parse(lines_of(session.events()).back())["metric"], "autosave");
}

TEST(PerformanceSampler, QuickCaptureIsTimedFromThePressToThePanelsReadiness) {
  Session session;
  // The sampler reads this variable through the lambda's reference, so moving it forward moves the
  // sampler's clock. It has to be declared before the sampler to outlive it.
  auto now = std::chrono::steady_clock::time_point{} + std::chrono::hours(1);
  auto sampler =
      PerformanceSamplerState::from_values(session.environment, session.temp.path(), [&now] { return now; });
  ASSERT_TRUE(sampler.has_value());
  ASSERT_TRUE(sampler->ready(PerformanceMilestone::QuickCaptureReady));  // no press: nothing
  EXPECT_TRUE(lines_of(session.events()).empty());
  sampler->begin_quick_capture();
  // The one step of the clock between press and readiness, and so the 100.0 in the line expected
  // below.
  now += std::chrono::milliseconds(100);
  ASSERT_TRUE(sampler->ready(PerformanceMilestone::QuickCaptureReady));
  ASSERT_TRUE(sampler->ready(PerformanceMilestone::QuickCaptureReady));  // consumed
  sampler->begin_quick_capture();
  // Clearing forgets the press, so the readiness that follows has nothing to measure from and
  // writes nothing.
  sampler->clear_quick_capture();
  ASSERT_TRUE(sampler->ready(PerformanceMilestone::QuickCaptureReady));
  EXPECT_EQ(
      lines_of(session.events()),
      std::vector<std::string>{
          R"({"schemaVersion":1,"sessionId":"0123abcDEF","kind":"sample","metric":"quickCapture","durationMs":100.0})"});
  EXPECT_EQ(sampler->ready(PerformanceMilestone::StartupFirstContent).error().message(),
            "采样里程碑不适用于当前会话");
}

// Readiness counts only after the first content. Reported too early it succeeds without a line,
// and it isn't used up, since the later call does write it. A repeated first content is dropped in
// the same way.
TEST(PerformanceSampler, WarmStartWritesEachMilestoneOnceAndInOrder) {
  Session session("orvo-plen-performance-w", "warm-start");
  auto sampler = PerformanceSamplerState::from_values(session.environment, session.temp.path());
  ASSERT_TRUE(sampler.has_value());
  ASSERT_TRUE(sampler->ready(PerformanceMilestone::WarmStartReady));
  EXPECT_TRUE(lines_of(session.events()).empty());
  ASSERT_TRUE(sampler->ready(PerformanceMilestone::StartupFirstContent));
  ASSERT_TRUE(sampler->ready(PerformanceMilestone::StartupFirstContent));
  ASSERT_TRUE(sampler->ready(PerformanceMilestone::WarmStartReady));
  EXPECT_EQ(
      lines_of(session.events()),
      (std::vector<std::string>{
          R"({"schemaVersion":1,"sessionId":"0123abcDEF","kind":"milestone","milestone":"startupFirstContent"})",
          R"({"schemaVersion":1,"sessionId":"0123abcDEF","kind":"milestone","milestone":"warmStartReady"})"}));
  EXPECT_EQ(sampler->ready(PerformanceMilestone::QuickCaptureReady).error().message(),
            "采样里程碑不适用于当前会话");
  // Durations belong to the interactive mode, so a warm start refuses even a valid one.
  EXPECT_EQ(sampler->record_from_page(PerformanceMetric::EditorInput, 1).error().message(),
            "采样指标不适用于当前会话");
}

TEST(PerformanceSamplerCommands, WindowsAreCheckedEvenWhenDisabled) {
  // A default state is a disabled sampler, so the refusals below can't come from its mode or its
  // files.
  testing::CommandShell commands(
      {}, [](platform::shell::Shell& shell) { shell.manage(std::make_shared<PerformanceSamplerState>()); });
  auto& shell = commands.shell;
  platform::shell::WindowSpec main;
  main.label = "main";
  ASSERT_TRUE(shell.create_window(main));
  // The calls that succeed need a window that exists and has the focus.
  ASSERT_TRUE(shell.focus_window("main"));
  // With sampling off an allowed call answers null, so the page needs no separate path for that
  // case.
  EXPECT_EQ(commands.call("performance_sampler_ready", R"({"milestone":"startupFirstContent"})"),
            (platform::shell::IpcAnswer{true, "null"}));
  EXPECT_EQ(commands.call("performance_sampler_status", "{}"),
            (platform::shell::IpcAnswer{true, R"({"enabled":false,"mode":null})"}));
  // An unknown milestone fails as an argument. A known one that belongs to another window fails on
  // the window, with its own message.
  EXPECT_FALSE(commands.call("performance_sampler_ready", R"({"milestone":"later"})").ok);
  auto wrong = commands.call("performance_sampler_ready", R"({"milestone":"quickCaptureReady"})");
  EXPECT_NE(wrong.json.find("当前窗口不能写入该性能样本"), std::string::npos) << wrong.json;
  ASSERT_TRUE(shell.minimize_window("main"));
  // The same call succeeded above, so being minimized is the only difference. The record command
  // below gives the same answer.
  auto minimized = commands.call("performance_sampler_ready", R"({"milestone":"startupFirstContent"})");
  EXPECT_NE(minimized.json.find("采样窗口尚未可交互"), std::string::npos) << minimized.json;
  EXPECT_NE(minimized.json.find("PERFORMANCE_SAMPLER_ERROR"), std::string::npos);
  auto recorded = commands.call("performance_sampler_record", R"({"metric":"editorInput","durationMs":5})");
  EXPECT_NE(recorded.json.find("采样窗口尚未可交互"), std::string::npos) << recorded.json;
}

}  // namespace
}  // namespace orvo::desktop::performance
