/*
 * Feeds gateway reply bodies to parse_gateway_intent_decision and checks which ones give a
 * decision and which are refused, and for what reason. The helpers build a body from the inside
 * out: the arguments become JSON text, that text becomes a string field of a tool call, and the
 * call goes into a message envelope. A block index made for the test supplies the ids that
 * references such as b2 resolve to. A table covers acceptance and refusal reasons, a second test
 * looks at the decoded values, and a third compares acceptance with rows stored in a golden file.
 */
#include "core/quick_task/intent_reply.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <fstream>
#include <string>
#include <vector>

#include "core/json/json_writer.h"
#include "tests/support/test_paths.h"

namespace orvo::core::quick_task {
namespace {

// Stands for "a decision was read" in the outcome column. It is negative so that it cannot be
// mistaken for the reason numbers 0, 1 and 3 that the rows expect.
constexpr int kIntentReads = -1;

// A reply calling `tool` with `arguments`, finishing with `finish`.
std::string intent_reply(const std::string& tool, const std::string& arguments,
                         const std::string& finish = "tool_calls", const nlohmann::json& content = nullptr,
                         int calls = 1) {
  // The arguments go in as a string, not as a nested object, so the parser has to decode JSON a
  // second time. This is what lets a row pass broken argument text such as "{} x" inside a body
  // that is itself valid JSON.
  nlohmann::json call = {
      {"id", "call-1"}, {"type", "function"}, {"function", {{"name", tool}, {"arguments", arguments}}}};
  // The array is created empty here so that a reply with calls = 0 still carries "tool_calls":[].
  // A null or missing list is a different case, and the table writes those bodies by hand.
  nlohmann::json message = {
      {"role", "assistant"}, {"content", content}, {"tool_calls", nlohmann::json::array()}};
  // Repeats the same call, id included. With calls = 2 the refusal therefore comes from a message
  // whose calls are each acceptable alone.
  for (int i = 0; i < calls; ++i) message["tool_calls"].push_back(call);
  return json::to_json_text({{"message", message}, {"finishReason", finish}, {"usage", {{"x", 1}}}});
}

// Builds the argument text for request_write_scope. The four keys are written even when the anchor
// is null or the list is empty, so rows that need a missing or extra key, or a null list, spell
// out their JSON instead.
std::string scope_arguments(const std::string& kind, const std::vector<std::string>& refs,
                            const nlohmann::json& anchor = nullptr, const std::string& reason = "改短") {
  return json::to_json_text(
      {{"kind", kind}, {"blockIds", refs}, {"anchorBlockId", anchor}, {"reason", reason}});
}

// Makes blocks with the ids id-1 to id-count. A reference is the letter b and the 1-based
// position, so b2 stands for id-2. Keeping the two spellings apart lets the tests show that a raw
// id is refused as a reference and that decisions carry the real id.
std::vector<AgentDocumentBlockContext> intent_index_of(int count) {
  std::vector<AgentDocumentBlockContext> blocks;
  for (int i = 1; i <= count; ++i)
    blocks.push_back({"id-" + std::to_string(i), "x", model::BlockKind::Paragraph});
  return blocks;
}

// Reduces a parse to one number: kIntentReads on success, otherwise the numeric value of the
// error's reason. The error kind is checked on the way, so the rows need to state only the reason.
int intent_outcome(const std::string& body, bool exact, int blocks = 5) {
  const auto index = intent_index_of(blocks);
  const auto decision = parse_gateway_intent_decision(body, index, exact);
  if (decision) return kIntentReads;
  // EXPECT is required here because the ASSERT macros return without a value and do not compile in
  // a function that returns int.
  EXPECT_EQ(decision.error().kind(), AgentClientErrorKind::InvalidGeneration);
  return static_cast<int>(decision.error().reason());
}

TEST(QuickTaskIntentReply, EveryEdgeHasItsReason) {
  std::vector<std::string> refs_33;
  // The references run from b1 to b33 and the rows using them ask for 40 blocks, so each one
  // resolves and none repeats. In the editBlocks row that leaves the number of references as the
  // ground for refusal.
  for (int i = 1; i <= 33; ++i) refs_33.push_back("b" + std::to_string(i));
  const std::string reason_1000(1000, 'r');
  std::string reason_1000_wide;
  // Each character takes three bytes, so this reason is 3,000 bytes long. Its row is accepted
  // while 1,001 ASCII letters are refused, which shows that the limit of 1,000 counts characters
  // and not bytes.
  for (int i = 0; i < 1000; ++i) reason_1000_wide += "\xE5\xAD\x97";  // 字
  // {"strategy":"direct","x":"…"} padded to an exact byte count.
  const auto padded = [](std::size_t bytes) {
    const std::string head = R"({"strategy":"direct","deliveryMode":"answer"  )";
    // Spaces between JSON tokens change the size but not the meaning. The head is 46 bytes, so
    // 65,536 bytes need 65,489 spaces and the closing brace. The requested size must be at least
    // the head plus one, or the unsigned subtraction wraps around.
    std::string text = head + std::string(bytes - head.size() - 1, ' ') + "}";
    return text;
  };
  struct Row {
    std::string name;
    std::string body;
    // Passed on as the flag for an exact selection. It changes which scope kinds are allowed:
    // editSelection needs it, while editDocument, editBlocks and insertAfterAnchor are refused
    // with it.
    bool exact;
    // Size of the index, which decides how far references resolve: b9 is unmapped with 5 blocks.
    int blocks;
    int outcome;
  };
  // The expected numbers follow the stage that fails. Faults in the body, finishReason, message
  // content or number of calls give 0. A wrong call type, tool name, key, value type or argument
  // size gives 1. Arguments that have the right form but break a rule on values give 3, for
  // example b2 named twice or coverage_first without its confirmation flag. The row with a NUL
  // passes an explicit length of 3, since a string built from the bare literal would stop after
  // "a".
  const std::vector<Row> rows = {
      {"empty arguments", intent_reply("respond_to_user", "{}"), false, 5, kIntentReads},
      {"finishReason stop", intent_reply("respond_to_user", "{}", "stop"), false, 5, 0},
      {"no finishReason",
       R"({"message":{"role":"assistant","tool_calls":[{"type":"function","function":{"name":"respond_to_user","arguments":"{}"}}]}})",
       false, 5, 0},
      {"role Assistant",
       R"({"finishReason":"tool_calls","message":{"role":"Assistant","tool_calls":[{"type":"function","function":{"name":"respond_to_user","arguments":"{}"}}]}})",
       false, 5, 0},
      {"two calls", intent_reply("respond_to_user", "{}", "tool_calls", nullptr, 2), false, 5, 0},
      {"no call", intent_reply("respond_to_user", "{}", "tool_calls", nullptr, 0), false, 5, 0},
      {"tool_calls null", R"({"finishReason":"tool_calls","message":{"role":"assistant","tool_calls":null}})",
       false, 5, 0},
      {"blank content", intent_reply("respond_to_user", "{}", "tool_calls", " \n\t "), false, 5,
       kIntentReads},
      {"non-blank content", intent_reply("respond_to_user", "{}", "tool_calls", "hi"), false, 5, 0},
      {"body not JSON", "{", false, 5, 0},
      {"type not function",
       R"({"finishReason":"tool_calls","message":{"role":"assistant","tool_calls":[{"type":"tool","function":{"name":"respond_to_user","arguments":"{}"}}]}})",
       false, 5, 1},
      {"other tool", intent_reply("answer", "{}"), false, 5, 1},
      {"coverage_first without the flag", intent_reply("respond_to_user", R"({"strategy":"coverage_first"})"),
       false, 5, 3},
      {"coverage_first with the flag",
       intent_reply("respond_to_user",
                    R"({"strategy":"coverage_first","requiresHighCostConfirmation":true})"),
       false, 5, kIntentReads},
      {"search_first with the flag",
       intent_reply("respond_to_user", R"({"strategy":"search_first","requiresHighCostConfirmation":true})"),
       false, 5, 3},
      {"proposal", intent_reply("respond_to_user", R"({"deliveryMode":"proposal"})"), false, 5, 3},
      {"strategy null", intent_reply("respond_to_user", R"({"deliveryMode":"answer","strategy":null})"),
       false, 5, kIntentReads},
      {"camelCase strategy", intent_reply("respond_to_user", R"({"strategy":"searchFirst"})"), false, 5, 1},
      {"extra respond key", intent_reply("respond_to_user", R"({"extra":1})"), false, 5, 1},
      {"repeated respond key",
       intent_reply("respond_to_user", R"({"strategy":"direct","strategy":"direct"})"), false, 5, 1},
      {"text after arguments", intent_reply("respond_to_user", "{} x"), false, 5, 1},
      {"extra scope key",
       intent_reply("request_write_scope", R"({"kind":"editDocument","blockIds":[],"reason":"r","x":1})"),
       false, 5, 1},
      {"scope blockIds null",
       intent_reply("request_write_scope", R"({"kind":"editDocument","blockIds":null,"reason":"r"})"), false,
       5, 1},
      {"scope kind missing", intent_reply("request_write_scope", R"({"blockIds":[],"reason":"r"})"), false, 5,
       1},
      {"b2 and b5", intent_reply("request_write_scope", scope_arguments("editBlocks", {"b2", "b5"})), false,
       5, kIntentReads},
      {"B2", intent_reply("request_write_scope", scope_arguments("editBlocks", {"B2"})), false, 5, 3},
      {"blank before b2", intent_reply("request_write_scope", scope_arguments("editBlocks", {" b2"})), false,
       5, 3},
      {"raw block id", intent_reply("request_write_scope", scope_arguments("editBlocks", {"id-2"})), false, 5,
       3},
      {"blank ref", intent_reply("request_write_scope", scope_arguments("editBlocks", {" "})), false, 5, 3},
      {"b2 twice", intent_reply("request_write_scope", scope_arguments("editBlocks", {"b2", "b2"})), false, 5,
       3},
      {"33 references", intent_reply("request_write_scope", scope_arguments("editBlocks", refs_33)), false,
       40, 3},
      {"editDocument with 33", intent_reply("request_write_scope", scope_arguments("editDocument", refs_33)),
       false, 40, 3},
      {"editDocument", intent_reply("request_write_scope", scope_arguments("editDocument", {})), false, 5,
       kIntentReads},
      {"editDocument with a selection",
       intent_reply("request_write_scope", scope_arguments("editDocument", {})), true, 5, 3},
      {"reason of 1,000",
       intent_reply("request_write_scope", scope_arguments("editDocument", {}, nullptr, reason_1000)), false,
       5, kIntentReads},
      {"reason of 1,000 wide",
       intent_reply("request_write_scope", scope_arguments("editDocument", {}, nullptr, reason_1000_wide)),
       false, 5, kIntentReads},
      {"reason of 1,001",
       intent_reply("request_write_scope", scope_arguments("editDocument", {}, nullptr, reason_1000 + "r")),
       false, 5, 3},
      {"reason padded",
       intent_reply("request_write_scope", scope_arguments("editDocument", {}, nullptr, "r ")), false, 5, 3},
      {"reason leading blank",
       intent_reply("request_write_scope", scope_arguments("editDocument", {}, nullptr, " r")), false, 5, 3},
      {"reason empty", intent_reply("request_write_scope", scope_arguments("editDocument", {}, nullptr, "")),
       false, 5, 3},
      {"reason with NUL",
       intent_reply("request_write_scope",
                    scope_arguments("editDocument", {}, nullptr, std::string("a\0b", 3))),
       false, 5, 3},
      {"editSelection with a selection",
       intent_reply("request_write_scope", scope_arguments("editSelection", {"b1"})), true, 5, kIntentReads},
      {"editSelection b999", intent_reply("request_write_scope", scope_arguments("editSelection", {"b999"})),
       true, 5, 3},
      {"editSelection without a selection",
       intent_reply("request_write_scope", scope_arguments("editSelection", {})), false, 5, 3},
      {"editBlocks with a selection",
       intent_reply("request_write_scope", scope_arguments("editBlocks", {"b1"})), true, 5, 3},
      {"editBlocks empty", intent_reply("request_write_scope", scope_arguments("editBlocks", {})), false, 5,
       3},
      {"editBlocks with an anchor",
       intent_reply("request_write_scope", scope_arguments("editBlocks", {"b1"}, "b2")), false, 5, 3},
      {"insertAfterAnchor",
       intent_reply("request_write_scope", scope_arguments("insertAfterAnchor", {}, "b3")), false, 5,
       kIntentReads},
      {"insertAfterAnchor with a selection",
       intent_reply("request_write_scope", scope_arguments("insertAfterAnchor", {}, "b3")), true, 5, 3},
      {"insertAfterAnchor without anchor",
       intent_reply("request_write_scope", scope_arguments("insertAfterAnchor", {})), false, 5, 3},
      {"insertAfterAnchor unmapped anchor",
       intent_reply("request_write_scope", scope_arguments("insertAfterAnchor", {}, "b9")), false, 5, 3},
      {"arguments of 65,536 bytes", intent_reply("respond_to_user", padded(65'536)), false, 5, kIntentReads},
      {"arguments of 65,537 bytes", intent_reply("respond_to_user", padded(65'537)), false, 5, 1},
  };
  // EXPECT lets the loop go on after a mismatch, so one run reports all the failing rows, and the
  // name tells which they are.
  for (const auto& row : rows)
    EXPECT_EQ(intent_outcome(row.body, row.exact, row.blocks), row.outcome) << row.name;
}

TEST(QuickTaskIntentReply, DecisionsCarryRealIds) {
  const auto index = intent_index_of(5);
  // The references are given as b5 then b2 to prove that the decision keeps the request's order. A
  // parser that walked the index instead would return id-2 first.
  const auto blocks = parse_gateway_intent_decision(
      intent_reply("request_write_scope", scope_arguments("editBlocks", {"b5", "b2"})), index, false);
  ASSERT_TRUE(blocks.has_value());
  // std::get throws if the decision holds the other alternative, so this also checks that a scope
  // request was produced and not a response.
  EXPECT_EQ(std::get<AgentIntentScopeRequest>(*blocks),
            (AgentIntentScopeRequest{
                task::AgentScopeRequestKind::EditBlocks, {"id-5", "id-2"}, std::nullopt, "改短"}));

  const auto selection = parse_gateway_intent_decision(
      intent_reply("request_write_scope", scope_arguments("editSelection", {"b1"})), index, true);
  ASSERT_TRUE(selection.has_value());
  // The request named b1, yet the decision carries no block ids for a selection. The reference is
  // still checked before it is dropped: the b999 row in the table above is refused.
  EXPECT_TRUE(std::get<AgentIntentScopeRequest>(*selection).block_ids.empty());

  const auto insert = parse_gateway_intent_decision(
      intent_reply("request_write_scope", scope_arguments("insertAfterAnchor", {}, "b3")), index, false);
  ASSERT_TRUE(insert.has_value());
  EXPECT_EQ(std::get<AgentIntentScopeRequest>(*insert).anchor_block_id, "id-3");

  const auto direct = parse_gateway_intent_decision(intent_reply("respond_to_user", "{}"), index, false);
  ASSERT_TRUE(direct.has_value());
  // Empty arguments must equal a default-constructed response, so changing a default member value
  // of AgentIntentRespond changes what "{}" means to callers.
  EXPECT_EQ(std::get<AgentIntentRespond>(*direct), AgentIntentRespond{});
  const auto coverage = parse_gateway_intent_decision(
      intent_reply("respond_to_user", R"({"strategy":"coverage_first","requiresHighCostConfirmation":true})"),
      index, false);
  ASSERT_TRUE(coverage.has_value());
  EXPECT_EQ(std::get<AgentIntentRespond>(*coverage),
            (AgentIntentRespond{AgentAnswerStrategy::CoverageFirst, AgentIntentDeliveryMode::Answer, true}));

  // Duplicate ids in the index: the later position's reference is the one
  // requests use, and both references resolve to the same id.
  const std::vector<AgentDocumentBlockContext> repeated = {{"same", "x", model::BlockKind::Paragraph},
                                                           {"same", "y", model::BlockKind::Paragraph}};
  // The two references differ as text but stand for one id, so the request is refused just as
  // naming b2 twice is. Comparing the reference strings alone would miss this.
  EXPECT_FALSE(
      parse_gateway_intent_decision(
          intent_reply("request_write_scope", scope_arguments("editBlocks", {"b1", "b2"})), repeated, false)
          .has_value());
}

// The rows that tests/reference/quick_task_check.py has ajv judge against the
// tools' input schemas: our reader must accept exactly the rows ajv accepts.
TEST(QuickTaskIntentReply, ArgumentRowsAgreeWithTheToolSchemas) {
  // The path starts from the source directory, so the test does not depend on the working
  // directory. If the file cannot be opened, the parse below throws and the test fails.
  std::ifstream file(std::string(ORVO_SOURCE_DIR) +
                     "/tests/reference/golden/quick_task/intent_argument_rows.json");
  const auto rows = nlohmann::json::parse(file);
  // Without a minimum, an empty array would let the loop pass without checking anything.
  ASSERT_GE(rows.size(), 10U);
  // The schemas judge the arguments alone and know nothing of a document. A large index keeps
  // references up to b40 from being refused merely because no block matches them.
  const auto index = intent_index_of(40);
  for (const auto& row : rows) {
    // The row holds its arguments as parsed JSON, so they are turned back into text for the call's
    // string field. Parsing has already merged repeated keys, which is why the repeated-key case
    // is in the table test and cannot be a row here.
    const auto body =
        intent_reply(row.at("tool").get<std::string>(), json::to_json_text(row.at("arguments")));
    // Only acceptance is compared. The reason for a refusal belongs to the parser and has no
    // counterpart in the golden rows.
    EXPECT_EQ(parse_gateway_intent_decision(body, index, false).has_value(), row.at("valid").get<bool>())
        << row.at("name").get<std::string>();
  }
}

}  // namespace
}  // namespace orvo::core::quick_task
