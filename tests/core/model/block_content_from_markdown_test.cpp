#include <gtest/gtest.h>

#include "core/json/json_reader.h"
#include "core/model/block_content.h"
#include "tests/support/result_assertions.h"

namespace orvo::core::model {
namespace {

using rich_text::InlineContent;
using rich_text::InlineKind;

TEST(BlockContentFromInlineMarkdown, StrongParagraph) {
  const BlockContent content =
      VALUE_OR_FAIL(BlockContent::from_inline_markdown(BlockKind::Paragraph, "**a** b"));
  EXPECT_EQ(content.kind, BlockKind::Paragraph);
  EXPECT_EQ(content.content, "a b");
  EXPECT_EQ(content.markdown_source, "**a** b");
  EXPECT_FALSE(content.original_markdown);
  EXPECT_TRUE(content.properties.empty());
  ASSERT_TRUE(content.body);
  const auto& inlines = std::get<InlineContent>(*content.body).inlines;
  ASSERT_FALSE(inlines.empty());
  EXPECT_EQ(inlines[0].node.kind, InlineKind::Strong);
  ASSERT_EQ(inlines[0].children.size(), 1u);
  EXPECT_EQ(inlines[0].children[0].node.value, "a");
}

TEST(BlockContentFromInlineMarkdown, EmptyTextKeepsAnEmptySource) {
  const BlockContent content = VALUE_OR_FAIL(BlockContent::from_inline_markdown(BlockKind::Heading2, ""));
  EXPECT_EQ(content.content, "");
  ASSERT_TRUE(content.markdown_source);
  EXPECT_EQ(*content.markdown_source, "");
  ASSERT_TRUE(content.body);
  EXPECT_TRUE(std::get<InlineContent>(*content.body).inlines.empty());
}

TEST(BlockContentFromInlineMarkdown, KindsWithoutInlineBodiesFail) {
  for (const BlockKind kind : {BlockKind::CodeBlock, BlockKind::Table, BlockKind::ThematicBreak}) {
    for (const std::string text : {"", "x", "**a**"}) {
      const auto result = BlockContent::from_inline_markdown(kind, text);
      ASSERT_ERROR(result);
      EXPECT_EQ(result.error(),
                DomainError::invalid_block("structured Block body does not match its Block kind"));
    }
  }
  for (const BlockKind kind :
       {BlockKind::Image, BlockKind::FileReference, BlockKind::Todo, BlockKind::Quote}) {
    ASSERT_OK(BlockContent::from_inline_markdown(kind, "x"));
  }
}

TEST(BlockContentFromInlineMarkdown, Failures) {
  struct Case {
    BlockKind kind;
    std::string text;
    std::string detail;
  };
  const Case cases[] = {
      {BlockKind::Paragraph, std::string("a\0", 2), "Markdown contains a NUL byte"},
      {BlockKind::CodeBlock, std::string("a\0", 2), "Markdown contains a NUL byte"},
      {BlockKind::Paragraph, std::string(kMaxBlockContentBytes + 1, 'a'),
       "content exceeds the one MiB block limit"},
      // A link destination has no plain text: a large source, an empty content.
      {BlockKind::Paragraph, "[](" + std::string(kMaxBlockMarkdownBytes, 'u') + ")",
       "canonical Markdown source is too large"},
      {BlockKind::Table, std::string(kMaxBlockContentBytes + 1, 'a'),
       "content exceeds the one MiB block limit"},
      // Past the Markdown limit the text is refused before it is parsed, with
      // the rule a parse would have broken first.
      {BlockKind::Paragraph, std::string(kMaxBlockMarkdownBytes + 1, 'a'),
       "content exceeds the one MiB block limit"},
      {BlockKind::Paragraph, std::string(kMaxBlockMarkdownBytes + 1, '*'),
       "canonical Markdown source is too large"},
  };
  for (const Case& c : cases) {
    const auto result = BlockContent::from_inline_markdown(c.kind, c.text);
    ASSERT_ERROR(result);
    EXPECT_EQ(result.error(), DomainError::invalid_block(c.detail)) << c.detail;
  }
  const BlockContent at_limit = VALUE_OR_FAIL(
      BlockContent::from_inline_markdown(BlockKind::Paragraph, std::string(kMaxBlockContentBytes, 'a')));
  EXPECT_EQ(at_limit.content.size(), kMaxBlockContentBytes);
}

// A body parsed from deeply nested Markdown is written as JSON that the
// reader (depth limit 127) reads back unchanged.
TEST(BlockContentFromInlineMarkdown, DeepNestingReadsBack) {
  std::string markdown;
  for (int i = 0; i < 300; ++i) markdown += "*[";
  markdown += "x";
  for (int i = 0; i < 300; ++i) markdown += "](u)*";
  const BlockContent content =
      VALUE_OR_FAIL(BlockContent::from_inline_markdown(BlockKind::Paragraph, markdown));
  const std::string written = block_content_json(content);
  const BlockContent read = VALUE_OR_FAIL(parse_block_content(written));
  EXPECT_EQ(read, content);
  ASSERT_OK(read.validate());
}

}  // namespace
}  // namespace orvo::core::model
