/*
 * Checks that read_regular_file returns the content of a regular file within a byte limit and
 * refuses everything else with the right kind of error. One temporary directory is filled with an
 * entry of each sort, then a table of names and limits is run against it. The last checks tell
 * apart refusals that share the kind InvalidData, through is_not_regular_file and the message.
 */
#include "desktop/platform/regular_file.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>

#include <cstring>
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
  // A UNIX socket cannot even be opened: it is refused as not regular too.
  const std::filesystem::path socket_path = dir / "socket";
  core::UniqueFd listener(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  // Strictly less, because the copy below takes one byte more than the path's length for the
  // closing NUL.
  ASSERT_LT(socket_path.native().size(), sizeof address.sun_path);
  std::memcpy(address.sun_path, socket_path.c_str(), socket_path.native().size() + 1);
  // Binding is what creates the socket's entry in the directory.
  ASSERT_EQ(::bind(listener.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address), 0);
  // Larger than its limit by its size: refused before a byte is read.
  { std::ofstream sparse(dir / "sparse"); }
  // Extends the empty file to 4 GiB without writing any data.
  std::filesystem::resize_file(dir / "sparse", std::uint64_t{1} << 32);

  // The limit is inclusive: the ten bytes of "small" pass at 10 and fail at 9, and an empty file
  // passes at 0. The kind is compared only for refused rows.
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
      {"socket", 10, std::nullopt, OsErrc::InvalidData},
      {"sparse", 1 << 20, std::nullopt, OsErrc::InvalidData},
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
  // A fifo, a socket and an oversized file all give InvalidData, so the kind alone cannot separate
  // them; "small" with a limit of 1 must not count as irregular.
  EXPECT_TRUE(is_not_regular_file(read_regular_file(dir / "fifo", 10).error()));
  EXPECT_TRUE(is_not_regular_file(read_regular_file(dir / "socket", 10).error()));
  EXPECT_EQ(read_regular_file(dir / "sparse", 1 << 20).error().message, "file is too large");
  EXPECT_FALSE(is_not_regular_file(read_regular_file(dir / "small", 1).error()));
}

}  // namespace
}  // namespace orvo::desktop::platform
