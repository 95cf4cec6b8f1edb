// print_columns: the columns a measured content width fills, a zoomed page's
// device-pixel rounding forgiven.

#include <gtest/gtest.h>

#include <limits>

#include "desktop/platform/shell/shell_types.h"

namespace orvo::desktop::platform::shell {
namespace {

TEST(PrintColumns, CountsAColumnOnlyForContentAPixelPastTheOthers) {
  struct Row {
    double width;
    long columns;
  };
  const Row rows[] = {
      {595, 1},
      {595.2, 1},
      {596, 1},
      {596.5, 2},
      {1190.4, 2},
      {1191, 2},
      {1192, 3},
      {1785.6, 3},
      {0, 1},
      {-5, 1},
      {1e300, std::numeric_limits<long>::max()},
      {std::numeric_limits<double>::quiet_NaN(), 1},
  };
  for (const Row& row : rows) EXPECT_EQ(print_columns(row.width, 595), row.columns) << row.width;
}

}  // namespace
}  // namespace orvo::desktop::platform::shell
