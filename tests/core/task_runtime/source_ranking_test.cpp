/*
 * Tests how chunks are chosen for a query: terms and pages are drawn from the instruction and
 * blocks, each chunk is scored, the best are kept page by page, and a character budget makes the
 * final cut. The cases rely on small scores that can be worked out by hand. The record helpers
 * fill just the fields needed here and leave content_hash unset, so their chunks are for ranking
 * and not for validation.
 */
#include "core/task_runtime/source_ranking.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace orvo::core::task_runtime {
namespace {

source::SourceChunk ranking_chunk(std::string id, std::int64_t ordinal, std::string text,
                                  std::optional<std::int64_t> page = std::nullopt,
                                  std::optional<std::string> heading = std::nullopt) {
  source::SourceChunk chunk;
  chunk.id = std::move(id);
  chunk.source_file_id = "f";
  chunk.ordinal = ordinal;
  chunk.text = std::move(text);
  chunk.page_number = page;
  chunk.heading = std::move(heading);
  return chunk;
}

source::SourceFile ranking_file(std::string id, std::string name) {
  source::SourceFile file;
  file.id = std::move(id);
  file.file_name = std::move(name);
  return file;
}

TEST(SourceRanking, CountsNonOverlappingOccurrences) {
  struct Row {
    std::string_view haystack;
    std::string_view needle;
    std::uint64_t count;
  };
  // After a match the search goes on behind it: in "aaa" the match at 0 resumes at 2, where one
  // letter is left, so the count is 1. An empty needle counts 0.
  const std::vector<Row> rows = {
      {"aaaa", "aa", 2}, {"aaa", "aa", 1}, {"abcabc", "abc", 2},
      {"", "a", 0},      {"abc", "", 0},   {"收入收入", "收", 2},
  };
  for (const Row& row : rows)
    EXPECT_EQ(count_occurrences(row.haystack, row.needle), row.count) << row.haystack;
}

TEST(SourceRanking, ScoresCapsEveryCountAndAddsThePageBonus) {
  const SourceQuery one_term{{"tax"}, {3}};
  struct Row {
    std::string text;
    std::string heading;
    std::string file_name;
    std::optional<std::int64_t> page;
    std::uint64_t score;
  };
  // A text hit adds 1, up to 8, so ten hits give 8. A heading hit adds 3 with at most four
  // counted: five hits give 12. A file-name hit adds 32 with at most two counted, and a requested
  // page adds 64. The last row combines all four into 100.
  const std::vector<Row> rows = {
      {"tax tax", "", "", std::nullopt, 2},
      {std::string(100, 'x') + " tax tax tax tax tax tax tax tax tax tax", "", "", std::nullopt, 8},
      {"", "tax tax tax tax tax", "", std::nullopt, 12},
      {"", "", "tax.txt", std::nullopt, 32},
      {"", "", "tax-tax-tax.txt", std::nullopt, 64},
      {"", "", "", 3, 64},
      {"", "", "", 4, 0},
      {"tax", "tax", "tax", 3, 1 + 3 + 32 + 64},
  };
  for (const Row& row : rows) {
    EXPECT_EQ(relevance_score(one_term, row.text, row.heading, row.file_name, row.page), row.score)
        << row.text;
  }
}

TEST(SourceRanking, OrdersByScoreThenFileThenOrdinal) {
  const auto ranked = [](std::uint64_t score, std::uint64_t index, std::int64_t ordinal) {
    return RankedSourceContext{
        quick_task::AgentSourceContext{ranking_chunk("c", ordinal, "t"), ranking_file("f", "n")}, score,
        index};
  };
  // A negative result means that the left entry ranks first. A higher score wins even against a
  // smaller file index and ordinal; those two only break ties, in that order.
  EXPECT_TRUE(compare_ranked_contexts(ranked(5, 9, 9), ranked(4, 0, 0)) < 0);
  EXPECT_TRUE(compare_ranked_contexts(ranked(5, 0, 9), ranked(5, 1, 0)) < 0);
  EXPECT_TRUE(compare_ranked_contexts(ranked(5, 1, 2), ranked(5, 1, 3)) < 0);
  EXPECT_TRUE(compare_ranked_contexts(ranked(5, 1, 3), ranked(5, 1, 2)) > 0);
  EXPECT_TRUE(compare_ranked_contexts(ranked(5, 1, 2), ranked(5, 1, 2)) == 0);
}

TEST(SourceRanking, KeepsTheBestEightAfterEveryPage) {
  const SourceQuery query = source_query("budget", {});
  const source::SourceFile file = ranking_file("f", "notes.txt");
  std::vector<RankedSourceContext> ranked;
  std::vector<source::SourceChunk> page;
  for (int i = 0; i < 12; ++i) {
    page.push_back(ranking_chunk("c" + std::to_string(i), i, i % 3 == 0 ? "budget" : "other"));
  }
  // Too long to be scored at all.
  page.push_back(ranking_chunk("long", 12, std::string(kRelevantCharacterBudget + 1, 'b') + " budget"));
  retain_relevant_top_k(ranked, std::move(page), file, "notes.txt", 0, query);
  ASSERT_EQ(ranked.size(), kRelevantTopK);
  std::vector<std::string> ids;
  for (const auto& entry : ranked) ids.push_back(entry.context.chunk.id);
  // c0, c3, c6 and c9 contain the term and lead in ordinal order. Chunks scoring 0 are not dropped
  // but fill the remaining four places, lowest ordinals first. The long chunk also contains
  // "budget" and would stand fifth if it were scored.
  EXPECT_EQ(ids, (std::vector<std::string>{"c0", "c3", "c6", "c9", "c1", "c2", "c4", "c5"}));
}

TEST(SourceRanking, TheBudgetSkipsAChunkThatDoesNotFitAndTriesTheNext) {
  const source::SourceFile file = ranking_file("f", "n");
  std::vector<RankedSourceContext> ranked;
  // 20,000 + 4,001 is too much, so c1 is skipped; 20,000 + 4,000 fits exactly, and then not even
  // the one character of c3 has room. The limit these lengths probe is 24,000 characters,
  // inclusive.
  const std::vector<std::size_t> lengths = {20'000, 4'001, 4'000, 1};
  for (std::size_t i = 0; i < lengths.size(); ++i) {
    ranked.push_back(RankedSourceContext{
        quick_task::AgentSourceContext{ranking_chunk("c" + std::to_string(i), static_cast<std::int64_t>(i),
                                                     std::string(lengths[i], 'x')),
                                       file},
        10 - i, 0});
  }
  std::vector<std::string> chosen;
  for (const auto& context : select_within_budget(std::move(ranked))) chosen.push_back(context.chunk.id);
  EXPECT_EQ(chosen, (std::vector<std::string>{"c0", "c2"}));
}

TEST(SourceRanking, TheQueryJoinsInstructionAndBlockTerms) {
  // The second block names page 9, which yields the terms "9", "第" and "页" but no page. "Budget"
  // and "budget" collapse into one lower-case term.
  const std::vector<std::string> blocks = {"Budget review", "第9页 budget"};
  const SourceQuery query = source_query("Summarise 第2页", blocks);
  EXPECT_EQ(query.terms, (std::vector<std::string>{"2", "9", "budget", "review", "summarise", "第", "页"}));
  // Pages come from the instruction only.
  EXPECT_EQ(query.pages, (std::set<std::int64_t>{2}));
}

}  // namespace
}  // namespace orvo::core::task_runtime
