/*
 * Feeds hand-built gateway replies to DocumentAgentGatewayResponse::parse and checks which error
 * comes back and what is kept on success. ReplyParts holds the members as JSON text, reply_body
 * joins them into an envelope, and reply_outcome turns the parse result into a name that a table
 * can compare. The second test follows accepted calls further: their arguments are put in compact,
 * key-sorted form, hashed, and written again as an assistant message.
 */
#include "core/agent_protocol/model_reply.h"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <optional>
#include <string>
#include <vector>

#include "core/agent_tools/tool_registry.h"
#include "core/json/json_writer.h"
#include "tests/support/command_output.h"

namespace orvo::core::agent_protocol {
namespace {

using Tool = agent_tools::DocumentAgentTool;

// submit_proposal is missing here, which lets a row tell a tool that exists from one this run
// offers.
agent_tools::DocumentAgentToolRegistry reply_registry() {
  return {{Tool::ReadDraft, Tool::ApplyDraftPatch, Tool::SubmitAnswer}};
}

std::string reply_call(std::string_view id, std::string_view name = "read_draft",
                       std::string_view arguments = "{}", std::string_view type = "function") {
  // The arguments travel as a JSON string that itself contains JSON, so dump() quotes them as
  // well: {} becomes "arguments":"{}". Doubled braces are fmt's way of writing a single one.
  return fmt::format(R"({{"id":{},"type":{},"function":{{"name":{},"arguments":{}}}}})",
                     nlohmann::json(id).dump(), nlohmann::json(type).dump(), nlohmann::json(name).dump(),
                     nlohmann::json(arguments).dump());
}

// An envelope; a member given as nullopt is left out, others are JSON text.
struct ReplyParts {
  std::optional<std::string> request_id = R"("req-1")";
  std::optional<std::string> model = R"("model-a")";
  std::optional<std::string> role = R"("assistant")";
  // Left out by default, as a plain turn carries calls and no words.
  std::optional<std::string> content = std::nullopt;
  std::optional<std::string> tool_calls = "[" + reply_call("c1") + "]";
  std::optional<std::string> finish_reason = R"("tool_calls")";
  std::optional<std::string> usage = R"({"inputTokens":10,"outputTokens":2})";
  std::string extra;  // members added as they are
};

std::string reply_body(const ReplyParts& parts) {
  std::vector<std::string> message;
  if (parts.role) message.push_back(R"("role":)" + *parts.role);
  if (parts.content) message.push_back(R"("content":)" + *parts.content);
  if (parts.tool_calls) message.push_back(R"("tool_calls":)" + *parts.tool_calls);
  std::vector<std::string> members;
  if (parts.request_id) members.push_back(R"("requestId":)" + *parts.request_id);
  if (parts.model) members.push_back(R"("model":)" + *parts.model);
  // message is written even when it has no members, as {}, while an optional member vanishes with
  // its nullopt.
  members.push_back(R"("message":{)" + fmt::format("{}", fmt::join(message, ",")) + "}");
  if (parts.finish_reason) members.push_back(R"("finishReason":)" + *parts.finish_reason);
  if (parts.usage) members.push_back(R"("usage":)" + *parts.usage);
  // Added last and unchecked, so it can repeat an earlier member or bring several at once,
  // separated by commas.
  if (!parts.extra.empty()) members.push_back(parts.extra);
  return "{" + fmt::format("{}", fmt::join(members, ",")) + "}";
}

// The calls replace the default one; the rest of the envelope stays valid, so an error can be put
// down to the calls.
ReplyParts reply_with_calls(std::vector<std::string> calls) {
  ReplyParts parts;
  parts.tool_calls = "[" + fmt::format("{}", fmt::join(calls, ",")) + "]";
  return parts;
}

std::string reply_outcome(std::string_view body, std::uint32_t allowed = 4) {
  const auto reply = DocumentAgentGatewayResponse::parse(body, reply_registry(), allowed);
  return reply ? "ok" : std::string(protocol_error_name(reply.error()));
}

// Blank content is accepted beside tool calls, while worded content has an error of its own.
// submit_answer has to be the turn's sole call, but read_draft may appear twice.
TEST(DocumentAgentGatewayResponse, EachCheckOfTheReply) {
  const std::string plain = reply_body({});
  // Blanks after the object are legal JSON whitespace, so this reply fills the size limit to the
  // byte and still parses.
  std::string padded = plain + std::string(kMaxReplyBodyBytes - plain.size(), ' ');
  struct Row {
    std::string name;
    std::string body;
    std::string expected;
    // Rows that give no number are parsed with 4 calls allowed.
    std::uint32_t allowed = 4;
  };
  // Starts from the default parts for each row, so a row differs from a valid reply by its one
  // change.
  const auto with = [](auto change) {
    ReplyParts parts;
    change(parts);
    return reply_body(parts);
  };
  // Some rows break two rules and so fix the order of the checks. Oversized text that isn't JSON
  // gives ResponseTooLarge, so size comes before parsing; "not json" with 0 or 5 allowed gives
  // ToolCallCount, so that number is checked before parsing too. A repeated id is reported ahead
  // of an unknown tool name. Absent or empty tool_calls is a wrong count, but null is a malformed
  // reply. The long arguments are 2 + 131,071 = 131,073 bytes, one over the limit.
  const std::vector<Row> rows = {
      {"plain turn", plain, "ok"},
      {"1,048,576 bytes", padded, "ok"},
      {"1,048,577 bytes, not JSON", std::string(kMaxReplyBodyBytes + 1, 'x'), "ResponseTooLarge"},
      {"allowed 0", "not json", "ToolCallCount", 0},
      {"allowed 5", "not json", "ToolCallCount", 5},
      {"trailing newline", plain + "\n", "ok"},
      {"trailing other character", plain + "x", "InvalidResponse"},
      {"not an object", "[]", "InvalidResponse"},
      {"duplicate envelope member", with([](ReplyParts& p) { p.extra = R"("model":"model-b")"; }),
       "InvalidResponse"},
      {"extra envelope member", with([](ReplyParts& p) { p.extra = R"("created":1,"choices":null)"; }), "ok"},
      {"161-byte request id", with([](ReplyParts& p) { p.request_id = "\"" + std::string(161, 'r') + "\""; }),
       "InvalidResponse"},
      {"request id ending in a blank", with([](ReplyParts& p) { p.request_id = R"("req ")"; }),
       "InvalidResponse"},
      {"blank model", with([](ReplyParts& p) { p.model = R"(" ")"; }), "InvalidResponse"},
      {"missing usage", with([](ReplyParts& p) { p.usage.reset(); }), "InvalidResponse"},
      {"negative usage", with([](ReplyParts& p) { p.usage = R"({"inputTokens":-1,"outputTokens":2})"; }),
       "InvalidResponse"},
      {"finishReason stop", with([](ReplyParts& p) { p.finish_reason = R"("stop")"; }), "InvalidResponse"},
      {"finishReason null", with([](ReplyParts& p) { p.finish_reason = "null"; }), "InvalidResponse"},
      {"finishReason missing", with([](ReplyParts& p) { p.finish_reason.reset(); }), "InvalidResponse"},
      {"role user", with([](ReplyParts& p) { p.role = R"("user")"; }), "InvalidResponse"},
      {"content empty", with([](ReplyParts& p) { p.content = R"("")"; }), "ok"},
      {"content blank", with([](ReplyParts& p) { p.content = R"(" \n\t")"; }), "ok"},
      {"content null", with([](ReplyParts& p) { p.content = "null"; }), "ok"},
      {"content worded", with([](ReplyParts& p) { p.content = R"("Sure")"; }), "UnexpectedContent"},
      {"content a number", with([](ReplyParts& p) { p.content = "1"; }), "InvalidResponse"},
      {"tool_calls missing", with([](ReplyParts& p) { p.tool_calls.reset(); }), "ToolCallCount"},
      {"tool_calls empty", with([](ReplyParts& p) { p.tool_calls = "[]"; }), "ToolCallCount"},
      {"tool_calls null", with([](ReplyParts& p) { p.tool_calls = "null"; }), "InvalidResponse"},
      {"more calls than allowed",
       reply_body(reply_with_calls({reply_call("c1"), reply_call("c2"), reply_call("c3")})), "ToolCallCount",
       2},
      {"as many calls as allowed", reply_body(reply_with_calls({reply_call("c1"), reply_call("c2")})), "ok",
       2},
      {"type tool", reply_body(reply_with_calls({reply_call("c1", "read_draft", "{}", "tool")})),
       "InvalidResponse"},
      {"call without function", reply_body(reply_with_calls({R"({"id":"c1","type":"function"})"})),
       "InvalidResponse"},
      {"blank call id", reply_body(reply_with_calls({reply_call(" ")})), "InvalidResponse"},
      {"duplicate id before an unknown tool",
       reply_body(reply_with_calls({reply_call("c1"), reply_call("c1", "no_such_tool")})),
       "DuplicateToolCallId"},
      {"fixed tool the run does not offer",
       reply_body(reply_with_calls({reply_call("c1", "submit_proposal")})), "UnknownTool"},
      {"arguments []", reply_body(reply_with_calls({reply_call("c1", "read_draft", "[]")})),
       "InvalidToolArguments"},
      {"arguments null", reply_body(reply_with_calls({reply_call("c1", "read_draft", "null")})),
       "InvalidToolArguments"},
      {"arguments {", reply_body(reply_with_calls({reply_call("c1", "read_draft", "{")})),
       "InvalidToolArguments"},
      {"arguments with NUL",
       reply_body(reply_with_calls({reply_call("c1", "read_draft", R"({"a":"\u0000"})")})),
       "InvalidToolArguments"},
      {"arguments over 131,072 bytes",
       reply_body(reply_with_calls({reply_call("c1", "read_draft", "{}" + std::string(131'071, ' '))})),
       "InvalidToolArguments"},
      {"submit_answer alone", reply_body(reply_with_calls({reply_call("c1", "submit_answer")})), "ok"},
      {"submit_answer with read_draft",
       reply_body(reply_with_calls({reply_call("c1", "read_draft"), reply_call("c2", "submit_answer")})),
       "TerminalToolNotAlone"},
      {"two read_draft calls", reply_body(reply_with_calls({reply_call("c1"), reply_call("c2")})), "ok"},
  };
  for (const Row& row : rows) EXPECT_EQ(reply_outcome(row.body, row.allowed), row.expected) << row.name;
}

TEST(DocumentAgentGatewayResponse, KeepsTheCallsAsTheRunnerStoresThem) {
  // The first arguments have outer whitespace and unsorted keys, the second a repeated key, so
  // both change between the reply and what is kept.
  const std::string body =
      reply_body(reply_with_calls({reply_call("c1", "read_draft", " \n{ \"b\":1, \"a\":2 }\t"),
                                   reply_call("c2", "read_draft", R"({"k":1,"k":2})")}));
  const auto reply = DocumentAgentGatewayResponse::parse(body, reply_registry(), 2);
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->request_id, "req-1");
  EXPECT_EQ(reply->model, "model-a");
  // The inner parentheses keep the comma in the braces from splitting the macro's arguments.
  EXPECT_EQ(reply->usage, (DocumentAgentGatewayUsage{10, 2}));
  ASSERT_EQ(reply->calls.size(), 2U);
  EXPECT_EQ(reply->calls[0].id, "c1");
  EXPECT_EQ(json::to_json_text(*reply->calls[0].arguments), R"({"a":2,"b":1})");
  // In arguments the last of two equal keys wins; in the envelope the same repetition is refused.
  EXPECT_EQ(json::to_json_text(*reply->calls[1].arguments), R"({"k":2})");

  // The argument hash against Python's hashlib over json.dumps' compact, key-sorted form.
  const auto python = orvo::testing::run_command(
      "python3 -c 'import hashlib,json; t=json.dumps(json.loads(\"{ \\\"b\\\":1, \\\"a\\\":2 }\"),"
      "sort_keys=True,separators=(\",\",\":\"),ensure_ascii=False); assert len(t.encode())==13, t; "
      "print(hashlib.sha256(t.encode()).hexdigest())'");
  // Fails too when Python's own check of the 13-byte text {"a":2,"b":1} does, so a wrong input
  // can't pass for a hash mismatch.
  ASSERT_EQ(python.exit_code, 0);
  // print ends its line, hence the added newline.
  EXPECT_EQ(reply->calls[0].argument_hash + "\n", python.out);

  // The wire form of the kept calls carries exactly the hashed text.
  const auto assistant = DocumentAgentModelMessage::assistant_tool_calls(reply->calls);
  ASSERT_TRUE(assistant);
  EXPECT_EQ(assistant->tool_calls[0].arguments, R"({"a":2,"b":1})");
}

}  // namespace
}  // namespace orvo::core::agent_protocol
