/*
 * Covers how a conversation becomes a model request, how it is written and hashed, and how its
 * parts are read back from storage. Small builders make messages directly, so that ill-formed ones
 * can reach DocumentAgentModelRequest::create, which checks them against a tool registry and a
 * budget. An accepted request has two forms: request_text in a fixed member order, which is what
 * gets hashed, and request_value with sorted keys, which a transport writes. sha256sum and Python
 * serve as outside references, and the last test sends messages and calls through a checkpoint and
 * expects the same hash.
 */
#include "core/agent_protocol/model_request.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <fstream>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "core/agent_run/run_contract.h"
#include "core/agent_tools/tool_registry.h"
#include "core/json/json_reader.h"
#include "core/json/json_writer.h"
#include "tests/support/command_output.h"
#include "tests/support/temp_directory.h"

namespace orvo::core::agent_protocol {
namespace {

using Role = DocumentAgentModelRole;
using Message = DocumentAgentModelMessage;
using Wire = DocumentAgentModelToolCallWire;
using Error = DocumentAgentProtocolError;
using Tool = agent_tools::DocumentAgentTool;

// A call is accepted only for a tool named here: the row calling inspect_resources relies on its
// absence, and the written-form test on four tools with read_draft first.
agent_tools::DocumentAgentToolRegistry request_registry() {
  return {{Tool::ReadDraft, Tool::ApplyDraftPatch, Tool::SubmitProposal, Tool::FinishWithoutChanges}};
}

// The hard limits, with room for the long arguments of some rows.
agent_run::DocumentAgentBudget request_budget() {
  agent_run::DocumentAgentBudget budget = agent_run::DocumentAgentBudget::hard_limits();
  // This number also limits the compact text's bytes, as CompactLengthAtTheSmallerLimit shows, so
  // it has to leave room for the longest row.
  budget.max_model_input_tokens = 4'194'304;
  return budget;
}

Wire request_call(std::string id, std::string arguments = "{}", std::string name = "read_draft") {
  // The parameters run id, arguments, name, but the record is filled as id, name, arguments; a
  // mix-up would still compile, since all three are strings.
  return {std::move(id), std::move(name), std::move(arguments)};
}

Message request_assistant(std::vector<Wire> calls, std::optional<std::string> content = std::nullopt) {
  // Fills the record in place of calling Message::assistant_tool_calls, which refuses bad
  // arguments, so rows can hold calls that create must reject. The last member is the tool call
  // id, which an assistant message doesn't have.
  return {Role::Assistant, std::move(content), std::move(calls), std::nullopt};
}

Message request_tool(std::string id, std::string content = "result") {
  return Message::tool_result(std::move(id), std::move(content));
}

// Two messages, so what request_with appends starts at index 2; later tests count on the user
// message being at 1.
std::vector<Message> request_opening() { return {Message::system("rules"), Message::user("task")}; }

std::vector<Message> request_with(std::vector<Message> tail) {
  std::vector<Message> messages = request_opening();
  for (Message& message : tail) messages.push_back(std::move(message));
  return messages;
}

std::string request_outcome(const ProtocolResult<DocumentAgentModelRequest>& result) {
  return result ? "ok" : std::string(protocol_error_name(result.error()));
}

struct RequestRow {
  std::string name;
  std::vector<Message> messages;
  std::string expected;
  // Changes a fresh budget for its row; left empty, the row runs with request_budget() as it is.
  std::function<void(agent_run::DocumentAgentBudget&)> adjust = {};
};

// A system message is refused alone or in second place, and an assistant message needs a user
// message before it. An assistant message must carry calls and no words, and its calls must each
// be answered once, in whatever order, before another kind of message comes. An id can't be used
// again later in the conversation, even after its call was answered. The list may end in a user
// message or a tool result, but not with calls still open.
TEST(DocumentAgentModelRequest, EachRuleOfTheConversation) {
  // The wrapping {"a":" and "} takes 6 + 2 = 8 bytes, so 131,064 characters make exactly 131,072
  // and one more goes over the limit.
  const std::string object_131072 = "{\"a\":\"" + std::string(131'064, 'x') + "\"}";
  const std::string object_131073 = "{\"a\":\"" + std::string(131'065, 'x') + "\"}";
  ASSERT_EQ(object_131072.size(), 131'072U);
  const auto messages_3 = [](agent_run::DocumentAgentBudget& b) { b.max_model_messages = 3; };
  const auto results_10 = [](agent_run::DocumentAgentBudget& b) { b.max_tool_result_bytes = 10; };
  // The error tells the size limits apart: a single tool result that is too long is
  // InvalidRequest, while a sum that is too large is RequestTooLarge. Two 10-byte results in one
  // exchange make 20, which passes at 20 and fails at 19. Blanks include Unicode ones such as
  // U+3000 and the no-break space. NUL is refused inside an argument's value but accepted in a
  // member's name.
  const std::vector<RequestRow> rows = {
      {"empty list", {}, "InvalidRequest"},
      {"exactly maxModelMessages", {Message::system("s"), Message::user("u"), Message::user("v")}, "ok", messages_3},
      {"one more than maxModelMessages",
       {Message::system("s"), Message::user("u"), Message::user("v"), Message::user("w")},
       "InvalidRequest",
       messages_3},
      {"maxModelOutputTokens 0", request_opening(), "InvalidRequest",
       [](agent_run::DocumentAgentBudget& b) { b.max_model_output_tokens = 0; }},
      {"lone system message", {Message::system("s")}, "InvalidRequest"},
      {"system message second", {Message::user("u"), Message::system("s")}, "InvalidRequest"},
      {"two user messages in a row", {Message::user("u"), Message::user("v")}, "ok"},
      {"user message alone", {Message::user("u")}, "ok"},
      {"blank user message", {Message::user(" \n\u3000")}, "InvalidRequest"},
      {"user message with NUL", {Message::user(std::string("a\0b", 3))}, "InvalidRequest"},
      {"assistant before the first user message",
       {Message::system("s"), request_assistant({request_call("c1")}), request_tool("c1"), Message::user("u")},
       "InvalidRequest"},
      {"assistant content of blanks", request_with({request_assistant({request_call("c1")}, "   "), request_tool("c1")}),
       "ok"},
      {"assistant content worded", request_with({request_assistant({request_call("c1")}, "ok"), request_tool("c1")}),
       "InvalidRequest"},
      {"assistant without calls", request_with({request_assistant({}), Message::user("u")}), "InvalidRequest"},
      {"assistant with maxToolCallsPerModelTurn calls",
       request_with({request_assistant({request_call("c1"), request_call("c2"), request_call("c3"), request_call("c4")}),
                     request_tool("c1"), request_tool("c2"), request_tool("c3"), request_tool("c4")}),
       "ok"},
      {"assistant with one call more",
       request_with({request_assistant({request_call("c1"), request_call("c2"), request_call("c3"), request_call("c4"),
                                        request_call("c5")}),
                     request_tool("c1"), request_tool("c2"), request_tool("c3"), request_tool("c4"),
                     request_tool("c5")}),
       "InvalidRequest"},
      {"160-byte id", request_with({request_assistant({request_call(std::string(160, 'i'))}),
                                    request_tool(std::string(160, 'i'))}),
       "ok"},
      {"161-byte id", request_with({request_assistant({request_call(std::string(161, 'i'))}),
                                    request_tool(std::string(161, 'i'))}),
       "InvalidRequest"},
      {"id with a leading blank", request_with({request_assistant({request_call(" c1")}), request_tool(" c1")}),
       "InvalidRequest"},
      {"id with a trailing no-break space",
       request_with({request_assistant({request_call("c1\u00a0")}), request_tool("c1\u00a0")}), "InvalidRequest"},
      {"id reused across messages",
       request_with({request_assistant({request_call("c1")}), request_tool("c1"), request_assistant({request_call("c1")}),
                     request_tool("c1")}),
       "InvalidRequest"},
      {"tool the run does not offer",
       request_with({request_assistant({request_call("c1", "{}", "inspect_resources")}), request_tool("c1")}),
       "InvalidRequest"},
      {"arguments {}", request_with({request_assistant({request_call("c1", "{}")}), request_tool("c1")}), "ok"},
      {"arguments []", request_with({request_assistant({request_call("c1", "[]")}), request_tool("c1")}),
       "InvalidRequest"},
      {"arguments 1", request_with({request_assistant({request_call("c1", "1")}), request_tool("c1")}),
       "InvalidRequest"},
      {"arguments not JSON", request_with({request_assistant({request_call("c1", "{")}), request_tool("c1")}),
       "InvalidRequest"},
      {"NUL in a value",
       request_with({request_assistant({request_call("c1", R"({"a":["x\u0000"]})")}), request_tool("c1")}),
       "InvalidRequest"},
      {"NUL in a name", request_with({request_assistant({request_call("c1", R"({"a\u0000":1})")}), request_tool("c1")}),
       "ok"},
      {"arguments of 131,072 bytes",
       request_with({request_assistant({request_call("c1", object_131072)}), request_tool("c1")}), "ok"},
      {"arguments of 131,073 bytes",
       request_with({request_assistant({request_call("c1", object_131073)}), request_tool("c1")}), "InvalidRequest"},
      {"results in another order",
       request_with({request_assistant({request_call("c1"), request_call("c2")}), request_tool("c2"),
                     request_tool("c1")}),
       "ok"},
      {"user message inside an exchange",
       request_with({request_assistant({request_call("c1"), request_call("c2")}), request_tool("c1"),
                     Message::user("wait"), request_tool("c2")}),
       "InvalidRequest"},
      {"result for a call not outstanding",
       request_with({request_assistant({request_call("c1")}), request_tool("c1"), request_tool("c1")}),
       "InvalidRequest"},
      {"result answering an unknown id", request_with({request_assistant({request_call("c1")}), request_tool("c9")}),
       "InvalidRequest"},
      {"ending with an assistant message", request_with({request_assistant({request_call("c1")})}), "InvalidRequest"},
      {"blank tool result", request_with({request_assistant({request_call("c1")}), request_tool("c1", "  ")}),
       "InvalidRequest"},
      {"tool result of maxToolResultBytes",
       request_with({request_assistant({request_call("c1")}), request_tool("c1", std::string(10, 'r'))}), "ok",
       results_10},
      {"tool result one byte longer",
       request_with({request_assistant({request_call("c1")}), request_tool("c1", std::string(11, 'r'))}),
       "InvalidRequest", results_10},
      {"exchange sum too large",
       request_with({request_assistant({request_call("c1"), request_call("c2")}),
                     request_tool("c1", std::string(10, 'r')), request_tool("c2", std::string(10, 'r'))}),
       "RequestTooLarge",
       [](agent_run::DocumentAgentBudget& b) { b.max_tool_exchange_bytes = 19; }},
      {"exchange sum at its limit",
       request_with({request_assistant({request_call("c1"), request_call("c2")}),
                     request_tool("c1", std::string(10, 'r')), request_tool("c2", std::string(10, 'r'))}),
       "ok",
       [](agent_run::DocumentAgentBudget& b) { b.max_tool_exchange_bytes = 20; }},
      {"total sum too large",
       request_with({request_assistant({request_call("c1")}), request_tool("c1", std::string(10, 'r')),
                     request_assistant({request_call("c2")}), request_tool("c2", std::string(10, 'r'))}),
       "RequestTooLarge",
       [](agent_run::DocumentAgentBudget& b) {
         // Each exchange holds 10 bytes and just fits, so the refusal comes from the total: 10 +
         // 10 = 20 against 19.
         b.max_tool_exchange_bytes = 10;
         b.max_tool_content_bytes = 19;
       }},
  };
  for (const RequestRow& row : rows) {
    agent_run::DocumentAgentBudget budget = request_budget();
    // Calling an empty std::function would throw std::bad_function_call.
    if (row.adjust) row.adjust(budget);
    const auto result = DocumentAgentModelRequest::create(row.messages, request_registry(), budget);
    EXPECT_EQ(request_outcome(result), row.expected) << row.name;
  }
}

TEST(DocumentAgentModelRequest, CompactLengthAtTheSmallerLimit) {
  // The é takes two bytes in UTF-8, so a count of characters would come out shorter than the byte
  // length the limits use.
  const std::vector<Message> messages =
      request_with({request_assistant({request_call("c1", R"({"z":1,"a":"é"})")}), request_tool("c1")});
  // Built under a wide budget just to measure the text. The rows alter the two size limits alone,
  // so the length holds for them.
  const auto reference = DocumentAgentModelRequest::create(messages, request_registry(), request_budget());
  ASSERT_TRUE(reference);
  const std::size_t length = request_text(*reference)->size();
  struct Row {
    std::uint64_t request_bytes;
    std::uint64_t input_tokens;
    std::string expected;
  };
  // In each pair one limit sits at the length and then one byte under it, with 100 to spare on the
  // other. Both limits are inclusive, and the smaller one decides.
  const std::vector<Row> rows = {
      {length, length + 100, "ok"},
      {length - 1, length + 100, "RequestTooLarge"},
      {length + 100, length, "ok"},
      {length + 100, length - 1, "RequestTooLarge"},
  };
  for (const Row& row : rows) {
    agent_run::DocumentAgentBudget budget = request_budget();
    budget.max_model_request_bytes = row.request_bytes;
    budget.max_model_input_tokens = row.input_tokens;
    EXPECT_EQ(request_outcome(DocumentAgentModelRequest::create(messages, request_registry(), budget)),
              row.expected)
        << row.request_bytes << " " << row.input_tokens;
  }
}

TEST(DocumentAgentModelRequest, WrittenFormsOfTheRecords) {
  // The hash is given as "h", and its absence from the expected text shows that the wire form
  // drops it.
  const auto call = agent_tools::make_model_tool_call("c1", "read_draft", nlohmann::json::object(), "h");
  const auto assistant = Message::assistant_tool_calls(std::span(&call, 1));
  ASSERT_TRUE(assistant);
  EXPECT_EQ(*message_text(Message::user("hi")), R"({"role":"user","content":"hi"})");
  // An assistant message without words writes content as null, and arguments as a string holding
  // JSON. In the other messages here, empty toolCalls and an absent toolCallId are left out
  // altogether.
  EXPECT_EQ(
      *message_text(*assistant),
      R"({"role":"assistant","content":null,"toolCalls":[{"id":"c1","name":"read_draft","arguments":"{}"}]})");
  EXPECT_EQ(*message_text(request_tool("c1", "done")),
            R"({"role":"tool","content":"done","toolCallId":"c1"})");
  // Quote, backslash, newline and the control byte 0x01 are escaped; the slash and 0x7F pass
  // through unchanged. The request hash is taken over text written this way, so other escaping
  // would change it.
  EXPECT_EQ(*message_text(Message::system("a\"\\\n\x01/\x7f")),
            "{\"role\":\"system\",\"content\":\"a\\\"\\\\\\n\\u0001/\x7f\"}");

  auto request = DocumentAgentModelRequest::create(request_with({*assistant, request_tool("c1")}),
                                                   request_registry(), request_budget());
  ASSERT_TRUE(request);
  const std::string text = *request_text(*request);
  EXPECT_TRUE(text.starts_with(R"({"messages":[)"));
  EXPECT_TRUE(
      text.ends_with(R"(],"toolChoice":"required","maxOutputTokens":8192,"temperature":0,"stream":false})"));
  // The value sorts its keys; a transport writes the same members, the same length.
  const auto value = request_value(*request);
  ASSERT_TRUE(value);
  EXPECT_EQ(json::to_json_text(*value).size(), text.size());
  // nlohmann writes a floating-point zero as 0.0, so this shows that the value holds an integer,
  // as the text does.
  EXPECT_EQ((*value)["temperature"].dump(), "0");
  EXPECT_EQ((*value)["tools"].size(), 4U);
  EXPECT_EQ((*value)["tools"][0]["name"], "read_draft");
  // Index 1 is the user message: members that don't apply are missing, not null.
  EXPECT_FALSE((*value)["messages"][1].contains("toolCalls"));
  EXPECT_FALSE((*value)["messages"][1].contains("toolCallId"));
}

TEST(DocumentAgentModelRequest, AssistantToolCallsRefuseUnwritableArguments) {
  // The first call is fine and the second holds a byte that is never valid in UTF-8, so one bad
  // call is enough to refuse the message.
  std::vector<agent_tools::DocumentAgentModelToolCall> calls = {
      agent_tools::make_model_tool_call("c1", "read_draft", nlohmann::json::object()),
      agent_tools::make_model_tool_call("c2", "read_draft", nlohmann::json{{"a", std::string("\xff")}}),
  };
  const auto message = Message::assistant_tool_calls(calls);
  ASSERT_FALSE(message);
  EXPECT_EQ(message.error(), Error::InvalidToolArguments);
  // JSON null can be written, yet it is refused as arguments too.
  calls[1].arguments = nullptr;
  EXPECT_FALSE(Message::assistant_tool_calls(calls));
}

TEST(DocumentAgentModelRequest, HashIsStableAndFollowsEveryByte) {
  // Two separate builds from equal input must agree, so nothing that varies from one build to the
  // next may enter the hash.
  const auto first =
      DocumentAgentModelRequest::create(request_opening(), request_registry(), request_budget());
  const auto again =
      DocumentAgentModelRequest::create(request_opening(), request_registry(), request_budget());
  std::vector<Message> changed = request_opening();
  // One letter changes case, so the length stays the same and the content alone moves the hash.
  changed[1].content = "tasK";
  const auto other = DocumentAgentModelRequest::create(changed, request_registry(), request_budget());
  ASSERT_TRUE(first && again && other);
  const std::string hash = *first->request_hash();
  EXPECT_EQ(hash, *again->request_hash());
  EXPECT_NE(hash, *other->request_hash());
  ASSERT_EQ(hash.size(), 64U);
  EXPECT_EQ(hash.find_first_not_of("0123456789abcdef"), std::string::npos);
}

// The hash against sha256sum of the compact text written to a file.
TEST(DocumentAgentModelRequest, HashEqualsSha256sumOfTheCompactText) {
  // The arguments mix non-ASCII text, a newline, a fraction, null and a boolean, with keys given
  // out of order, which are places where two JSON writers could differ.
  const auto call = agent_tools::make_model_tool_call(
      "c1", "apply_draft_patch", nlohmann::json{{"z", "总结\n"}, {"a", {1, 2.5, nullptr, true}}}, "h");
  std::vector<Message> messages = request_opening();
  messages.push_back(*Message::assistant_tool_calls(std::span(&call, 1)));
  messages.push_back(request_tool("c1", "tab\there \"quoted\""));
  const auto request = DocumentAgentModelRequest::create(messages, request_registry(), request_budget());
  ASSERT_TRUE(request);
  orvo::testing::TempDirectory dir;
  const auto path = dir.file("request.json");
  // The temporary stream is destroyed at the end of the statement, which flushes and closes the
  // file before sha256sum opens it. No newline is added, because the digest covers the request
  // text and nothing more.
  std::ofstream(path, std::ios::binary) << *request_text(*request);
  const auto sum = orvo::testing::run_command("sha256sum " + orvo::testing::shell_quote(path.string()));
  ASSERT_EQ(sum.exit_code, 0);
  EXPECT_EQ(sum.out.substr(0, 64), *request->request_hash());
  // Python's json reads the text back as the value the transport writes.
  const auto python = orvo::testing::run_command(
      "python3 -c 'import json,sys; v=json.load(open(sys.argv[1],encoding=\"utf-8\")); "
      "sys.stdout.write(json.dumps(v,sort_keys=True,separators=(\",\",\":\"),ensure_ascii=False))' " +
      orvo::testing::shell_quote(path.string()));
  ASSERT_EQ(python.exit_code, 0);
  // sort_keys, the compact separators and ensure_ascii=False make Python's output follow the same
  // conventions as to_json_text, so the two can be compared byte for byte.
  EXPECT_EQ(python.out, json::to_json_text(*request_value(*request)));
}

// An identifier has 1 to 160 bytes, with no blank at either end and no NUL; a blank inside is
// allowed.
TEST(DocumentAgentModelRequest, IdentifierAndNulRules) {
  EXPECT_TRUE(valid_identifier("a"));
  EXPECT_TRUE(valid_identifier("a b"));
  EXPECT_TRUE(valid_identifier(std::string(160, 'x')));
  EXPECT_FALSE(valid_identifier(std::string(161, 'x')));
  EXPECT_FALSE(valid_identifier(""));
  EXPECT_FALSE(valid_identifier("\u3000"));
  EXPECT_FALSE(valid_identifier("a\t"));
  EXPECT_FALSE(valid_identifier(std::string("a\0b", 3)));
  // The search goes down through nested objects but looks at values alone, so a NUL in a name
  // isn't found. This agrees with the conversation table, which accepts one there.
  EXPECT_TRUE(json_contains_nul(nlohmann::json{{"a", {{"b", {std::string("\0", 1)}}}}}));
  EXPECT_FALSE(json_contains_nul(nlohmann::json{{std::string("\0", 1), 1}}));
  EXPECT_FALSE(json_contains_nul(nlohmann::json{1, true, nullptr, 2.5}));
}

json::JsonResult<Message> request_read(std::string_view text) {
  const auto node = json::parse(text);
  if (!node) return std::unexpected(node.error());
  return read_message(*node);
}

TEST(DocumentAgentModelRequest, ReadersOfTheStoredForms) {
  struct Row {
    std::string text;
    std::string expected;  // the message written back, or "error"
  };
  // Messages are read from an object or from an array in the order role, content, toolCalls,
  // toolCallId, whose tail may be left out; both are written back as objects. A missing or null
  // toolCallId means none, but a null toolCalls is an error. Unknown or repeated keys are refused,
  // and so is a fifth array element.
  const std::vector<Row> rows = {
      {R"({"role":"user","content":"hi"})", R"({"role":"user","content":"hi"})"},
      {R"({"role":"assistant"})", R"({"role":"assistant","content":null})"},
      {R"({"role":"assistant","content":null,"toolCallId":null})", R"({"role":"assistant","content":null})"},
      {R"({"toolCallId":"c","content":"r","role":"tool"})",
       R"({"role":"tool","content":"r","toolCallId":"c"})"},
      {R"(["tool","r",[],"c"])", R"({"role":"tool","content":"r","toolCallId":"c"})"},
      {R"(["assistant",null,[["c","read_draft","{}"]]])",
       R"({"role":"assistant","content":null,"toolCalls":[{"id":"c","name":"read_draft","arguments":"{}"}]})"},
      {R"(["user","a",[],null,1])", "error"},
      {R"([])", "error"},
      {R"({"role":"user","content":"hi","extra":1})", "error"},
      {R"({"content":"hi"})", "error"},
      {R"({"role":"user","role":"user"})", "error"},
      {R"({"role":"robot"})", "error"},
      {R"({"role":"user","content":5})", "error"},
      {R"({"role":"user","toolCalls":null})", "error"},
      {R"({"role":"assistant","toolCalls":[{"id":"c","name":"n"}]})", "error"},
      {R"({"role":"assistant","toolCalls":[{"id":"c","name":"n","arguments":"{}","x":1}]})", "error"},
      {R"("user")", "error"},
  };
  for (const Row& row : rows) {
    const auto message = request_read(row.text);
    EXPECT_EQ(message ? *message_text(*message) : "error", row.expected) << row.text;
  }

  const auto read_call = [](std::string_view text) -> std::string {
    const auto node = json::parse(text);
    if (!node) return "error";
    const auto call = read_tool_call(*node);
    return call ? *tool_call_text(*call) : "error";
  };
  EXPECT_EQ(read_call(R"({"id":"c","name":"n","arguments":{"b":1,"a":[]},"argumentHash":"h"})"),
            R"({"id":"c","name":"n","arguments":{"a":[],"b":1},"argumentHash":"h"})");
  // The reader doesn't require arguments to be an object: 7 is kept as it is.
  EXPECT_EQ(read_call(R"(["c","n",7,"h"])"), R"({"id":"c","name":"n","arguments":7,"argumentHash":"h"})");
  EXPECT_EQ(read_call(R"({"id":"c","name":"n","arguments":{}})"), "error");
  EXPECT_EQ(read_call(R"({"id":"c","name":"n","arguments":{},"argumentHash":"h","more":0})"), "error");
  // The array form needs its four elements, unlike that of a message; here the hash is missing.
  EXPECT_EQ(read_call(R"(["c","n",{}])"), "error");
}

// Written into a checkpoint, read back and written again: the same bytes
// and, rebuilt, the same request hash.
TEST(DocumentAgentModelRequest, CheckpointRoundTrip) {
  // A fraction, a control character and a non-ASCII letter go through writing and reading, where a
  // change of form would show in the bytes.
  const std::vector<agent_tools::DocumentAgentModelToolCall> calls = {
      agent_tools::make_model_tool_call("c1", "read_draft", nlohmann::json{{"blockIds", {"b1"}}}, "h1"),
      agent_tools::make_model_tool_call("c2", "read_draft", nlohmann::json{{"z", 1.5}, {"a", "\u0001é"}},
                                        "h2"),
  };
  std::vector<Message> messages = request_opening();
  messages.push_back(*Message::assistant_tool_calls(calls));
  // Results are stored c2 before c1, and the restored list must keep that order, since it is part
  // of the hashed text.
  messages.push_back(request_tool("c2", "two"));
  messages.push_back(request_tool("c1", "one"));
  messages.push_back(Message::user("guidance"));
  const auto request = DocumentAgentModelRequest::create(messages, request_registry(), request_budget());
  ASSERT_TRUE(request);

  nlohmann::json stored_messages = nlohmann::json::array();
  for (const Message& message : messages) stored_messages.push_back(*message_value(message));
  nlohmann::json stored_calls = nlohmann::json::array();
  for (const auto& call : calls) stored_calls.push_back(*tool_call_value(call));
  const std::string checkpoint = json::to_json_text({{"calls", stored_calls}, {"messages", stored_messages}});

  const auto restored = json::parse_value(checkpoint);
  ASSERT_TRUE(restored);
  std::vector<Message> read_messages;
  for (const auto& value : (*restored)["messages"]) read_messages.push_back(*read_message_value(value));
  std::vector<agent_tools::DocumentAgentModelToolCall> read_calls;
  for (const auto& value : (*restored)["calls"]) read_calls.push_back(*read_tool_call_value(value));
  ASSERT_EQ(read_messages, messages);
  // Index 2 is the assistant message; its null content comes back as absent, not as an empty
  // string.
  EXPECT_FALSE(read_messages[2].content.has_value());

  nlohmann::json again_messages = nlohmann::json::array();
  for (const Message& message : read_messages) again_messages.push_back(*message_value(message));
  nlohmann::json again_calls = nlohmann::json::array();
  for (const auto& call : read_calls) again_calls.push_back(*tool_call_value(call));
  // Compares bytes, not values, so a number or string that reads equal but is written differently
  // would fail.
  EXPECT_EQ(json::to_json_text({{"calls", again_calls}, {"messages", again_messages}}), checkpoint);

  const auto rebuilt = DocumentAgentModelRequest::create(read_messages, request_registry(), request_budget());
  ASSERT_TRUE(rebuilt);
  EXPECT_EQ(*rebuilt->request_hash(), *request->request_hash());
  // The wire message made from the restored calls equals the stored one, so the two lists in the
  // checkpoint still agree.
  EXPECT_EQ(*Message::assistant_tool_calls(read_calls), messages[2]);
}

}  // namespace
}  // namespace orvo::core::agent_protocol
