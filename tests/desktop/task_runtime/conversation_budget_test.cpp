/*
 * Checks the limits a conversation answer has to respect: sizes taken from the gateway overview, a
 * 600-second allowance, and a history that may shrink while the document may not. Answers run
 * against a ScriptedModelContext, which plays queued failures and replies in order and keeps the
 * requests it was sent, so a refusal made beforehand can be told from a call that failed. Time
 * comes from a test variable instead of the real clock. Histories are spelled as role letters,
 * which makes the surviving messages easy to read.
 */
#include "desktop/task_runtime/conversation_budget.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "core/quick_task/requests.h"
#include "core/result.h"
#include "tests/support/result_assertions.h"
#include "tests/support/scripted_model_context.h"

namespace orvo::desktop::task_runtime {
namespace {

using core::gateway::GatewayOverview;
using core::quick_task::AgentClientErrorKind;
using core::quick_task::AgentDocumentContext;
using core::task::TaskMessage;
using core::task::TaskMessageRole;
using nlohmann::json;
using orvo::testing::ScriptedModelContext;
using std::chrono::steady_clock;

GatewayOverview budget_overview(std::string mode) {
  GatewayOverview overview;
  overview.mode = std::move(mode);
  return overview;
}

// The numbers go in as input tokens, request bytes and output tokens; they share one type, so
// swapping them still compiles.
core::gateway::GatewayAgentCapabilities budget_capabilities(std::string estimation, std::uint64_t input,
                                                            std::uint64_t bytes, std::uint64_t output) {
  core::gateway::GatewayAgentCapabilities capabilities;
  capabilities.input_token_estimation = std::move(estimation);
  capabilities.max_input_tokens = input;
  capabilities.max_request_bytes = bytes;
  capabilities.max_output_tokens = output;
  return capabilities;
}

TEST(ConversationGatewayBudget, TakesOnlyUsableGatewayData) {
  const auto upper = "utf8-bytes-upper-bound-v1";
  GatewayOverview with_caps = budget_overview("personal");
  with_caps.personal.emplace();
  with_caps.personal->entitlements.max_output_tokens = 16'384;
  with_caps.agent_capabilities = budget_capabilities(upper, 100'000, 500'000, 2'048);
  // An estimation method other than the expected one discards both input limits, tokens and bytes,
  // while the output limit of 2,048 is still used. An input limit of 0, in the next case, has the
  // same effect.
  GatewayOverview other_estimation = with_caps;
  other_estimation.agent_capabilities->input_token_estimation = "utf16-units";
  GatewayOverview no_input = with_caps;
  no_input.agent_capabilities->max_input_tokens = 0;
  // The plan is present but its allowance is left unset, and the answer limit becomes 1. In
  // organization_bare the entitlements themselves are absent, and the default of 4,096 stands.
  GatewayOverview personal_zero = budget_overview("personal");
  personal_zero.personal.emplace();
  GatewayOverview organization_bare = budget_overview("organization");
  organization_bare.organization.emplace();
  GatewayOverview organization = organization_bare;
  organization.organization->entitlements.emplace();
  organization.organization->entitlements->max_output_tokens = 8'000;
  // The personal plan is still filled in but goes unread under a mode that is neither personal nor
  // organization; the capability limits apply regardless.
  GatewayOverview other_mode = with_caps;
  other_mode.mode = "team";
  // A capability output of 0 is passed on as 0, unlike a plan allowance of 0.
  GatewayOverview zero_caps = budget_overview("personal");
  zero_caps.agent_capabilities = budget_capabilities(upper, 1, 1, 0);

  const struct {
    const char* name;
    std::optional<GatewayOverview> overview;
    // In order: input tokens, request bytes, answer output from the plan, output from the
    // capabilities.
    ConversationGatewayBudget expected;
  } rows[] = {
      {"no overview", std::nullopt, {32'768, 2'097'152, 4'096, 512}},
      {"capabilities and plan", with_caps, {100'000, 500'000, 16'384, 2'048}},
      {"another estimation", other_estimation, {32'768, 2'097'152, 16'384, 2'048}},
      {"no input limit", no_input, {32'768, 2'097'152, 16'384, 2'048}},
      {"personal allowance 0", personal_zero, {32'768, 2'097'152, 1, 512}},
      {"organization without entitlements", organization_bare, {32'768, 2'097'152, 4'096, 512}},
      {"organization entitlements", organization, {32'768, 2'097'152, 8'000, 512}},
      {"another mode", other_mode, {100'000, 500'000, 4'096, 2'048}},
      {"capability output 0", zero_caps, {1, 1, 4'096, 0}},
  };
  for (const auto& row : rows) EXPECT_EQ(conversation_gateway_budget(row.overview), row.expected) << row.name;
}

TEST(ConversationGatewayBudget, SixHundredSecondsFromTheStart) {
  const steady_clock::time_point start{std::chrono::hours(5)};
  using std::chrono::milliseconds;
  EXPECT_EQ(MUST(remaining_gateway_timeout(start, start)), std::chrono::seconds(600));
  EXPECT_EQ(MUST(remaining_gateway_timeout(start, start + milliseconds(599'500))), milliseconds(500));
  // At exactly 600,000 ms nothing is left, and that is an error instead of a zero timeout. It has
  // the same kind as an oversized request.
  for (const auto elapsed : {milliseconds(600'000), milliseconds(700'000)}) {
    const auto left = remaining_gateway_timeout(start, start + elapsed);
    ASSERT_FALSE(left.has_value());
    EXPECT_EQ(left.error().kind(), AgentClientErrorKind::ContextTooLarge);
  }
  steady_clock::time_point now = start;
  // The lambda reads now by reference, so moving the variable moves the budget's clock; the start
  // is fixed when the budget is made.
  const ModelTimeBudget time = ModelTimeBudget::starting_now([&] { return now; });
  now += milliseconds(599'500);
  EXPECT_EQ(MUST(time.remaining()), milliseconds(500));
  now += milliseconds(500);
  EXPECT_FALSE(time.remaining().has_value());
}

// Content is the role letter plus the position, so "uaua" gives u0 a1 u2 a3. Any letter but u
// makes an assistant message.
std::vector<TaskMessage> budget_history(std::string_view roles) {
  std::vector<TaskMessage> messages;
  int n = 0;
  for (const char role : roles) {
    messages.push_back(
        MUST(TaskMessage::create("t1", n, role == 'u' ? TaskMessageRole::User : TaskMessageRole::Assistant,
                                 std::string(1, role) + std::to_string(n))));
    ++n;
  }
  return messages;
}

std::string budget_contents(const std::vector<TaskMessage>& messages) {
  std::string text;
  for (const TaskMessage& message : messages) text += message.content + " ";
  return text;
}

TEST(ConversationGatewayBudget, TheOldestTurnGoesFirst) {
  // Removal takes the first message and everything up to the next user message: "uaua" loses u0
  // a1, "aau" loses its two leading answers, and "auaa" loses only a0. With no later user message
  // the history ends up empty.
  const struct {
    const char* roles;
    const char* kept;
  } rows[] = {{"uaua", "u2 a3 "}, {"aau", "u2 "}, {"ua", ""}, {"", ""}, {"u", ""}, {"auaa", "u1 a2 a3 "}};
  for (const auto& row : rows) {
    auto history = budget_history(row.roles);
    drop_oldest_turn(history);
    EXPECT_EQ(budget_contents(history), row.kept) << row.roles;
  }
}

class ConversationAnswerBudgetTest : public ::testing::Test {
 protected:
  static json answer_record(const std::string& text) {
    return json{{"answer", text}, {"citedChunkIds", json::array()}};
  }
  // The sizes of the probe request over `history`.
  static core::quick_task::RequestSize probe_size(std::string_view instruction,
                                                  const std::vector<TaskMessage>& history,
                                                  std::uint64_t output) {
    // Has to match the request that answer() leads to, or limits derived from it are off: the same
    // question, document id and title, and the same output allowance, whose digits are part of the
    // request.
    const AgentDocumentContext probe{"d1", "Doc", {}};
    const json request =
        MUST(core::quick_task::conversation_request(instruction, history, probe, {}, output));
    return MUST(core::quick_task::request_size(request));
  }
  // Requests are kept as text; at() throws for a call that was not made.
  json request(std::size_t call) { return json::parse(model.calls().at(call).request); }
  core::quick_task::AgentResult<agent_model::AgentConversationAnswer> answer(
      const std::vector<TaskMessage>& history, const ConversationGatewayBudget& budget,
      const AgentDocumentContext& context = AgentDocumentContext{"d1", "Doc", {}}) {
    return answer_conversation_with_budget(model, "What is it?", history, context, {}, budget, time, {});
  }

  ScriptedModelContext model;
  // Declared before time, whose initializer reads it through the lambda to fix the start.
  steady_clock::time_point now{std::chrono::hours(1)};
  ModelTimeBudget time = ModelTimeBudget::starting_now([this] { return now; });
};

TEST_F(ConversationAnswerBudgetTest, ACutOffAnswerIsAskedOnceMoreWithThePlanAllowance) {
  model.fail(ScriptedModelContext::E::OutputTruncated);
  model.reply_json(answer_record("Long answer."));
  ConversationGatewayBudget budget;
  budget.answer_output_limit = 16'384;
  const auto answered = answer({}, budget);
  ASSERT_TRUE(answered.has_value()) << answered.error().message();
  EXPECT_EQ(answered->answer, "Long answer.");
  ASSERT_EQ(model.calls().size(), 2U);
  // The first try asks for 4,096 although the plan allows 16,384; only the cut-off raises it.
  EXPECT_EQ(request(0)["maxOutputTokens"], 4096);
  EXPECT_EQ(request(1)["maxOutputTokens"], 16384);
  EXPECT_EQ(model.calls()[0].timeout, std::chrono::seconds(600));

  // With the plan's allowance at 4,096 there is nothing larger to ask for.
  model.fail(ScriptedModelContext::E::OutputTruncated);
  const auto cut = answer({}, ConversationGatewayBudget{});
  ASSERT_FALSE(cut.has_value());
  // The cut-off arrives inside the gateway wrapper, so the outer kind is what shows.
  EXPECT_EQ(cut.error().kind(), AgentClientErrorKind::GatewayRequest);
  // Two calls from the first half plus one: no second try was made.
  EXPECT_EQ(model.calls().size(), 3U);
}

TEST_F(ConversationAnswerBudgetTest, NoTimeLeftMeansNoCall) {
  // Uses up exactly the whole allowance, so the answer is refused before the model is reached.
  now += std::chrono::seconds(600);
  const auto late = answer({}, ConversationGatewayBudget{});
  ASSERT_FALSE(late.has_value());
  EXPECT_EQ(late.error().kind(), AgentClientErrorKind::ContextTooLarge);
  EXPECT_TRUE(model.calls().empty());
}

TEST_F(ConversationAnswerBudgetTest, TheHistoryIsShortenedUntilTheQuestionFits) {
  const auto history = budget_history("uaua");
  const std::vector<TaskMessage> last_turn(history.begin() + 2, history.end());
  ConversationGatewayBudget budget;
  // The limit is exactly the size with only u2 a3, so a request equal to the limit must pass; the
  // check below makes sure the full history is over it.
  budget.input_token_limit = probe_size("What is it?", last_turn, 4096).model_input_bytes;
  ASSERT_GT(probe_size("What is it?", history, 4096).model_input_bytes, budget.input_token_limit);
  model.reply_json(answer_record("Yes."));
  ASSERT_TRUE(answer(history, budget).has_value());
  // The message content is itself JSON text, hence the second parse.
  const json payload = json::parse(request(0)["messages"][1]["content"].get<std::string>());
  ASSERT_EQ(payload["conversationHistory"].size(), 2U) << payload.dump();
  EXPECT_EQ(payload["conversationHistory"][0]["content"], "u2");

  // Not even the question alone fits.
  budget.input_token_limit = 10;
  const auto too_large = answer(history, budget);
  ASSERT_FALSE(too_large.has_value());
  EXPECT_EQ(too_large.error().kind(), AgentClientErrorKind::ContextTooLarge);
  // Still the one call from above; the refused question sent nothing.
  EXPECT_EQ(model.calls().size(), 1U);
}

TEST_F(ConversationAnswerBudgetTest, TheDocumentIsNeverShortened) {
  ConversationGatewayBudget budget;
  // Ten bytes more than an empty-document request cannot hold the 200-character paragraph, and
  // dropping the u0 a1 turn does not change that, so the outcome is a refusal, not a shortened
  // document.
  budget.request_byte_limit = probe_size("What is it?", {}, 4096).request_bytes + 10;
  AgentDocumentContext context{
      "d1", "Doc", {{"b1", std::string(200, 'x'), core::model::BlockKind::Paragraph}}};
  const auto refused = answer(budget_history("ua"), budget, context);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().kind(), AgentClientErrorKind::ContextTooLarge);
  EXPECT_TRUE(model.calls().empty());
}

}  // namespace
}  // namespace orvo::desktop::task_runtime
