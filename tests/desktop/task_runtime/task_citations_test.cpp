/*
 * Turns chunk ids cited by an agent into citation records and checks the refusals for bad ids. The
 * contexts handed to the task are the only chunks that may be cited. The same input goes through
 * two builders, one for a proposal on a block and one for a plain answer, to show that they share
 * the checks but differ in one message and in the owner they record. Time is passed in by the
 * caller, so records can be compared exactly.
 */
#include "desktop/task_runtime/task_citations.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace orvo::desktop::task_runtime {
namespace {

using core::quick_task::AgentSourceContext;

// The caller's clock, held still: every citation carries this time.
const core::Timestamp kCitedAt = core::Timestamp::from_unix(1'700'000'000, 123'000'000);

// The chunk's source_file_id repeats the source's id, so chunk and file belong together and a
// test's result depends only on the id and text it passes.
AgentSourceContext desktop_citation_context(std::string chunk_id, std::string text) {
  AgentSourceContext context;
  context.source.id = "file-1";
  context.source.file_name = "notes.txt";
  context.chunk.id = std::move(chunk_id);
  context.chunk.source_file_id = "file-1";
  context.chunk.text = std::move(text);
  return context;
}

TEST(TaskCitationErrors, RefusalsHaveTheirFixedTexts) {
  // The third chunk is among those provided but holds only a space, so citing it fails on its
  // text, not on an unknown id.
  const std::vector<AgentSourceContext> contexts = {desktop_citation_context("c1", "one"),
                                                    desktop_citation_context("c2", "two"),
                                                    desktop_citation_context("blank", " ")};
  struct Row {
    std::vector<std::string> cited;
    std::string proposal_message;
    std::string answer_message;
  };
  // The first row repeats an id with another one in between, so comparing neighbours would not
  // find it. The second holds both an unknown id and a repeated one, and the unknown one is what
  // gets reported. Only that message differs between the builders: one speaks of the task, the
  // other of the discussion.
  const std::vector<Row> rows = {
      {{"c1", "c2", "c1"}, "Agent 返回了重复资料引用", "Agent 返回了重复资料引用"},
      {{"x", "c1", "c1"}, "Agent 引用了未提供给本次任务的资料片段", "Agent 引用了未提供给本次讨论的资料片段"},
      {{"blank"}, "Agent 返回的资料引用无效，请重新生成", "Agent 返回的资料引用无效，请重新生成"},
  };
  for (const Row& row : rows) {
    const auto proposal = build_citations("t1", "p1", "b1", contexts, row.cited, kCitedAt);
    ASSERT_FALSE(proposal.has_value());
    EXPECT_EQ(proposal.error().code(), "INVALID_AGENT_CITATION");
    EXPECT_EQ(proposal.error().message(), row.proposal_message);
    EXPECT_EQ(proposal.error().diagnostic_id(), std::nullopt);
    const auto answer = build_answer_citations("t1", contexts, row.cited, kCitedAt);
    ASSERT_FALSE(answer.has_value());
    EXPECT_EQ(answer.error().message(), row.answer_message);
  }
}

TEST(TaskCitationErrors, ProposalAndAnswerCitationsDifferInTheirOwner) {
  // The first text is longer than an excerpt may be; the other two are short.
  const std::vector<AgentSourceContext> contexts = {desktop_citation_context("c1", std::string(1000, 'z')),
                                                    desktop_citation_context("c2", "two"),
                                                    desktop_citation_context("c3", "three")};
  const std::vector<std::string> cited = {"c1", "c2", "c3"};
  const auto proposal = build_citations("t1", "p1", "b1", contexts, cited, kCitedAt).value();
  ASSERT_EQ(proposal.size(), 3U);
  for (std::size_t i = 0; i < 3; ++i) {
    // Sequence numbers start at 0 and follow the order in which the ids were cited.
    EXPECT_EQ(proposal[i].sequence, static_cast<std::int64_t>(i));
    EXPECT_EQ(proposal[i].created_at, kCitedAt);
  }
  EXPECT_EQ(proposal[0].proposal_id, "p1");
  EXPECT_EQ(proposal[0].target_block_id, "b1");
  // The 1000 characters are cut to 320. The text is plain ASCII, so size() in bytes equals the
  // number of characters.
  EXPECT_EQ(proposal[0].excerpt.size(), 320U);
  const auto answer = build_answer_citations("t1", contexts, cited, kCitedAt).value();
  // An answer changes no block, so both owner fields stay empty, whereas the proposal carries "p1"
  // and "b1".
  EXPECT_EQ(answer[2].proposal_id, std::nullopt);
  EXPECT_EQ(answer[2].target_block_id, std::nullopt);
  EXPECT_EQ(answer[2].created_at, kCitedAt);
  // Citing nothing is valid and gives an empty list, not an error.
  EXPECT_TRUE(build_answer_citations("t1", contexts, {}, kCitedAt).value().empty());
}

}  // namespace
}  // namespace orvo::desktop::task_runtime
