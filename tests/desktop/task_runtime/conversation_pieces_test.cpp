/*
 * Checks the steps that prepare a conversation or routing request: recognising a request to
 * rewrite the whole document, splitting a task's messages into question and history, turning a
 * selection into excerpts, and fitting the routing context into a budget. For routing, blocks are
 * scored by how often the search terms occur, and blocks and then old turns give way until the
 * request fits. The budget tests measure the request they expect and use that exact size as the
 * limit, so their helper has to build the same request as the code under test.
 */
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "core/model/block.h"
#include "core/model/document.h"
#include "core/quick_task/requests.h"
#include "core/result.h"
#include "desktop/task_runtime/conversation_attempts.h"
#include "desktop/task_runtime/intent_routing_context.h"
#include "tests/support/result_assertions.h"

namespace orvo::desktop::task_runtime {
namespace {

using core::model::BlockKind;
using core::quick_task::AgentClientErrorKind;
using core::quick_task::AgentDocumentBlockContext;
using core::quick_task::AgentDocumentContext;
using core::task::TaskMessage;
using core::task::TaskMessageRole;

// Letters u, a and s pick user, assistant and system; any other letter makes a tool message.
// "usatua" becomes u0 s1 a2 t3 u4 a5.
std::vector<TaskMessage> pieces_history(std::string_view roles) {
  std::vector<TaskMessage> messages;
  int n = 0;
  for (const char role : roles) {
    const TaskMessageRole kind = role == 'u'   ? TaskMessageRole::User
                                 : role == 'a' ? TaskMessageRole::Assistant
                                 : role == 's' ? TaskMessageRole::System
                                               : TaskMessageRole::Tool;
    messages.push_back(MUST(TaskMessage::create("t1", n, kind, std::string(1, role) + std::to_string(n))));
    ++n;
  }
  return messages;
}

std::string pieces_contents(const std::vector<TaskMessage>& messages) {
  std::string text;
  for (const TaskMessage& message : messages) text += message.content + " ";
  return text;
}

std::string repeated(std::string_view piece, int times) {
  std::string text;
  for (int i = 0; i < times; ++i) text += piece;
  return text;
}

TEST(DocumentWholeRewrite, NegationsAndHowQuestionsAreNoRewrite) {
  // A rewrite verb and a whole-document target are both needed: summarising everything fails the
  // first, polishing one passage the second. A negation or a how-question overrides a match, even
  // when the negation comes in a later clause. Letter case and leading spaces make no difference.
  const struct {
    const char* instruction;
    bool whole;
  } rows[] = {
      {"全文润色", true},
      {"请把整篇文章改写得更正式", true},
      {"全文改写，但不要改写标题", false},
      {"  如何把整篇文章润色得更好？", false},
      {"怎么优化全文", false},
      {"REWRITE the WHOLE DOCUMENT", true},
      {"Polish all paragraphs", true},
      {"How can I polish the whole document?", false},
      {"don't rewrite the entire document, just summarise", false},
      {"总结全文", false},
      {"润色这一段", false},
  };
  for (const auto& row : rows)
    EXPECT_EQ(document_instruction_requests_whole_rewrite(row.instruction), row.whole) << row.instruction;
}

TEST(ConversationTurns, TheLatestUserMessageIsTheQuestion) {
  const auto turn = MUST(conversation_instruction_and_history(pieces_history("uau")));
  EXPECT_EQ(turn.instruction, "u2");
  EXPECT_EQ(pieces_contents(turn.history), "u0 a1 ");
  // The question is u4, not the last message: a5 after it is left out, and the system and tool
  // messages s1 and t3 are filtered from the history.
  const auto with_others = MUST(conversation_instruction_and_history(pieces_history("usatua")));
  EXPECT_EQ(with_others.instruction, "u4");
  EXPECT_EQ(pieces_contents(with_others.history), "u0 a2 ");
  const auto none = conversation_instruction_and_history(pieces_history("aa"));
  ASSERT_FALSE(none.has_value());
  EXPECT_EQ(none.error().code(), "INVALID_TASK");
  EXPECT_EQ(none.error().message(), "讨论缺少用户问题");
}

TEST(ConversationTurns, ASelectionShowsItsExcerptsOrIsStale) {
  core::model::Blocks blocks;
  // Offsets count UTF-8 bytes. The é takes two, so the text is 12 bytes long and "hé" ends at 3.
  auto content = MUST(core::model::BlockContent::from_inline_markdown(BlockKind::Paragraph, "héllo world"));
  blocks.push_back(MUST(core::model::Block::create(std::move(content))));
  const core::model::Document document = core::model::Document::create("w1", "Doc", std::move(blocks));
  core::scope::TaskScope scope;
  // Without a selection the whole document is the context.
  EXPECT_EQ(MUST(conversation_document_context(scope, document)),
            AgentDocumentContext::from_document(document));
  const auto selecting = [&](std::string block_id, std::uint64_t start, std::uint64_t end) {
    // The snapshot carries the document's current id and revision, so only the block id and the
    // offsets can make it stale. Each call overwrites the one in scope.
    scope.selection_snapshot = core::scope::TaskSelectionSnapshot{
        document.id, document.revision, {{std::move(block_id), "", "", 0, start, end}}};
    return conversation_document_context(scope, document);
  };
  const auto excerpt = MUST(selecting(document.blocks[0].id, 0, 3));
  ASSERT_EQ(excerpt.blocks.size(), 1U);
  EXPECT_EQ(excerpt.blocks[0].content, "hé");
  EXPECT_TRUE(selecting(document.blocks[0].id, 0, 12).has_value());
  // In turn: an end at 2 that splits the é, a start after the end, an end at 13 when 12 is the
  // last valid one, and a block that does not exist.
  for (const auto& stale : {selecting(document.blocks[0].id, 0, 2), selecting(document.blocks[0].id, 3, 1),
                            selecting(document.blocks[0].id, 0, 13), selecting("missing", 0, 1)}) {
    ASSERT_FALSE(stale.has_value());
    EXPECT_EQ(stale.error().code(), "STALE_TASK_SELECTION");
    EXPECT_EQ(stale.error().message(), "所选内容已发生变化，请重新选择后发起任务。");
  }
}

TEST(IntentRoutingContext, OutputTokensAndScores) {
  // The allowance is held between 1 and 512: 0 becomes 1, 4096 becomes 512, and 300 passes
  // unchanged.
  EXPECT_EQ(routing_output_tokens(0), 1U);
  EXPECT_EQ(routing_output_tokens(4096), 512U);
  EXPECT_EQ(routing_output_tokens(300), 300U);
  const std::vector<std::string> terms{"beta"};
  // Twenty occurrences still score 8, the cap that stops a long repetitive block from outweighing
  // the rest without limit.
  EXPECT_EQ(routing_block_score(repeated("beta ", 20), terms), 8U);
  EXPECT_EQ(routing_block_score("beta beta beta", terms), 3U);
  // Case is ignored and matches inside words count, so betabeta adds two to the two single words.
  EXPECT_EQ(routing_block_score("BETA Beta betabeta", terms), 4U);
  EXPECT_EQ(routing_block_score("alpha", terms), 0U);
  EXPECT_EQ(routing_block_score("alpha", {}), 0U);
}

class IntentRoutingContextTest : public ::testing::Test {
 protected:
  // For the term "beta" the blocks score 0, 3 and 8, the last one capped from 60 occurrences.
  AgentDocumentContext document{"d1",
                                "Doc",
                                {{"b1", repeated("x", 300), BlockKind::Paragraph},
                                 {"b2", "beta beta beta", BlockKind::Heading1},
                                 {"b3", repeated("beta ", 60), BlockKind::Paragraph}}};

