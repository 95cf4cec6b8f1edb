/*
 * Builds complete conversation and intent requests and compares them with golden files. The user
 * message's content is a string that itself holds JSON, so the tests either compare that string
 * whole or parse it again to look at one field. Prefix and suffix checks on the serialized request
 * fix the surrounding fields, such as the token limit, streaming and temperature. Further tests
 * cover the limits on headings and display names, and the block references that the model sees in
 * place of real ids.
 */
#include "core/quick_task/requests.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "core/json/json_writer.h"
#include "core/quick_task/prompts.h"
#include "tests/support/test_paths.h"

namespace orvo::core::quick_task {
namespace {

// Reads in binary mode so that line endings reach the comparison unchanged. A file that cannot be
// opened yields an empty string, which then fails the comparison in the test that asked for it.
std::string quick_task_golden(const std::string& name) {
  std::ifstream file(std::string(ORVO_SOURCE_DIR) + "/tests/reference/golden/quick_task/" + name,
                     std::ios::binary);
  std::stringstream text;
  text << file.rdbuf();
  std::string content = text.str();
  // Payload files may end with a newline that the serialized text does not have, so one is
  // removed. Text files keep theirs, because the prompts are compared byte for byte. The check for
  // emptiness must come before back(), which is undefined on an empty string.
  if (name.ends_with(".json") && !content.empty() && content.back() == '\n') content.pop_back();
  return content;
}

// Gives the chunk and its source the same file id, which conversation_request requires. The test
// for mismatched ids breaks that link afterwards.
AgentSourceContext quick_task_source(std::string chunk_id, std::string file_id, std::string file_name) {
  AgentSourceContext source;
  source.chunk.id = std::move(chunk_id);
  // Copied here because file_id is needed again for the source below, where it is moved. The text
  // is likewise built from the stored chunk id, since chunk_id has already been moved from.
  source.chunk.source_file_id = file_id;
  source.chunk.text = "t" + source.chunk.id;
  source.source.id = std::move(file_id);
  source.source.file_name = std::move(file_name);
  return source;
}

task::TaskMessage quick_task_message(task::TaskMessageRole role, std::string content) {
  task::TaskMessage message;
  message.role = role;
  message.content = std::move(content);
  return message;
}

// Returns a reference into the request, so the request must outlive its use. The user message is
// the second one, and at() throws if it is missing.
const nlohmann::json& user_payload_of(const nlohmann::json& request) {
  return request.at("messages").at(1).at("content");
}

TEST(QuickTaskRequests, PromptsMatchTheSavedTexts) {
  // The sizes are stated apart from the golden files, so regenerating those files together with a
  // changed prompt still fails here.
  EXPECT_EQ(kConversationPrompt.size(), 814U);
  EXPECT_EQ(kIntentPrompt.size(), 1659U);
  EXPECT_EQ(kConversationPrompt, quick_task_golden("conversation_prompt.txt"));
  EXPECT_EQ(kIntentPrompt, quick_task_golden("intent_prompt.txt"));
  // The prompt spells the separator out as <TAB> and must hold no real tab character. The block
  // index in the payload does use real tabs.
  EXPECT_NE(kIntentPrompt.find("<TAB>"), std::string_view::npos);
  EXPECT_EQ(kIntentPrompt.find('\t'), std::string_view::npos);
}

TEST(QuickTaskRequests, ConversationNamesFilesInOrderOfFirstAppearance) {
  const AgentDocumentContext document{"D", "T", {{"b1", "x", model::BlockKind::Paragraph}}};
  const std::vector<task::TaskMessage> history = {quick_task_message(task::TaskMessageRole::User, "q"),
                                                  quick_task_message(task::TaskMessageRole::Tool, "tool"),
                                                  quick_task_message(task::TaskMessageRole::Assistant, "a")};
  // File fa returns after fb, so the golden payload shows whether a file already seen keeps its
  // first place or is listed again.
  const std::vector<AgentSourceContext> sources = {
      quick_task_source("c1", "fa", "a.md"), quick_task_source("c2", "fa", "a.md"),
      quick_task_source("c3", "fa", "a.md"), quick_task_source("c4", "fb", "b.pdf"),
      quick_task_source("c5", "fa", "a.md")};
  const auto request = conversation_request("总结", history, document, sources, 900);
  ASSERT_TRUE(request.has_value());
  EXPECT_EQ(user_payload_of(*request), quick_task_golden("conversation_payload_two_files.json"));
  const auto text = json::to_json_text(*request);
  // Keys are serialized in alphabetical order, which puts maxOutputTokens before messages and
  // temperature last. The start and end of the text can therefore be checked without repeating the
  // prompt.
  EXPECT_TRUE(text.starts_with(R"({"maxOutputTokens":900,"messages":[{"content":")")) << text.substr(0, 80);
  EXPECT_TRUE(
      text.ends_with(R"(],"responseFormat":{"type":"json_object"},"stream":true,"temperature":0.2})"));
  EXPECT_FALSE(request->contains("tools"));

  const auto empty = conversation_request("总结", history, document, {}, 900);
  ASSERT_TRUE(empty.has_value());
  EXPECT_EQ(user_payload_of(*empty), quick_task_golden("conversation_payload_no_sources.json"));

  auto mismatched = sources;
  // The fourth chunk now claims file fa while its source is still fb. The request is refused,
  // since the chunk could be named after the wrong file.
  mismatched[3].chunk.source_file_id = "fa";
  const auto refused = conversation_request("总结", history, document, mismatched, 900);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().kind(), AgentClientErrorKind::Internal);
}

TEST(QuickTaskRequests, ConversationCutsHeadingsTo96Bytes) {
  auto source = quick_task_source("c1", "fa", "a.md");
  // A heading of 95 letters and one three-byte character is 98 bytes. Cutting at 96 would keep one
  // byte of that character, so the cut moves back to 95.
  const std::vector<std::pair<std::string, std::string>> rows = {
      {std::string(100, 'h'), std::string(96, 'h')},
      {std::string(95, 'h') + "\xE4\xBD\xA0", std::string(95, 'h')},  // the 96th byte is inside 你
      {"short", "short"},
  };
  for (const auto& [heading, expected] : rows) {
    source.chunk.heading = heading;
    const std::vector<AgentSourceContext> sources = {source};
    const auto request = conversation_request("q", {}, AgentDocumentContext{"D", "T", {}}, sources, 1);
    ASSERT_TRUE(request.has_value());
    const auto payload = nlohmann::json::parse(user_payload_of(*request).get<std::string>());
    EXPECT_EQ(payload.at("sources").at(0).at("heading"), expected);
  }
}

TEST(QuickTaskRequests, DisplayNamesStayWithin160Bytes) {
  struct Row {
    std::string file_name;
    std::string ref;
    std::string expected;
  };
  std::string long_ascii;
  // The letters cycle so that the head and the tail of a shortened name differ. A name of one
  // repeated letter could not show that the right parts were kept.
  for (int i = 0; i < 200; ++i) long_ascii += static_cast<char>('a' + i % 26);
  // 77 ASCII bytes then 你 (3 bytes) then 120 ASCII bytes: the 76-byte tail
  // would start inside nothing; put the character where the tail begins.
  const std::string multibyte = std::string(122, 'x') + "\xE4\xBD\xA0" + std::string(75, 'y');  // 200 bytes
  // The suffix " [s1]" takes 5 of the 160 bytes and leaves 155 for the name. A name of 155 bytes
  // fits whole. A longer one loses its middle: the ellipsis takes 3 bytes, and the other 152 are
  // split into 76 at each end. With a reference of 154 bytes just 3 bytes are left, so the name is
  // cut to three letters without an ellipsis. If the suffix alone is too long, it is cut to 160
  // bytes and the name disappears.
  const std::vector<Row> rows = {
      {long_ascii, "s1", long_ascii.substr(0, 76) + "\xE2\x80\xA6" + long_ascii.substr(124) + " [s1]"},
      {std::string(155, 'n'), "s1", std::string(155, 'n') + " [s1]"},
      {std::string(156, 'n'), "s1", std::string(76, 'n') + "\xE2\x80\xA6" + std::string(76, 'n') + " [s1]"},
      // The tail would start at the last byte of 你: it moves to the next character.
      {multibyte, "s1", std::string(76, 'x') + "\xE2\x80\xA6" + std::string(75, 'y') + " [s1]"},
      {"a.md", "s12", "a.md [s12]"},
      {std::string(10, 'n'), std::string(200, 'r'), bounded_utf8(" [" + std::string(200, 'r') + "]", 160)},
      {std::string(10, 'n'), std::string(154, 'r'), std::string(3, 'n') + " [" + std::string(154, 'r') + "]"},
  };
  for (const auto& row : rows) {
    const auto name = source_display_name(row.file_name, row.ref);
    EXPECT_EQ(name, row.expected) << row.file_name.size() << " " << row.ref.size();
    // Checked on the real result as well as on the expected text, so an expected value that is
    // itself too long cannot pass.
    EXPECT_LE(name.size(), kMaxSourceDisplayNameBytes);
  }
  // This name fills the limit exactly: 76 + 3 + 76 + 5 bytes. A shorter result would mean that
  // room was wasted.
  EXPECT_EQ(source_display_name(long_ascii, "s1").size(), 160U);
}

TEST(QuickTaskRequests, IntentPayloadOfOneParagraph) {
  const std::vector<AgentDocumentBlockContext> index = {{"blk-1", "你好", model::BlockKind::Paragraph}};
  const AgentDocumentContext context{"D", "T", index};
  const auto request = intent_request("把第一段改短", {}, index, context, false, 512);
  ASSERT_TRUE(request.has_value());
  // The payload is compared as a string, so key order and spacing count too, not just the values.
  EXPECT_EQ(user_payload_of(*request), quick_task_golden("intent_payload_one_paragraph.json"));
  const auto text = json::to_json_text(*request);
  EXPECT_TRUE(text.starts_with(R"({"maxOutputTokens":512,"messages":[)"));
  EXPECT_NE(
      text.find(R"(,"stream":false,"temperature":0.1,"toolChoice":"required","tools":[{"description":)"),
      std::string::npos);
  EXPECT_EQ(request->at("tools").at(0).at("name"), "respond_to_user");
  EXPECT_EQ(request->at("tools").at(1).at("name"), "request_write_scope");
  // Array order is part of the text sent to the model and is not sorted as object keys are, so the
  // required names must stay in this order.
  EXPECT_EQ(json::to_json_text(request->at("tools").at(1).at("inputSchema").at("required")),
            R"(["kind","blockIds","anchorBlockId","reason"])");
  EXPECT_EQ(json::to_json_text(request->at("tools")), quick_task_golden("intent_tools.json"));
}

TEST(QuickTaskRequests, IntentListsEveryIndexBlockAndRefersByTargetRef) {
  const std::vector<AgentDocumentBlockContext> index = {{"x", "one", model::BlockKind::Heading1},
                                                        {"y", "two", model::BlockKind::Paragraph},
                                                        {"z", "three", model::BlockKind::CodeBlock}};
  // The context holds only the third block of the index. It would be b1 if references were counted
  // within the context, so the b3 expected below proves that they come from the index.
  const AgentDocumentContext context{"D", "T", {index[2]}};
  const auto request = intent_request("i", {}, index, context, true, 1);
  ASSERT_TRUE(request.has_value());
  const auto payload = nlohmann::json::parse(user_payload_of(*request).get<std::string>());
  // A line holds the 1-based position, the reference and the kind, separated by tabs and ended by
  // a newline, the last line included. Neither the real id nor the content appears, so the index
  // stays short for long documents.
  EXPECT_EQ(payload.at("blockIndex"), "1\tb1\theading1\n2\tb2\tparagraph\n3\tb3\tcodeBlock\n");
  EXPECT_EQ(json::to_json_text(payload.at("context").at("blocks")),
            R"([{"blockId":"b3","content":"three","kind":"codeBlock"}])");
  EXPECT_EQ(payload.at("hasExactSelection"), true);

  // An empty document is a valid request: the index is an empty string and the block list is an
  // empty array, not null.
  const auto no_blocks = intent_request("i", {}, {}, AgentDocumentContext{"D", "T", {}}, false, 1);
  ASSERT_TRUE(no_blocks.has_value());
  const auto empty_payload = nlohmann::json::parse(user_payload_of(*no_blocks).get<std::string>());
  EXPECT_EQ(empty_payload.at("blockIndex"), "");
  EXPECT_EQ(empty_payload.at("context").at("blocks"), nlohmann::json::array());

  // The context still holds block z, but the index is empty, so there is no reference to write for
  // it. The request fails with an internal error and does not expose the real id to the model.
  const auto missing = intent_request("i", {}, {}, context, false, 1);
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().kind(), AgentClientErrorKind::Internal);
}

}  // namespace
}  // namespace orvo::core::quick_task
