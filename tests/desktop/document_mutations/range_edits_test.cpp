/*
 * Exercises the two edits that act on a run of blocks, cutting a selection and pasting Markdown
 * into one block, against documents seeded in a store. A request names its blocks by id together
 * with the content hashes and revision the caller last saw, plus the text to keep before and after
 * the edit point. Successful edits pass through expect_applied, and the resulting blocks, their
 * ids and the focused block are then compared. Refused edits pass through expect_refused with the
 * exact error code and message. Expected ids come from the seeded document, so the cases also show
 * which block keeps its identity.
 */
#include "desktop/document_mutations/range_edits.h"

#include <gtest/gtest.h>

#include "tests/desktop/document_mutations/mutation_test_support.h"

namespace orvo::desktop::document_mutations {
namespace {

using core::model::Block;
using core::model::BlockContent;
using core::model::BlockKind;
using core::model::Document;
using testing::code;
using testing::inline_of;
using testing::MutationTest;
using testing::paragraph;
using testing::table;

// Builds cut requests from a seeded document's own ids, hashes and revision, so a request is
// current unless a test alters it afterwards.
class RangeTest : public MutationTest {
 protected:
  // `from` and `count` index the seeded blocks unchecked, so their sum must not exceed the block
  // count. `before` is the text kept from the first selected block and `after` the text kept from
  // the last; both belong to the same block when `count` is 1.
  CutRequest cut(const Document& document, std::size_t from, std::size_t count, std::string before,
                 std::string after, std::optional<DocumentRangeReplacement> replacement = std::nullopt) {
    // The members are filled by position, and the two kept texts are neighbouring strings, so
    // swapping them would still compile.
    CutRequest request{document.id,      {}, {}, std::move(before), std::move(after), std::move(replacement),
                       document.revision};
    // Ids and hashes are pushed in step, because entry i of one list describes entry i of the
    // other.
    for (std::size_t i = from; i < from + count; ++i) {
      request.selected_block_ids.push_back(document.blocks[i].id);
      request.selected_expected_hashes.push_back(document.blocks[i].content_hash);
    }
    return request;
  }
  MutationResult applied_cut(const Document& document, const CutRequest& request) {
    return expect_applied(document, cut_blocks_in_repository(store(), request));
  }
};

TEST_F(RangeTest, CutWithoutReplacement) {
  {
    SCOPED_TRACE("part of one block");
    const Document document = seed({paragraph("A"), paragraph("hello world"), paragraph("C")});
    // The kept tail " world!" has a mark the seeded block lacks. The result "hello world!"
    // therefore shows that the kept texts are taken from the request, not sliced out of the stored
    // block.
    const MutationResult result = applied_cut(document, cut(document, 1, 1, "hello", " world!"));
    EXPECT_EQ(texts(result.document), (std::vector<std::string>{"A", "hello world!", "C"}));
    EXPECT_EQ(result.focus_block_id, document.blocks[1].id);
  }
  {
    SCOPED_TRACE("three whole blocks in the middle");
    const Document document =
        seed({paragraph("A"), paragraph("B"), paragraph("C"), paragraph("D"), paragraph("E")});
    const MutationResult result = applied_cut(document, cut(document, 1, 3, "", ""));
    EXPECT_EQ(texts(result.document), (std::vector<std::string>{"A", "E"}));
    // Nothing is kept of B, C and D, so no selected block survives and focus falls on the block
    // before the selection.
    EXPECT_EQ(result.focus_block_id, document.blocks[0].id);
  }
  {
    SCOPED_TRACE("whole blocks from the top");
    const Document document = seed({paragraph("A"), paragraph("B"), paragraph("C")});
    const MutationResult result = applied_cut(document, cut(document, 0, 2, "", ""));
    EXPECT_EQ(texts(result.document), (std::vector<std::string>{"C"}));
    // With no block before the selection, focus goes to the first one after it.
    EXPECT_EQ(result.focus_block_id, document.blocks[2].id);
  }
  {
    SCOPED_TRACE("every block");
    const Document document = seed({inline_of(BlockKind::Heading1, "A"), table(), paragraph("C")});
    const MutationResult result = applied_cut(document, cut(document, 0, 3, "", ""));
    // A document is never left without blocks: the first selected block stays under its id, but as
    // an empty paragraph and no longer a heading.
    ASSERT_EQ(result.document.blocks.size(), 1u);
    EXPECT_EQ(result.document.blocks[0].id, document.blocks[0].id);
    EXPECT_EQ(result.document.blocks[0].kind, BlockKind::Paragraph);
    EXPECT_EQ(result.document.blocks[0].content, "");
    EXPECT_EQ(result.focus_block_id, document.blocks[0].id);
  }
  {
    SCOPED_TRACE("from a heading's start into a list item");
    const Document document = seed({inline_of(BlockKind::Heading1, "Title"),
                                    inline_of(BlockKind::UnorderedListItem, "item tail", R"({"indent":2})")});
    const MutationResult result = applied_cut(document, cut(document, 0, 2, "", "tail"));
    ASSERT_EQ(result.document.blocks.size(), 1u);
    // The merged block takes its id from the first selected block, but its kind and properties
    // from the last, since the only text kept comes from there.
    EXPECT_EQ(result.document.blocks[0].id, document.blocks[0].id);
    EXPECT_EQ(result.document.blocks[0].kind, BlockKind::UnorderedListItem);
    EXPECT_EQ(result.document.blocks[0].content, "tail");
    EXPECT_EQ(properties(result.document.blocks[0]), R"({"indent":2})");
  }
  {
    SCOPED_TRACE("text kept in a code block stays raw code");
    const Document document = seed({code("let *x* = 1;\nnext", "rust"), paragraph("B")});
    // Here the kept text comes from the first block, so that block's kind and language survive.
    // The asterisks must stay literal, as code is not parsed for emphasis.
    const MutationResult result = applied_cut(document, cut(document, 0, 2, "let *x*", ""));
    EXPECT_EQ(result.document.blocks[0].kind, BlockKind::CodeBlock);
    EXPECT_EQ(result.document.blocks[0].content, "let *x*");
    EXPECT_EQ(std::get<core::rich_text::CodeContent>(*result.document.blocks[0].body).language, "rust");
  }
}

TEST_F(RangeTest, CutWithReplacement) {
  {
    SCOPED_TRACE("typing over a whole image");
    const Document document = seed(
        {inline_of(BlockKind::Image, "![i](a.png)", R"({"imageAlign":"left"})"), paragraph("tail text")});
    const MutationResult result =
        applied_cut(document, cut(document, 0, 2, "", " text", InlineText{"typed"}));
    ASSERT_EQ(result.document.blocks.size(), 1u);
    EXPECT_EQ(result.document.blocks[0].id, document.blocks[0].id);
    EXPECT_EQ(result.document.blocks[0].kind, BlockKind::Paragraph);
    EXPECT_EQ(result.document.blocks[0].content, "typed text");
    EXPECT_EQ(properties(result.document.blocks[0]), "{}");
  }
  {
    SCOPED_TRACE("paragraph break inside a checked to-do");
    const Document document = seed({inline_of(BlockKind::Todo, "abcd", R"({"checked":true})")});
    // Keeping "ab" and "d" removes "c" and splits the item there. The first half stays checked;
    // the new half is also a to-do but starts unchecked, and takes the focus.
    const MutationResult result = applied_cut(document, cut(document, 0, 1, "ab", "d", ParagraphBreak{}));
    ASSERT_EQ(result.document.blocks.size(), 2u);
    EXPECT_EQ(result.document.blocks[0].content, "ab");
    EXPECT_EQ(properties(result.document.blocks[0]), R"({"checked":true})");
    EXPECT_EQ(result.document.blocks[1].kind, BlockKind::Todo);
    EXPECT_EQ(result.document.blocks[1].content, "d");
    EXPECT_EQ(properties(result.document.blocks[1]), R"({"checked":false})");
    EXPECT_EQ(result.focus_block_id, result.document.blocks[1].id);
  }
  {
    SCOPED_TRACE("three pasted paragraphs between head and tail");
    const Document document =
        seed({paragraph("A"), paragraph("head-x"), paragraph("y-tail"), paragraph("Z")});
    // Kept head and tail stay separate blocks around the pasted ones instead of merging with "one"
    // or "three". Focus lands on the last pasted block, "three" at index 4, not on the tail.
    const MutationResult result = applied_cut(
        document, cut(document, 1, 2, "head", "tail", StructuredMarkdown{"one\n\ntwo\n\nthree\n"}));
    EXPECT_EQ(texts(result.document),
              (std::vector<std::string>{"A", "head", "one", "two", "three", "tail", "Z"}));
    EXPECT_EQ(result.document.blocks[1].id, document.blocks[1].id);
    EXPECT_EQ(result.focus_block_id, result.document.blocks[4].id);
  }
  {
    SCOPED_TRACE("pasted over a selection from the first block's start");
    const Document document = seed({paragraph("abc"), paragraph("def")});
    // With both kept texts empty, no blank paragraph is left around the paste, and the first
    // pasted block takes over the first selected block's id.
    const MutationResult result =
        applied_cut(document, cut(document, 0, 2, "", "", StructuredMarkdown{"# Title\n\n- item\n"}));
    EXPECT_EQ(kinds(result.document),
              (std::vector<BlockKind>{BlockKind::Heading1, BlockKind::UnorderedListItem}));
    EXPECT_EQ(result.document.blocks[0].id, document.blocks[0].id);
    EXPECT_EQ(result.focus_block_id, result.document.blocks[1].id);
  }
}

// Several requests break more than one rule, so the expected code also fixes which check runs
// first.
TEST_F(RangeTest, CutChecksInOrder) {
  const Document document = seed({paragraph("A"), table(), paragraph("C"), paragraph("D")});
  auto mismatch = cut(document, 0, 2, "", "");
  mismatch.selected_expected_hashes.pop_back();
  // The unknown document id must not surface as an error of its own: the malformed lists are
  // refused before it matters. The empty selection below is given the same id for the same reason.
  mismatch.document_id = "no-such-document";
  auto none = cut(document, 0, 0, "", "");
  none.document_id = "no-such-document";
  // The ids become C then A, so the last selected block stands before the first in the document.
  auto backwards = cut(document, 2, 1, "", "");
  backwards.selected_block_ids.push_back(document.blocks[0].id);
  backwards.selected_expected_hashes.push_back(document.blocks[0].content_hash);
  // The ids become A then C, leaving out the table that lies between them.
  auto skipped = cut(document, 0, 1, "", "");
  skipped.selected_block_ids.push_back(document.blocks[2].id);
  skipped.selected_expected_hashes.push_back(document.blocks[2].content_hash);
  // D is sent with A's hash: a real hash, but of another block's content.
  auto stale = cut(document, 2, 2, "", "");
  stale.selected_expected_hashes[1] = document.blocks[0].content_hash;
  // Only the last id is unknown; its hash and the first entry stay valid.
  auto missing = cut(document, 0, 2, "", "");
  missing.selected_block_ids[1] = "missing";
  struct Case {
    std::string_view name;
    CutRequest request;
    std::string_view code;
    std::string_view message;
  };
  // A table can't be cut through, so text may not be kept from it whether it is the first selected
  // block, the last, or the only one with Markdown to insert.
  const Case cases[] = {
      {"no block", none, "INVALID_BLOCK_RANGE", "文档选区无效，请重新选择"},
      {"length mismatch", mismatch, "INVALID_BLOCK_RANGE", "文档选区无效，请重新选择"},
      {"missing last", missing, "BLOCK_NOT_FOUND", "目标段落不存在"},
      {"last before first", backwards, "INVALID_BLOCK_RANGE", "文档选区顺序无效，请重新选择"},
      {"skipped block", skipped, "STALE_BLOCK_RANGE", "所选段落已变化，未执行剪切"},
      {"stale hash", stale, "STALE_BLOCK_RANGE", "所选段落已变化，未执行剪切"},
      {"text kept before in a table", cut(document, 1, 2, "a", ""), "INVALID_ATOMIC_BLOCK_RANGE",
       "表格、分隔线或附件必须作为完整内容选择"},
      {"text kept after in a table", cut(document, 0, 2, "", "b"), "INVALID_ATOMIC_BLOCK_RANGE",
       "表格、分隔线或附件必须作为完整内容选择"},
      {"markdown head in a table", cut(document, 1, 1, "x", "", StructuredMarkdown{"p"}),
       "INVALID_ATOMIC_BLOCK_RANGE", "表格、分隔线或附件必须作为完整内容选择"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    expect_refused(
        document, [&] { return cut_blocks_in_repository(store(), c.request); }, c.code, c.message);
  }
  // A selection holding the whole table is accepted.
  const MutationResult result = applied_cut(document, cut(document, 0, 3, "A", "C"));
  // The table lies strictly inside the selection and nothing is kept of it, so the kept "A" and
  // "C" join. The request still carries the seeded revision and hashes, after nine refusals.
  EXPECT_EQ(texts(result.document), (std::vector<std::string>{"AC", "D"}));
}

// Splitting a code block with a paragraph break or pasted Markdown is refused, although a cut
// without a replacement may keep part of one.
TEST_F(RangeTest, CodeBlocksOnTheInlineRoutesAreRefused) {
  const Document document = seed({code("a\nb"), paragraph("p")});
  // Both alternatives are wrapped in the variant type because a braced list in a range-for needs a
  // single element type.
  for (const DocumentRangeReplacement& replacement :
       {DocumentRangeReplacement{ParagraphBreak{}}, DocumentRangeReplacement{StructuredMarkdown{"x"}}}) {
    expect_refused(
        document,
        [&] { return cut_blocks_in_repository(store(), cut(document, 0, 1, "a", "b", replacement)); },
        "INVALID_BLOCK", "段落内容无效，请调整后重试");
  }
}

// Wherever the caret stands, text after the paste becomes a paragraph; only text kept before it
// remains a heading. At the start there is no such text, so no empty heading is left and "Title"
// itself turns into a paragraph.
TEST_F(RangeTest, PasteIntoAHeading) {
  struct Case {
    std::string_view name;
    std::string before;
    std::string after;
    std::vector<BlockKind> kinds;
    std::vector<std::string> texts;
    // Index of the last pasted block, "two": 1 when no head is kept, 2 when one is.
    std::size_t focus;
    bool keeps_id_on_head;
  };
  const Case cases[] = {
      {"start",
       "",
       "Title",
       {BlockKind::Paragraph, BlockKind::Paragraph, BlockKind::Paragraph},
       {"one", "two", "Title"},
       1,
       true},
      {"middle",
       "Ti",
       "tle",
       {BlockKind::Heading1, BlockKind::Paragraph, BlockKind::Paragraph, BlockKind::Paragraph},
       {"Ti", "one", "two", "tle"},
       2,
       true},
      {"end",
       "Title",
       "",
       {BlockKind::Heading1, BlockKind::Paragraph, BlockKind::Paragraph},
       {"Title", "one", "two"},
       2,
       true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Seeded anew for each case, since a successful paste changes the blocks and makes the old
    // hash and revision stale.
    const Document document = seed({inline_of(BlockKind::Heading1, "Title")});
    const Block& block = document.blocks[0];
    const MutationResult result = expect_applied(
        document, paste_markdown_in_repository(store(), {document.id, block.id, c.before, "one\n\ntwo\n",
                                                         c.after, block.content_hash, document.revision}));
    EXPECT_EQ(kinds(result.document), c.kinds);
    EXPECT_EQ(texts(result.document), c.texts);
    EXPECT_EQ(result.document.blocks[0].id, block.id);
    EXPECT_EQ(result.focus_block_id, result.document.blocks[c.focus].id);
  }
}

TEST_F(RangeTest, PasteCases) {
  {
    SCOPED_TRACE("one paragraph into a checked to-do");
    const Document document = seed({inline_of(BlockKind::Todo, "abcd", R"({"checked":true})")});
    const Block& block = document.blocks[0];
    // Even a single pasted paragraph becomes a block of its own rather than joining "ab" or "cd".
    // As with a paragraph break, the split-off tail starts unchecked.
    const MutationResult result = expect_applied(
        document, paste_markdown_in_repository(store(), {document.id, block.id, "ab", "pasted", "cd",
                                                         block.content_hash, document.revision}));
    EXPECT_EQ(texts(result.document), (std::vector<std::string>{"ab", "pasted", "cd"}));
    EXPECT_EQ(properties(result.document.blocks[0]), R"({"checked":true})");
    EXPECT_EQ(properties(result.document.blocks[2]), R"({"checked":false})");
    EXPECT_EQ(result.focus_block_id, result.document.blocks[1].id);
  }
  {
    SCOPED_TRACE("one block at the start focuses the block itself");
    const Document document = seed({paragraph("abc")});
    const Block& block = document.blocks[0];
    // Nothing is kept on either side, so the code block replaces the paragraph in place, and the
    // id to focus is the original one.
    const MutationResult result = expect_applied(
        document, paste_markdown_in_repository(store(), {document.id, block.id, "", "```\ncode\n```\n", "",
                                                         block.content_hash, document.revision}));
    EXPECT_EQ(kinds(result.document), (std::vector<BlockKind>{BlockKind::CodeBlock}));
    EXPECT_EQ(result.focus_block_id, block.id);
  }
  {
    SCOPED_TRACE("blank Markdown inserts one empty paragraph");
    const Document document = seed({paragraph("ab")});
    const Block& block = document.blocks[0];
    // The second, empty text is the pasted paragraph, not a tail: an empty `after` adds no block.
    const MutationResult result = expect_applied(
        document, paste_markdown_in_repository(store(), {document.id, block.id, "a", "  \n\n", "",
                                                         block.content_hash, document.revision}));
    EXPECT_EQ(texts(result.document), (std::vector<std::string>{"a", ""}));
  }
  // The second block exists to lend a well-formed but wrong hash to the stale-content case below.
  const Document document = seed({paragraph("ab"), paragraph("c")});
  const Block& block = document.blocks[0];
  expect_refused(
      document,
      [&] {
        return paste_markdown_in_repository(
            store(), {document.id, "missing", "a", "x", "b", block.content_hash, document.revision});
      },
      "BLOCK_NOT_FOUND", "目标段落不存在");
  expect_refused(
      document,
      [&] {
        return paste_markdown_in_repository(store(), {document.id, block.id, "a", "x", "b",
                                                      document.blocks[1].content_hash, document.revision});
      },
      "INVALID_CHANGE", "文档内容已发生变化或数据无效，请刷新后重试。");
  expect_refused(
      document,
      [&] {
        // The explicit length is needed, because building the string from the literal alone would
        // stop at the NUL and paste a plain "x".
        return paste_markdown_in_repository(store(), {document.id, block.id, "a", std::string("x\0y", 3), "b",
                                                      block.content_hash, document.revision});
      },
      "MARKDOWN_PASTE_FAILED", "Markdown 内容无法粘贴，请检查格式后重试");
}

}  // namespace
}  // namespace orvo::desktop::document_mutations
