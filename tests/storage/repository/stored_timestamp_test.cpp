#include "storage/repository/stored_timestamp.h"

#include <gtest/gtest.h>

#include "tests/support/result_assertions.h"

namespace orvo::storage {
namespace {

TEST(StoredTimestamp, FormatsNineFractionDigitsInUtc) {
  struct Case {
    core::Timestamp instant;
    std::string_view text;
  };
  const Case cases[] = {
      {core::Timestamp::from_unix(1740817800, 250'000'000), "2025-03-01T08:30:00.250000000Z"},
      {core::Timestamp::from_unix(1740817800), "2025-03-01T08:30:00.000000000Z"},
      {core::Timestamp::from_unix(1740817800, 1), "2025-03-01T08:30:00.000000001Z"},
      {core::Timestamp::from_unix(1740817800, 123456000), "2025-03-01T08:30:00.123456000Z"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(format_timestamp(c.instant), c.text);
    EXPECT_EQ(VALUE_OR_FAIL(parse_timestamp(c.text)), c.instant);
  }
}

TEST(StoredTimestamp, ReadsOffsetsAsUtcAndRefusesOtherText) {
  EXPECT_EQ(VALUE_OR_FAIL(parse_timestamp("2025-03-01T16:15:30+08:00")),
            VALUE_OR_FAIL(parse_timestamp("2025-03-01T08:15:30Z")));
  EXPECT_EQ(VALUE_OR_FAIL(parse_timestamp("2025-02-28T23:15:30-09:00")),
            VALUE_OR_FAIL(parse_timestamp("2025-03-01T08:15:30Z")));
  for (const char* bad : {"", "yesterday", "2025-03-01", "2025-03-01T08:15:60Z"}) {
    auto parsed = parse_timestamp(bad);
    ASSERT_ERROR(parsed);
    EXPECT_EQ(parsed.error().code(), StorageErrc::InvalidData);
    EXPECT_TRUE(parsed.error().message().starts_with("invalid local content: invalid timestamp: "))
        << parsed.error().message();
  }
}

}  // namespace
}  // namespace orvo::storage
