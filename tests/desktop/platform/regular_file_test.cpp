#include "desktop/platform/regular_file.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>

#include "tests/desktop/diagnostics/diagnostics_test_support.h"
#include "tests/support/result_assertions.h"

namespace orvo::desktop::platform {
namespace {

using diagnostics::testing::TempDir;
using diagnostics::testing::write_file;

TEST(ReadRegularFile, ReadsOnlyRegularFilesWithinTheLimit) {
  TempDir dir;
  write_file(dir / "small", "0123456789");
  write_file(dir / "empty", "");
  std::filesystem::create_directory(dir / "directory");
  ASSERT_EQ(::mkfifo((dir / "fifo").c_str(), 0600), 0);
  std::filesystem::create_symlink(dir / "small", dir / "link");
  std::filesystem::create_symlink(dir / "missing", dir / "dangling");

  struct Case {
    std::string name;
    std::size_t limit;
    std::optional<std::string> content;  // nullopt: refused
    OsErrc kind = OsErrc::Other;
  };
  const Case cases[] = {
      {"small", 10, "0123456789"},
      {"small", 9, std::nullopt, OsErrc::InvalidData},
      {"empty", 0, ""},
      {"missing", 10, std::nullopt, OsErrc::NotFound},
      {"directory", 10, std::nullopt, OsErrc::InvalidData},
      {"fifo", 10, std::nullopt, OsErrc::InvalidData},  // returns at once: nothing waits for a writer
      {"link", 10, std::nullopt, OsErrc::InvalidData},
      {"dangling", 10, std::nullopt, OsErrc::InvalidData},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const OsResult<std::string> read = read_regular_file(dir / c.name, c.limit);
    if (c.content) {
      ASSERT_TRUE(read.has_value()) << read.error().message;
      EXPECT_EQ(*read, *c.content);
    } else {
      ASSERT_FALSE(read.has_value());
      EXPECT_EQ(read.error().kind, c.kind) << read.error().message;
    }
  }
  EXPECT_TRUE(is_not_regular_file(read_regular_file(dir / "fifo", 10).error()));
  EXPECT_FALSE(is_not_regular_file(read_regular_file(dir / "small", 1).error()));
}

}  // namespace
}  // namespace orvo::desktop::platform
