/*
 * Exercises an opt-in debug mode that appends model responses to a private log in the data
 * directory. A small settings file decides whether the mode is on; window commands read and change
 * it, and ClientDebugRuntime::record adds one JSON line per response. Records are refused when the
 * mode is off, the log is a link or group-readable, the line is too large, or the lock stays
 * taken. Shell tools such as stat, jq and flock check the results independently of the code under
 * test.
 */
#include "desktop/client_debug/client_debug.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <iterator>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/command_output.h"
#include "tests/support/temp_directory.h"
#include "tests/support/waiting.h"

namespace orvo::desktop::client_debug {
namespace {

namespace fs = std::filesystem;
using orvo::testing::run_command;

// A file that cannot be opened also gives an empty string, so an empty result alone does not prove
// that the file exists.
std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

// The mode is set explicitly because a new stream file takes its mode from the umask. The inner
// block closes the stream first, so the bytes are written out by then.
void write_private(const fs::path& path, std::string_view bytes,
                   fs::perms perms = fs::perms::owner_read | fs::perms::owner_write) {
  {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << bytes;
  }
  fs::permissions(path, perms);
}

// Single quotes keep the shell from expanding the path, provided that the path contains no single
// quote itself.
std::string quoted(const fs::path& path) { return "'" + path.string() + "'"; }

class ClientDebugTest : public ::testing::Test {
 protected:
  std::unique_ptr<ClientDebugRuntime> enabled_runtime() {
    // The settings must be on disk before open, which reads them. The check below is an EXPECT
    // because gtest's ASSERT macros cannot be used in a function that returns a value.
    write_private(dir.path() / kSettingsFileName, R"({"schemaVersion":1,"enabled":true})");
    auto runtime = ClientDebugRuntime::open(dir.path());
    EXPECT_TRUE(runtime->enabled());
    return runtime;
  }
  orvo::testing::TempDirectory dir;
};

TEST_F(ClientDebugTest, OnlyAValidPrivateSettingsFileTurnsTheModeOn) {
  const std::string on = R"({"schemaVersion":1,"enabled":true})";
  struct Row {
    std::string name;
    std::optional<std::string> bytes;  // nothing: no file
    bool enabled;
    fs::perms perms = fs::perms::owner_read | fs::perms::owner_write;
    bool symlink = false;
  };
  // The valid text is 34 bytes long, so 990 spaces bring it to exactly 1,024, which is accepted,
  // and 991 take it one byte over. The array form passes because the fields are also accepted by
  // position.
  const std::vector<Row> rows = {
      {"missing", std::nullopt, false},
      {"on", on, true},
      {"off", R"({"schemaVersion":1,"enabled":false})", false},
      {"array form", "[1,true]", true},
      {"version 2", R"({"schemaVersion":2,"enabled":true})", false},
      {"extra key", R"({"schemaVersion":1,"enabled":true,"extra":0})", false},
      {"repeated key", R"({"schemaVersion":1,"schemaVersion":1,"enabled":true})", false},
      {"1,024 bytes", on + std::string(1024 - on.size(), ' '), true},
      {"1,025 bytes", on + std::string(1025 - on.size(), ' '), false},
      {"mode 640", on, false, fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read},
      {"symbolic link", on, false, fs::perms::owner_read | fs::perms::owner_write, true},
  };
  for (const Row& row : rows) {
    // Removing a link deletes the link and not its target, and removing a missing file is no
    // error, so each row starts clean.
    fs::remove(dir.path() / kSettingsFileName);
    fs::remove(dir.path() / "target.json");
    if (row.bytes && row.symlink) {
      // The target gets mode 600 and valid content, leaving the link as the only reason to refuse
      // this row.
      write_private(dir.path() / "target.json", *row.bytes, row.perms);
      fs::create_symlink(dir.path() / "target.json", dir.path() / kSettingsFileName);
    } else if (row.bytes) {
      write_private(dir.path() / kSettingsFileName, *row.bytes, row.perms);
    }
    EXPECT_EQ(ClientDebugRuntime::open(dir.path())->enabled(), row.enabled) << row.name;
  }
}

TEST_F(ClientDebugTest, TheCommandsAnswerOnlyTheMainWindow) {
  auto runtime = ClientDebugRuntime::open(dir.path());
  auto forbidden = set_client_debug_enabled(runtime.get(), "quick-capture", true);
  ASSERT_FALSE(forbidden);
  EXPECT_EQ(forbidden.error().code(), "CLIENT_DEBUG_FORBIDDEN");
  EXPECT_FALSE(forbidden.error().diagnostic_id());
  EXPECT_EQ(get_client_debug_settings(runtime.get(), "quick-capture").error().code(),
            "CLIENT_DEBUG_FORBIDDEN");
  // The refused call must fail before it touches the disk.
  EXPECT_FALSE(fs::exists(dir.path() / kSettingsFileName));
  // The window is allowed here, so the error comes from the missing runtime.
  EXPECT_EQ(get_client_debug_settings(nullptr, "main").error().code(), "CLIENT_DEBUG_UNAVAILABLE");

  auto turned_on = set_client_debug_enabled(runtime.get(), "main", true);
  ASSERT_TRUE(turned_on);
  EXPECT_TRUE(turned_on->enabled);
  EXPECT_EQ(turned_on->to_json(),
            nlohmann::json({{"enabled", true}, {"logPath", (dir.path() / kLogFileName).string()}}).dump());
  EXPECT_EQ(read_file(dir.path() / kSettingsFileName), R"({"schemaVersion":1,"enabled":true})");
  EXPECT_EQ(run_command("stat -c %a " + quoted(dir.path() / kSettingsFileName)).out, "600\n");
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(dir.path()))
    names.push_back(entry.path().filename().string());
  // Turning the mode on leaves only the settings file: no temporary file, and no log until
  // something is recorded.
  EXPECT_EQ(names, std::vector<std::string>{std::string(kSettingsFileName)});
  // A fresh runtime proves that the choice was saved; the next line proves that the running one
  // took it up without reopening.
  EXPECT_TRUE(ClientDebugRuntime::open(dir.path())->enabled());
  EXPECT_TRUE(get_client_debug_settings(runtime.get(), "main").value().enabled);
}

TEST_F(ClientDebugTest, RecordsKeepTheResponseByteForByte) {
  EXPECT_FALSE(ClientDebugRuntime::open(dir.path())->record("op", "c-1", std::nullopt, "{}"));
  EXPECT_FALSE(fs::exists(dir.path() / kLogFileName));

  auto runtime = enabled_runtime();
  // The length is given because the text contains a zero byte, where a plain C string would end.
  // The bytes are not valid UTF-8, so this body has to be logged as base64.
  const std::string binary("\xFF\xFE\x00\x80 raw \xC3", 10);
  ASSERT_TRUE(runtime->record("answerInContext", "client-1", "server-1", binary));
  ASSERT_TRUE(runtime->record("documentAgentLoop", "client-2", std::nullopt, ""));
  EXPECT_EQ(run_command("stat -c %a " + quoted(dir.path() / kLogFileName)).out, "600\n");
  auto decoded =
      run_command("head -n 1 " + quoted(dir.path() / kLogFileName) + " | jq -r .responseBody | base64 -d");
  EXPECT_EQ(decoded.out, binary);
  // jq keeps the keys in file order, whereas nlohmann::json sorts them by default and would hide a
  // change of order.
  auto first = run_command("head -n 1 " + quoted(dir.path() / kLogFileName) + " | jq -c 'keys_unsorted'");
  EXPECT_EQ(
      first.out,
      R"(["timestamp","recordId","operation","clientRequestId","serverRequestId","responseEncoding","responseBody"])"
      "\n");
  auto second = nlohmann::json::parse(run_command("tail -n 1 " + quoted(dir.path() / kLogFileName)).out);
  EXPECT_FALSE(second.contains("serverRequestId"));
  EXPECT_EQ(second["responseEncoding"], "utf8");
  EXPECT_EQ(second["responseBody"], "");
  // The form is 2026-12-14T01:00:00.000Z: 10 characters of date, the T, 12 of time with
  // milliseconds, and the Z.
  EXPECT_EQ(second["timestamp"].get<std::string>().size(), 24u);
  EXPECT_TRUE(second["timestamp"].get<std::string>().ends_with("Z"));
}

TEST_F(ClientDebugTest, TheLogRotatesAtEightMebibytes) {
  auto runtime = enabled_runtime();
  const fs::path log = dir.path() / kLogFileName;
  const fs::path previous = dir.path() / kPreviousLogFileName;
  // The body that makes a line of exactly `size` bytes.
  const std::string id(36, '0');
  // The id and stamp only need the same lengths as the real ones, 36 and 24 characters, for the
  // size to come out right.
  const std::string stamp = "2026-12-14T01:00:00.000Z";
  auto body_for = [&](std::size_t size) {
    // The overhead is the line's size with an empty body. Each 'a' then adds exactly one byte,
    // since it needs no JSON escaping. The operation and request ids must match those passed to
    // record.
    std::size_t overhead = model_response_line(id, stamp, "op", "c", std::nullopt, "").size();
    return std::string(size - overhead, 'a');
  };
  write_private(log, std::string(8'000'000, 'x'));
  write_private(previous, "older");
  // 8,000,000 + 400,000 exceeds 8,388,608, so the full log moves to the previous name, replacing
  // "older", and the new line starts a fresh log.
  ASSERT_TRUE(runtime->record("op", "c", std::nullopt, body_for(400'000)));
  EXPECT_EQ(run_command("stat -c %s " + quoted(previous)).out, "8000000\n");
  EXPECT_EQ(run_command("stat -c %s " + quoted(log)).out, "400000\n");

  fs::remove(log);
  fs::remove(previous);
  // A line of exactly the limit fits an empty log. One byte more could not fit even after
  // rotation, so it is refused without rotating and the existing log stays in place.
  ASSERT_TRUE(runtime->record("op", "c", std::nullopt, body_for(8'388'608)));
  EXPECT_EQ(run_command("stat -c %s " + quoted(log)).out, "8388608\n");
  EXPECT_FALSE(runtime->record("op", "c", std::nullopt, body_for(8'388'609)));
  EXPECT_EQ(run_command("stat -c %s " + quoted(log)).out, "8388608\n");
  EXPECT_FALSE(fs::exists(previous));
}

TEST_F(ClientDebugTest, LinksAndSharedFilesAreNeverWritten) {
  auto runtime = enabled_runtime();
  write_private(dir.path() / "target", "keep");
  fs::create_symlink(dir.path() / "target", dir.path() / kLogFileName);
  EXPECT_FALSE(runtime->record("op", "c", std::nullopt, "x"));
  EXPECT_EQ(read_file(dir.path() / "target"), "keep");
  fs::remove(dir.path() / kLogFileName);
  write_private(dir.path() / kLogFileName, "",
                fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read);
  // The log is now a regular file, but group-readable, and that alone must stop the write.
  EXPECT_FALSE(runtime->record("op", "c", std::nullopt, "x"));
  EXPECT_EQ(read_file(dir.path() / kLogFileName), "");
}

TEST_F(ClientDebugTest, TwoProcessesAppendingLeaveOnlyWholeLines) {
  auto runtime = enabled_runtime();
  // The body is JSON itself, so its quotes must be escaped for each record to remain one valid
  // line.
  const std::string body = R"({"choices":[{"text":")" + std::string(300, 'z') + R"("}]})";
  const pid_t child = ::fork();
  ASSERT_NE(child, -1);
  // The child leaves through _exit; returning would run the remaining tests a second time and
  // delete the shared temporary directory under the parent. Its exit status is the only way it
  // reports a lost record.
  if (child == 0) {
    int written = 0;
    for (int i = 0; i < 2000; ++i) written += runtime->record("child", "c", std::nullopt, body) ? 1 : 0;
    ::_exit(written == 2000 ? 0 : 1);
  }
  int written = 0;
  for (int i = 0; i < 2000; ++i) written += runtime->record("parent", "p", "s", body) ? 1 : 0;
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  EXPECT_EQ(written, 2000);
  // jq prints one line per value, so 2 × 2,000 records give 4,000. They stay far below 8 MiB, so
  // rotation moves none of them out of this file.
  auto lines = run_command("jq -c . " + quoted(dir.path() / kLogFileName) + " | wc -l");
  EXPECT_EQ(lines.out, "4000\n");
  // A pipeline returns the status of its last command, here wc, so jq runs again alone to show
  // that every line parsed.
  EXPECT_EQ(run_command("jq -c . " + quoted(dir.path() / kLogFileName) + " > /dev/null").exit_code, 0);
}

TEST_F(ClientDebugTest, AStuckHolderOfTheLogLockDropsTheRecordInsteadOfWaiting) {
  auto runtime = enabled_runtime();
  const fs::path lock = dir.path() / kLockFileName;
  write_private(lock, "");
  // With -o the sleep does not inherit the lock, so flock alone holds it and $! is the process to
  // stop. The redirection keeps the background job from holding the shell's output open for 30
  // seconds.
  auto started = run_command("flock -o " + quoted(lock) + " sleep 30 >/dev/null 2>&1 & echo $!");
  const pid_t holder = static_cast<pid_t>(std::stol(started.out));
  // Until the other process holds it (bounded): a free lock lets a record through.
  ::orvo::testing::wait_until(
      [&] { return run_command("flock -n " + quoted(lock) + " true").exit_code != 0; },
      std::chrono::seconds(5), std::chrono::milliseconds(10));
  EXPECT_FALSE(runtime->record("op", "c", std::nullopt, "x"));
  EXPECT_FALSE(fs::exists(dir.path() / kLogFileName));
  // The child must be looked up before its parent is killed; afterwards sleep has a new parent and
  // pgrep -P would no longer find it.
  auto sleeper = run_command("pgrep -P " + std::to_string(holder));
  ::kill(holder, SIGTERM);
  if (!sleeper.out.empty()) ::kill(static_cast<pid_t>(std::stol(sleeper.out)), SIGTERM);
}

}  // namespace
}  // namespace orvo::desktop::client_debug