  // The sizes of the routing request over `context` and `history`.
  core::quick_task::RequestSize routing_size(const AgentDocumentContext& context,
                                             const std::vector<TaskMessage>& history) {
    // The instruction, the flag and the 512 output tokens must agree with what
    // bounded_routing_context builds, or the measured size is off. The full document's blocks go
    // in even when the context is shortened.
    const nlohmann::json request =
        MUST(core::quick_task::intent_request("beta", history, document.blocks, context, false, 512));
    return MUST(core::quick_task::request_size(request));
  }
  ConversationGatewayBudget fitting(const core::quick_task::RequestSize& size) {
    ConversationGatewayBudget budget;
    // Both limits sit exactly on the measured size, so one byte more is too much.
    budget.input_token_limit = size.model_input_bytes;
    budget.request_byte_limit = size.request_bytes;
    return budget;
  }
};

TEST_F(IntentRoutingContextTest, AWholeDocumentThatFitsComesBackWhole) {
  const auto history = pieces_history("ua");
  const RoutingContext routing =
      MUST(bounded_routing_context("beta", history, document, false, ConversationGatewayBudget{}));
  EXPECT_EQ(routing.context, document);
  EXPECT_EQ(routing.context.blocks[0].content.size(), 300U);
  EXPECT_EQ(pieces_contents(routing.history), "u0 a1 ");
}

TEST_F(IntentRoutingContextTest, ExcerptsAreChosenByScoreAndKeptInDocumentOrder) {
  // b1 scores 0 and is left out. b3 outscores b2 yet stays behind it, because the chosen blocks
  // keep document order, and it is cut from 60 repeats to 48, which is 240 characters.
  const AgentDocumentContext expected{
      "d1",
      "Doc",
      {{"b2", "beta beta beta", BlockKind::Heading1}, {"b3", repeated("beta ", 48), BlockKind::Paragraph}}};
  const ConversationGatewayBudget budget = fitting(routing_size(expected, {}));
  // Makes sure the uncut document is over the limit; otherwise it would come back whole.
  ASSERT_GT(routing_size(document, {}).model_input_bytes, budget.input_token_limit);
  const RoutingContext routing = MUST(bounded_routing_context("beta", {}, document, false, budget));
  EXPECT_EQ(routing.context, expected);
}

TEST_F(IntentRoutingContextTest, WhenNothingFitsTheOldestTurnGoes) {
  const AgentDocumentContext bare{"d1", "Doc", {}};
  const auto history = pieces_history("uaua");
  const std::vector<TaskMessage> last_turn(history.begin() + 2, history.end());
  // Leaves room for u2 a3 and no blocks. The result keeps that turn with an empty context instead
  // of dropping it too to make room for an excerpt.
  const ConversationGatewayBudget budget = fitting(routing_size(bare, last_turn));
  const RoutingContext routing = MUST(bounded_routing_context("beta", history, document, false, budget));
  EXPECT_EQ(routing.context, bare);
  EXPECT_EQ(pieces_contents(routing.history), "u2 a3 ");

  ConversationGatewayBudget tiny;
  tiny.input_token_limit = 10;
  // With no history there is no turn left to drop, so the only outcome is an error.
  const auto refused = bounded_routing_context("beta", {}, document, false, tiny);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().kind(), AgentClientErrorKind::ContextTooLarge);
}

}  // namespace
}  // namespace orvo::desktop::task_runtime
