#include "core/time/timestamp.h"

#include <gtest/gtest.h>

#include "tests/support/result_assertions.h"

namespace orvo::core {
namespace {

TEST(Timestamp, WritesUtcWithZeroThreeSixOrNineFractionDigits) {
  struct Case {
    std::int64_t seconds;
    std::uint32_t nanos;
    std::string expected;
  };
  const Case cases[] = {
      {0, 0, "1970-01-01T00:00:00Z"},
      {1, 500'000'000, "1970-01-01T00:00:01.500Z"},
      {1, 1'000, "1970-01-01T00:00:01.000001Z"},
      {1, 1, "1970-01-01T00:00:01.000000001Z"},
      {1, 120'000, "1970-01-01T00:00:01.000120Z"},
      {-1, 0, "1969-12-31T23:59:59Z"},
      {951782400, 0, "2000-02-29T00:00:00Z"},
      {-62135596800, 0, "0001-01-01T00:00:00Z"},
      {253402300799, 999'999'999, "9999-12-31T23:59:59.999999999Z"},
      {253402300800, 0, "+10000-01-01T00:00:00Z"},
  };
  for (const Case& c : cases) EXPECT_EQ(Timestamp::from_unix(c.seconds, c.nanos).to_rfc3339(), c.expected);
}

TEST(Timestamp, ReadsAnyOffsetAsTheSameInstant) {
  struct Case {
    std::string text;
    std::string utc;
  };
  const Case cases[] = {
      {"2026-01-02T08:00:00+08:00", "2026-01-02T00:00:00Z"},
      {"2026-01-01T19:30:00-04:30", "2026-01-02T00:00:00Z"},
      {"2026-01-02t00:00:00z", "2026-01-02T00:00:00Z"},
      {"2026-01-02 00:00:00Z", "2026-01-02T00:00:00Z"},
      {"2026-01-02T00:00:00.1Z", "2026-01-02T00:00:00.100Z"},
      {"2026-01-02T00:00:00.1234567891234Z", "2026-01-02T00:00:00.123456789Z"},
      {"0001-01-01T00:30:00+01:00", "0000-12-31T23:30:00Z"},
      {"2024-02-29T12:00:00Z", "2024-02-29T12:00:00Z"},
      {"2026-01-02T00:00:00-00:00", "2026-01-02T00:00:00Z"},
  };
  for (const Case& c : cases) {
    auto parsed = Timestamp::parse_rfc3339(c.text);
    ASSERT_TRUE(parsed) << c.text << ": " << parsed.error().message;
    EXPECT_EQ(parsed->to_rfc3339(), c.utc) << c.text;
  }
}

TEST(Timestamp, RefusesWhatIsNotRfc3339) {
  const std::string cases[] = {
      "",
      "2026-01-02",
      "2026-01-02T00:00:00",  // no offset
      "2026-1-02T00:00:00Z",
      "2026-01-02T00:00Z",
      "2026-02-29T00:00:00Z",  // not a leap year
      "2026-13-01T00:00:00Z",
      "2026-01-32T00:00:00Z",
      "2026-01-02T24:00:00Z",
      "2026-01-02T23:60:00Z",
      "2026-12-31T23:59:60Z",  // leap seconds are not kept
      "0000-01-01T00:00:00Z",
      "2026-01-02T00:00:00.Z",
      "2026-01-02T00:00:00+0800",
      "2026-01-02T00:00:00+24:00",
      "2026-01-02T00:00:00Z ",
      "+2026-01-02T00:00:00Z",
  };
  for (const std::string& text : cases) EXPECT_FALSE(Timestamp::parse_rfc3339(text)) << text;
}

TEST(Timestamp, OrdersAsInstants) {
  auto a = Timestamp::parse_rfc3339("2026-01-02T08:00:00+08:00");
  auto b = Timestamp::parse_rfc3339("2026-01-02T00:00:00.000000001Z");
  ASSERT_OK(a);
  ASSERT_OK(b);
  EXPECT_LT(*a, *b);
  EXPECT_EQ(Timestamp::from_unix_millis(-1).to_rfc3339(), "1969-12-31T23:59:59.999Z");
  EXPECT_EQ(Timestamp::from_unix_millis(1500).unix_millis(), 1500);
}

}  // namespace
}  // namespace orvo::core
