#include "core/os/unique_fd.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cerrno>

namespace orvo::core {
namespace {

bool is_open(int fd) { return ::fcntl(fd, F_GETFD) != -1; }

TEST(UniqueFd, ClosesWhenDroppedAndMovesOwnership) {
  int raw = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  ASSERT_GE(raw, 0);
  {
    UniqueFd first(raw);
    UniqueFd second(std::move(first));
    EXPECT_FALSE(first.valid());
    EXPECT_EQ(second.get(), raw);
    EXPECT_TRUE(is_open(raw));
  }
  EXPECT_FALSE(is_open(raw));
}

TEST(UniqueFd, ReleaseKeepsTheDescriptorOpenAndCloseReportsItsResult) {
  UniqueFd fd(::open("/dev/null", O_RDONLY | O_CLOEXEC));
  const int raw = fd.release();
  EXPECT_TRUE(is_open(raw));
  UniqueFd again(raw);
  EXPECT_EQ(again.close(), 0);
  EXPECT_FALSE(is_open(raw));
  errno = 0;
  EXPECT_EQ(again.close(), -1);
  EXPECT_EQ(errno, EBADF);
}

}  // namespace
}  // namespace orvo::core
