/*
 * Checks how the gateway agent client turns model replies into answers, block drafts, selection
 * edits and composed documents, and which replies or arguments it refuses. A test first queues a
 * reply or failure on a scripted model, then calls the client, then reads the result together with
 * the request the model recorded, so the script has to be set before the call that consumes it.
 * The table tests build a new model and client for each row and reduce the result to a short
 * string, so success, refusal reason and error kind compare in one step. The prompt tests compare
 * the sent system text with saved golden files. The last test attaches a debug log and reads it
 * back with shell tools, so jq, base64 and sha256sum must be installed where this runs.
 */
#include "desktop/agent_model/gateway_agent_client.h"

#include <gtest/gtest.h>
#include <openssl/sha.h>

#include <nlohmann/json.hpp>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "core/quick_task/structured_replacement.h"
#include "desktop/client_debug/client_debug.h"
#include "tests/support/command_output.h"
#include "tests/support/scripted_model_context.h"
#include "tests/support/temp_directory.h"
#include "tests/support/test_paths.h"

namespace orvo::desktop::agent_model {
namespace {

namespace qt = core::quick_task;
using core::model::BlockKind;
using nlohmann::json;
using orvo::testing::ScriptedModelContext;
using qt::AgentClientErrorKind;
using qt::InvalidGenerationReason;
using Reason = InvalidGenerationReason;

// The order of the moves matters. The text is built from the stored chunk id because the parameter
// has already been moved from, and file_id is copied into the chunk first since the source record
// takes it by move afterwards. For ("c1", "f1") this gives the text "text of c1" and the file name
// "f1.pdf".
qt::AgentSourceContext gac_source(std::string chunk_id, std::string file_id) {
  qt::AgentSourceContext source;
  source.chunk.id = std::move(chunk_id);
  source.chunk.source_file_id = file_id;
  source.chunk.text = "text of " + source.chunk.id;
  source.source.id = std::move(file_id);
  source.source.file_name = source.source.id + ".pdf";
  return source;
}

// Two chunks of file f1, one of f2: references s1 and s2.
std::vector<qt::AgentSourceContext> gac_sources() {
  // c1 and c2 share a file on purpose: three chunks but only two references, which is what lets
  // the answer table tell a valid s2 from an s3 that was never handed out.
  return {gac_source("c1", "f1"), gac_source("c2", "f1"), gac_source("c3", "f2")};
}

// The ids doc-1, b1 and b2 are shown to the model as context but are not chunks, so the tables use
// them as citations that get dropped rather than refused.
qt::AgentDocumentContext gac_document() {
  return {"doc-1", "Notes", {{"b1", "first", BlockKind::Paragraph}, {"b2", "second", BlockKind::Heading2}}};
}

// Leaves markdown_source untouched. Selection tests that need a Markdown base different from the
// plain content set it on the returned block themselves.
core::model::Block gac_block(std::string id, BlockKind kind, std::string text,
                             json properties = json::object()) {
  core::model::Block block;
  block.id = std::move(id);
  block.kind = kind;
  block.content = text;
  block.properties = core::model::BlockProperties(std::move(properties));
  return block;
}

// Reads in binary so that no newline translation can alter the bytes being compared. A file that
// cannot be opened yields an empty string, so the problem appears as a failed comparison and not
// as an open error.
std::string gac_golden(const std::string& name) {
  std::ifstream file(std::string(ORVO_SOURCE_DIR) + "/tests/desktop/agent_model/golden/" + name,
                     std::ios::binary);
  std::stringstream text;
  text << file.rdbuf();
  return text.str();
}

// Writes two lowercase digits per byte, high half first, to match the format sha256sum prints:
// 0xAF becomes "af", and the 32-byte digest becomes 64 characters. The unsigned type keeps the
// shift from producing a negative index into kHex.
std::string gac_sha256_hex(std::string_view bytes) {
  unsigned char digest[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(), digest);
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  for (unsigned char byte : digest) {
    out += kHex[byte >> 4];
    out += kHex[byte & 15];
  }
  return out;
}

// The first word of `sha256sum` over a saved fixture: an independent digest.
std::string gac_sha256sum_of(const std::string& name) {
  auto output = orvo::testing::run_command(
      "sha256sum " +
      orvo::testing::shell_quote(std::string(ORVO_SOURCE_DIR) + "/tests/desktop/agent_model/golden/" + name));
  EXPECT_EQ(output.exit_code, 0);
  // A SHA-256 digest is 64 hex digits; sha256sum prints the file name after it, which must be cut
  // off before comparing.
  return output.out.substr(0, 64);
}

// The error's shape for the tables: "ok", "Empty", "Internal", or the
// InvalidGeneration reason's number.
template <typename T>
std::string gac_outcome(const AgentResult<T>& result) {
  // Only InvalidGeneration is split further by reason; the other kinds are reported by name alone.
  // Rows can therefore tell a bad citation from a bad title, but a gateway failure shows just its
  // kind.
  if (result) return "ok";
  const qt::AgentClientError& error = result.error();
  if (error.kind() == AgentClientErrorKind::InvalidGeneration)
    return "invalid " + std::to_string(static_cast<int>(error.reason()));
  return std::string(qt::agent_client_error_kind_name(error.kind()));
}

// Must produce exactly the text gac_outcome builds for the same reason, since rows compare the two
// strings. Change both together.
std::string gac_invalid(Reason reason) { return "invalid " + std::to_string(static_cast<int>(reason)); }

// Numbers from zero, so gac_ids(64, "k") is k0 to k63. Those match the chunk ids built in the
// answer table, which is why the list can be used both as a reply and as the expected citations.
json gac_ids(std::size_t count, const std::string& prefix) {
  json ids = json::array();
  for (std::size_t i = 0; i < count; ++i) ids.push_back(prefix + std::to_string(i));
  return ids;
}

// Count is in units, not bytes: 16,000 copies of a two-byte character give 32,000 bytes. This lets
// the limit rows fix characters and bytes separately.
std::string gac_utf8_repeat(std::string_view unit, std::size_t count) {
  std::string out;
  out.reserve(unit.size() * count);
  for (std::size_t i = 0; i < count; ++i) out += unit;
  return out;
}

// ---- conversation answer ----

TEST(GatewayAgentConversation, AnswerTable) {
  // One source more than the 64 citations that are accepted, so the row with 65 citations names
  // only offered chunks and is refused for their number, not for an unknown id.
  std::vector<qt::AgentSourceContext> many;
  for (int i = 0; i < 65; ++i) many.push_back(gac_source("k" + std::to_string(i), "f" + std::to_string(i)));
  struct Row {
    std::string name;
    json reply;
    bool many_sources;
    std::string expected;
    std::vector<std::string> cited;
  };
  // Accepted citations keep the order of the reply, as c2 before c1 shows. Ids the request
  // displayed in another role, such as s1, b2, doc-1 or f2, are silently removed, while a repeated
  // chunk or an id never shown refuses the whole answer. Strings holding a NUL are built with an
  // explicit length, because the plain constructor would stop at the NUL and test "a" instead.
  const std::vector<Row> rows = {
      {"plain", {{"answer", "Yes."}, {"citedChunkIds", {"c2", "c1"}}}, false, "ok", {"c2", "c1"}},
      {"16,000 characters in 32,000 bytes", {{"answer", gac_utf8_repeat("é", 16'000)}}, false, "ok", {}},
      {"16,000 characters in 64,000 bytes", {{"answer", gac_utf8_repeat("😀", 16'000)}}, false, "ok", {}},
      {"16,001 characters", {{"answer", std::string(16'001, 'a')}}, false, gac_invalid(Reason::Answer), {}},
      {"64,001 bytes",
       {{"answer", gac_utf8_repeat("😀", 15'998) + "中中中"}},
       false,
       gac_invalid(Reason::Answer),
       {}},
      {"whitespace only", {{"answer", " \n\t\u3000"}}, false, gac_invalid(Reason::Answer), {}},
      {"NUL", {{"answer", std::string("a\0b", 3)}}, false, gac_invalid(Reason::Answer), {}},
      {"64 offered", {{"answer", "a"}, {"citedChunkIds", gac_ids(64, "k")}}, true, "ok", {}},
      {"65 citations",
       {{"answer", "a"}, {"citedChunkIds", gac_ids(65, "k")}},
       true,
       gac_invalid(Reason::Citation),
       {}},
      {"a chunk twice",
       {{"answer", "a"}, {"citedChunkIds", {"c1", "c1"}}},
       false,
       gac_invalid(Reason::Citation),
       {}},
      {"s1, a block, the document and a file dropped",
       {{"answer", "a"}, {"citedChunkIds", {"s1", "c3", "b2", "doc-1", "f2", "s2"}}},
       false,
       "ok",
       {"c3"}},
      {"s3 was never numbered",
       {{"answer", "a"}, {"citedChunkIds", {"s3"}}},
       false,
       gac_invalid(Reason::Citation),
       {}},
      {"unknown id", {{"answer", "a"}, {"citedChunkIds", {"c9"}}}, false, gac_invalid(Reason::Citation), {}},
      {"not the record", {{"text", "a"}}, false, gac_invalid(Reason::ReplyRecord), {}},
  };
  for (const Row& row : rows) {
    // A new model per row keeps the call list at one entry, which the at(0) lookup further down
    // relies on.
    ScriptedModelContext model;
    model.reply_json(row.reply);
    GatewayAgentClient client(model);
    std::vector<qt::AgentSourceContext> sources = row.many_sources ? many : gac_sources();
    auto result =
        client.answer_in_context("question", {}, gac_document(), sources, 2048, std::chrono::seconds(90), {});
    // Has to be an ASSERT: the branches below read either the value or the error according to the
    // result, and a mismatch would make the row's expectations meaningless. It also ends the test
    // at the first wrong row, so later rows are not reported.
    ASSERT_EQ(gac_outcome(result), row.expected) << row.name;
    if (result) {
      // An accepted row with many sources leaves its cited list empty and is compared with k0 to
      // k63 instead, which spares writing 64 ids into the table.
      EXPECT_EQ(result->cited_chunk_ids, row.many_sources && row.cited.empty()
                                             ? gac_ids(64, "k").get<std::vector<std::string>>()
                                             : row.cited)
          << row.name;
      // The answer must come back exactly as the model wrote it, including the 64,000-byte one;
      // limits refuse an answer and never shorten it.
      EXPECT_EQ(result->answer, row.reply["answer"].get<std::string>()) << row.name;
    } else {
      // A refused reply still has to name the call it came from, both by the id sent with the
      // request and by the gateway's own id.
      EXPECT_EQ(result.error().model_call_id(), model.calls().at(0).model_call_id) << row.name;
      EXPECT_EQ(result.error().gateway_request_id(), "req-scripted") << row.name;
    }
  }
}

// One model and client serve all four steps, so the call list grows through the test: the blank
// instruction must leave it at one entry, and the later failure is looked up with back().
TEST(GatewayAgentConversation, CallShapeAndFailures) {
  ScriptedModelContext model;
  model.reply_json({{"answer", "  kept blanks  "}}, std::nullopt);
  GatewayAgentClient client(model);
  int ticks = 0;
  auto answered =
      client.answer_in_context("  question \n", {}, gac_document(), gac_sources(), 2048,
                               std::chrono::seconds(90), [&](account::GatewayStreamProgress) { ++ticks; });
  ASSERT_TRUE(answered);
  // Trimming applies to the instruction and not to the reply: "  question \n" is sent as
  // "question", yet the blanks around the answer survive.
  EXPECT_EQ(answered->answer, "  kept blanks  ");
  EXPECT_EQ(ticks, 1);
  ASSERT_EQ(model.calls().size(), 1u);
  const auto call = model.calls()[0];
  EXPECT_EQ(call.operation, ScriptedModelContext::Operation::StreamWithTimeout);
  EXPECT_EQ(call.timeout, std::chrono::seconds(90));
  EXPECT_EQ(call.model_call_id.size(), 36u);
  json sent = json::parse(call.request);
  // The user message is itself JSON stored as a string, so it needs a second parse after the
  // request body has been parsed.
  json payload = json::parse(sent["messages"][1]["content"].get<std::string>());
  EXPECT_EQ(payload["operation"], "answerInContext");
  EXPECT_EQ(payload["instruction"], "question");

  // A blank instruction sends nothing.
  auto blank =
      client.answer_in_context(" \t\n", {}, gac_document(), gac_sources(), 2048, std::chrono::seconds(9), {});
  EXPECT_EQ(gac_outcome(blank), "EmptyInstruction");
  EXPECT_EQ(model.calls().size(), 1u);

  // A failed call carries the ids and no invalid-generation detail.
  model.fail(ScriptedModelContext::E::PersonalQuotaExceeded, std::string("req-9"));
  auto failed =
      client.answer_in_context("q", {}, gac_document(), gac_sources(), 2048, std::chrono::seconds(9), {});
  ASSERT_FALSE(failed);
  // The error is layered: the outer kind says the gateway request failed and carries the ids,
  // while source() holds the specific cause. Code that wants to react to a used-up quota has to
  // look at the inner error.
  EXPECT_EQ(failed.error().kind(), AgentClientErrorKind::GatewayRequest);
  EXPECT_EQ(failed.error().gateway_request_id(), "req-9");
  EXPECT_EQ(failed.error().model_call_id(), model.calls().back().model_call_id);
  ASSERT_NE(failed.error().source(), nullptr);
  EXPECT_EQ(failed.error().source()->kind(), AgentClientErrorKind::QuotaExceeded);
  // This client was built without a debug runtime, so there is no record to point to.
  EXPECT_EQ(failed.error().client_debug_record_id(), std::nullopt);

  // The envelope itself unreadable.
  model.reply_body("not json");
  EXPECT_EQ(gac_outcome(client.answer_in_context("q", {}, gac_document(), gac_sources(), 1,
                                                 std::chrono::seconds(9), {})),
            gac_invalid(Reason::Envelope));
}

// Both instructions are three bytes long and need no JSON escaping, so equal sizes show that
// nothing was trimmed before measuring; a trimmed blank would come out three bytes smaller.
// Measuring also accepts a blank instruction, which answer_in_context refuses.
TEST(GatewayAgentConversation, RequestSizeMeasuresTheUntrimmedInstruction) {
  auto blank = GatewayAgentClient::answer_request_size("   ", {}, gac_document(), gac_sources(), 2048);
  auto word = GatewayAgentClient::answer_request_size("abc", {}, gac_document(), gac_sources(), 2048);
  ASSERT_TRUE(blank);
  ASSERT_TRUE(word);
  EXPECT_EQ(blank->request_bytes, word->request_bytes);
  EXPECT_GT(blank->request_bytes, blank->model_input_bytes);
}

// ---- block generation ----

TEST(GatewayAgentBlockGeneration, DraftTable) {
  const json language = {{"language", "rust"}};
  // The defaults stand for an accepted paragraph without citations. Refused rows can stop after
  // expected, because the loop moves on before reading the remaining fields.
  struct Row {
    std::string name;
    BlockKind target_kind;
    json reply;
    std::string expected;
    BlockKind kind = BlockKind::Paragraph;
    bool keeps_properties = false;
    std::vector<std::string> chunks = {};
    std::vector<std::string> documents = {};
  };
  // Exactly the accepted maximum of 1,048,576 bytes; the row that appends one more byte is
  // refused.
  const std::string mib(1'048'576, 'a');
  // A reply without a kind takes the target's, so an image target fails even though the model
  // never said "image". The row that combines an image kind with the unknown id "nope" has two
  // faults, and expecting BlockKind fixes the order: the kind is checked before the citations.
  // Chunk and document citations are filtered separately: t1, rel-1 and rb1 fall out of the chunk
  // list and leave c1, while c2 and f1 fall out of the document list and leave rel-1.
  const std::vector<Row> rows = {
      {"no kind keeps the target's",
       BlockKind::CodeBlock,
       {{"content", "fn main() {}"}},
       "ok",
       BlockKind::CodeBlock,
       true},
      {"another kind drops the properties",
       BlockKind::CodeBlock,
       {{"content", "said"}, {"kind", "quote"}},
       "ok",
       BlockKind::Quote,
       false},
      {"image refused before citations",
       BlockKind::Paragraph,
       {{"content", "x"}, {"kind", "image"}, {"citedChunkIds", {"nope"}}},
       gac_invalid(Reason::BlockKind)},
      {"an image target without kind", BlockKind::Image, {{"content", "x"}}, gac_invalid(Reason::BlockKind)},
      {"1 MiB passes", BlockKind::Paragraph, {{"content", mib}}, "ok", BlockKind::Paragraph, true},
      {"1 MiB and a byte", BlockKind::Paragraph, {{"content", mib + "a"}}, gac_invalid(Reason::DraftContent)},
      {"blank", BlockKind::Paragraph, {{"content", " \n "}}, gac_invalid(Reason::DraftContent)},
      {"surrounding blanks pass",
       BlockKind::Paragraph,
       {{"content", "  x  "}},
       "ok",
       BlockKind::Paragraph,
       true},
      {"target id as chunk, chunk as document: dropped",
       BlockKind::Paragraph,
       {{"content", "x"},
        {"citedChunkIds", {"t1", "c1", "rel-1", "rb1"}},
        {"citedDocumentIds", {"c2", "rel-1", "f1"}}},
       "ok",
       BlockKind::Paragraph,
       true,
       {"c1"},
       {"rel-1"}},
      {"unknown document",
       BlockKind::Paragraph,
       {{"content", "x"}, {"citedDocumentIds", {"doc-9"}}},
       gac_invalid(Reason::Citation)},
  };
  const std::vector<qt::AgentDocumentContext> related = {
      {"rel-1", "R", {{"rb1", "r", BlockKind::Paragraph}}}};
  for (const Row& row : rows) {
    ScriptedModelContext model;
    model.reply_json(row.reply);
    GatewayAgentClient client(model);
    // Only code block targets get a property, so keeps_properties makes a difference for them
    // alone; for the other kinds both outcomes are an empty object.
    json properties = row.target_kind == BlockKind::CodeBlock ? language : json::object();
    auto result = client.replace_block_in_context(
        "rewrite", gac_block("t1", row.target_kind, "old", properties), gac_sources(), related, {});
    ASSERT_EQ(gac_outcome(result), row.expected) << row.name;
    if (!result) continue;
    EXPECT_EQ(result->content.kind, row.kind) << row.name;
    EXPECT_EQ(result->content.properties.value(), row.keeps_properties ? properties : json::object())
        << row.name;
    EXPECT_EQ(result->cited_chunk_ids, row.chunks) << row.name;
    EXPECT_EQ(result->cited_document_ids, row.documents) << row.name;
  }
}

// Without reference documents no document id is offered, and a document id
// is tolerated among chunk citations only when the request showed it.
TEST(GatewayAgentBlockGeneration, CitationsWithoutSourceDocuments) {
  struct Row {
    std::string name;
    json reply;
    std::string expected;
  };
  // The id rel-1 is dropped from the chunk list in the table above, where a related document
  // introduced it, and refused here, where nothing did. Empty lists count as citing nothing and
  // are accepted.
  const std::vector<Row> rows = {
      {"document ids without documents",
       {{"content", "x"}, {"citedDocumentIds", {"rel-1"}}},
       gac_invalid(Reason::Citation)},
      {"an unseen document among chunks",
       {{"content", "x"}, {"citedChunkIds", {"rel-1"}}},
       gac_invalid(Reason::Citation)},
      {"empty lists",
       {{"content", "x"}, {"citedChunkIds", json::array()}, {"citedDocumentIds", json::array()}},
       "ok"},
  };
  for (const Row& row : rows) {
    ScriptedModelContext model;
    model.reply_json(row.reply);
    GatewayAgentClient client(model);
    auto result =
        client.replace_block_in_context("rewrite", gac_block("t1", BlockKind::Paragraph, "old"), {}, {}, {});
    EXPECT_EQ(gac_outcome(result), row.expected) << row.name;
  }
}

// Any edit to the block prompt needs the golden file and the byte count below updated along with
// it.
TEST(GatewayAgentBlockGeneration, RequestCarriesThePromptByteForByte) {
  ScriptedModelContext model;
  model.reply_json({{"content", "x"}});
  GatewayAgentClient client(model);
  ASSERT_TRUE(client.replace_block_in_context(" rewrite ", gac_block("t1", BlockKind::Paragraph, "old"),
                                              gac_sources(), {}, {}));
  const auto call = model.calls().at(0);
  // Block replacement takes no timeout argument and goes through the plain stream operation,
  // unlike the conversation answer.
  EXPECT_EQ(call.operation, ScriptedModelContext::Operation::Stream);
  json sent = json::parse(call.request);
  const std::string prompt = sent["messages"][0]["content"];
  EXPECT_EQ(prompt.size(), 820u);
  // The digest of the sent prompt is computed in process and the fixture's by an outside tool, so
  // a fault in how gac_golden reads the file cannot hide a difference.
  EXPECT_EQ(gac_sha256_hex(prompt), gac_sha256sum_of("block_generation_prompt.txt"));
  EXPECT_EQ(prompt, gac_golden("block_generation_prompt.txt"));
  EXPECT_EQ(sent["temperature"], 0.2);
  EXPECT_EQ(sent["stream"], true);
  EXPECT_EQ(sent["maxOutputTokens"], 4096);
  // The extra parentheses are required: the preprocessor does not treat braces as grouping, so the
  // comma inside would otherwise split the macro's arguments.
  EXPECT_EQ(sent["responseFormat"], (json{{"type", "json_object"}}));
  EXPECT_FALSE(sent.contains("tools"));
  json payload = json::parse(sent["messages"][1]["content"].get<std::string>());
  // Checked before the null test because operator[] on a non-const json inserts a null for a
  // missing key. Without this line an absent field would look the same as one explicitly sent as
  // null.
  EXPECT_TRUE(payload.contains("currentDocument"));
  EXPECT_TRUE(payload["currentDocument"].is_null());
  EXPECT_EQ(payload["operation"], "replaceBlock");
  EXPECT_EQ(payload["instruction"], "rewrite");
  EXPECT_EQ(payload["allowedKinds"].size(), 13u);
  EXPECT_EQ(payload["allowedKinds"].back(), "table");
  EXPECT_EQ(payload["target"]["blockId"], "t1");
}

// ---- selection replacement ----

qt::AgentSelectionTarget gac_target(core::model::Block block, std::size_t start, std::size_t end) {
  // Start and end are byte offsets with end excluded: 6 to 11 in "hello world" selects "world".
  // They count in the Markdown source when the block has one.
  return {std::move(block), start, end};
}

TEST(GatewayAgentSelection, ReplacementTable) {
  core::model::Block p1 = gac_block("p1", BlockKind::Paragraph, "hello world");
  core::model::Block p2 = gac_block("p2", BlockKind::Paragraph, "plain");
  // Longer than the plain content on purpose. The range 0 to 8 covers "**bold**" here but would
  // run past the five bytes of "plain", so the row passes only if offsets are applied to the
  // Markdown.
  p2.markdown_source = "**bold** text";
  core::model::Block table = gac_block("t1", BlockKind::Table, "a b 1 2");
  // The first line with its newline takes bytes 0 to 9 and the dashed line bytes 10 to 18. Range
  // 22 to 23 is therefore the cell "1", and range 10 to 19 is the whole dashed line without its
  // newline.
  table.markdown_source = "| a | b |\n|---|---|\n| 1 | 2 |";
  auto replacement = [](std::string id, std::string text) {
    return json{{"blockId", std::move(id)}, {"selectedMarkdown", std::move(text)}};
  };
  struct Row {
    std::string name;
    std::vector<qt::AgentSelectionTarget> targets;
    // A vector, not a json: a braced single element would be a copy under one
    // compiler and a one-element array under another.
    std::vector<json> replacements;
    std::string expected;
    std::vector<std::string> sources_after = {};  // the new Markdown of each target
    std::vector<BlockKind> kinds = {};
  };
  // Replacements must match the targets in number and order; swapped or missing ones are refused,
  // not rearranged. The size limit covers the sum: 600,000 and 500,000 bytes each fit under
  // 1,048,576, but together they make 1,100,000. Overwriting a table's dashed line is no error;
  // the block comes back as a paragraph because its text no longer parses as a table.
  const std::vector<Row> rows = {
      {"one range", {gac_target(p1, 6, 11)}, {replacement("p1", "there")}, "ok", {"hello there"}},
      {"empty replacement deletes", {gac_target(p1, 5, 11)}, {replacement("p1", "")}, "ok", {"hello"}},
      {"whole text", {gac_target(p1, 0, 11)}, {replacement("p1", "bye")}, "ok", {"bye"}},
      {"Markdown source is the base",
       {gac_target(p2, 0, 8)},
       {replacement("p2", "*it*")},
       "ok",
       {"*it* text"}},
      {"swapped",
       {gac_target(p1, 0, 5), gac_target(p2, 0, 2)},
       {replacement("p2", "x"), replacement("p1", "y")},
       gac_invalid(Reason::Selection)},
      {"one missing",
       {gac_target(p1, 0, 5), gac_target(p2, 0, 2)},
       {replacement("p1", "y")},
       gac_invalid(Reason::Selection)},
      {"NUL",
       {gac_target(p1, 0, 5)},
       {replacement("p1", std::string("a\0", 2))},
       gac_invalid(Reason::Selection)},
      {"600,000 and 500,000 bytes",
       {gac_target(p1, 0, 5), gac_target(p2, 0, 2)},
       {replacement("p1", std::string(600'000, 'a')), replacement("p2", std::string(500'000, 'b'))},
       gac_invalid(Reason::DraftContent)},
      {"a table that still parses",
       {gac_target(table, 22, 23)},
       {replacement("t1", "9")},
       "ok",
       {"| a | b |\n|---|---|\n| 9 | 2 |"},
       {BlockKind::Table}},
      {"a table splice that no longer parses",
       {gac_target(table, 10, 19)},
       {replacement("t1", "broken")},
       "ok",
       {},
       {BlockKind::Paragraph}},
  };
  for (const Row& row : rows) {
    ScriptedModelContext model;
    // Every row also cites its first target's block id and the file id f2, both of which the
    // request displayed, so each accepted row shows again that only the real chunk c1 is kept.
    model.reply_json({{"replacements", json(row.replacements)},
                      {"citedChunkIds", {row.targets.front().block.id, "c1", "f2"}}});
    GatewayAgentClient client(model);
    auto result = client.replace_targets_in_context("edit", row.targets, gac_sources(), {},
                                                    "replaceSelection", "prompt", 1000, {});
    ASSERT_EQ(gac_outcome(result), row.expected) << row.name;
    if (!result) continue;
    ASSERT_EQ(result->replacements.size(), row.targets.size()) << row.name;
    EXPECT_EQ(result->cited_chunk_ids, (std::vector<std::string>{"c1"})) << row.name;
    // Loops over the expectations and not the targets, so a row may leave the list empty to skip
    // the Markdown check, as the row with the broken table does.
    for (std::size_t i = 0; i < row.sources_after.size(); ++i) {
      EXPECT_EQ(result->replacements[i].block_id, row.targets[i].block.id) << row.name;
      EXPECT_EQ(result->replacements[i].content.markdown_source, row.sources_after[i]) << row.name;
    }
    for (std::size_t i = 0; i < row.kinds.size(); ++i)
      EXPECT_EQ(result->replacements[i].content.kind, row.kinds[i]) << row.name;
  }
}

// No reply is queued for the refusals, and the empty call list afterwards shows that they were
// decided from the arguments alone. Bad targets are reported as Internal, a blank instruction as
// EmptyInstruction.
TEST(GatewayAgentSelection, RefusalsBeforeSending) {
  ScriptedModelContext model;
  GatewayAgentClient client(model);
  core::model::Block p1 = gac_block("p1", BlockKind::Paragraph, "héllo");
  EXPECT_EQ(
      gac_outcome(client.replace_targets_in_context("edit", {}, {}, {}, "replaceSelection", "p", 10, {})),
      "Internal");
  std::vector<qt::AgentSelectionTarget> reversed = {gac_target(p1, 3, 1)};
  EXPECT_EQ(gac_outcome(
                client.replace_targets_in_context("edit", reversed, {}, {}, "replaceSelection", "p", 10, {})),
            "Internal");
  // In UTF-8 the é occupies bytes 1 and 2, so an offset of 2 points into the middle of it; a
  // splice there would leave broken text behind.
  std::vector<qt::AgentSelectionTarget> mid_character = {gac_target(p1, 2, 3)};
  EXPECT_EQ(gac_outcome(client.replace_targets_in_context("edit", mid_character, {}, {}, "replaceSelection",
                                                          "p", 10, {})),
            "Internal");
  std::vector<qt::AgentSelectionTarget> fine = {gac_target(p1, 0, 1)};
  EXPECT_EQ(
      gac_outcome(client.replace_targets_in_context(" ", fine, {}, {}, "replaceSelection", "p", 10, {})),
      "EmptyInstruction");
  EXPECT_TRUE(model.calls().empty());

  // The additional brace level makes replacements an array holding one object. With one level
  // fewer, the two pairs would become the object itself.
  model.reply_json({{"replacements", {{{"blockId", "p1"}, {"selectedMarkdown", "H"}}}}});
  ASSERT_TRUE(
      client.replace_targets_in_context("edit", fine, {}, {}, "replaceDocumentBlocks", "my prompt", 777, {}));
  json sent = json::parse(model.calls().at(0).request);
  // The prompt, token limit and operation name are the caller's and must arrive unchanged; this
  // method, unlike the other three, takes all of them as arguments.
  EXPECT_EQ(sent["messages"][0]["content"], "my prompt");
  EXPECT_EQ(sent["maxOutputTokens"], 777);
  EXPECT_EQ(json::parse(sent["messages"][1]["content"].get<std::string>())["operation"],
            "replaceDocumentBlocks");
}

// ---- document composition ----

TEST(GatewayAgentComposition, DraftTable) {
  // Leaves the kind key out entirely when none is given, so rows can cover replies that do not
  // name a kind.
  auto block = [](std::string content, std::optional<std::string> kind = std::nullopt) {
    json value{{"content", std::move(content)}};
    if (kind) value["kind"] = *kind;
    return value;
  };
  auto blocks_of = [&](std::size_t count) {
    json list = json::array();
    for (std::size_t i = 0; i < count; ++i) list.push_back(block("p" + std::to_string(i)));
    return list;
  };
  // Each character takes three bytes, so the string has 300. Expecting 80 whole characters, 240
  // bytes, shows that titles are cut by character and cannot end inside one.
  const std::string hundred = gac_utf8_repeat("字", 100);
  struct Row {
    std::string name;
    json reply;
    std::string expected;
    std::string title = {};
    std::size_t blocks = 0;
  };
  // The title is chosen in steps: the model's own if it is not blank, then the first heading even
  // when it is not the first block, then the text of the first block. Runs of whitespace,
  // including newlines and U+3000, fold to one space and the ends are trimmed. An overlong title
  // is cut, whereas a seventeenth block refuses the reply. Content limits again apply to the
  // total, so two blocks of 600,000 bytes fail together.
  const std::vector<Row> rows = {
      {"top-level content", {{"blocks", json::array()}, {"content", "only"}, {"title", "T"}}, "ok", "T", 1},
      {"neither", {{"blocks", json::array()}}, gac_invalid(Reason::DocumentBlocks)},
      {"16 blocks", {{"blocks", blocks_of(16)}, {"title", "T"}}, "ok", "T", 16},
      {"17 blocks", {{"blocks", blocks_of(17)}, {"title", "T"}}, gac_invalid(Reason::DocumentBlocks)},
      {"title from the first heading",
       {{"blocks", {block("intro"), block("The  Heading", "heading2")}}},
       "ok",
       "The Heading",
       2},
      {"blank title falls back",
       {{"title", " \n "}, {"blocks", {block("first words")}}},
       "ok",
       "first words",
       1},
      {"no heading: first block cut to 80",
       {{"blocks", {block(hundred)}}},
       "ok",
       gac_utf8_repeat("字", 80),
       1},
      {"100-character title cut to 80",
       {{"title", hundred}, {"blocks", {block("x")}}},
       "ok",
       gac_utf8_repeat("字", 80),
       1},
      {"whitespace folded",
       {{"title", "  New \u3000 plan\nfor  2027 "}, {"blocks", {block("x")}}},
       "ok",
       "New plan for 2027",
       1},
      {"title with NUL",
       {{"title", std::string("a\0b", 3)}, {"blocks", {block("x")}}},
       gac_invalid(Reason::Title)},
      {"two blocks of 600,000 bytes",
       {{"title", "T"}, {"blocks", {block(std::string(600'000, 'a')), block(std::string(600'000, 'b'))}}},
       gac_invalid(Reason::DraftContent)},
      {"blank block", {{"title", "T"}, {"blocks", {block(" ")}}}, gac_invalid(Reason::DraftContent)},
      {"image kind", {{"title", "T"}, {"blocks", {block("x", "image")}}}, gac_invalid(Reason::BlockKind)},
      {"anchor and document cited: dropped",
       {{"title", "T"}, {"blocks", {block("x")}}, {"citedChunkIds", {"anchor", "doc-1", "b1", "c3"}}},
       "ok",
       "T",
       1},
      {"foreign citation",
       {{"title", "T"}, {"blocks", {block("x")}}, {"citedChunkIds", {"c9"}}},
       gac_invalid(Reason::Citation)},
  };
  for (const Row& row : rows) {
    ScriptedModelContext model;
    model.reply_json(row.reply);
    GatewayAgentClient client(model);
    // The anchor's id is one of the ids cited in the table; it was shown to the model, so citing
    // it does not refuse the draft the way c9 does.
    DocumentCompositionRequest request{gac_block("anchor", BlockKind::Paragraph, "here"), {}, gac_document()};
    auto result = client.compose_document_in_context("write more", request, gac_sources(), {});
    ASSERT_EQ(gac_outcome(result), row.expected) << row.name;
    if (!result) continue;
    EXPECT_EQ(result->title, row.title) << row.name;
    EXPECT_EQ(result->blocks.size(), row.blocks) << row.name;
  }
}

TEST(GatewayAgentComposition, RequestCarriesThePromptAndNoDraftIds) {
  ScriptedModelContext model;
  model.reply_json({{"title", "T"}, {"blocks", {{{"content", "x"}}}}});
  GatewayAgentClient client(model);
  DocumentCompositionRequest request{gac_block("anchor", BlockKind::Paragraph, "here"),
                                     {gac_block("old-draft-1", BlockKind::Heading1, "Old")},
                                     gac_document()};
  ASSERT_TRUE(client.compose_document_in_context("write", request, gac_sources(), {}));
  const auto call = model.calls().at(0);
  EXPECT_EQ(call.operation, ScriptedModelContext::Operation::Stream);
  // Searches the raw request text, so the id would be found at any depth, including inside the
  // payload that is stored as a string.
  EXPECT_EQ(call.request.find("old-draft-1"), std::string::npos);
  json sent = json::parse(call.request);
  const std::string prompt = sent["messages"][0]["content"];
  EXPECT_EQ(prompt.size(), 958u);
  EXPECT_EQ(gac_sha256_hex(prompt), gac_sha256sum_of("document_composition_prompt.txt"));
  EXPECT_EQ(prompt, gac_golden("document_composition_prompt.txt"));
  EXPECT_EQ(sent["temperature"], 0.2);
  EXPECT_EQ(sent["stream"], true);
  EXPECT_EQ(sent["maxOutputTokens"], 8192);
  json payload = json::parse(sent["messages"][1]["content"].get<std::string>());
  EXPECT_EQ(payload["operation"], "insertBlocksAfterAnchor");
  // Tells the model the same limit the draft table enforces, where 16 blocks pass and 17 are
  // refused. The two have to change together.
  EXPECT_EQ(payload["maximumBlocks"], 16);
  // Earlier drafts are sent with content and kind only; comparing the whole array also catches an
  // added field, not just a leaked id.
  EXPECT_EQ(payload["previousDraftBlocks"], (json::array({json{{"content", "Old"}, {"kind", "heading1"}}})));
  EXPECT_EQ(payload["insertionAnchor"]["blockId"], "anchor");
}

// ---- client debug ----

TEST(GatewayAgentDebug, EachReplyAddsOneLineUnderItsLabel) {
  orvo::testing::TempDirectory dir;
  auto debug = client_debug::ClientDebugRuntime::open(dir.path());
  // Recording has to be switched on after opening and before the first call, otherwise the log
  // checks below have nothing to read.
  ASSERT_TRUE(debug->set_enabled(true));
  ScriptedModelContext model;
  // The client receives a plain pointer to the runtime. The runtime is declared first and so is
  // destroyed after the client.
  GatewayAgentClient client(model, debug.get());
  core::model::Block p1 = gac_block("p1", BlockKind::Paragraph, "hello");
  std::vector<qt::AgentSelectionTarget> targets = {gac_target(p1, 0, 5)};

  model.reply_json({{"answer", "a"}});
  ASSERT_TRUE(client.answer_in_context("q", {}, gac_document(), {}, 10, std::chrono::seconds(9), {}));
  model.reply_json({{"content", "x"}});
  ASSERT_TRUE(client.replace_block_in_context("q", p1, {}, {}, {}));
  model.reply_json({{"replacements", {{{"blockId", "p1"}, {"selectedMarkdown", "H"}}}}});
  ASSERT_TRUE(client.replace_targets_in_context("q", targets, {}, {}, "replaceSelection", "p", 10, {}));
  model.reply_json({{"title", "T"}, {"content", "x"}});
  DocumentCompositionRequest request{p1, {}, gac_document()};
  ASSERT_TRUE(client.compose_document_in_context("q", request, {}, {}));
  // A failed call writes nothing; an unusable reply is still recorded and named in the error.
  model.fail(ScriptedModelContext::E::GatewayUnavailable);
  ASSERT_FALSE(client.replace_block_in_context("q", p1, {}, {}, {}));
  // The bytes 0xFF and 0xFE never occur in valid UTF-8, so this body cannot be written into a JSON
  // log line as ordinary text. It exercises the base64 form of the record.
  const std::string raw("\xff\xfe{not utf-8", 12);
  model.reply_body(raw);
  auto unusable = client.replace_block_in_context("q", p1, {}, {}, {});
  ASSERT_EQ(gac_outcome(unusable), gac_invalid(Reason::Envelope));
  ASSERT_TRUE(unusable.error().client_debug_record_id().has_value());

  const std::string log = orvo::testing::shell_quote(debug->log_path().string());
  auto labels = orvo::testing::run_command("jq -r .operation " + log);
  ASSERT_EQ(labels.exit_code, 0);
  // Six calls were made but five lines are expected, in call order: the failed one is absent, and
  // the closing replaceBlock is the unreadable reply.
  EXPECT_EQ(labels.out,
            "answerInContext\nreplaceBlock\nreplaceSelection\ninsertBlocksAfterAnchor\nreplaceBlock\n");
  auto ids = orvo::testing::run_command("jq -r .clientRequestId " + log);
  std::vector<std::string> call_ids;
  for (const auto& call : model.calls()) call_ids.push_back(call.model_call_id);
  // Index 4 is skipped because it belongs to the failed call. Comparing ids as well as labels ties
  // each line to its own request, which the labels alone could not do for the two replaceBlock
  // calls.
  EXPECT_EQ(ids.out, call_ids[0] + "\n" + call_ids[1] + "\n" + call_ids[2] + "\n" + call_ids[3] + "\n" +
                         call_ids[5] + "\n");
  auto last_id = orvo::testing::run_command("tail -n 1 " + log + " | jq -r .recordId");
  // The id given in the error must lead to the record of that very reply, which is the last line
  // written.
  EXPECT_EQ(last_id.out, *unusable.error().client_debug_record_id() + "\n");
  // The select filter prints nothing if the body was stored in another encoding, so the comparison
  // below would then fail on empty output. The -j flag keeps jq from adding a newline.
  auto restored =
      orvo::testing::run_command("tail -n 1 " + log +
                                 " | jq -j 'select(.responseEncoding == \"base64\") | .responseBody'"
                                 " | base64 -d");
  EXPECT_EQ(restored.exit_code, 0);
  // Compares byte for byte, so the log must preserve even a reply the client could not parse.
  EXPECT_EQ(restored.out, raw);
}

}  // namespace
}  // namespace orvo::desktop::agent_model
