/*
 * Checks two rules over documents: when an agent may title a document, and which source documents
 * a workspace task may read. Small builders make valid blocks and documents, and the tests then
 * damage single fields directly to reach states that the builders do not produce. Sizes are chosen
 * to sit on a limit or one past it. Some rows break two rules at once to fix the order in which
 * the checks answer.
 */
#include "desktop/task_runtime/scope_documents.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace orvo::desktop::task_runtime {
namespace {

using core::model::Block;
using core::model::BlockContent;
using core::model::BlockKind;
using core::model::Document;

// The content is filled in by hand instead of being parsed from Markdown, so an empty or blank
// text reaches Block::create exactly as the row gives it.
Block scope_documents_block(std::string text, BlockKind kind = BlockKind::Paragraph) {
  BlockContent content;
  content.kind = kind;
  content.content = std::move(text);
  return Block::create(std::move(content)).value();
}

// The default workspace is the "w1" that the source check is called with; a row passes another id
// only to be refused for it.
Document scope_documents_document(std::string title, std::vector<Block> blocks,
                                  std::string workspace = "w1") {
  return Document::create(std::move(workspace), std::move(title), std::move(blocks));
}

TEST(ShouldAgentTitleDocument, OnlyAnUntitledEmptyParagraph) {
  // The content stays "x" while the Markdown source is blank, so the document can count as empty
  // only if the Markdown source is what gets looked at.
  Block markdown_blank = scope_documents_block("x");
  markdown_blank.markdown_source = " \n";
  struct Row {
    std::string name;
    Document document;
    bool expected;
  };
  // The title has to match exactly, since one trailing blank is enough to refuse it, while the
  // paragraph text may hold blanks, including the ideographic space U+3000. Exactly one block is
  // required: both none and two are refused.
  const std::vector<Row> rows = {
      {"one empty paragraph", scope_documents_document("未命名文档", {scope_documents_block("")}), true},
      {"a blank paragraph", scope_documents_document("未命名文档", {scope_documents_block(" \u3000")}), true},
      {"blank markdown source wins over content", scope_documents_document("未命名文档", {markdown_blank}),
       true},
      {"title with a trailing blank", scope_documents_document("未命名文档 ", {scope_documents_block("")}),
       false},
      {"another title", scope_documents_document("Notes", {scope_documents_block("")}), false},
      {"two empty paragraphs",
       scope_documents_document("未命名文档", {scope_documents_block(""), scope_documents_block("")}), false},
      {"one empty heading",
       scope_documents_document("未命名文档", {scope_documents_block("", BlockKind::Heading1)}), false},
      {"a written paragraph", scope_documents_document("未命名文档", {scope_documents_block("Hi")}), false},
      {"no block", scope_documents_document("未命名文档", {}), false},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(should_agent_title_document(row.document), row.expected);
  }
}

// Titles and block texts are one character each, which keeps the character total far from its
// limit: 16 documents of 32 blocks come to 16 + 512 = 528 characters. Only the number of documents
// or blocks can then cause a refusal.
std::vector<Document> scope_documents_many(std::size_t documents, std::size_t blocks_each) {
  std::vector<Document> result;
  for (std::size_t i = 0; i < documents; ++i) {
    std::vector<Block> blocks;
    for (std::size_t j = 0; j < blocks_each; ++j) blocks.push_back(scope_documents_block("b"));
    result.push_back(scope_documents_document("d", std::move(blocks)));
  }
  return result;
}

TEST(WorkspaceSourceDocuments, BoundsAndDamage) {
  const std::string too_large = "来源文档超过本地执行器上限（最多 512 段内容、256000 字符）";
  struct Row {
    std::string name;
    std::vector<Document> documents;
    std::string code;  // empty: accepted
    std::string message;
  };
  // 16 × 32 gives exactly the 512 blocks allowed, and the block added to the last document makes
  // 513.
  std::vector<Document> over_blocks = scope_documents_many(16, 32);
  over_blocks.back().blocks.push_back(scope_documents_block("b"));
  // Copied after the extra block went in, so this set is both too large and damaged. The row
  // expects the damage to be reported, which fixes that check before the size check.
  std::vector<Document> damaged_and_large = over_blocks;
  damaged_and_large.front().blocks.front().content_hash = std::string(64, '0');
  std::vector<Document> old_version = scope_documents_many(1, 1);
  old_version.front().blocks.front().version = 0;
  std::vector<Document> unreadable = scope_documents_many(1, 1);
  // The text is also far longer than 256,000 characters, but the row expects the refusal for
  // unreadable content, so the content has to be validated before the characters are totalled.
  unreadable.front().blocks.front().content = std::string(1'048'577, 'x');
  std::vector<Document> repeated = scope_documents_many(1, 1);
  // Both entries carry the same document id, which is what makes the second one a duplicate.
  repeated.push_back(repeated.front());
  std::vector<Document> archived = scope_documents_many(1, 1);
  archived.front().status = core::model::DocumentStatus::Archived;
  // The title counts towards the limit: 2 + 255,998 = 256,000 is accepted, and the three-letter
  // title below makes 256,001, which is refused.
  std::vector<Document> at_characters = {
      scope_documents_document("ab", {scope_documents_block(std::string(255'998, 'x'))})};
  std::vector<Document> over_characters = {
      scope_documents_document("abc", {scope_documents_block(std::string(255'998, 'x'))})};
  // An empty list is refused with the same code and text as seventeen documents, because the
  // allowed count runs from 1 to 16.
  const std::vector<Row> rows = {
      {"one document", scope_documents_many(1, 1), "", ""},
      {"sixteen documents of 32 blocks", scope_documents_many(16, 32), "", ""},
      {"no document", {}, "WORKSPACE_CONTEXT_TOO_LARGE", "工作区任务需读取 1 至 16 篇文档"},
      {"seventeen documents", scope_documents_many(17, 1), "WORKSPACE_CONTEXT_TOO_LARGE",
       "工作区任务需读取 1 至 16 篇文档"},
      {"513 blocks", over_blocks, "WORKSPACE_CONTEXT_TOO_LARGE", too_large},
      {"damage before size", damaged_and_large, "INVALID_WORKSPACE_TASK",
       "来源文档包含版本或校验信息损坏的段落"},
      {"version 0", old_version, "INVALID_WORKSPACE_TASK", "来源文档包含版本或校验信息损坏的段落"},
      {"content that does not validate", unreadable, "INVALID_WORKSPACE_TASK", "来源文档包含无法读取的内容"},
      {"the same document twice", repeated, "INVALID_WORKSPACE_TASK",
       "来源文档必须唯一、可用且属于当前工作区"},
      {"archived", archived, "INVALID_WORKSPACE_TASK", "来源文档必须唯一、可用且属于当前工作区"},
      {"another workspace",
       {scope_documents_document("d", {scope_documents_block("b")}, "w2")},
       "INVALID_WORKSPACE_TASK",
       "来源文档必须唯一、可用且属于当前工作区"},
      {"256,000 characters with the title", at_characters, "", ""},
      {"256,001 characters with the title", over_characters, "WORKSPACE_CONTEXT_TOO_LARGE", too_large},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    const auto checked = validate_workspace_source_documents("w1", row.documents);
    if (row.code.empty()) {
      EXPECT_TRUE(checked.has_value()) << checked.error().message();
      // An accepted row has no error to read, so the checks below must be skipped.
      continue;
    }
    ASSERT_FALSE(checked.has_value());
    EXPECT_EQ(checked.error().code(), row.code);
    EXPECT_EQ(checked.error().message(), row.message);
    // These refusals are plain answers to the caller and carry no diagnostic number.
    EXPECT_EQ(checked.error().diagnostic_id(), std::nullopt);
  }
}

}  // namespace
}  // namespace orvo::desktop::task_runtime
