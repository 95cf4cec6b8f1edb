/*
 * Checks the small functions that turn context, messages and blocks into the JSON values and byte
 * counts of a request. Most tests serialize a value and compare the whole text, so a renamed key,
 * an added field or a null turned into a missing key shows up as a failure. Offsets and limits
 * count UTF-8 bytes, and the sample text "aéz" is four bytes long, with é at bytes 1 and 2, to
 * expose cuts inside a character.
 */
#include "core/quick_task/request_values.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <string>
#include <vector>

#include "core/json/json_writer.h"

namespace orvo::core::quick_task {
namespace {

TEST(QuickTaskRequestValues, BoundedUtf8CutsOnCharacterBoundaries) {
  struct Row {
    std::string text;
    std::size_t limit;
    std::string expected;
  };
  // The result is the longest prefix that fits the limit and ends between characters. For the
  // six-byte text 你好 a limit of 5 falls inside the second character, so three bytes remain. A
  // limit of 2 cannot hold even the first one and gives an empty string.
  const std::vector<Row> rows = {
      {"a\xC3\xA9z", 2, "a"},  // would cut inside é: back to its start
      {"a\xC3\xA9z", 3, "a\xC3\xA9"},
      {"a\xC3\xA9z", 0, ""},
      {"a\xC3\xA9z", 4, "a\xC3\xA9z"},
      {"a\xC3\xA9z", 100, "a\xC3\xA9z"},
      {"\xE4\xBD\xA0\xE5\xA5\xBD", 5, "\xE4\xBD\xA0"},
      {"\xE4\xBD\xA0", 2, ""},
      {"", 0, ""},
  };
  for (const auto& row : rows) {
    EXPECT_EQ(bounded_utf8(row.text, row.limit), row.expected) << row.text << " " << row.limit;
  }
}

TEST(QuickTaskRequestValues, RequestSizeCountsModelInputApartFromTheRest) {
  struct Row {
    nlohmann::json request;
    std::string model_input_text;
  };
  const nlohmann::json messages = nlohmann::json::array({{{"role", "user"}, {"content", "hi"}}});
  // Model input is measured as the text of an object with messages, tools and, when present,
  // responseFormat. Missing tools still count as an empty list. In the first row that object is 56
  // bytes, while the full request with its temperature is 63. The stream flag is likewise counted
  // only in the request.
  const std::vector<Row> rows = {
      {{{"messages", messages}, {"temperature", 0.2}},
       R"({"messages":[{"content":"hi","role":"user"}],"tools":[]})"},
      {{{"messages", messages},
        {"tools", {1}},
        {"responseFormat", {{"type", "json_object"}}},
        {"stream", false}},
       R"({"messages":[{"content":"hi","role":"user"}],"responseFormat":{"type":"json_object"},"tools":[1]})"},
  };
  for (const auto& row : rows) {
    const auto size = request_size(row.request);
    ASSERT_TRUE(size.has_value());
    EXPECT_EQ(size->model_input_bytes, row.model_input_text.size()) << row.model_input_text;
    // The total must equal the size of the text made by the same writer, because another
    // serializer could differ in spacing or number format.
    EXPECT_EQ(size->request_bytes, json::to_json_text(row.request).size());
  }
  // A request without messages is an internal error and is not measured as if the list were empty.
  const auto missing = request_size(nlohmann::json{{"tools", nlohmann::json::array()}});
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().kind(), AgentClientErrorKind::Internal);
}

TEST(QuickTaskRequestValues, SourceAndDocumentValues) {
  AgentSourceContext bare;
  bare.chunk.id = "c1";
  bare.chunk.source_file_id = "f1";
  bare.chunk.text = "t";
  bare.source.id = "f1";
  bare.source.file_name = "a.md";
  // A missing heading or page number is written as null, so the object has the same six keys for
  // each source.
  EXPECT_EQ(
      json::to_json_text(source_value(bare)),
      R"({"chunkId":"c1","fileName":"a.md","heading":null,"pageNumber":null,"sourceId":"f1","text":"t"})");
  bare.chunk.heading = "H";
  bare.chunk.page_number = 3;
  EXPECT_EQ(json::to_json_text(source_value(bare)),
            R"({"chunkId":"c1","fileName":"a.md","heading":"H","pageNumber":3,"sourceId":"f1","text":"t"})");

  const AgentDocumentContext document{
      "D", "T", {{"b1", "x", model::BlockKind::Paragraph}, {"b2", "y", model::BlockKind::CodeBlock}}};
  EXPECT_EQ(json::to_json_text(document_value(document)),
            R"({"blocks":[{"blockId":"b1","content":"x","kind":"paragraph"},)"
            R"({"blockId":"b2","content":"y","kind":"codeBlock"}],"documentId":"D","title":"T"})");
  // The document's own id comes first, followed by its block ids in document order.
  EXPECT_EQ(document_identifiers(document), (std::vector<std::string>{"D", "b1", "b2"}));
}

TEST(QuickTaskRequestValues, SelectionTargets) {
  model::Block plain;
  plain.id = "b1";
  plain.content = "a\xC3\xA9z";
  // Copied after the content was set, so this block has both texts. That lets its row show which
  // of them the offsets refer to.
  model::Block with_source = plain;
  with_source.markdown_source = "**a**";
  struct Row {
    const model::Block* block;
    std::size_t start;
    std::size_t end;
    // Empty text can mark a failure because a serialized object is at least "{}".
    std::string expected;  // empty: Internal
  };
  // The range is half open: 1 to 3 selects é. An empty range at the end, 4 to 4, is valid. A start
  // inside é, a start after the end, and an end beyond the four bytes are refused. When
  // markdown_source is set the offsets apply to it, so 2 to 3 in "**a**" selects the letter
  // between the asterisks.
  const std::vector<Row> rows = {
      {&plain, 1, 3,
       R"({"blockId":"b1","kind":"paragraph","markdownSource":"aéz","selection":{"endByte":3,"selectedMarkdown":"é","startByte":1}})"},
      {&plain, 2, 2, ""},  // inside é
      {&plain, 4, 4,
       R"({"blockId":"b1","kind":"paragraph","markdownSource":"aéz","selection":{"endByte":4,"selectedMarkdown":"","startByte":4}})"},
      {&plain, 3, 1, ""},
      {&plain, 0, 5, ""},
      {&with_source, 2, 3,
       R"({"blockId":"b1","kind":"paragraph","markdownSource":"**a**","selection":{"endByte":3,"selectedMarkdown":"a","startByte":2}})"},
  };
  for (const auto& row : rows) {
    // The value is checked against the block at build time, so offsets that no longer fit the text
    // give an error and not a shifted selection.
    const auto value = selection_target_value({*row.block, row.start, row.end});
    if (row.expected.empty()) {
      ASSERT_FALSE(value.has_value()) << row.start << ".." << row.end;
      EXPECT_EQ(value.error().kind(), AgentClientErrorKind::Internal);
    } else {
      ASSERT_TRUE(value.has_value()) << row.start << ".." << row.end;
      EXPECT_EQ(json::to_json_text(*value), row.expected);
    }
  }
}

TEST(QuickTaskRequestValues, HistoryKeepsUserAndAssistantMessages) {
  auto message_of = [](task::TaskMessageRole role, std::string content) {
    task::TaskMessage message;
    message.role = role;
    message.content = std::move(content);
    return message;
  };
  // System and tool messages are left out of the history. With nothing else to send, the result is
  // an empty array and not null.
  const std::vector<task::TaskMessage> only_hidden = {message_of(task::TaskMessageRole::System, "s"),
                                                      message_of(task::TaskMessageRole::Tool, "t")};
  EXPECT_EQ(json::to_json_text(conversation_history_value(only_hidden)), "[]");
  // The hidden message sits between the two visible ones to show that dropping it leaves their
  // order unchanged.
  const std::vector<task::TaskMessage> mixed = {message_of(task::TaskMessageRole::User, "q"),
                                                message_of(task::TaskMessageRole::System, "s"),
                                                message_of(task::TaskMessageRole::Assistant, "a")};
  EXPECT_EQ(json::to_json_text(conversation_history_value(mixed)),
            R"([{"content":"q","role":"user"},{"content":"a","role":"assistant"}])");
}

TEST(QuickTaskRequestValues, FromDocumentAndCompositionBlock) {
  model::Document document;
  document.id = "D";
  document.title = "T";
  model::Block block;
  block.id = "b1";
  block.kind = model::BlockKind::Heading2;
  block.content = "Head";
  document.blocks.push_back(block);
  // The context takes the document's id and title and, for the block, its id, content and kind, so
  // equality here covers the whole conversion.
  const auto context = AgentDocumentContext::from_document(document);
  EXPECT_EQ(context, (AgentDocumentContext{"D", "T", {{"b1", "Head", model::BlockKind::Heading2}}}));
  // A composition block is written without its id, unlike a block in document_value.
  EXPECT_EQ(json::to_json_text(composition_block_value(block)), R"({"content":"Head","kind":"heading2"})");
}

}  // namespace
}  // namespace orvo::core::quick_task
