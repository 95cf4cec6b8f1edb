/*
 * Checks how cited chunk IDs become citation records. The cases build source contexts with
 * citation_context and hand them to cite_chunks with a list of IDs. That call gives back either
 * one record for each cited ID, in the order cited, or a single refusal for the whole list. The
 * excerpt limit is tested directly through citation_excerpt and again through the finished
 * records.
 */
#include "core/task_runtime/task_citations.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/source/source_records.h"

namespace orvo::core::task_runtime {
namespace {

const Timestamp kCitationNow = Timestamp::from_unix(1'800'000'000);

quick_task::AgentSourceContext citation_context(std::string chunk_id, std::string text) {
  quick_task::AgentSourceContext context;
  context.source.id = "file-1";
  context.source.file_name = "notes.txt";
  context.chunk.id = std::move(chunk_id);
  context.chunk.source_file_id = "file-1";
  context.chunk.ordinal = 0;
  context.chunk.heading = "Intro";
  context.chunk.page_number = 2;
  context.chunk.text = std::move(text);
  return context;
}

// The limit counts characters, not bytes. The wide character takes three bytes in UTF-8, so 400 of
// them are cut to 320 characters, which is 960 bytes.
TEST(TaskCitations, ExcerptsKeepTheFirst320Characters) {
  struct Row {
    std::string text;
    std::size_t bytes;
  };
  const std::vector<Row> rows = {
      {std::string(1000, 'a'), 320},
      {std::string(100, 'a'), 100},
      {"", 0},
  };
  for (const Row& row : rows) EXPECT_EQ(citation_excerpt(row.text).size(), row.bytes);
  std::string wide;
  for (int i = 0; i < 400; ++i) wide += "字";
  EXPECT_EQ(citation_excerpt(wide).size(), 320U * 3);
}

TEST(TaskCitations, TheFirstRefusedIdDecides) {
  // The third context is present under its ID but holds only spaces, so citing it is refused as
  // Invalid and not as NotProvided.
  const std::vector<quick_task::AgentSourceContext> contexts = {
      citation_context("c1", "one"), citation_context("c2", "two"), citation_context("blank", "   ")};
  struct Row {
    std::vector<std::string> cited;
    std::optional<CitationRefusal> refusal;
  };
  // Two rows hold two faults each to fix the order of checks. In c1, blank, c1 the blank chunk at
  // index 1 is refused before the repeat at index 2 is reached.
  const std::vector<Row> rows = {
      {{"c1", "c2", "c1"}, CitationRefusal::Repeated},
      {{"x", "c1", "c1"}, CitationRefusal::NotProvided},
      {{"c1", "blank", "c1"}, CitationRefusal::Invalid},
      {{}, std::nullopt},
      {{"c2", "c1"}, std::nullopt},
  };
  for (const Row& row : rows) {
    const auto cited =
        cite_chunks("t1", std::string("p1"), std::string("b1"), contexts, row.cited, kCitationNow);
    ASSERT_EQ(cited.has_value(), !row.refusal.has_value());
    if (row.refusal) {
      EXPECT_EQ(cited.error(), *row.refusal);
    } else {
      EXPECT_EQ(cited->size(), row.cited.size());
    }
  }
}

TEST(TaskCitations, CitationsCarryTheirSequenceAndLocator) {
  const std::vector<quick_task::AgentSourceContext> contexts = {
      citation_context("c1", std::string(1000, 'x')), citation_context("c2", "two"),
      citation_context("c3", "three")};
  // The cited order differs from the context order, so a sequence or chunk ID taken from the
  // context's position would fail below.
  const std::vector<std::string> cited = {"c3", "c1", "c2"};
  const auto citations = cite_chunks("t1", std::nullopt, std::nullopt, contexts, cited, kCitationNow).value();
  ASSERT_EQ(citations.size(), 3U);
  for (std::size_t i = 0; i < citations.size(); ++i) {
    EXPECT_EQ(citations[i].sequence, static_cast<std::int64_t>(i));
    EXPECT_EQ(citations[i].chunk_id, cited[i]);
    EXPECT_EQ(citations[i].task_id, "t1");
    EXPECT_EQ(citations[i].source_file_id, "file-1");
    EXPECT_EQ(citations[i].file_name, "notes.txt");
    EXPECT_EQ(citations[i].heading, "Intro");
    EXPECT_EQ(citations[i].page_number, 2);
    EXPECT_EQ(citations[i].proposal_id, std::nullopt);
    EXPECT_EQ(citations[i].created_at, kCitationNow);
  }
  EXPECT_EQ(citations[1].excerpt, std::string(320, 'x'));
  EXPECT_EQ(citations[0].excerpt, "three");
}

}  // namespace
}  // namespace orvo::core::task_runtime
