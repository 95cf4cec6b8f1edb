/*
 * Checks how an agent's answer is turned into the title and blocks of a new document. The answer
 * is parsed into blocks first and the title is then chosen from them, so the title rules are
 * tested on hand-made blocks and the parsing on whole answers.
 */
#include "desktop/task_runtime/result_documents.h"

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "core/model/block.h"
#include "core/result.h"
#include "tests/support/result_assertions.h"

namespace orvo::desktop::task_runtime {
namespace {

using core::model::Block;
using core::model::BlockContent;
using core::model::BlockKind;

// Sets the text directly, without parsing Markdown, so that blank text and line breaks reach the
// title code unchanged.
Block block(BlockKind kind, std::string text) {
  BlockContent content;
  content.kind = kind;
  content.content = std::move(text);
  return MUST(Block::create(std::move(content)));
}

std::string repeat(std::string_view piece, int n) {
  std::string out;
  for (int i = 0; i < n; ++i) out += piece;
  return out;
}

TEST(ResultDocumentTitle, ChoosesCollapsesAndCuts) {
  const BlockKind P = BlockKind::Paragraph;
  struct Case {
    const char* name;
    core::model::Blocks blocks;
    std::string expected;
  };
  // The limit counts characters, not bytes: 80 of these characters take 240 bytes in UTF-8 and
  // stay whole. With 81, the first 80 are kept and the ellipsis is added on top.
  const std::vector<Case> cases = {
      {"a heading after a paragraph wins",
       {block(P, "Intro"), block(BlockKind::Heading3, "Finding")},
       "Finding"},
      {"an empty heading does not", {block(BlockKind::Heading1, " \n "), block(P, "Body")}, "Body"},
      {"whitespace runs collapse", {block(P, "  One\n\ntwo \t three  ")}, "One two three"},
      {"80 characters stay", {block(P, repeat("文", 80))}, repeat("文", 80)},
      {"81 become 80 and an ellipsis", {block(P, repeat("文", 81))}, repeat("文", 80) + "…"},
      {"no text gives the fallback", {block(P, ""), block(BlockKind::Heading2, "   ")}, "Agent 结果"},
      {"no block gives the fallback", {}, "Agent 结果"},
  };
  for (const Case& row : cases)
    EXPECT_EQ(result_document_title(row.blocks, "Agent 结果"), row.expected) << row.name;
}

TEST(AnswerResultDocumentParts, ParsesTheAnswerIntoNewBlocks) {
  const ResultDocumentParts parts = MUST(answer_result_document_parts("Lead in.\n\n# Heading\n\nTail."));
  EXPECT_EQ(parts.title, "Heading");
  ASSERT_EQ(parts.blocks.size(), 3U);
  EXPECT_EQ(parts.blocks[1].kind, BlockKind::Heading1);
  EXPECT_EQ(parts.blocks[0].version, 1);

  // An empty answer is not an error; it only gets the fallback title.
  const ResultDocumentParts blank = MUST(answer_result_document_parts(""));
  EXPECT_EQ(blank.title, "Agent 结果");

  // The explicit length keeps the NUL byte, as the literal alone would end after "a".
  const auto refused = answer_result_document_parts(std::string("a\0b", 3));
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().code(), "INVALID_TASK_RESULT");
  EXPECT_EQ(refused.error().message(), "Agent 回答无法转换为文档段落");
}

}  // namespace
}  // namespace orvo::desktop::task_runtime
