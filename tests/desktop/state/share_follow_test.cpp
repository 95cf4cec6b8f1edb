// What steers the rounds' share reads is kept per store: another account's
// store never sees the documents the window asked about in the first one,
// the documents asked about last come first and at most four are kept, and a
// round's reads order the followed documents least lately read first.

#include "desktop/state/share_follow.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "tests/support/https_double.h"

namespace orvo::desktop::state {
namespace {

TEST(ShareFollow, KeepsWhatTheWindowAskedAboutPerStore) {
  ShareFollow follow;
  for (const char* id : {"d1", "d2", "d3", "d4", "d5", "d2"}) follow.shown("ws-first", id);
  EXPECT_EQ(follow.shown_documents("ws-first"), (std::vector<std::string>{"d2", "d5", "d4", "d3"}));
  EXPECT_TRUE(follow.shown_documents("ws-second").empty());

  EXPECT_EQ(follow.last_read("ws-first", "d1"), 0U);
  follow.read("ws-first", "d1");
  follow.read("ws-first", "d2");
  EXPECT_LT(follow.last_read("ws-first", "d1"), follow.last_read("ws-first", "d2"));
  follow.read("ws-first", "d1");
  EXPECT_GT(follow.last_read("ws-first", "d1"), follow.last_read("ws-first", "d2"));
  // The same document id in another account's store was never read there.
  EXPECT_EQ(follow.last_read("ws-second", "d1"), 0U);
}

TEST(ShareFollow, TheLandingWaitIsTheTransportsUnlessARunShortensIt) {
  struct Case {
    const char* value;
    long seconds;
  };
  for (const Case& c : {Case{nullptr, 120}, Case{"", 120}, Case{"30", 30}, Case{"1", 1}, Case{"300", 300},
                        Case{"0", 120}, Case{"301", 120}, Case{"1x", 120}, Case{"1000", 120}}) {
    SCOPED_TRACE(c.value == nullptr ? "unset" : c.value);
    const orvo::testing::ScopedEnvironment set(
        std::string(ShareFollow::kLandingTestVariable),
        c.value == nullptr ? std::nullopt : std::optional<std::string>(c.value));
    EXPECT_EQ(ShareFollow().landing_timeout().count(), c.seconds);
  }
}

}  // namespace
}  // namespace orvo::desktop::state
