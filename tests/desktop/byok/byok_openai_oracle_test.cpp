// The official OpenAI client (npm "openai", tests/reference/js) as the
// reference for the own-key wire format: for the same calls, the bodies our
// transport sends equal the client's, the client's types accept them, and
// the client reads every scripted reply to the content we normalise.

#include <gtest/gtest.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "core/byok/openai_wire.h"
#include "core/id/new_id.h"
#include "desktop/byok/byok_runtime.h"
#include "tests/support/command_output.h"
#include "tests/support/https_double.h"
#include "tests/support/temp_directory.h"
#include "tests/support/test_paths.h"

namespace orvo::desktop::byok {
namespace {

using nlohmann::json;
using orvo::testing::HttpsDouble;
using orvo::testing::ScriptedReply;
namespace fs = std::filesystem;

// The reference directory under the source tree, fixed at build time by ORVO_SOURCE_DIR. It holds
// both the client script and the node_modules folder that the type check links to.
const fs::path kOracleJs = fs::path(ORVO_SOURCE_DIR) / "tests" / "reference" / "js";

// One call written twice. Neither half is computed from the other, so a mapping error in the
// transport shows up as a difference. The position in the vector counts: case i must name the
// model "oracle-i" in openai_params, because the tests give that name to our provider.
struct OracleCase {
  std::string name;
  json gateway_request;  // what our callers send
  json openai_params;    // the same call written for the official client
};

// The same schema goes in as inputSchema on our side and as parameters on the client's, so a
// transport that altered or dropped part of it would fail the comparison.
json oracle_tool_schema() {
  return json{{"type", "object"},
              {"properties", json{{"unitId", json{{"type", "string"}}}}},
              {"required", json::array({"unitId"})},
              {"additionalProperties", false}};
}

// A new case goes at the end with the next model number. Inserting one in the middle would shift
// the index of those after it away from the number in their model names.
std::vector<OracleCase> oracle_cases() {
  std::vector<OracleCase> cases;
  // Our half comes from compatibility_stream_request() while the expected body is spelled out
  // here, so a change to the wording or the limits there has to be repeated here.
  cases.push_back(
      {"compatibility stream", compatibility_stream_request(),
       json{{"model", "oracle-0"},
            {"messages", json::array({json{{"role", "system"}, {"content", "Return only a json object."}},
                                      json{{"role", "user"},
                                           {"content",
                                            "Compatibility check. Return this exact json example: "
                                            "{\"ok\":true}."}}})},
            {"response_format", json{{"type", "json_object"}}},
            {"max_tokens", 256},
            {"temperature", 0},
            {"stream", true}}});
  // "properties" is an empty object on purpose: null or a missing key would not compare equal to
  // the body that is sent.
  cases.push_back(
      {"compatibility tool call", compatibility_tool_request(),
       json{{"model", "oracle-1"},
            {"messages",
             json::array({json{{"role", "system"}, {"content", "Call the required compatibility tool once."}},
                          json{{"role", "user"}, {"content", "Run the compatibility check."}}})},
            {"tools",
             json::array({json{{"type", "function"},
                               {"function", json{{"name", "byok_compatibility_check"},
                                                 {"description", "Confirm standard function tool calling."},
                                                 {"parameters", json{{"type", "object"},
                                                                     {"properties", json::object()},
                                                                     {"additionalProperties", false}}}}}}})},
            {"tool_choice", "required"},
            {"max_tokens", 256},
            {"temperature", 0},
            {"stream", false}}});
  // This case exercises the renames. A flat entry in toolCalls becomes a tool_calls entry with a
  // type and a nested function, toolCallId becomes tool_call_id, inputSchema becomes parameters
  // and maxOutputTokens becomes max_tokens. The assistant's null content must go out as null,
  // since a missing key compares unequal, and arguments stay a string of JSON text rather than an
  // object.
  cases.push_back(
      {"document agent turn",
       json{{"messages",
             json::array({json{{"role", "system"}, {"content", "You read documents."}},
                          json{{"role", "user"}, {"content", "Summarise unit u1."}},
                          json{{"role", "assistant"},
                               {"content", nullptr},
                               {"toolCalls", json::array({json{{"id", "call_1"},
                                                               {"name", "read_unit"},
                                                               {"arguments", R"({"unitId":"u1"})"}}})}},
                          json{{"role", "tool"}, {"toolCallId", "call_1"}, {"content", "Unit u1 text."}}})},
            {"tools", json::array({json{{"name", "read_unit"},
                                        {"description", "Read one unit."},
                                        {"inputSchema", oracle_tool_schema()}}})},
            {"toolChoice", "required"},
            {"maxOutputTokens", 4096},
            {"temperature", 0.2},
            {"stream", false}},
       json{
           {"model", "oracle-2"},
           {"messages",
            json::array({json{{"role", "system"}, {"content", "You read documents."}},
                         json{{"role", "user"}, {"content", "Summarise unit u1."}},
                         json{{"role", "assistant"},
                              {"content", nullptr},
                              {"tool_calls",
                               json::array({json{{"id", "call_1"},
                                                 {"type", "function"},
                                                 {"function", json{{"name", "read_unit"},
                                                                   {"arguments", R"({"unitId":"u1"})"}}}}})}},
                         json{{"role", "tool"}, {"tool_call_id", "call_1"}, {"content", "Unit u1 text."}}})},
           {"tools", json::array({json{{"type", "function"},
                                       {"function", json{{"name", "read_unit"},
                                                         {"description", "Read one unit."},
                                                         {"parameters", oracle_tool_schema()}}}}})},
           {"tool_choice", "required"},
           {"max_tokens", 4096},
           {"temperature", 0.2},
           {"stream", false}}});
  // Shared by both halves of the next case. Only the key around it changes, from jsonSchema to
  // json_schema; the contents, strict included, must pass through untouched.
  json schema = {{"name", "answer"},
                 {"strict", true},
                 {"schema", json{{"type", "object"},
                                 {"properties", json{{"answer", json{{"type", "string"}}}}},
                                 {"required", json::array({"answer"})},
                                 {"additionalProperties", false}}}};
  cases.push_back({"quick task with response format",
                   json{{"messages", json::array({json{{"role", "system"}, {"content", "Answer briefly."}},
                                                  json{{"role", "user"}, {"content", "Why?"}}})},
                        {"responseFormat", json{{"type", "json_schema"}, {"jsonSchema", schema}}},
                        {"maxOutputTokens", 8192},
                        {"temperature", 0.2},
                        {"stream", true}},
                   json{{"model", "oracle-3"},
                        {"messages", json::array({json{{"role", "system"}, {"content", "Answer briefly."}},
                                                  json{{"role", "user"}, {"content", "Why?"}}})},
                        {"response_format", json{{"type", "json_schema"}, {"json_schema", schema}}},
                        {"max_tokens", 8192},
                        {"temperature", 0.2},
                        {"stream", true}}});
  return cases;
}

// Builds one server-sent event. dump() escapes line breaks inside strings, so the content "a\nb"
// stays on a single data line and the only raw newlines are the two at the end. The CRLF stream
// below relies on that.
std::string oracle_delta(const json& delta) {
  return "data: " +
         json{{"id", "c"},
              {"object", "chat.completion.chunk"},
              {"created", 1},
              {"model", "x"},
              {"choices", json::array({json{{"index", 0}, {"delta", delta}, {"finish_reason", nullptr}}})}}
             .dump() +
         "\n\n";
}

// Streams as endpoints write them: a role-only first chunk, comments, CRLF
// framing, multi-byte text, an empty delta, the finish chunk, the end marker.
std::vector<std::string> oracle_stream_corpus() {
  // The closing chunk has an empty delta, so it ends the answer without adding text.
  const std::string finish =
      "data: "
      "{\"id\":\"c\",\"object\":\"chat.completion.chunk\",\"created\":1,\"model\":\"x\",\"choices\":[{"
      "\"index\":0,"
      "\"delta\":{},\"finish_reason\":\"stop\"}]}\n\n";
  // The index in this list is the N of "corpus-N". The first stream reads as {"ok":true}, the
  // second as 日本語 ✓ and the third as "a", a line break and "b c".
  return {
      oracle_delta(json{{"role", "assistant"}, {"content", ""}}) +
          oracle_delta(json{{"content", "{\"ok\""}}) + oracle_delta(json{{"content", ":true}"}}) + finish +
          "data: [DONE]\n\n",
      ": keep-alive\n\n" + oracle_delta(json{{"content", "日本"}}) +
          oracle_delta(json{{"content", nullptr}}) + oracle_delta(json{{"content", "語 ✓"}}) + finish +
          "data: [DONE]\n\n",
      [] {
        std::string crlf;
        for (std::string event :
             {oracle_delta(json{{"content", "a\nb"}}), oracle_delta(json{{"content", " c"}})}) {
          // Swaps the closing pair of LF for two CRLF. The loop variable is a copy because the
          // elements of an initializer list are const.
          event.replace(event.size() - 2, 2, "\r\n\r\n");
          crlf += event;
        }
        // The text appended after this lambda ends its lines with plain LF, so the stream changes
        // framing midway. It also puts an event line before the data line, which a reader has to
        // pass over.
        return crlf;
      }() +
          "event: message\ndata: "
          "{\"id\":\"c\",\"object\":\"chat.completion.chunk\",\"created\":1,\"model\":\"x\","
          "\"choices\":[{\"index\":0,\"delta\":{},\"finish_reason\":\"stop\"}]}\n\ndata: [DONE]\n\n",
  };
}

// Answers each request that is not streamed, whatever tools it offered. The call sits inside the
// message and the content is null, so BodiesEqualTheOfficialClients compares tool calls for these
// cases instead of text.
std::string oracle_json_reply() {
  return json{{"id", "r"},
              {"object", "chat.completion"},
              {"created", 1},
              {"model", "x"},
              {"choices",
               json::array({json{
                   {"index", 0},
                   {"finish_reason", "tool_calls"},
                   {"message", json{{"role", "assistant"},
                                    {"content", nullptr},
                                    {"tool_calls",
                                     json::array({json{{"id", "call_9"},
                                                       {"type", "function"},
                                                       {"function", json{{"name", "byok_compatibility_check"},
                                                                         {"arguments", "{}"}}}}})}}}}})},
              {"usage", json{{"prompt_tokens", 5}, {"completion_tokens", 7}, {"total_tokens", 12}}}}
      .dump();
}

// Both sides talk to the same HttpsDouble: run_client() through a Node process, provider() through
// the runtime in this process. The server's log is therefore the common record from which bodies
// are taken.
class OpenAiOracle : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!fs::exists(kOracleJs / "node_modules" / "openai" / "package.json")) {
      GTEST_SKIP() << "the npm openai client is not installed (scripts/setup.sh)";
    }
  }

  // The streams of the corpus are served by the model name "corpus-N".
  void serve(HttpsDouble& server) {
    server.handle("/v1/chat/completions", [](const orvo::testing::LoggedRequest& request) {
      json body = json::parse(request.body);
      // A body without a stream key yields null here, which is not equal to true, so it gets the
      // JSON reply as well.
      if (body["stream"] != true) return ScriptedReply::text(200, "application/json", oracle_json_reply());
      std::string model = body["model"];
      // The prefix is seven characters long, so "corpus-2" gives index 2. Other names, such as
      // "oracle-3", get stream 0. An index past the end of the corpus makes at() throw.
      std::size_t index = model.starts_with("corpus-") ? std::stoul(model.substr(7)) : 0;
      return ScriptedReply::text(200, "text/event-stream", oracle_stream_corpus().at(index));
    });
  }

  // Sends all the calls in one Node run and returns one parsed line per answer. The tests pair
  // answers[i] with params[i], so the script has to print its lines in input order.
  std::vector<json> run_client(const HttpsDouble& server, const std::vector<json>& params) {
    fs::path cases = dir / "cases.json";
    // The unnamed stream is destroyed at the end of this statement, which flushes and closes the
    // file before Node opens it.
    std::ofstream(cases) << json(params).dump();
    // Node does not see the trust set up in this process, so it gets the test CA through its
    // environment. Error output is merged into the captured text so that a failure message shows
    // it, which also means the client must print nothing but JSON lines: json::parse throws on
    // anything else.
    auto out = orvo::testing::run_command(
        "NODE_EXTRA_CA_CERTS=" +
        orvo::testing::shell_quote(orvo::testing::test_certificates().ca_file.string()) + " node " +
        orvo::testing::shell_quote((kOracleJs / "byok_openai_client.mjs").string()) + " " +
        orvo::testing::shell_quote(server.origin() + "/v1") + " " +
        orvo::testing::shell_quote(cases.string()) + " 2>&1");
    // EXPECT is used because the ASSERT macros need a function that returns void.
    EXPECT_EQ(out.exit_code, 0) << out.out;
    std::vector<json> lines;
    std::istringstream in(out.out);
    for (std::string line; std::getline(in, line);) lines.push_back(json::parse(line));
    return lines;
  }

  // The key is handed over directly, so the credential store needs no entry for the fresh id. The
  // generation is read at the time of the call, which keeps the new provider from counting as
  // cancelled already.
  PreparedByok provider(const HttpsDouble& server, const std::string& model) {
    core::byok::StoredByokSettings settings;
    settings.base_url = server.origin() + "/v1/";
    settings.endpoint_host = "127.0.0.1";
    settings.model = model;
    settings.credential_id = core::new_id();
    return runtime.prepared(settings, core::SecretText("sk-ours"), runtime.cancellation_generation());
  }

  orvo::testing::TempDirectory dir;
  orvo::testing::TrustTestCa trust;
  // An in-memory credential store keeps these tests off the user's keyring.
  ByokRuntime runtime{
      std::make_shared<KeyringByokSecretStore>(std::make_shared<platform::InMemoryCredentialStore>())};
};

