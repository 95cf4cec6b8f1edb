#include "desktop/platform/shell/outside_links.h"

#include <gtest/gtest.h>

#include <string>

namespace orvo::desktop::platform::shell {
namespace {

TEST(OutsideLinks, OnlyHttpHttpsAndMailtoLeaveTheApplication) {
  struct Case {
    std::string uri;
    bool opens;
  };
  const Case cases[] = {
      {"https://example.com/handbook?step=1#top", true},
      {"http://example.com/", true},
      {"HTTPS://EXAMPLE.COM/", true},
      {"MailTo:release@example.com", true},
      {"mailto:release@example.com?subject=%E5%8F%91%E5%B8%83", true},
      // Other schemes, including those the desktop would happily open.
      {"file:///etc/passwd", false},
      {"javascript:alert(1)", false},
      {"data:text/html,<p>x</p>", false},
      {"orvo://localhost/index.html", false},
      {"ftp://example.com/", false},
      {"httpss://example.com/", false},
      {"http", false},
      {"", false},
      {"//example.com/", false},
      // Blanks and control characters anywhere.
      {"https://example.com/a b", false},
      {std::string("https://example.com/\0", 21), false},
      {"https://example.com/\x7f", false},
      {"https://example.com/\n", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.uri);
    EXPECT_EQ(opens_outside(c.uri), c.opens);
  }
}

}  // namespace
}  // namespace orvo::desktop::platform::shell
