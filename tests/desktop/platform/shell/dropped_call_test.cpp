/*
 * Pins the log line written for an IPC call with a wrong invoke key. The line gives the received
 * length in full but quotes at most sixteen bytes, escaped, so a key of any size or content stays
 * on one short line.
 */
#include "desktop/platform/shell/dropped_call.h"

#include <gtest/gtest.h>

#include <string>

namespace orvo::desktop::platform::shell {
namespace {

TEST(DroppedCall, TheLineShowsAShortEscapedPrefixOfTheReceivedKeyOnly) {
  struct Case {
    std::string received;
    std::string line;
  };
  // The third key is given its length because a plain literal would end at the NUL. Quotes and
  // backslashes are escaped as hex too, so a bare quote only closes the key. For 1 << 20 bytes the
  // dots follow that closing quote.
  const Case cases[] = {
      {"", "orvo-plen: IPC call dropped: wrong invoke key (received 0 bytes: \"\")\n"},
      {"abc", "orvo-plen: IPC call dropped: wrong invoke key (received 3 bytes: \"abc\")\n"},
      {std::string("a\0\n\"\\\x1b\xe4\xbd\xa0", 9),
       "orvo-plen: IPC call dropped: wrong invoke key (received 9 bytes: "
       "\"a\\x00\\x0a\\x22\\x5c\\x1b\\xe4\\xbd\\xa0\")\n"},
      {std::string(1 << 20, 'k'),
       "orvo-plen: IPC call dropped: wrong invoke key (received 1048576 bytes: \"kkkkkkkkkkkkkkkk\"...)\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    EXPECT_EQ(dropped_call_line(c.received), c.line);
  }
}

TEST(DroppedCall, AnyKeyGivesOneShortPrintableLine) {
  std::string hostile;
  // Seven is odd, so the bytes run through all 256 values; the quoted prefix starts 0x00, 0x07,
  // 0x0e.
  for (int i = 0; i < (1 << 20); ++i) hostile.push_back(static_cast<char>(i * 7));
  std::string line = dropped_call_line(hostile);
  EXPECT_LE(line.size(), 160u);
  EXPECT_EQ(line.find('\n'), line.size() - 1);
  for (char c : line.substr(0, line.size() - 1)) {
    EXPECT_TRUE(c >= 0x20 && c < 0x7f) << static_cast<int>(static_cast<unsigned char>(c));
  }
}

}  // namespace
}  // namespace orvo::desktop::platform::shell