TEST_F(OpenAiOracle, BodiesEqualTheOfficialClients) {
  HttpsDouble server;
  serve(server);
  std::vector<OracleCase> cases = oracle_cases();
  std::vector<json> params;
  for (const OracleCase& c : cases) params.push_back(c.openai_params);
  std::vector<json> answers = run_client(server, params);
  ASSERT_EQ(answers.size(), cases.size());
  // This copy is taken before our own calls, so it holds the client's requests alone, in case
  // order. Later entries in the live log are ours.
  auto client_log = server.log();
  // One request per case also shows that the client did not retry; an extra entry would put
  // client_log[i] out of step with cases[i].
  ASSERT_EQ(client_log.size(), cases.size());
  for (std::size_t i = 0; i < cases.size(); ++i) {
    PreparedByok ours = provider(server, "oracle-" + std::to_string(i));
    // The flag in the request picks the entry point, as both return the same result type. A
    // request without the flag goes the plain way.
    auto result = cases[i].gateway_request.value("stream", false)
                      ? ours.invoke_stream_detailed(cases[i].gateway_request, std::chrono::seconds(20), {})
                      : ours.invoke_detailed(cases[i].gateway_request, std::chrono::seconds(20));
    ASSERT_TRUE(result) << cases[i].name;
    auto log = server.log();
    // Both bodies are parsed first, so key order and spacing do not count, but an extra, missing
    // or null field does.
    EXPECT_EQ(json::parse(log.back().body), json::parse(client_log[i].body)) << cases[i].name;
    json envelope = json::parse(result->body.view());
    // The client script reports streamed answers with a top-level content. The others carry the
    // whole message and finish_reason, so there the tool calls are compared in place of text.
    if (answers[i].contains("content")) {
      EXPECT_EQ(envelope["message"]["content"], answers[i]["content"]) << cases[i].name;
    } else {
      EXPECT_EQ(envelope["message"]["tool_calls"], answers[i]["message"]["tool_calls"]) << cases[i].name;
      EXPECT_EQ(envelope["finishReason"], answers[i]["finish_reason"]) << cases[i].name;
    }
  }
}

