#include "core/id/new_id.h"

#include <gtest/gtest.h>

#include <chrono>
#include <set>
#include <thread>

namespace orvo::core {
namespace {

std::uint64_t timestamp_of(const std::string& id) {
  std::string hex = id.substr(0, 8) + id.substr(9, 4);
  return std::stoull(hex, nullptr, 16);
}

TEST(NewId, ShapeVersionAndVariant) {
  for (int i = 0; i < 1000; ++i) {
    const std::string id = new_id();
    ASSERT_TRUE(is_uuid_text(id)) << id;
    EXPECT_EQ(id[14], '7') << id;
    EXPECT_NE(std::string("89ab").find(id[19]), std::string::npos) << id;
  }
}

TEST(NewId, CarriesTheWallClockMillisecond) {
  const auto before = std::chrono::duration_cast<std::chrono::milliseconds>(
                          std::chrono::system_clock::now().time_since_epoch())
                          .count();
  const std::string id = new_id();
  const auto after = std::chrono::duration_cast<std::chrono::milliseconds>(
                         std::chrono::system_clock::now().time_since_epoch())
                         .count();
  EXPECT_GE(timestamp_of(id), static_cast<std::uint64_t>(before));
  EXPECT_LE(timestamp_of(id), static_cast<std::uint64_t>(after) + 1);
}

TEST(NewId, DistinctAndIncreasingAcrossThreads) {
  constexpr int kThreads = 8;
  constexpr int kPerThread = 20000;
  std::vector<std::vector<std::string>> ids(kThreads);
  {
    std::vector<std::jthread> threads;
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([&ids, t] {
        ids[t].reserve(kPerThread);
        for (int i = 0; i < kPerThread; ++i) ids[t].push_back(new_id());
      });
    }
  }
  std::set<std::string> all;
  for (const auto& list : ids) {
    EXPECT_TRUE(std::is_sorted(list.begin(), list.end()));
    all.insert(list.begin(), list.end());
  }
  EXPECT_EQ(all.size(), static_cast<std::size_t>(kThreads * kPerThread));
}

TEST(NewId, LayoutOfTheFields) {
  const std::string id = format_uuid_v7({0x0123456789ab, (std::uint64_t{1} << 42) - 1, 0xdeadbeef});
  EXPECT_EQ(id, "01234567-89ab-7fff-bfff-ffffdeadbeef");
  EXPECT_EQ(format_uuid_v7({0, 0, 0}), "00000000-0000-7000-8000-000000000000");
}

TEST(UuidText, Shape) {
  EXPECT_TRUE(is_uuid_text("01234567-89ab-7fff-bfff-ffffdeadbeef"));
  EXPECT_FALSE(is_uuid_text("01234567-89AB-7fff-bfff-ffffdeadbeef"));
  EXPECT_FALSE(is_uuid_text("0123456789ab-7fff-bfff-ffffdeadbeef-"));
  EXPECT_FALSE(is_uuid_text("01234567-89ab-7fff-bfff-ffffdeadbee"));
}

TEST(UuidText, EveryNotationParsesToTheSameValue) {
  const auto canonical = parse_uuid_any_notation("01234567-89ab-7fff-bfff-ffffdeadbeef");
  ASSERT_TRUE(canonical);
  EXPECT_EQ((*canonical)[0], 0x01);
  EXPECT_EQ((*canonical)[15], 0xef);
  for (const char* text : {"01234567-89AB-7FFF-BFFF-FFFFDEADBEEF", "0123456789ab7fffbfffffffdeadbeef",
                           "{01234567-89ab-7fff-bfff-ffffdeadbeef}", "{0123456789AB7FFFBFFFFFFFDEADBEEF}",
                           "URN:UUID:01234567-89ab-7fff-bfff-ffffdeadbeef"}) {
    EXPECT_EQ(parse_uuid_any_notation(text), canonical) << text;
  }
  EXPECT_NE(parse_uuid_any_notation("01234567-89ab-7fff-bfff-ffffdeadbee0"), canonical);
  for (const char* text :
       {"", "01234567-89ab-7fff-bfff-ffffdeadbee", "{01234567-89ab-7fff-bfff-ffffdeadbeef",
        "urn:uuid:0123456789ab7fffbfffffffdeadbeef", "01234567-89ab-7fff-bfff-ffffdeadbeeg",
        " 01234567-89ab-7fff-bfff-ffffdeadbeef", "0123456789ab-7fff-bfff-ffffdeadbeef-"}) {
    EXPECT_FALSE(parse_uuid_any_notation(text)) << text;
    EXPECT_FALSE(is_uuid_any_notation(text)) << text;
  }
}

}  // namespace
}  // namespace orvo::core
