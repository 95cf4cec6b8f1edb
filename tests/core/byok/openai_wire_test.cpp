/*
 * Covers both directions of the chat protocol: turning an internal request into an OpenAI-style
 * body, and turning a reply, whole or streamed, into the internal JSON form. Whole replies go
 * through normalize_json_response. Streams go chunk by chunk into ByokSseAccumulator, whose finish
 * builds the same kind of body once the stream is complete. The remaining tests check the reply's
 * media type and the single tool call that a compatibility check has to produce. Most of them are
 * tables where a row names either the expected value or the error.
 */
#include "core/byok/openai_wire.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <optional>
#include <string>
#include <vector>

#include "core/id/new_id.h"

namespace orvo::core::byok {
namespace {

using E = ByokError;
using nlohmann::json;

// Gives count equal user messages; the tests use it at and just past the limit of 512.
json byok_messages(std::size_t count) {
  json messages = json::array();
  for (std::size_t i = 0; i < count; ++i) messages.push_back(json{{"role", "user"}, {"content", "m"}});
  return messages;
}

// The model and stream arguments win over whatever the request says, so a request naming "ignored"
// still goes out as "cfg". Camel-case members are renamed to snake case, and members of tool calls
// and messages that are not known, such as "extra" and "other", are left out.
TEST(ByokRequestBody, TranslationTable) {
  struct Row {
    std::string name;
    json request;
    bool stream;
    std::optional<json> body;  // nothing: refused as incompatible
  };
  const json one = byok_messages(1);
  // A plain message passes through unchanged, so this equals the input.
  const json one_out = json::array({json{{"role", "user"}, {"content", "m"}}});
  // A wrong type is not treated alike everywhere. Tools given as an object and tool calls given as
  // a string are dropped, whereas a response format given as a string, a tool without a schema and
  // call arguments that are not a string refuse the request. Missing content becomes null, a
  // missing tool description becomes an empty string, and an explicit null tool choice is kept.
  // Roles are compared with case. An empty tools array is sent, not dropped.
  const std::vector<Row> rows = {
      {"minimal", json{{"messages", one}, {"model", "ignored"}, {"stream", true}}, false,
       json{{"model", "cfg"}, {"messages", one_out}, {"stream", false}}},
      {"stream forced", json{{"messages", one}, {"stream", false}}, true,
       json{{"model", "cfg"}, {"messages", one_out}, {"stream", true}}},
      {"512 messages", json{{"messages", byok_messages(512)}}, false,
       json{{"model", "cfg"},
            {"messages",
             [] {
               // Built in place as the largest accepted list; the following row adds one message
               // and is refused.
               json m = json::array();
               for (int i = 0; i < 512; ++i) m.push_back(json{{"role", "user"}, {"content", "m"}});
               return m;
             }()},
            {"stream", false}}},
      {"513 messages", json{{"messages", byok_messages(513)}}, false, std::nullopt},
      {"no messages", json{{"messages", json::array()}}, false, std::nullopt},
      {"messages not an array", json{{"messages", json::object()}}, false, std::nullopt},
      {"request not an object", json::array(), false, std::nullopt},
      {"missing content is null", json{{"messages", json::array({json{{"role", "assistant"}}})}}, false,
       json{{"model", "cfg"},
            {"messages", json::array({json{{"role", "assistant"}, {"content", nullptr}}})},
            {"stream", false}}},
      {"capital role", json{{"messages", json::array({json{{"role", "User"}, {"content", "x"}}})}}, false,
       std::nullopt},
      {"unknown role", json{{"messages", json::array({json{{"role", "developer"}, {"content", "x"}}})}},
       false, std::nullopt},
      {"options mapped",
       json{{"messages", one},
            {"temperature", 0.2},
            {"maxOutputTokens", 4096},
            {"responseFormat", json{{"type", "json_schema"}, {"jsonSchema", json{{"name", "x"}}}}},
            {"toolChoice", nullptr},
            {"tools", json::array({json{{"name", "t"}, {"inputSchema", json{{"type", "object"}}}}})}},
       false,
       json{{"model", "cfg"},
            {"messages", one_out},
            {"stream", false},
            {"temperature", 0.2},
            {"max_tokens", 4096},
            {"response_format", json{{"type", "json_schema"}, {"json_schema", json{{"name", "x"}}}}},
            {"tool_choice", nullptr},
            {"tools", json::array({json{{"type", "function"},
                                        {"function", json{{"name", "t"},
                                                          {"description", ""},
                                                          {"parameters", json{{"type", "object"}}}}}}})}}},
      {"json_object kept", json{{"messages", one}, {"responseFormat", json{{"type", "json_object"}}}}, false,
       json{{"model", "cfg"},
            {"messages", one_out},
            {"stream", false},
            {"response_format", json{{"type", "json_object"}}}}},
      {"response format string", json{{"messages", one}, {"responseFormat", "json"}}, false, std::nullopt},
      {"tools object dropped", json{{"messages", one}, {"tools", json::object()}}, false,
       json{{"model", "cfg"}, {"messages", one_out}, {"stream", false}}},
      {"tools empty", json{{"messages", one}, {"tools", json::array()}}, false,
       json{{"model", "cfg"}, {"messages", one_out}, {"stream", false}, {"tools", json::array()}}},
      {"tool without schema", json{{"messages", one}, {"tools", json::array({json{{"name", "t"}}})}}, false,
       std::nullopt},
      {"tool calls and results",
       json{{"messages",
             json::array(
                 {json{{"role", "assistant"},
                       {"content", nullptr},
                       {"toolCalls",
                        json::array(
                            {json{{"id", "c1"}, {"name", "read"}, {"arguments", "{}"}, {"extra", 1}}})}},
                  json{{"role", "tool"},
                       {"toolCallId", "c1"},
                       {"name", "read"},
                       {"content", "r"},
                       {"other", true}}})}},
       false,
       json{{"model", "cfg"},
            {"stream", false},
            {"messages",
             json::array(
                 {json{{"role", "assistant"},
                       {"content", nullptr},
                       {"tool_calls",
                        json::array({json{{"id", "c1"},
                                          {"type", "function"},
                                          {"function", json{{"name", "read"}, {"arguments", "{}"}}}}})}},
                  json{{"role", "tool"}, {"tool_call_id", "c1"}, {"name", "read"}, {"content", "r"}}})}}},
      {"tool call arguments object",
       json{{"messages",
             json::array({json{
                 {"role", "assistant"},
                 {"toolCalls",
                  json::array({json{{"id", "c1"}, {"name", "read"}, {"arguments", json::object()}}})}}})}},
       false, std::nullopt},
      {"tool calls not an array dropped",
       json{{"messages", json::array({json{{"role", "assistant"}, {"content", "x"}, {"toolCalls", "no"}}})}},
       false,
       json{{"model", "cfg"},
            {"messages", json::array({json{{"role", "assistant"}, {"content", "x"}}})},
            {"stream", false}}},
  };
  for (const Row& row : rows) {
    auto body = openai_request_body("cfg", row.request, row.stream);
    if (!row.body) {
      EXPECT_EQ(body, std::unexpected(E::ModelIncompatible)) << row.name;
    } else {
      ASSERT_TRUE(body) << row.name;
      // JSON objects compare by content, so the order in which a row lists its members does not
      // matter.
      EXPECT_EQ(*body, *row.body) << row.name;
    }
  }
}

TEST(ByokContentType, MediaTypeChecks) {
  // The part before the semicolon is compared without regard to case or surrounding blanks, and
  // parameters are not examined, so ";x" passes. A longer type that merely begins the same way
  // fails, as do a missing header and a control character.
  const std::vector<std::pair<std::optional<std::string>, bool>> rows = {
      {"text/event-stream", true},   {"text/event-stream; charset=utf-8", true},
      {"TEXT/EVENT-STREAM", true},   {" text/event-stream ;x", true},
      {"text/event-streams", false}, {"application/json", false},
      {std::nullopt, false},         {"text/event-stream\x01", false},
  };
  for (const auto& [value, ok] : rows) {
    EXPECT_EQ(require_content_type(value, "text/event-stream").has_value(), ok) << value.value_or("(none)");
  }
}

TEST(ByokJsonReply, NormalisationTable) {
  struct Row {
    std::string name;
    std::string reply;
    std::optional<E> error;
    json expected;  // without requestId
  };
  // The model comes from the argument, not from the reply's "m2". A missing role becomes
  // assistant, but one that is present is kept, even "bot". Token counts that are fractional,
  // negative or absent become 0. "stop" and "tool_calls" are good endings, "length" means the
  // output was cut off, and the other reasons tried, null included, count as incompatible.
  const std::vector<Row> rows = {
      {"tool calls",
       R"({"id":"x","model":"m2","choices":[{"finish_reason":"tool_calls","message":{"content":null,"tool_calls":[{"id":"a"},{"id":"b"}]}}],"usage":{"prompt_tokens":3,"completion_tokens":4}})",
       std::nullopt,
       json{{"model", "cfg"},
            {"finishReason", "tool_calls"},
            {"message", json{{"role", "assistant"},
                             {"content", nullptr},
                             {"tool_calls", json::array({json{{"id", "a"}}, json{{"id", "b"}}})}}},
            {"usage", json{{"inputTokens", 3}, {"outputTokens", 4}}}}},
      {"no usage, fractional tokens",
       R"({"choices":[{"finish_reason":"stop","message":{"role":"bot","content":"hi"}}],"usage":{"prompt_tokens":1.5,"completion_tokens":-1}})",
       std::nullopt,
       json{{"model", "cfg"},
            {"finishReason", "stop"},
            {"message", json{{"role", "bot"}, {"content", "hi"}}},
            {"usage", json{{"inputTokens", 0}, {"outputTokens", 0}}}}},
      {"length",
       R"({"choices":[{"finish_reason":"length","message":{"content":"x"}}]})",
       E::OutputTruncated,
       {}},
      {"other reason",
       R"({"choices":[{"finish_reason":"content_filter","message":{}}]})",
       E::ModelIncompatible,
       {}},
      {"null reason", R"({"choices":[{"finish_reason":null,"message":{}}]})", E::ModelIncompatible, {}},
      {"empty choices", R"({"choices":[]})", E::ModelIncompatible, {}},
      {"choice not object", R"({"choices":[1]})", E::ModelIncompatible, {}},
      {"message not object",
       R"({"choices":[{"finish_reason":"stop","message":"x"}]})",
       E::ModelIncompatible,
       {}},
      {"not json", "<html>", E::ModelIncompatible, {}},
      {"trailing", R"({"choices":[]} x)", E::ModelIncompatible, {}},
  };
  for (const Row& row : rows) {
    auto result = normalize_json_response(row.reply, "cfg");
    if (row.error) {
      EXPECT_EQ(result.error(), *row.error) << row.name;
      continue;
    }
    ASSERT_TRUE(result) << row.name;
    json body = json::parse(result->body.view());
    ASSERT_TRUE(result->request_id);
    // The id is new on each call, so it is checked against the result's own field and then removed
    // before the body is compared with the row.
    EXPECT_EQ(body["requestId"], *result->request_id);
    body.erase("requestId");
    EXPECT_EQ(body, row.expected) << row.name;
  }
}

TEST(ByokJsonReply, RequestIdsAreFreshByokUuids) {
  const std::string reply = R"({"choices":[{"finish_reason":"stop","message":{"content":"x"}}]})";
  auto a = normalize_json_response(reply, "m");
  auto b = normalize_json_response(reply, "m");
  ASSERT_TRUE(a && b);
  EXPECT_NE(a->request_id, b->request_id);
  for (const auto& id : {*a->request_id, *b->request_id}) {
    // The prefix "byok-" has 5 characters and a hyphenated UUID 36, which makes 41.
    EXPECT_EQ(id.size(), 41u);
    EXPECT_TRUE(id.starts_with("byok-"));
    EXPECT_TRUE(is_uuid_text(id.substr(5))) << id;
    // Within a hyphenated UUID the version digit is at index 14, after 8 digits, a hyphen, 4
    // digits and a hyphen. The 5 skips the prefix.
    EXPECT_EQ(id[5 + 14], '7') << id;
  }
}

// Holds either content or an error, plus the number of progress calls up to that point. The
// defaulted comparison covers all three, so a row also fixes how much progress was reported before
// a failure.
struct ByokStreamOutcome {
  std::optional<std::string> content;
  std::optional<E> error;
  int progress = 0;
  friend bool operator==(const ByokStreamOutcome&, const ByokStreamOutcome&) = default;
};

// Stops at the first refused chunk, so errors from push and from finish end up in the same field.
// Successful streams are also checked for the stop reason, zero usage and the configured model; a
// stream sent through here must therefore carry no token counts. These checks use EXPECT because
// ASSERT needs a function returning void.
ByokStreamOutcome byok_run_stream(const std::vector<std::string>& chunks) {
  ByokSseAccumulator accumulator;
  int progress = 0;
  for (const std::string& chunk : chunks) {
    auto pushed = accumulator.push(chunk, [&progress] { ++progress; });
    if (!pushed) return {std::nullopt, pushed.error(), progress};
  }
  // finish is called on an rvalue: the accumulator is used up here and must not be fed again.
  auto finished = std::move(accumulator).finish("cfg");
  if (!finished) return {std::nullopt, finished.error(), progress};
  json body = json::parse(finished->body.view());
  EXPECT_EQ(body["finishReason"], "stop");
  EXPECT_EQ(body["usage"], (json{{"inputTokens", 0}, {"outputTokens", 0}}));
  EXPECT_EQ(body["model"], "cfg");
  return {body["message"]["content"].get<std::string>(), std::nullopt, progress};
}

// dump escapes line breaks inside the text, so a delta such as " \n " still fits on one data line.
// The blank line at the end completes the event.
std::string byok_delta(std::string_view text) {
  return "data: " + json{{"choices", json::array({json{{"delta", json{{"content", text}}}}})}}.dump() +
         "\n\n";
}

// Its delta is empty, so it sets the finish reason without adding text or counting as progress.
const std::string kByokStop = "data: {\"choices\":[{\"delta\":{},\"finish_reason\":\"stop\"}]}\n\n";
const std::string kByokDone = "data: [DONE]\n\n";

TEST(ByokSseAccumulator, StreamTable) {
  struct Row {
    std::string name;
    std::vector<std::string> chunks;
    ByokStreamOutcome expected;
  };
  // "Hel" and "lo" give "Hello" with two progress calls, since neither the stop nor the done event
  // counts. An event takes effect at its blank line, so a done line followed by a single newline
  // leaves the stream incomplete. A second done event is accepted, a second finish reason that
  // differs is not. Field names are compared with case, which is why "DATA" is skipped. Text of
  // nothing but whitespace is refused at the end although it was reported as progress; other text
  // keeps its blanks.
  const std::vector<Row> rows = {
      {"two deltas",
       {byok_delta("Hel") + byok_delta("lo") + kByokStop + kByokDone},
       {"Hello", std::nullopt, 2}},
      {"crlf and lf mixed",
       {"data: {\"choices\":[{\"delta\":{\"content\":\"a\"}}]}\r\n\r\n" + byok_delta("b") + kByokStop +
        kByokDone},
       {"ab", std::nullopt, 2}},
      {"split event",
       {"data: {\"choices\":[{\"del", "ta\":{\"content\":\"x\"}}]}\n\n" + kByokStop + kByokDone},
       {"x", std::nullopt, 1}},
      {"data without blank",
       {"data:{\"choices\":[{\"delta\":{\"content\":\"x\"}}]}\n\n" + kByokStop + kByokDone},
       {"x", std::nullopt, 1}},
      {"capital DATA ignored",
       {"DATA: {}\n\n event: x\n\n: comment\n\nevent: ping\n\n" + byok_delta("x") + kByokStop + kByokDone},
       {"x", std::nullopt, 1}},
      {"done then blank and newline",
       {byok_delta("x") + kByokStop + kByokDone + "\n"},
       {"x", std::nullopt, 1}},
      {"done without blank line",
       {byok_delta("x") + kByokStop + "data: [DONE]\n"},
       {std::nullopt, E::ModelIncompatible, 1}},
      {"no done", {byok_delta("x") + kByokStop}, {std::nullopt, E::ModelIncompatible, 1}},
      {"empty choices",
       {byok_delta("x") + "data: {\"choices\":[],\"usage\":{}}\n\n"},
       {std::nullopt, E::ModelIncompatible, 1}},
      {"error object",
       {"data: {\"error\":{\"message\":\"no\"}}\n\n"},
       {std::nullopt, E::ModelIncompatible, 0}},
      {"data after done",
       {byok_delta("x") + kByokDone + byok_delta("y")},
       {std::nullopt, E::ModelIncompatible, 1}},
      {"two done", {byok_delta("x") + kByokStop + kByokDone + kByokDone}, {"x", std::nullopt, 1}},
      {"length",
       {byok_delta("x") + "data: {\"choices\":[{\"finish_reason\":\"length\"}]}\n\n" + kByokDone},
       {std::nullopt, E::OutputTruncated, 1}},
      {"tool_calls reason",
       {byok_delta("x") + "data: {\"choices\":[{\"finish_reason\":\"tool_calls\"}]}\n\n" + kByokDone},
       {std::nullopt, E::ModelIncompatible, 1}},
      {"second reason differs",
       {byok_delta("x") + kByokStop + "data: {\"choices\":[{\"finish_reason\":\"length\"}]}\n\n"},
       {std::nullopt, E::ModelIncompatible, 1}},
      {"only whitespace",
       {byok_delta(" \n ") + kByokStop + kByokDone},
       {std::nullopt, E::ModelIncompatible, 1}},
      {"not json", {"data: {x\n\n"}, {std::nullopt, E::ModelIncompatible, 0}},
      {"not utf-8", {"data: \xff\n\n"}, {std::nullopt, E::ModelIncompatible, 0}},
      {"content kept untrimmed", {byok_delta(" x ") + kByokStop + kByokDone}, {" x ", std::nullopt, 1}},
  };
  for (const Row& row : rows) EXPECT_EQ(byok_run_stream(row.chunks), row.expected) << row.name;
}

// Network chunks can end anywhere, so cuts inside a three-byte character, between \r and \n, or
// within a field name must not change content, error or progress count.
TEST(ByokSseAccumulator, EverySplitGivesTheSameResult) {
  const std::string stream = byok_delta("日本") +
                             "data: {\"choices\":[{\"delta\":{\"content\":\"語\"}}]}\r\n\r\n" +
                             ": keep-alive\n\n" + kByokStop + kByokDone;
  const ByokStreamOutcome whole = byok_run_stream({stream});
  // Fixes the reference first; otherwise all splits could agree on a wrong result and still pass.
  ASSERT_EQ(whole, (ByokStreamOutcome{"日本語", std::nullopt, 2}));
  // Both ends are included, so an empty first chunk and an empty second chunk are tried as well.
  for (std::size_t cut = 0; cut <= stream.size(); ++cut) {
    EXPECT_EQ(byok_run_stream({stream.substr(0, cut), stream.substr(cut)}), whole) << cut;
  }
  // The extreme case: every chunk holds a single byte, so no character beyond ASCII arrives whole.
  std::vector<std::string> bytes;
  for (char c : stream) bytes.emplace_back(1, c);
  EXPECT_EQ(byok_run_stream(bytes), whole);
}

TEST(ByokSseAccumulator, ReceivedLimit) {
  ByokSseAccumulator accumulator;
  // A line that starts with a colon is a comment in an event stream, so this padding uses up bytes
  // without producing an event. Two bytes are left for the blank line that ends it.
  std::string padding(kMaxReplyBytes - 2, ':');
  EXPECT_TRUE(accumulator.push(padding, {}));
  EXPECT_TRUE(accumulator.push("\n\n", {}));
  // Comments and line ends count as received, and the total runs across chunks. Reaching the limit
  // exactly is allowed; the next byte is refused.
  EXPECT_EQ(accumulator.received(), kMaxReplyBytes);
  EXPECT_EQ(accumulator.push("x", {}), std::unexpected(E::ResponseTooLarge));
}

TEST(ByokRequiredToolCall, CheckTable) {
  // Arguments are taken as JSON so that a row can pass either the usual string or, wrongly, an
  // object. The defaults describe the one tool and type that are accepted.
  auto call = [](json arguments, std::string name = "byok_compatibility_check",
                 std::string type = "function") {
    return json{{"id", "c"}, {"type", type}, {"function", json{{"name", name}, {"arguments", arguments}}}};
  };
  struct Row {
    std::string name;
    std::optional<std::string> finish;
    std::vector<json> calls;
    bool ok;
  };
  // Acceptance needs the finish reason "tool_calls" and exactly one call whose arguments are a
  // string holding a JSON object. "{}" and an object with members pass; "[]" and an empty string
  // do not. A correct call under the reason "stop", or with no reason, is refused too.
  const std::vector<Row> rows = {
      {"empty object", "tool_calls", {call("{}")}, true},
      {"members", "tool_calls", {call(R"({"a":1})")}, true},
      {"two calls", "tool_calls", {call("{}"), call("{}")}, false},
      {"no calls", "tool_calls", {}, false},
      {"stop", "stop", {call("{}")}, false},
      {"no reason", std::nullopt, {call("{}")}, false},
      {"array arguments", "tool_calls", {call("[]")}, false},
      {"empty arguments", "tool_calls", {call("")}, false},
      {"object arguments", "tool_calls", {call(json::object())}, false},
      {"other tool", "tool_calls", {call("{}", "other")}, false},
      {"other type", "tool_calls", {call("{}", "byok_compatibility_check", "custom")}, false},
  };
  for (const Row& row : rows) {
    EXPECT_EQ(validate_required_tool_call(row.finish, row.calls).has_value(), row.ok) << row.name;
  }
}

}  // namespace
}  // namespace orvo::core::byok
