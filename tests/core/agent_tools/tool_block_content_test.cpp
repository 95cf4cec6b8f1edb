/*
 * Checks what block_content accepts and what it builds from a kind, a Markdown text and a
 * properties object. The refusal table goes through block_content_code, which turns a result into
 * one string so that success and errors compare alike; the other tests call block_content directly
 * and read the fields of the content it returns.
 */
#include "core/agent_tools/tool_block_content.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

namespace orvo::core::agent_tools {
namespace {

using model::BlockKind;

// A json defaulted from empty braces is null, not an object, so it is replaced by an empty object
// before the call.
std::string block_content_code(BlockKind kind, std::string markdown, nlohmann::json properties = {}) {
  if (properties.is_null()) properties = nlohmann::json::object();
  const auto result = block_content(kind, std::move(markdown), std::move(properties));
  return result ? std::string("ok") : std::string(tool_input_error_code(result.error()));
}

// Rows that break two rules show which is tested first: NUL, then size, then kind. The limit plus
// a NUL is also one byte too long, yet it gives TOOL_ARGUMENTS_INVALID; an image one byte over
// gives the limit error, not the unsupported kind.
TEST(ToolBlockContent, RefusalsInOrder) {
  const std::string limit(1'048'576, 'a');
  struct Row {
    std::string name;
    BlockKind kind;
    std::string markdown;
    std::string code;
  };
  // A text with a NUL needs its length spelled out, since a plain literal would end at the NUL. A
  // Table must be one table and nothing else.
  const std::vector<Row> rows = {
      {"paragraph at the limit", BlockKind::Paragraph, limit, "ok"},
      {"paragraph one byte over", BlockKind::Paragraph, limit + "a", "TOOL_ARGUMENT_LIMIT_EXCEEDED"},
      {"NUL before the size", BlockKind::Paragraph, limit + std::string(1, '\0'), "TOOL_ARGUMENTS_INVALID"},
      {"NUL in a short text", BlockKind::Paragraph, std::string("a\0b", 3), "TOOL_ARGUMENTS_INVALID"},
      {"image", BlockKind::Image, "anything", "TOOL_BLOCK_KIND_UNSUPPORTED"},
      {"image over the limit", BlockKind::Image, limit + "a", "TOOL_ARGUMENT_LIMIT_EXCEEDED"},
      {"image with NUL", BlockKind::Image, std::string(1, '\0'), "TOOL_ARGUMENTS_INVALID"},
      {"thematic break", BlockKind::ThematicBreak, "---", "TOOL_BLOCK_KIND_UNSUPPORTED"},
      {"file reference", BlockKind::FileReference, "x", "TOOL_BLOCK_KIND_UNSUPPORTED"},
      {"one table", BlockKind::Table, "| a | b |\n| --- | --- |\n| 1 | 2 |", "ok"},
      {"two tables", BlockKind::Table, "| a |\n| --- |\n| 1 |\n\n| b |\n| --- |\n| 2 |",
       "TOOL_ARGUMENTS_INVALID"},
      {"a paragraph and a table", BlockKind::Table, "text\n\n| a |\n| --- |\n| 1 |",
       "TOOL_ARGUMENTS_INVALID"},
      {"no table", BlockKind::Table, "just text", "TOOL_ARGUMENTS_INVALID"},
      {"heading", BlockKind::Heading2, "**bold** title", "ok"},
      {"code", BlockKind::CodeBlock, "int main() {}\n", "ok"},
  };
  for (const Row& row : rows) EXPECT_EQ(block_content_code(row.kind, row.markdown), row.code) << row.name;
}

TEST(ToolBlockContent, PropertiesAreTheGivenObject) {
  const nlohmann::json properties = {{"indent", 1}};
  const auto content = block_content(BlockKind::UnorderedListItem, "*item*", properties);
  ASSERT_TRUE(content.has_value());
  EXPECT_EQ(content->properties.value(), properties);
  // The emphasis marks are gone from the plain content but kept in the Markdown source.
  EXPECT_EQ(content->content, "item");
  EXPECT_EQ(content->markdown_source, "*item*");
  EXPECT_FALSE(content->original_markdown.has_value());
}

TEST(ToolBlockContent, CodeLanguageOnlyFromAText) {
  const auto named = block_content(BlockKind::CodeBlock, "x = 1", {{"language", "python"}});
  ASSERT_TRUE(named.has_value());
  EXPECT_EQ(std::get<rich_text::CodeContent>(*named->body).language, "python");
  EXPECT_EQ(named->content, "x = 1");
  // A number is no language; the properties keep it and validation decides.
  const auto numbered = block_content(BlockKind::CodeBlock, "x = 1", {{"language", 5}});
  // Both outcomes pass: the content is built with no language and the 5 still in its properties,
  // or the call is refused as invalid arguments.
  if (numbered) {
    EXPECT_EQ(std::get<rich_text::CodeContent>(*numbered->body).language, "");
    EXPECT_EQ(numbered->properties.value()["language"], 5);
  } else {
    EXPECT_EQ(numbered.error(), DocumentAgentToolInputError::ToolArgumentsInvalid);
  }
}

TEST(ToolBlockContent, TableDropsItsOriginalMarkdown) {
  const auto table = block_content(BlockKind::Table, "| a |\n| --- |\n| 1 |", nlohmann::json::object());
  ASSERT_TRUE(table.has_value());
  EXPECT_EQ(table->kind, BlockKind::Table);
  EXPECT_FALSE(table->original_markdown.has_value());
}

}  // namespace
}  // namespace orvo::core::agent_tools
