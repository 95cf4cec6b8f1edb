/*
 * Drives structured_replacement and structured_document_replacement through tables of Markdown
 * inputs and checks the block content they return. The first function is told the kind of the
 * block being replaced and gets its properties. The second takes an optional kind and otherwise
 * settles it from the Markdown. Both tests also pass text with a NUL byte, which the two functions
 * refuse with different error kinds.
 */
#include "core/quick_task/structured_replacement.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <string>
#include <vector>

namespace orvo::core::quick_task {
namespace {

using model::BlockKind;

TEST(QuickTaskStructuredReplacement, KindsKeepTheirShape) {
  struct Row {
    std::string name;
    BlockKind kind;
    std::string markdown;
    nlohmann::json properties;
    BlockKind expected_kind;  // of the result
    // Empty means the content is not compared; both Table rows use this and check the kind alone.
    std::string expected_content;
  };
  const std::vector<Row> rows = {
      {"table stays a table", BlockKind::Table, "| a | b |\n|---|---|\n| 1 | 2 |\n", nlohmann::json::object(),
       BlockKind::Table, ""},
      {"table text of two blocks becomes a paragraph", BlockKind::Table, "first\n\nsecond",
       nlohmann::json::object(), BlockKind::Paragraph, ""},
      {"code without language", BlockKind::CodeBlock, "x = 1", nlohmann::json::object(), BlockKind::CodeBlock,
       "x = 1"},
      {"code with language",
       BlockKind::CodeBlock,
       "x = 1",
       {{"language", "python"}},
       BlockKind::CodeBlock,
       "x = 1"},
      {"heading keeps its kind", BlockKind::Heading2, "**Bold** title", nlohmann::json::object(),
       BlockKind::Heading2, "Bold title"},
      {"todo keeps its properties",
       BlockKind::Todo,
       "buy *milk*",
       {{"checked", true}},
       BlockKind::Todo,
       "buy milk"},
  };
  for (const auto& row : rows) {
    const auto content =
        structured_replacement(row.kind, row.markdown, model::BlockProperties(row.properties));
    ASSERT_TRUE(content.has_value()) << row.name << ": " << content.error().message();
    EXPECT_EQ(content->kind, row.expected_kind) << row.name;
    if (!row.expected_content.empty()) {
      EXPECT_EQ(content->content, row.expected_content) << row.name;
    }
    // A replacement carries no original Markdown, whatever kind it ends up with.
    EXPECT_EQ(content->original_markdown, std::nullopt) << row.name;
    EXPECT_TRUE(content->validate().has_value()) << row.name;
    if (row.kind == BlockKind::CodeBlock) {
      // This has to stop the test on failure, because the next line dereferences body.
      ASSERT_TRUE(content->body.has_value());
      const auto& code = std::get<rich_text::CodeContent>(*content->body);
      // A row without a language falls back to an empty string here, so the test also pins that a
      // missing language reads as empty text.
      EXPECT_EQ(code.language, row.properties.value("language", std::string())) << row.name;
      EXPECT_EQ(content->markdown_source, row.markdown);
    }
    if (row.kind == BlockKind::Todo) {
      EXPECT_EQ(content->properties.value(), row.properties);
    }
  }
  // The explicit length 3 keeps the NUL and the 'b'; built from the bare literal, the string would
  // end after 'a'.
  const auto refused =
      structured_replacement(BlockKind::Paragraph, std::string("a\0b", 3), model::BlockProperties());
  ASSERT_FALSE(refused.has_value());
  // The same bytes give InvalidGeneration in the document variant below, so callers cannot treat
  // the two errors alike.
  EXPECT_EQ(refused.error().kind(), AgentClientErrorKind::Domain);
  ASSERT_TRUE(refused.error().domain_error().has_value());
}

TEST(QuickTaskStructuredReplacement, DocumentBlocks) {
  struct Row {
    std::string name;
    std::optional<BlockKind> kind;
    std::string markdown;
    std::optional<BlockKind> expected;  // nullopt: refused
    // Numeric value of the error's reason, compared for refused rows; accepted rows hold 0, which
    // is not read.
    int reason;
  };
  const std::vector<Row> rows = {
      {"one paragraph", std::nullopt, "plain *text*", BlockKind::Paragraph, 0},
      {"one heading", std::nullopt, "# Title", BlockKind::Heading1, 0},
      {"heading requested and given", BlockKind::Heading1, "# Title", BlockKind::Heading1, 0},
      {"lone thematic break", std::nullopt, "---", std::nullopt, 4},
      {"thematic break requested", BlockKind::ThematicBreak, "text", std::nullopt, 4},
      {"image requested", BlockKind::Image, "a\n\nb", std::nullopt, 4},
      {"two paragraphs become one", std::nullopt, "first\n\nsecond", BlockKind::Paragraph, 0},
      {"kind differs from the parsed block", BlockKind::Quote, "plain", BlockKind::Quote, 0},
      {"NUL byte", std::nullopt, std::string("a\0b", 3), std::nullopt, 9},
      {"code requested for a paragraph text", BlockKind::CodeBlock, "x\n\ny", BlockKind::CodeBlock, 0},
  };
  for (const auto& row : rows) {
    // A requested kind can override the parsed one: Quote with "plain" gives Quote. Without a
    // request the text decides, so "# Title" gives Heading1 and two paragraphs merge into one
    // Paragraph.
    const auto content = structured_document_replacement(row.kind, row.markdown);
    if (row.expected) {
      ASSERT_TRUE(content.has_value()) << row.name << ": " << content.error().message();
      EXPECT_EQ(content->kind, *row.expected) << row.name;
      EXPECT_EQ(content->original_markdown, std::nullopt) << row.name;
    } else {
      // Stops the test before error() is read from a result that holds a value.
      ASSERT_FALSE(content.has_value()) << row.name;
      EXPECT_EQ(content.error().kind(), AgentClientErrorKind::InvalidGeneration) << row.name;
      EXPECT_EQ(static_cast<int>(content.error().reason()), row.reason) << row.name;
    }
  }
}

}  // namespace
}  // namespace orvo::core::quick_task
