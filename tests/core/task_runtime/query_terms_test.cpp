#include "core/task_runtime/query_terms.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace orvo::core::task_runtime {
namespace {

using Pages = std::set<std::int64_t>;

Pages page_range(std::int64_t first, std::int64_t last) {
  Pages pages;
  for (std::int64_t page = first; page <= last; ++page) pages.insert(page);
  return pages;
}

TEST(QueryTerms, SplitsLowerCasesAndAddsCjkCharacters) {
  struct Row {
    std::string text;
    std::vector<std::string> terms;
  };
  const std::vector<Row> rows = {
      {"", {}},
      {"Revenue in Q3, 2024!", {"2024", "in", "q3", "revenue"}},
      // Single letters go, single digits stay; repeats collapse.
      {"a b 7 x7 7", {"7", "x7"}},
      // Stop characters are dropped, other CJK characters kept one by one.
      {"请根据资料总结收入", {"入", "总", "收", "结"}},
      // Ideographs outside U+3400..U+9FFF are not terms; kana neither.
      {"𠀀かな丂", {"丂"}},
      // Full lower-casing: the Kelvin sign becomes "k", U+0130 an "i" with a dot.
      {"\u212AM \u0130D", {"km"}},
      // Non-ASCII letters split the ASCII pieces.
      {"café", {"caf"}},
  };
  for (const Row& row : rows) {
    EXPECT_EQ(query_terms(row.text), row.terms) << row.text;
  }
}

TEST(QueryTerms, SortsByBytes) {
  const auto terms = query_terms("收入 zeta Alpha 10 9");
  EXPECT_EQ(terms, (std::vector<std::string>{"10", "9", "alpha", "zeta", "入", "收"}));
}

TEST(ExplicitPages, ReadsTheReferencesOfAnInstruction) {
  struct Row {
    std::string instruction;
    Pages pages;
  };
  const std::vector<Row> rows = {
      {"第3页", {3}},
      {"第 3 页", {3}},
      {"页码：3", {3}},
      {"page 3", {3}},
      {"p.3", {3}},
      {"P 3", {3}},
      {"第3-5页", {3, 4, 5}},
      {"第3页到第5页", {3, 4, 5}},
      {"第3至5页", {3, 4, 5}},
      {"第1、3、5页", {1, 3, 5}},
      {"第1-3、第5页", {1, 2, 3, 5}},
      {"page 2, 4-6", {2, 4, 5, 6}},
      {"pages 3", {}},
      {"p3x", {}},
      {"help 3", {}},
      {"第0页", {}},
      {"第3-70页", {}},
      {"第3-5", {}},
      {"第3页到第100页，再看第5页", {5}},
      {"第1-64页", page_range(1, 64)},
      {"第3、第5页", {5}},
      // More: leading zeros, a run too long for 64 bits, ranges with other marks.
      {"第007页", {7}},
      {"第99999999999999999999页", {}},
      {"第2～4页", {2, 3, 4}},
      {"PAGE 12 and p 4", {4, 12}},
      {"第3页 第3页", {3}},
  };
  for (const Row& row : rows) {
    EXPECT_EQ(explicit_pages(row.instruction), row.pages) << row.instruction;
  }
}

TEST(ExplicitPages, AGroupPastTheLimitEndsTheScanAndKeepsWhatCameBefore) {
  // 60 pages, then a reference that would make 70: it and everything after it are ignored.
  EXPECT_EQ(explicit_pages("第1-60页，第61-70页，第100页"), page_range(1, 60));
  // Exactly 64 across two references still fits.
  EXPECT_EQ(explicit_pages("第1-60页，第61-64页"), page_range(1, 64));
}

TEST(ExplicitPages, PageNumberTokens) {
  struct Row {
    std::u32string chars;
    std::size_t start;
    std::optional<std::size_t> end;
    std::optional<std::int64_t> page;
  };
  const std::vector<Row> rows = {
      {U"12a", 0, 2, 12},
      {U"a12", 0, std::nullopt, std::nullopt},
      {U"0", 0, 1, std::nullopt},
      {U"000", 0, 3, std::nullopt},
      {U"99999999999999999999", 0, 20, std::nullopt},
      {U"9223372036854775807", 0, 19, INT64_MAX},
      {U"9223372036854775808", 0, 19, std::nullopt},
      {U"5", 1, std::nullopt, std::nullopt},
  };
  for (const Row& row : rows) {
    const auto token = parse_page_number_token(row.chars, row.start);
    ASSERT_EQ(token.has_value(), row.end.has_value());
    if (!token) continue;
    EXPECT_EQ(token->end, *row.end);
    EXPECT_EQ(token->page, row.page);
  }
}

TEST(ExplicitPages, ExtendCountsOnlyNewPagesWithRepetition) {
  Pages pages = page_range(1, 62);
  EXPECT_TRUE(extend_explicit_pages(pages, {1, 2, 63}));
  EXPECT_EQ(pages.size(), 63U);
  // 64 and 65 are new: 65 pages would be too many; nothing changes.
  EXPECT_FALSE(extend_explicit_pages(pages, {64, 65}));
  EXPECT_EQ(pages.size(), 63U);
  // A new page named twice counts twice.
  EXPECT_FALSE(extend_explicit_pages(pages, {64, 64}));
  EXPECT_TRUE(extend_explicit_pages(pages, {64}));
  EXPECT_EQ(pages, page_range(1, 64));
}

}  // namespace
}  // namespace orvo::core::task_runtime