// Checks the bodies against the client's published types, which catches a field of the wrong type
// even where a server would accept it.
TEST_F(OpenAiOracle, BodiesTypeCheckAsCreateParams) {
  fs::path tsc = fs::path(ORVO_SOURCE_DIR) / "frontend" / "node_modules" / ".bin" / "tsc";
  if (::access(tsc.c_str(), X_OK) != 0) GTEST_SKIP() << "TypeScript is not installed (scripts/setup.sh)";
  HttpsDouble server;
  serve(server);
  json bodies = json::array();
  std::vector<OracleCase> cases = oracle_cases();
  for (std::size_t i = 0; i < cases.size(); ++i) {
    // The outcome of the call is dropped, because only the body that reached the server matters
    // here.
    PreparedByok ours = provider(server, "oracle-" + std::to_string(i));
    (void)ours.invoke_detailed(cases[i].gateway_request, std::chrono::seconds(20));
    // Calls run one after another, so the last log entry is the body just sent.
    bodies.push_back(json::parse(server.log().back().body));
  }
  // The checked file sits beside the client so that "openai" resolves.
  fs::create_directory_symlink(kOracleJs / "node_modules", dir / "node_modules");
  // JSON is valid as a TypeScript expression. Writing it straight into a typed array makes the
  // compiler reject unknown property names too, which it would not do for a value passed through
  // an untyped variable first.
  std::ofstream(dir / "bodies.ts")
      << "import type { ChatCompletionCreateParams } from \"openai/resources/chat/completions\";\n"
      << "export const bodies: ChatCompletionCreateParams[] = " << bodies.dump(2) << ";\n";
  // With --noEmit the compiler only checks and writes nothing, and --skipLibCheck leaves errors
  // inside declaration files out of the verdict.
  auto out =
      orvo::testing::run_command(orvo::testing::shell_quote(tsc.string()) +
                                 " --noEmit --strict --target es2022 --module nodenext --moduleResolution "
                                 "nodenext --skipLibCheck " +
                                 orvo::testing::shell_quote((dir / "bodies.ts").string()) + " 2>&1");
  EXPECT_EQ(out.exit_code, 0) << out.out;
}

