#include "desktop/diagnostics/diagnostic_logger.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>

#include "desktop/diagnostics/diagnostic_event_json.h"
#include "tests/desktop/diagnostics/diagnostics_test_support.h"
#include "tests/support/result_assertions.h"

namespace orvo::desktop::diagnostics {
namespace {

using testing::read_file;
using testing::read_lines;
using testing::sample_event;
using testing::TempDir;

TEST(DiagnosticLogger, FirstAppendCreatesTheLockAndTheLog) {
  TempDir dir;
  DiagnosticLogger logger(dir / "diagnostics.jsonl");
  EXPECT_EQ(logger.lock_path(), dir / "diagnostics.lock");
  EXPECT_EQ(logger.previous_path(), dir / "diagnostics.previous.jsonl");
  const DiagnosticEvent first = sample_event("first");
  const DiagnosticEvent second = sample_event("second");
  ASSERT_OK(logger.append(first));
  ASSERT_OK(logger.append(second));
  EXPECT_TRUE(std::filesystem::exists(dir / "diagnostics.lock"));
  EXPECT_EQ(read_file(dir / "diagnostics.jsonl"), to_json(first) + "\n" + to_json(second) + "\n");
  EXPECT_EQ(read_file(dir / "diagnostics.lock"), "");
  struct stat info {};
  ASSERT_EQ(::stat((dir / "diagnostics.jsonl").c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0077, 0u) << "the log is private to the user";
}

TEST(DiagnosticLogger, RotatesOnlyWhenTheLineWouldPassTheLimit) {
  for (const std::uintmax_t over : {0, 1}) {
    TempDir dir;
    DiagnosticLogger logger(dir / "diagnostics.jsonl");
    const DiagnosticEvent event = sample_event();
    const std::size_t line_bytes = to_json(event).size() + 1;
    const std::string filler(kLogRotateBytes - line_bytes + over, 'x');
    testing::write_file(dir / "diagnostics.jsonl", filler);
    testing::write_file(dir / "diagnostics.previous.jsonl", "older generation\n");
    ASSERT_OK(logger.append(event));
    if (over == 0) {
      EXPECT_EQ(std::filesystem::file_size(dir / "diagnostics.jsonl"), kLogRotateBytes);
      EXPECT_EQ(read_file(dir / "diagnostics.previous.jsonl"), "older generation\n");
    } else {
      EXPECT_EQ(read_file(dir / "diagnostics.jsonl"), to_json(event) + "\n");
      EXPECT_EQ(read_file(dir / "diagnostics.previous.jsonl"), filler) << "one generation replaces the older";
    }
  }
}

// An append waits for another process's advisory lock: the holder marks the
// moment it lets go, and the append must find that mark once it returns.
TEST(DiagnosticLogger, AppendWaitsForTheCrossProcessLock) {
  TempDir dir;
  const auto fifo = dir / "held";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  const auto released = dir / "released";
  const std::string holder = "flock " + testing::shell_quote((dir / "diagnostics.lock").string()) +
                             " sh -c 'echo held > \"$0\"; sleep 2; touch \"$1\"' " +
                             testing::shell_quote(fifo.string()) + " " +
                             testing::shell_quote(released.string()) + " &";
  ASSERT_EQ(std::system(holder.c_str()), 0);
  {
    std::ifstream ready(fifo);  // opens once the holder has the lock and writes
    std::string word;
    ready >> word;
    ASSERT_EQ(word, "held");
  }
  DiagnosticLogger logger(dir / "diagnostics.jsonl");
  const DiagnosticEvent event = sample_event();
  ASSERT_OK(logger.append(event));
  EXPECT_TRUE(std::filesystem::exists(released)) << "the append finished before the other holder let go";
  EXPECT_EQ(read_lines(dir / "diagnostics.jsonl"), std::vector<std::string>{to_json(event)});
}

TEST(DiagnosticLogger, AppendToAnUnwritableDirectoryFails) {
  TempDir dir;
  DiagnosticLogger logger(dir / "missing" / "diagnostics.jsonl");
  const auto result = logger.append(sample_event());
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error().code, DiagnosticsErrc::Io);
}

}  // namespace
}  // namespace orvo::desktop::diagnostics
