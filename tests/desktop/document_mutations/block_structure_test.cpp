/*
 * Exercises the repository-level block edits (split, backward merge, move, delete, insert and
 * Mermaid insert) against a seeded store, checking the resulting blocks, their properties and the
 * block that gets focus. A test seeds a document and builds each request from its ids, content
 * hashes and revision. The outcome goes to expect_applied, while an edit that must be rejected is
 * passed as a lambda to expect_refused with its code and message. Hashes and revisions belong to
 * one snapshot, so a follow-up edit reads them from the document returned by the edit before it.
 */
#include "desktop/document_mutations/block_structure.h"

#include <gtest/gtest.h>

#include "tests/desktop/document_mutations/mutation_test_support.h"

namespace orvo::desktop::document_mutations {
namespace {

using core::model::Block;
using core::model::BlockContent;
using core::model::BlockKind;
using core::model::Document;
using testing::inline_of;
using testing::MutationTest;
using testing::paragraph;

TEST_F(MutationTest, SplitKeepsTheHeadAndMovesTheTailIntoANewBlock) {
  struct Case {
    std::string_view name;
    BlockContent block;
    std::string before;
    std::string after;
    BlockKind tail_kind;
    std::string_view head_properties;
    std::string_view tail_properties;
  };
  // The two texts come from the caller and need not add up to the stored source. The "code" row
  // seeds "x" but submits a whole function as the head, and the result must hold the submitted
  // text. Either side may be empty, as in the "start" and "end" rows, and still yields a block.
  const Case cases[] = {
      {"start", paragraph("abc"), "", "abc", BlockKind::Paragraph, "{}", "{}"},
      {"middle", paragraph("abc"), "a", "bc", BlockKind::Paragraph, "{}", "{}"},
      {"end", paragraph("abc"), "abc", "", BlockKind::Paragraph, "{}", "{}"},
      {"checked todo", inline_of(BlockKind::Todo, "ab", R"({"checked":true})"), "a", "b", BlockKind::Todo,
       R"({"checked":true})", R"({"checked":false})"},
      {"heading2", inline_of(BlockKind::Heading2, "ab", R"({"anchor":"x"})"), "a", "b", BlockKind::Paragraph,
       R"({"anchor":"x"})", R"({"anchor":"x"})"},
      {"ordinal", inline_of(BlockKind::OrderedListItem, "ab", R"({"ordinal":4})"), "a", "b",
       BlockKind::OrderedListItem, R"({"ordinal":4})", R"({"ordinal":4})"},
      // Code is stored as typed, line breaks and indentation included, whatever inline Markdown it resembles.
      {"code", testing::code("x", "python"), "def mean(xs):\n    return sum(xs) / len(xs)", "",
       BlockKind::CodeBlock, R"({"language":"python"})", R"({"language":"python"})"},
      {"code inside", testing::code("x"), "a = **b**\n", "[c](d)", BlockKind::CodeBlock, R"({"language":""})",
       R"({"language":""})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The neighbours fix the positions: with the split block at index 1, the head stays at 1, the
    // tail takes 2 and "last" moves from 2 to 3. A tail appended at the end of the document would
    // fail the check on index 3.
    const Document document = seed({paragraph("first"), c.block, paragraph("last")});
    const Block& block = document.blocks[1];
    const MutationResult result =
        expect_applied(document, split_block_in_repository(store(), {document.id, block.id, c.before, c.after,
                                                                     block.content_hash, document.revision}));
    ASSERT_EQ(result.document.blocks.size(), 4u);
    const Block& head = result.document.blocks[1];
    const Block& tail = result.document.blocks[2];
    EXPECT_EQ(head.id, block.id);
    EXPECT_EQ(head.kind, block.kind);
    EXPECT_EQ(head.markdown_source, c.before);
    EXPECT_EQ(properties(head), c.head_properties);
    EXPECT_EQ(tail.kind, c.tail_kind);
    EXPECT_EQ(tail.markdown_source, c.after);
    EXPECT_EQ(properties(tail), c.tail_properties);
    EXPECT_EQ(result.focus_block_id, tail.id);
    EXPECT_EQ(result.document.blocks[3].content, "last");
  }
}

// The first request has both an unknown id and a made-up hash "h" and must report the missing
// block, so the lookup decides before the hash matters. The second names a real block but sends
// the hash of its neighbour, which must end in the general INVALID_CHANGE.
TEST_F(MutationTest, SplitRefusals) {
  const Document document = seed({paragraph("ab"), testing::code("x")});
  const Block& block = document.blocks[0];
  expect_refused(
      document,
      [&] {
        return split_block_in_repository(store(), {document.id, "missing", "a", "b", "h", document.revision});
      },
      "BLOCK_NOT_FOUND", "目标段落不存在");
  expect_refused(
      document,
      [&] {
        return split_block_in_repository(
            store(), {document.id, block.id, "a", "b", document.blocks[1].content_hash, document.revision});
      },
      "INVALID_CHANGE", "文档内容已发生变化或数据无效，请刷新后重试。");
}

// The block count goes from 2 to 3 with the split, then back to 2 and 1 with two backward merges.
// Splitting at the end of the code leaves an empty code block at index 1 and pushes the seeded
// empty paragraph to index 2, so both have to be merged away to get back to the single code block.
TEST_F(MutationTest, SplitAndMergeKeepCodeAsCode) {
  const Document document = seed({testing::code("def mean(xs):", "python"), paragraph("")});
  const Block& code = document.blocks[0];
  const std::string text = "def mean(xs):\n    return sum(xs) / len(xs)";
  const MutationResult split = expect_applied(
      document, split_block_in_repository(
                    store(), {document.id, code.id, text, "", code.content_hash, document.revision}));
  ASSERT_EQ(split.document.blocks.size(), 3u);
  const Block& head = split.document.blocks[0];
  ASSERT_TRUE(head.body.has_value());
  EXPECT_EQ(head.markdown_source, text);
  EXPECT_EQ(properties(head), R"({"language":"python"})");
  // Backspace in the empty paragraph after the code merges it away and leaves the code as it was.
  const Block& empty = split.document.blocks[2];
  // The previous block here is the empty code tail at index 1, not the code with the text. A merge
  // only accepts the direct predecessor, so the paragraph cannot skip over the tail.
  const MutationResult merged =
      expect_applied(split.document,
                     merge_block_backward_in_repository(
                         store(), {document.id, empty.id, split.document.blocks[1].id, "", empty.content_hash,
                                   split.document.blocks[1].content_hash, split.document.revision}));
  ASSERT_EQ(merged.document.blocks.size(), 2u);
  // Here the empty code tail goes into the head. The head's id and hash may still come from the
  // split result because the merge in between did not touch that block, but the revision has to
  // come from the latest document.
  const MutationResult into_code = expect_applied(
      merged.document,
      merge_block_backward_in_repository(
          store(), {document.id, merged.document.blocks[1].id, head.id, "",
                    merged.document.blocks[1].content_hash, head.content_hash, merged.document.revision}));
  ASSERT_EQ(into_code.document.blocks.size(), 1u);
  EXPECT_EQ(into_code.document.blocks[0].kind, BlockKind::CodeBlock);
  EXPECT_EQ(into_code.document.blocks[0].markdown_source, text);
}

TEST_F(MutationTest, MergeJoinsTheSourcesWithoutASeparator) {
  const Document document =
      seed({paragraph("*x*y"), inline_of(BlockKind::Todo, "ab", R"({"checked":true})")});
  const MutationResult result = expect_applied(
      document,
      merge_block_backward_in_repository(
          store(), {document.id, document.blocks[1].id, document.blocks[0].id, "ab",
                    document.blocks[1].content_hash, document.blocks[0].content_hash, document.revision}));
  ASSERT_EQ(result.document.blocks.size(), 1u);
  EXPECT_EQ(result.document.blocks[0].kind, BlockKind::Paragraph);
  EXPECT_EQ(result.document.blocks[0].markdown_source, "*x*yab");
  EXPECT_EQ(result.document.blocks[0].content, "xyab");
  EXPECT_EQ(properties(result.document.blocks[0]), "{}");
  EXPECT_EQ(result.focus_block_id, document.blocks[0].id);
}

TEST_F(MutationTest, MergeRefusals) {
  const Document document = seed({paragraph("xy"), paragraph("ab"), paragraph("cd")});
  const Block& a = document.blocks[0];
  const Block& b = document.blocks[1];
  const Block& c = document.blocks[2];
  // The previous block's hash comes before the block's own hash in this struct, while the request
  // takes them the other way round. Both are strings, so a swap would compile and only show up as
  // a wrong refusal.
  struct Case {
    std::string block;
    std::string previous;
    std::string previous_hash;
    std::string hash;
    std::string_view code;
    std::string_view message;
  };
  // Rows two and three break adjacency with correct hashes: c does not precede a, which is first,
  // and a is two places above c. The last two rows use the adjacent pair a, b and spoil one hash
  // each. A wrong hash for the previous block gives STALE_BLOCK_HASH, a wrong one for the block
  // itself gives INVALID_CHANGE.
  const Case cases[] = {
      {"missing", a.id, a.content_hash, b.content_hash, "BLOCK_NOT_FOUND", "目标段落不存在"},
      {a.id, c.id, c.content_hash, a.content_hash, "STALE_BLOCK_POSITION", "前一个段落已变化，请重试"},
      {c.id, a.id, a.content_hash, c.content_hash, "STALE_BLOCK_POSITION", "前一个段落已变化，请重试"},
      {b.id, a.id, c.content_hash, b.content_hash, "STALE_BLOCK_HASH", "前一个段落已变化，请重试"},
      {b.id, a.id, a.content_hash, c.content_hash, "INVALID_CHANGE",
       "文档内容已发生变化或数据无效，请刷新后重试。"},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.code);
    expect_refused(
        document,
        [&] {
          return merge_block_backward_in_repository(
              store(), {document.id, k.block, k.previous, "ab", k.hash, k.previous_hash, document.revision});
        },
        k.code, k.message);
  }
}

// The target is the index the block has once the move is done, not a gap in the old order. Moving
// B from 1 to 3 takes it out, leaving A C D, and puts it at index 3, giving A C D B. Likewise A
// from 0 to 1 gives B A C D, where a gap reading would leave the order unchanged.
TEST_F(MutationTest, MoveTakesTheIndexAfterTheMove) {
  struct Case {
    std::size_t from;
    std::uint64_t target;
    std::vector<std::string> order;
  };
  const Case cases[] = {
      {1, 3, {"A", "C", "D", "B"}},
      {3, 0, {"D", "A", "B", "C"}},
      {0, 1, {"B", "A", "C", "D"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.target);
    // Seeding inside the loop gives each row the order A B C D again, since the expected orders do
    // not build on one another.
    const Document document = seed({paragraph("A"), paragraph("B"), paragraph("C"), paragraph("D")});
    const Block& block = document.blocks[c.from];
    const MutationResult result = expect_applied(
        document, move_block_in_repository(
                      store(), {document.id, block.id, block.content_hash, c.target, document.revision}));
    EXPECT_EQ(texts(result.document), c.order);
    EXPECT_EQ(result.focus_block_id, block.id);
  }
  const Document document = seed({paragraph("A"), paragraph("B"), paragraph("C"), paragraph("D")});
  const Block& b = document.blocks[1];
  struct Refusal {
    std::string block;
    std::string hash;
    std::uint64_t target;
    std::string_view code;
    std::string_view message;
  };
  // With four blocks the valid targets are 0 to 3, so 4 is the first one out of range. Target 1 is
  // where B already stands and is refused rather than applied as an empty change. The last row has
  // a valid target, 3, and only its hash is wrong.
  const Refusal refusals[] = {
      {"missing", b.content_hash, 0, "BLOCK_NOT_FOUND", "目标段落不存在"},
      {b.id, b.content_hash, 4, "INVALID_BLOCK_POSITION", "目标位置超出文档范围"},
      {b.id, b.content_hash, 1, "UNCHANGED_BLOCK_POSITION", "段落已位于目标位置"},
      {b.id, document.blocks[0].content_hash, 3, "INVALID_CHANGE",
       "文档内容已发生变化或数据无效，请刷新后重试。"},
  };
  for (const Refusal& r : refusals) {
    SCOPED_TRACE(r.code);
    expect_refused(
        document,
        [&] {
          return move_block_in_repository(store(),
                                          {document.id, r.block, r.hash, r.target, document.revision});
        },
        r.code, r.message);
  }
}

TEST_F(MutationTest, DeleteFocusesTheBlockAboveElseBelow) {
  struct Case {
    std::size_t index;
    // An index into the document before the deletion. Deleting A expects focus 1, which is B,
    // although B sits at index 0 afterwards.
    std::optional<std::size_t> focus;
  };
  for (const Case& c : {Case{0, 1}, Case{1, 0}, Case{2, 1}}) {
    SCOPED_TRACE(c.index);
    const Document document = seed({paragraph("A"), paragraph("B"), paragraph("C")});
    const Block& block = document.blocks[c.index];
    const MutationResult result = expect_applied(
        document,
        delete_block_in_repository(store(), {document.id, block.id, block.content_hash, document.revision}));
    EXPECT_EQ(result.document.blocks.size(), 2u);
    EXPECT_EQ(result.focus_block_id, document.blocks[*c.focus].id);
  }
  // A document must keep at least one block, so deleting its only block is refused even with the
  // right hash and revision. An unknown id in the same document still reports BLOCK_NOT_FOUND, so
  // the lookup comes before that rule.
  const Document only = seed({paragraph("A")});
  expect_refused(
      only,
      [&] {
        return delete_block_in_repository(
            store(), {only.id, only.blocks[0].id, only.blocks[0].content_hash, only.revision});
      },
      "INVALID_CHANGE", "文档内容已发生变化或数据无效，请刷新后重试。");
  expect_refused(
      only,
      [&] {
        return delete_block_in_repository(store(), {only.id, "missing", "h", only.revision});
      },
      "BLOCK_NOT_FOUND", "目标段落不存在");
}

TEST_F(MutationTest, InsertPutsAnEmptyBlockAfterTheAnchorOrFirst) {
  const Document document = seed({paragraph("A"), paragraph("B")});
  const MutationResult first = expect_applied(
      document, insert_block_in_repository(
                    store(), {document.id, std::nullopt, std::nullopt, document.revision, BlockKind::Todo}));
  EXPECT_EQ(first.document.blocks[0].kind, BlockKind::Todo);
  EXPECT_EQ(properties(first.document.blocks[0]), R"({"checked":false})");
  EXPECT_EQ(first.focus_block_id, first.document.blocks[0].id);
  const Document current = first.document;
  const Block& a = current.blocks[1];
  const MutationResult after = expect_applied(
      current, insert_block_in_repository(
                   store(), {current.id, a.id, a.content_hash, current.revision, BlockKind::ThematicBreak}));
  EXPECT_EQ(after.document.blocks[2].kind, BlockKind::ThematicBreak);
  const Document now = after.document;
  const Block& b = now.blocks[1];
  struct Case {
    std::optional<std::string> anchor;
    std::optional<std::string> hash;
    BlockKind kind;
    std::string_view code;
    std::string_view message;
  };
  const Case cases[] = {
      {b.id, std::nullopt, BlockKind::Paragraph, "INVALID_CHANGE",
       "文档内容已发生变化或数据无效，请刷新后重试。"},
      {std::nullopt, b.content_hash, BlockKind::Paragraph, "INVALID_CHANGE",
       "文档内容已发生变化或数据无效，请刷新后重试。"},
      {b.id, now.blocks[0].content_hash, BlockKind::Paragraph, "INVALID_CHANGE",
       "文档内容已发生变化或数据无效，请刷新后重试。"},
      {b.id, b.content_hash, BlockKind::Table, "INVALID_BLOCK", "请通过表格命令创建表格"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.message);
    expect_refused(
        now,
        [&] {
          return insert_block_in_repository(store(), {now.id, c.anchor, c.hash, now.revision, c.kind});
        },
        c.code, c.message);
  }
}

// The template's length is pinned, so an edit that changes its size has to be made here as well. A
// wrong anchor hash gives STALE_BLOCK_HASH, unlike the general insert, which answers
// INVALID_CHANGE.
TEST_F(MutationTest, MermaidBlockHoldsTheTemplate) {
  EXPECT_EQ(kMermaidTemplate.size(), 92u);
  const Document document = seed({paragraph("A"), paragraph("B")});
  const Block& a = document.blocks[0];
  expect_refused(
      document,
      [&] {
        return insert_mermaid_block_in_repository(
            store(), {document.id, "missing", a.content_hash, document.revision});
      },
      "BLOCK_NOT_FOUND", "插入位置已不存在");
  expect_refused(
      document,
      [&] {
        return insert_mermaid_block_in_repository(
            store(), {document.id, a.id, document.blocks[1].content_hash, document.revision});
      },
      "STALE_BLOCK_HASH", "插入位置已变化，请重试");
  const MutationResult result = expect_applied(
      document,
      insert_mermaid_block_in_repository(store(), {document.id, a.id, a.content_hash, document.revision}));
  const Block& mermaid = result.document.blocks[1];
  EXPECT_EQ(result.focus_block_id, mermaid.id);
  EXPECT_EQ(mermaid.kind, BlockKind::CodeBlock);
  EXPECT_EQ(mermaid.content, kMermaidTemplate);
  EXPECT_EQ(mermaid.markdown_source, kMermaidTemplate);
  // The extra parentheses are needed because the preprocessor would otherwise split the braced
  // initializer at its comma and pass EXPECT_EQ too many arguments.
  EXPECT_EQ(std::get<core::rich_text::CodeContent>(*mermaid.body),
            (core::rich_text::CodeContent{std::string(kMermaidTemplate), "mermaid"}));
  EXPECT_EQ(properties(mermaid), R"({"language":"mermaid"})");
}

}  // namespace
}  // namespace orvo::desktop::document_mutations
