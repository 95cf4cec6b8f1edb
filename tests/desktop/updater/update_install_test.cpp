// Installing a gzip-compressed executable over a copy of one in a private
// directory: the result is byte for byte the payload, 0755, and nothing else
// is left; a broken download or a read-only directory leaves the copy as it
// was.

#include "desktop/updater/update_install.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>
#include <fstream>

#include "tests/desktop/updater/updater_test_support.h"
#include "tests/support/temp_directory.h"

namespace orvo::desktop::updater {
namespace {

namespace fs = std::filesystem;

// Puts install_update to work on a real file in a temporary directory. The fixture plants an old
// executable there, and its tests compress a payload through a scratch file beside it, delete that
// scratch file, install, and compare the bytes left behind. The final test calls gunzip directly
// to pin its size limit.
std::string installed_bytes(const fs::path& path) { return test::read_test_file(path); }

std::string gzipped(const fs::path& scratch, std::string_view bytes) {
  return test::gzip_test_bytes(scratch, bytes);
}

class UpdateInstall : public ::testing::Test {
 protected:
  UpdateInstall() {
    std::ofstream(executable(), std::ios::binary) << "the old executable";
    ::chmod(executable().c_str(), 0755);
  }
  fs::path executable() const { return directory.path() / "orvo-plen"; }
  std::vector<std::string> names() const {
    std::vector<std::string> found;
    for (const auto& entry : fs::directory_iterator(directory.path()))
      found.push_back(entry.path().filename());
    return found;
  }
  orvo::testing::TempDirectory directory;
};

TEST_F(UpdateInstall, ReplacesTheExecutableWithTheUnpackedPayload) {
  std::string payload(200'000, '\0');
  // The bytes run through 0 to 250 in a scattered order, e.g. i = 9 gives 279 % 251 = 28, so a
  // lost or shifted piece shows in the comparison.
  for (std::size_t i = 0; i < payload.size(); ++i) payload[i] = static_cast<char>(i * 31 % 251);
  std::string download = gzipped(directory.path() / "scratch.gz", payload);
  // Must go before installing, because names() would list it beside the executable.
  fs::remove(directory.path() / "scratch.gz");
  ::umask(077);
  // With the umask at 077 a file created as 0755 ends up 0700, so the mode check below passes only
  // if the installer sets the mode itself.
  ASSERT_TRUE(install_update(download, executable()).has_value());
  EXPECT_EQ(installed_bytes(executable()), payload);
  struct stat status {};
  ASSERT_EQ(::stat(executable().c_str(), &status), 0);
  EXPECT_EQ(status.st_mode & 07777, 0755u);
  EXPECT_EQ(names(), std::vector<std::string>{"orvo-plen"});
}

TEST_F(UpdateInstall, ABrokenDownloadLeavesTheExecutable) {
  std::string download = gzipped(directory.path() / "scratch.gz", "the new executable");
  fs::remove(directory.path() / "scratch.gz");
  // Cutting 6 bytes leaves 2 of gzip's 8-byte trailer; the last case adds a byte after a complete
  // member.
  for (std::string broken :
       {download.substr(0, download.size() - 6), std::string("not gzip"), download + "x"}) {
    EXPECT_FALSE(install_update(broken, executable()).has_value());
    EXPECT_EQ(installed_bytes(executable()), "the old executable");
    EXPECT_EQ(names(), std::vector<std::string>{"orvo-plen"});
  }
}

TEST_F(UpdateInstall, ADirectoryTheUserCannotWriteCannotUpdate) {
  if (::geteuid() == 0) GTEST_SKIP() << "root writes every directory";
  std::string download = gzipped(directory.path() / "scratch.gz", "the new executable");
  fs::remove(directory.path() / "scratch.gz");
  ::chmod(directory.path().c_str(), 0555);
  // The result is kept until the directory is writable again, so cleanup can remove it whatever
  // the checks say.
  auto installed = install_update(download, executable());
  ::chmod(directory.path().c_str(), 0700);
  EXPECT_FALSE(installed.has_value());
  EXPECT_EQ(installed_bytes(executable()), "the old executable");
}

TEST(Gunzip, RefusesMoreThanTheLimit) {
  orvo::testing::TempDirectory directory;
  std::string download = gzipped(directory.path() / "big.gz", std::string(100'000, 'a'));
  // The limit is inclusive.
  EXPECT_TRUE(gunzip(download, 100'000).has_value());
  EXPECT_EQ(gunzip(download, 99'999).error(), "the download unpacks to more than the limit");
}

}  // namespace
}  // namespace orvo::desktop::updater
