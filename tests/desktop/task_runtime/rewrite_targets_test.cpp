/*
 * Checks how the targets of a further rewrite are worked out from base blocks, which the frozen
 * selection refers to, and working blocks, which carry the text of the previous proposal. For a
 * selection, the byte range frozen on the base text is moved onto the working text, provided that
 * everything outside it is unchanged. For whole blocks, each target spans the working text, within
 * limits on block count and total size. Both functions return one target per block or a single
 * error, and the tables pin the error code and message for each refusal.
 */
#include "desktop/task_runtime/rewrite_targets.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <optional>
#include <string>
#include <vector>

namespace orvo::desktop::task_runtime {
namespace {

using core::model::Block;
using core::model::BlockKind;
using core::scope::FrozenSelectionBlock;
using core::scope::TaskScope;
using core::scope::TaskSelectionSnapshot;

// Fills the fields directly and gives each block the same hash whatever its text. A refusal in
// these tests therefore comes from counts, sizes, ids, kinds, properties, ranges or text, never
// from a differing hash.
Block rewrite_block(std::string id, std::string text, BlockKind kind = BlockKind::Paragraph) {
  Block block;
  block.id = std::move(id);
  block.kind = kind;
  block.content = std::move(text);
  block.content_hash = std::string(64, 'a');
  return block;
}

// Sets just the task id and the frozen selection. A test that needs a scope without a selection
// uses a default TaskScope instead.
TaskScope rewrite_scope(std::vector<FrozenSelectionBlock> frozen) {
  TaskScope scope;
  scope.task_id = "t1";
  scope.selection_snapshot =
      TaskSelectionSnapshot{.document_id = "d1", .document_revision = 1, .blocks = std::move(frozen)};
  return scope;
}

// Start and end are byte offsets into the base text, with the end exclusive. They are not checked
// here, so a row can freeze an impossible range.
FrozenSelectionBlock rewrite_frozen(std::string id, std::uint64_t start, std::uint64_t end) {
  FrozenSelectionBlock frozen;
  frozen.block_id = std::move(id);
  frozen.start = start;
  frozen.end = end;
  return frozen;
}

constexpr std::string_view kRewriteTooLarge =
    "当前文档超过 Agent 上限（最多 512 段内容、1,024,000 UTF-8 字节）";

// The start carries over, and the new end is the working length minus what followed the selection
// in the base. Bytes 6 to 11 of "Hello world" have nothing after them, so in the 14-byte "Hello
// universe" the range becomes 6 to 14. Bytes 0 to 5 are followed by the 6 bytes of " world", so in
// the 8-byte "Hi world" the range ends at 2.
TEST(RewriteTargets, SelectionTableOfCases) {
  struct Row {
    std::string name;
    std::optional<std::vector<FrozenSelectionBlock>> frozen;
    std::vector<Block> base;
    std::vector<Block> working;
    std::string code;  // empty: accepted
    std::string message;
    // The expected range in the working text, read only for rows that are accepted.
    std::size_t start = 0;
    std::size_t end = 0;
  };
  const Block eleven = rewrite_block("b1", "Hello world");  // 11 bytes
  // The content has only 5 bytes, so the range 6 to 11 is valid only if the Markdown source is
  // what gets measured.
  Block eleven_markdown = rewrite_block("b1", "plain");
  eleven_markdown.markdown_source = "Hello world";
  // Heading and changed properties keep the same text, so a comparison of text alone would not
  // notice them.
  Block heading = rewrite_block("b1", "Hello world", BlockKind::Heading1);
  Block other_properties = rewrite_block("b1", "Hello world");
  other_properties.properties = core::model::BlockProperties(nlohmann::json{{"checked", true}});
  const Block cjk = rewrite_block("b1", "冻结选区");  // 12 bytes, 3 per character
  // In the row with the short working text, "abcde" both starts with the 5-byte prefix and ends
  // with the 5-byte suffix, but the two would overlap. The length has to be checked too: 5 bytes
  // cannot hold 5 + 5. In the rows with 3-byte characters, offsets 4 and 7 fall inside a
  // character, while 3 and 12 are boundaries. An offset equal to the text length is valid, one
  // beyond it is not.
  const std::vector<Row> rows = {
      {"the documented example",
       std::vector{rewrite_frozen("b1", 6, 11)},
       {eleven},
       {rewrite_block("b1", "Hello universe")},
       "",
       "",
       6,
       14},
      {"markdown source is the text",
       std::vector{rewrite_frozen("b1", 6, 11)},
       {eleven_markdown},
       {eleven_markdown},
       "",
       "",
       6,
       11},
      {"suffix kept, range moves",
       std::vector{rewrite_frozen("b1", 0, 5)},
       {eleven},
       {rewrite_block("b1", "Hi world")},
       "",
       "",
       0,
       2},
      {"prefix changed",
       std::vector{rewrite_frozen("b1", 6, 11)},
       {eleven},
       {rewrite_block("b1", "Jello universe")},
       "INVALID_AGENT_OUTPUT",
       "上一版提案修改了选区外内容，无法继续调整"},
      {"suffix changed",
       std::vector{rewrite_frozen("b1", 0, 5)},
       {eleven},
       {rewrite_block("b1", "Hi World")},
       "INVALID_AGENT_OUTPUT",
       "上一版提案修改了选区外内容，无法继续调整"},
      {"working shorter than prefix and suffix",
       std::vector{rewrite_frozen("b1", 5, 6)},
       {rewrite_block("b1", "abcdeXabcde")},
       {rewrite_block("b1", "abcde")},
       "INVALID_AGENT_OUTPUT",
       "上一版提案修改了选区外内容，无法继续调整"},
      {"kind changed",
       std::vector{rewrite_frozen("b1", 6, 11)},
       {eleven},
       {heading},
       "INVALID_AGENT_OUTPUT",
       "上一版提案修改了选区外内容，无法继续调整"},
      {"properties changed",
       std::vector{rewrite_frozen("b1", 6, 11)},
       {eleven},
       {other_properties},
       "INVALID_AGENT_OUTPUT",
       "上一版提案修改了选区外内容，无法继续调整"},
      {"start inside a character",
       std::vector{rewrite_frozen("b1", 4, 6)},
       {cjk},
       {cjk},
       "INVALID_TASK_SCOPE",
       "冻结选区起点无效"},
      {"end inside a character",
       std::vector{rewrite_frozen("b1", 3, 7)},
       {cjk},
       {cjk},
       "INVALID_TASK_SCOPE",
       "冻结选区终点无效"},
      {"end past the text",
       std::vector{rewrite_frozen("b1", 0, 12)},
       {eleven},
       {eleven},
       "INVALID_TASK_SCOPE",
       "冻结选区终点无效"},
      {"start past the text",
       std::vector{rewrite_frozen("b1", 12, 12)},
       {eleven},
       {eleven},
       "INVALID_TASK_SCOPE",
       "冻结选区起点无效"},
      {"end before start",
       std::vector{rewrite_frozen("b1", 6, 3)},
       {eleven},
       {eleven},
       "INVALID_TASK_SCOPE",
       "冻结选区终点无效"},
      {"character boundaries accepted",
       std::vector{rewrite_frozen("b1", 3, 12)},
       {cjk},
       {cjk},
       "",
       "",
       3,
       12},
      {"no frozen selection",
       std::nullopt,
       {eleven},
       {eleven},
       "INVALID_TASK_SCOPE",
       "精确选区任务缺少冻结选区"},
      {"counts differ",
       std::vector{rewrite_frozen("b1", 0, 1)},
       {eleven, rewrite_block("b2", "x")},
       {eleven, rewrite_block("b2", "x")},
       "INVALID_TASK_SCOPE",
       "精确选区与目标段落数量不匹配"},
      {"frozen id differs",
       std::vector{rewrite_frozen("b9", 0, 1)},
       {eleven},
       {eleven},
       "INVALID_TASK_SCOPE",
       "精确选区与目标段落不匹配"},
      {"working id differs",
       std::vector{rewrite_frozen("b1", 0, 1)},
       {eleven},
       {rewrite_block("b2", "Hello world")},
       "INVALID_TASK_SCOPE",
       "精确选区与目标段落不匹配"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    TaskScope scope;
    // Rows without a frozen selection leave the scope at its default, which is what the
    // missing-selection error needs.
    if (row.frozen) scope = rewrite_scope(*row.frozen);
    const auto targets = selection_targets_for_working_blocks(scope, row.base, row.working);
    if (row.code.empty()) {
      ASSERT_TRUE(targets.has_value()) << targets.error().message();
      ASSERT_EQ(targets->size(), 1U);
      // The target carries the working block, so a rewrite goes on from the proposed text and not
      // from the base.
      EXPECT_EQ((*targets)[0].block, row.working[0]);
      EXPECT_EQ((*targets)[0].start, row.start);
      EXPECT_EQ((*targets)[0].end, row.end);
    } else {
      ASSERT_FALSE(targets.has_value());
      EXPECT_EQ(targets.error().code(), row.code);
      EXPECT_EQ(targets.error().message(), row.message);
      EXPECT_EQ(targets.error().diagnostic_id(), std::nullopt);
    }
  }
}

TEST(RewriteTargets, SelectionStopsAtTheFirstFailingBlock) {
  const std::vector<Block> base = {rewrite_block("b1", "one"), rewrite_block("b2", "two")};
  const std::vector<Block> working = {rewrite_block("b1", "one", BlockKind::Quote),
                                      rewrite_block("b2", "two")};
  // Both blocks are wrong in different ways: the first changed its kind, and the second has a
  // range at 9 in a text of 3 bytes. Getting the first one's message shows that blocks are checked
  // one after the other, and that ranges are not all checked beforehand.
  const TaskScope scope = rewrite_scope({rewrite_frozen("b1", 0, 3), rewrite_frozen("b2", 9, 9)});
  const auto targets = selection_targets_for_working_blocks(scope, base, working);
  ASSERT_FALSE(targets.has_value());
  EXPECT_EQ(targets.error().message(), "上一版提案修改了选区外内容，无法继续调整");
}

// The range always starts at 0 and ends at the byte length of the working text: 11 for "one,
// longer", although the base has only 3 bytes. The second block is measured by its Markdown
// source, 4 asterisks plus two characters of 3 bytes, which makes 10, not by the 5 bytes of its
// content.
TEST(RewriteTargets, WholeBlocksCoverEachWorkingText) {
  Block with_markdown = rewrite_block("b2", "plain");
  with_markdown.markdown_source = "**冻结**";
  const std::vector<Block> base = {rewrite_block("b1", "one"), with_markdown};
  const std::vector<Block> working = {rewrite_block("b1", "one, longer"), with_markdown};
  const auto targets = full_block_targets_for_working_blocks(base, working).value();
  ASSERT_EQ(targets.size(), 2U);
  EXPECT_EQ(targets[0].block, working[0]);
  EXPECT_EQ(targets[0].start, 0U);
  EXPECT_EQ(targets[0].end, 11U);
  EXPECT_EQ(targets[1].end, 10U);
}

TEST(RewriteTargets, WholeBlockRefusals) {
  struct Row {
    std::string name;
    std::vector<Block> base;
    std::vector<Block> working;
    std::string code;
    std::string message;
  };
  const std::vector<Block> one = {rewrite_block("b1", "x")};
  Block other_properties = rewrite_block("b1", "x");
  other_properties.properties = core::model::BlockProperties(nlohmann::json{{"language", "c"}});
  // An empty list and differing counts give the same error as 513 blocks, one more than allowed.
  // The remaining rows keep the text and change the id, kind or properties. Changed text alone is
  // no reason to refuse, as the test above shows.
  const std::vector<Row> rows = {
      {"no blocks", {}, {}, "DOCUMENT_CONTEXT_TOO_LARGE", std::string(kRewriteTooLarge)},
      {"513 blocks", std::vector<Block>(513, one[0]), std::vector<Block>(513, one[0]),
       "DOCUMENT_CONTEXT_TOO_LARGE", std::string(kRewriteTooLarge)},
      {"3 base, 2 working", std::vector<Block>(3, one[0]), std::vector<Block>(2, one[0]),
       "DOCUMENT_CONTEXT_TOO_LARGE", std::string(kRewriteTooLarge)},
      {"paragraph became a heading",
       one,
       {rewrite_block("b1", "x", BlockKind::Heading2)},
       "INVALID_AGENT_OUTPUT",
       "上一版提案改变了段落结构，无法继续调整"},
      {"id changed",
       one,
       {rewrite_block("b2", "x")},
       "INVALID_AGENT_OUTPUT",
       "上一版提案改变了段落结构，无法继续调整"},
      {"properties changed",
       one,
       {other_properties},
       "INVALID_AGENT_OUTPUT",
       "上一版提案改变了段落结构，无法继续调整"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    const auto targets = full_block_targets_for_working_blocks(row.base, row.working);
    ASSERT_FALSE(targets.has_value());
    EXPECT_EQ(targets.error().code(), row.code);
    EXPECT_EQ(targets.error().message(), row.message);
    EXPECT_EQ(targets.error().diagnostic_id(), std::nullopt);
  }
}

TEST(RewriteTargets, WholeBlockTotalsAcceptTheExactLimits) {
  // 512 blocks of 500 four-byte characters: 256,000 characters, 1,024,000 bytes.
  std::string text;
  for (int i = 0; i < 500; ++i) text += "\U0001F600";
  std::vector<Block> blocks;
  // Each block has 500 characters of 4 bytes, so 2,000 bytes, and 512 of them reach the block
  // limit and the byte limit at once.
  for (int i = 0; i < 512; ++i) blocks.push_back(rewrite_block("b" + std::to_string(i), text));
  const auto at_limit = full_block_targets_for_working_blocks(blocks, blocks);
  ASSERT_TRUE(at_limit.has_value()) << at_limit.error().message();
  EXPECT_EQ(at_limit->size(), 512U);

  // Only the working side grows, by one letter, to 1,024,001 bytes in the same 512 blocks. The
  // base stays at the limit, so the refusal shows that the working text is what gets measured.
  std::vector<Block> over = blocks;
  over.back().content += "a";
  const auto refused = full_block_targets_for_working_blocks(blocks, over);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().code(), "DOCUMENT_CONTEXT_TOO_LARGE");
  EXPECT_EQ(refused.error().message(), kRewriteTooLarge);
}

}  // namespace
}  // namespace orvo::desktop::task_runtime
