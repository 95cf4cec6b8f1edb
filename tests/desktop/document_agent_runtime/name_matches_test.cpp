/*
 * Checks how name terms are taken from a question and where they are found in a text. A trigger
 * word in the question starts the search for terms, which come either from quotes or from the run
 * of characters after it. Each term is then looked up in the text, and the matches come back with
 * byte offsets. One table covers these rules, and a second test covers the limits on match count
 * and JSON size.
 */
#include "desktop/document_agent_runtime/name_matches.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace orvo::desktop::document_agent_runtime {
namespace {

struct NameMatchCase {
  std::string label;
  std::string question;
  std::string text;
  // Term, start byte and end byte, the end not included. In 张三丰和张三 each character takes three
  // bytes, so the second 张三 starts after four characters, at 12, and ends at 18.
  std::vector<DeterministicNameMatch> expected;
};

std::string name_match_repeat(std::string_view piece, std::size_t count) {
  std::string out;
  for (std::size_t i = 0; i < count; ++i) out += piece;
  return out;
}

TEST(NameMatchesTest, TermsAndOccurrences) {
  const std::vector<NameMatchCase> cases = {
      {"prefix stops at the full-width comma",
       "名字为张三，他在哪些地方出现？",
       "张三丰和张三",
       {{"张三", 0, 6}, {"张三", 12, 18}}},
      {"the run takes the whole clause",
       "名字为张三的人在哪里？",
       "问：张三的人在哪里",
       {{"张三的人在哪里", 6, 27}}},
      {"colon and quote skipped, one term",
       "名字为：“李四”",
       "李四和李四",
       {{"李四", 0, 6}, {"李四", 9, 15}}},
      {"trigger inside the term", "他叫什么名字？", "什么名字", {{"什么名字", 0, 12}}},
      {"corner brackets give two terms", "姓名为「王五」", "「王五」", {{"「王五」", 0, 12}, {"王五", 3, 9}}},
      {"one quoted character is no term", "名字“李”", "李李", {}},
      {"33 quoted characters are no term",
       "名字“" + name_match_repeat("甲", 33) + "”",
       name_match_repeat("甲", 33),
       {}},
      {"a quoted span is trimmed", "名字“ 李四 ”", "李四", {{"李四", 0, 6}}},
      {"occurrences do not overlap", "名字“哈哈”", "哈哈哈哈", {{"哈哈", 0, 6}, {"哈哈", 6, 12}}},
      {"no trigger word", "“张三”在哪里", "张三", {}},
      {"a run ended at once gives nothing", "名字为，", "名字为，", {}},
      {"a run to the end of the question", "人名叫王小明", "王小明来了", {{"王小明", 0, 9}}},
      {"straight quotes", "名字 \"ab\" ok", "xabx", {{"ab", 1, 3}}},
  };
  for (const NameMatchCase& c : cases) {
    const auto out = deterministic_name_matches(c.question, c.text);
    ASSERT_TRUE(out.has_value()) << c.label;
    EXPECT_EQ(*out, c.expected) << c.label;
  }
}

TEST(NameMatchesTest, LimitsOnCountAndJsonSize) {
  const auto matches_of = [](std::string_view term, std::size_t count) {
    return deterministic_name_matches("名字“" + std::string(term) + "”", name_match_repeat(term, count));
  };
  EXPECT_EQ(matches_of("ab", 64)->size(), 64U);
  // 64 matches are still accepted and the 65th makes the whole call fail; the list is not cut
  // short.
  EXPECT_EQ(matches_of("ab", 65).error(), DocumentAgentResourceError::LimitExceeded);
  // 64 matches of a 32-character term take more than 4,096 bytes of JSON.
  const std::string long_term = "abcdefghijklmnopqrstuvwxyz012345";
  // The count of 64 is allowed, so the size must be what refuses this. One entry takes 67 bytes
  // plus its offset digits, at least 70, and 64 of them exceed 4,480.
  EXPECT_EQ(matches_of(long_term, 64).error(), DocumentAgentResourceError::LimitExceeded);
  // Half as many entries come to roughly 2,400 bytes, which fits.
  const auto fitting = matches_of(long_term, 32);
  ASSERT_TRUE(fitting.has_value());
  EXPECT_LE(name_matches_json_text(*fitting).size(), kNameMatchesMaxJsonBytes);
  // Pins the key order, the lack of spaces and the escaping of a quote inside a term.
  EXPECT_EQ(name_matches_json_text({{"a\"b", 1, 4}}), R"([{"term":"a\"b","byteStart":1,"byteEnd":4}])");
}

}  // namespace
}  // namespace orvo::desktop::document_agent_runtime