// Reads each corpus stream three ways, with the client, with our transport and with the
// accumulator alone, and expects the same text and the same number of pieces.
TEST_F(OpenAiOracle, ClientReadsEveryCorpusStreamAsWeDo) {
  HttpsDouble server;
  serve(server);
  std::vector<std::string> corpus = oracle_stream_corpus();
  std::vector<json> params;
  for (std::size_t i = 0; i < corpus.size(); ++i) {
    params.push_back(json{{"model", "corpus-" + std::to_string(i)},
                          {"messages", json::array({json{{"role", "user"}, {"content", "x"}}})},
                          {"stream", true}});
  }
  std::vector<json> answers = run_client(server, params);
  ASSERT_EQ(answers.size(), corpus.size());
  for (std::size_t i = 0; i < corpus.size(); ++i) {
    PreparedByok ours = provider(server, "corpus-" + std::to_string(i));
    int progress = 0;
    auto result = ours.invoke_stream_detailed(
        json{{"messages", json::array({json{{"role", "user"}, {"content", "x"}}})}}, std::chrono::seconds(20),
        [&progress](account::GatewayStreamProgress) { ++progress; });
    ASSERT_TRUE(result) << i;
    EXPECT_EQ(json::parse(result->body.view())["message"]["content"], answers[i]["content"]) << i;
    EXPECT_EQ(progress, answers[i]["pieces"]) << i;
    // Split at every byte offset, and byte by byte, the stream reads the same.
    auto read_pieces = [](const std::vector<std::string>& pieces) {
      core::byok::ByokSseAccumulator accumulator;
      int count = 0;
      for (const std::string& piece : pieces) {
        if (!accumulator.push(piece, [&count] { ++count; }))
          return std::pair<std::string, int>{"(refused)", count};
      }
      // finish() is called on an rvalue, so the accumulator is used up here and must not be pushed
      // to again.
      auto finished = std::move(accumulator).finish("m");
      if (!finished) return std::pair<std::string, int>{"(refused)", count};
      return std::pair<std::string, int>{json::parse(finished->body.view())["message"]["content"], count};
    };
    const std::pair<std::string, int> expected{answers[i]["content"].get<std::string>(), progress};
    // The bounds include 0 and the full size, so one piece may be empty. Cuts in between fall
    // inside a CRLF pair, inside the three bytes of 日 and inside the word "data".
    for (std::size_t cut = 0; cut <= corpus[i].size(); ++cut) {
      EXPECT_EQ(read_pieces({corpus[i].substr(0, cut), corpus[i].substr(cut)}), expected)
          << i << " at " << cut;
    }
    std::vector<std::string> bytes;
    for (char c : corpus[i]) bytes.emplace_back(1, c);
    EXPECT_EQ(read_pieces(bytes), expected) << i;
  }
}

}  // namespace
}  // namespace orvo::desktop::byok
