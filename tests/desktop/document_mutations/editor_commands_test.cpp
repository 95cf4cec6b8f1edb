#include "desktop/document_mutations/editor_commands.h"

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
using testing::thematic_break;

// Adds two helpers to the shared fixture: entries builds a selection from a snapshot, and run
// sends it with that snapshot's id and revision.
class EditorCommandTest : public MutationTest {
 protected:
  // Entries for blocks [from, from + count) with their current hashes and sources.
  static std::vector<EditorSelectionBlockInput> entries(const Document& document, std::size_t from,
                                                        std::size_t count) {
    // The range is not checked, so from + count must not exceed the number of blocks. Unaltered
    // entries describe the stored state exactly, which is why ReplaceMarkdownSources with them
    // counts as no change.
    std::vector<EditorSelectionBlockInput> out;
    for (std::size_t i = from; i < from + count; ++i) {
      const Block& block = document.blocks[i];
      out.push_back({block.id, block.content_hash, editor_source(block)});
    }
    return out;
  }
  // The revision comes from the document argument, so it must be the latest snapshot, even when
  // the selection is deliberately wrong.
  MutationOutcome run(const Document& document, const std::vector<EditorSelectionBlockInput>& selection,
                      const BlockEditorCommand& command) {
    return apply_editor_command_in_repository(store(), document.id, selection, command, document.revision);
  }
};

TEST_F(EditorCommandTest, RefusalsLeaveTheDocumentAndChangeLogAlone) {
  // The cases address these blocks by index: 0 to 2 are paragraphs, 3 the table, 4 the code, 5 the
  // break, 6 and 7 the images and 8 the heading.
  const Document document =
      seed({paragraph("p0"), paragraph("p1"), paragraph("p2"), table(), code("x = 1", "py"), thematic_break(),
            inline_of(BlockKind::Image, "![i](a.png)"), inline_of(BlockKind::Image, "![j](b.png)"),
            inline_of(BlockKind::Heading2, "h")});
  // Blocks 0 and 2 without block 1: both entries are correct on their own, but a selection has to
  // be contiguous.
  auto skipped = entries(document, 0, 1);
  skipped.push_back(entries(document, 2, 1).front());
  auto stale_hash = entries(document, 0, 2);
  stale_hash[1].expected_hash = document.blocks[0].content_hash;
  // The explicit length 3 keeps the NUL byte inside the string; without it construction would stop
  // after "a". The first entry stays valid, so the refusal also shows that a bad later entry
  // rejects the whole selection.
  auto bad_text = entries(document, 0, 2);
  bad_text[1].markdown_source = std::string("a\0b", 3);
  // Two entries starting at block 8, the last one, would need a block 9. The second entry is block
  // 0, which does not match either, yet the expected code is the one for an invalid range, so the
  // length is checked before the entries are compared.
  auto past_end = entries(document, 8, 1);
  past_end.push_back(entries(document, 0, 1).front());
  auto unknown = entries(document, 0, 1);
  unknown[0].block_id = "missing";
  struct Case {
    std::string_view name;
    std::vector<EditorSelectionBlockInput> selection;
    BlockEditorCommand command;
    std::string_view code;
    std::string_view message;
  };
  // Several rows settle which rule answers first. An image layout on the table gets the table
  // refusal, not INVALID_IMAGE_LAYOUT. Layout names are case-sensitive: "Center" is refused, while
  // "center" is accepted in the image test further down. An image layout also needs exactly one
  // image, so two valid images are refused too.
  const std::vector<Case> cases = {
      {"empty", {}, ReplaceMarkdownSources{}, "INVALID_EDITOR_SELECTION", "没有可修改的所选内容"},
      {"unknown first block", unknown, ReplaceMarkdownSources{}, "BLOCK_NOT_FOUND", "目标段落不存在"},
      {"past the end", past_end, ReplaceMarkdownSources{}, "INVALID_EDITOR_SELECTION",
       "所选段落范围无效，请重新选择"},
      {"skipped block", skipped, ReplaceMarkdownSources{}, "STALE_EDITOR_SELECTION",
       "所选段落已变化，未执行格式修改"},
      {"stale hash", stale_hash, ReplaceMarkdownSources{}, "STALE_EDITOR_SELECTION",
       "所选段落已变化，未执行格式修改"},
      {"table", entries(document, 2, 2), ReplaceMarkdownSources{}, "UNSUPPORTED_EDITOR_SELECTION",
       "表格与普通段落不能一起转换样式"},
      {"table image layout", entries(document, 3, 1), SetImageLayout{"left", "small"},
       "UNSUPPORTED_EDITOR_SELECTION", "表格与普通段落不能一起转换样式"},
      {"kind table", entries(document, 0, 1), SetBlockKind{BlockKind::Table}, "INVALID_BLOCK_KIND",
       "该 Markdown 类型只能通过插入命令创建"},
      {"kind break", entries(document, 0, 1), SetBlockKind{BlockKind::ThematicBreak}, "INVALID_BLOCK_KIND",
       "该 Markdown 类型只能通过插入命令创建"},
      {"kind image", entries(document, 0, 1), SetBlockKind{BlockKind::Image}, "INVALID_BLOCK_KIND",
       "该 Markdown 类型只能通过插入命令创建"},
      {"kind file", entries(document, 0, 1), SetBlockKind{BlockKind::FileReference}, "INVALID_BLOCK_KIND",
       "该 Markdown 类型只能通过插入命令创建"},
      {"inline format on code", entries(document, 4, 1), ReplaceMarkdownSources{},
       "UNSUPPORTED_EDITOR_SELECTION", "代码块或分隔线不能应用行内格式"},
      {"inline format on break", entries(document, 5, 1), ReplaceMarkdownSources{},
       "UNSUPPORTED_EDITOR_SELECTION", "代码块或分隔线不能应用行内格式"},
      {"indent by two", entries(document, 0, 1), IndentList{2}, "INVALID_LIST_SELECTION",
       "只有列表内容可以调整层级"},
      {"indent a paragraph", entries(document, 0, 1), IndentList{1}, "INVALID_LIST_SELECTION",
       "只有列表内容可以调整层级"},
      {"layout Center", entries(document, 6, 1), SetImageLayout{"Center", "small"}, "INVALID_IMAGE_LAYOUT",
       "图片布局参数无效"},
      {"layout size", entries(document, 6, 1), SetImageLayout{"left", "huge"}, "INVALID_IMAGE_LAYOUT",
       "图片布局参数无效"},
      {"layout two images", entries(document, 6, 2), SetImageLayout{"left", "small"}, "INVALID_IMAGE_LAYOUT",
       "图片布局参数无效"},
      {"layout paragraph", entries(document, 0, 1), SetImageLayout{"left", "small"}, "INVALID_IMAGE_LAYOUT",
       "图片布局参数无效"},
      {"merge with break", entries(document, 4, 2), MergeAsCodeBlock{}, "UNSUPPORTED_EDITOR_SELECTION",
       "表格或分隔线不能合并为代码块"},
      {"unchanged heading", entries(document, 8, 1), SetBlockKind{BlockKind::Heading2},
       "UNCHANGED_EDITOR_SELECTION", "所选内容已经是目标格式"},
      {"unchanged sources", entries(document, 0, 3), ReplaceMarkdownSources{}, "UNCHANGED_EDITOR_SELECTION",
       "所选内容已经是目标格式"},
      {"invalid second text", bad_text, ReplaceMarkdownSources{}, "INVALID_BLOCK",
       "段落内容无效，请调整后重试"},
  };
  // All rows share one snapshot, which works only while a refusal leaves the stored revision and
  // hashes as they were.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    expect_refused(
        document, [&] { return run(document, c.selection, c.command); }, c.code, c.message);
  }
  // The empty selection is refused before the document is even looked up.
  expect_refused(
      document,
      [&] {
        return apply_editor_command_in_repository(store(), "no-such-document", {}, MergeAsCodeBlock{}, 0);
      },
      "INVALID_EDITOR_SELECTION", "没有可修改的所选内容");
}

TEST_F(EditorCommandTest, SetBlockKindTakesTheTargetKindsDefaults) {
  const Document document =
      seed({inline_of(BlockKind::OrderedListItem, "o", R"({"indent":2,"ordinal":5})"),
            inline_of(BlockKind::Todo, "t", R"({"checked":true})"), paragraph("p"), thematic_break()});
  struct Case {
    std::size_t index;
    BlockKind kind;
    std::string_view properties;
    std::string_view content;
  };
  const Case cases[] = {
      {0, BlockKind::UnorderedListItem, R"({"indent":2})", "o"},
      {1, BlockKind::Paragraph, "{}", "t"},
      {2, BlockKind::OrderedListItem, R"({"ordinal":1})", "p"},
      {3, BlockKind::Paragraph, "{}", ""},
  };
  // Each applied edit yields a new revision, so the rows run on the result of the row before.
  // Their indices stay valid because none of these conversions adds or removes a block.
  Document current = document;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.index);
    auto selection = entries(current, c.index, 1);
    // A thematic break has no text to carry over. The submitted source must be dropped, leaving
    // the new paragraph empty.
    selection[0].markdown_source = c.index == 3 ? "ignored" : selection[0].markdown_source;
    const MutationResult result = expect_applied(current, run(current, selection, SetBlockKind{c.kind}));
    const Block& block = result.document.blocks[c.index];
    EXPECT_EQ(block.kind, c.kind);
    EXPECT_EQ(properties(block), c.properties);
    EXPECT_EQ(block.content, c.content);
    EXPECT_EQ(result.focus_block_id, block.id);
    current = result.document;
  }
}

// Converting several blocks to code folds them into the first, which keeps its id: "a" and "b"
// become "a\nb". The third block is outside the selection and only moves up from index 2 to 1.
TEST_F(EditorCommandTest, CodeBlockKindJoinsTheSourcesAndDeletesTheRest) {
  const Document document = seed({paragraph("a"), paragraph("b"), paragraph("c")});
  const MutationResult result =
      expect_applied(document, run(document, entries(document, 0, 2), SetBlockKind{BlockKind::CodeBlock}));
  ASSERT_EQ(result.document.blocks.size(), 2u);
  EXPECT_EQ(result.document.blocks[0].id, document.blocks[0].id);
  EXPECT_EQ(result.document.blocks[0].kind, BlockKind::CodeBlock);
  EXPECT_EQ(result.document.blocks[0].content, "a\nb");
  EXPECT_EQ(result.document.blocks[1].id, document.blocks[2].id);
  EXPECT_EQ(result.focus_block_id, document.blocks[0].id);
}

// Losing the language counts as a change, so the first merge of a single "rust" block is applied.
// The second finds one code block without a language, has nothing left to do and is refused as
// unchanged.
TEST_F(EditorCommandTest, MergeOfOneCodeBlockDropsItsLanguage) {
  const Document document = seed({code("x", "rust")});
  const MutationResult result =
      expect_applied(document, run(document, entries(document, 0, 1), MergeAsCodeBlock{}));
  EXPECT_EQ(properties(result.document.blocks[0]), R"({"language":""})");
  EXPECT_EQ(result.document.blocks[0].content, "x");
  const Document plain = result.document;
  expect_refused(
      plain, [&] { return run(plain, entries(plain, 0, 1), MergeAsCodeBlock{}); },
      "UNCHANGED_EDITOR_SELECTION", "所选内容已经是目标格式");
}

// The version shows which blocks were written: seeded blocks start at 1 and a write raises it to
// 2. All three are selected, but only the one whose source differs is stored again.
TEST_F(EditorCommandTest, ReplaceMarkdownSourcesWritesOnlyChangedBlocks) {
  const Document document = seed({paragraph("a"), paragraph("b"), paragraph("c")});
  auto selection = entries(document, 0, 3);
  selection[1].markdown_source = "**b**";
  const MutationResult result = expect_applied(document, run(document, selection, ReplaceMarkdownSources{}));
  EXPECT_EQ(result.document.blocks[0].version, 1);
  EXPECT_EQ(result.document.blocks[1].version, 2);
  EXPECT_EQ(result.document.blocks[1].markdown_source, "**b**");
  EXPECT_EQ(result.document.blocks[2].version, 1);
}

// A missing indent counts as level 0, so one step deeper gives 1, and 3 becomes 4. Stepping back
// from 1 to 0 removes the key instead of storing a zero, hence "{}". A block already at the limit
// does not make the command fail as long as others move.
TEST_F(EditorCommandTest, IndentListMovesLevelsWithinZeroToSix) {
  const Document document = seed({inline_of(BlockKind::UnorderedListItem, "a"),
                                  inline_of(BlockKind::UnorderedListItem, "b", R"({"indent":3})"),
                                  inline_of(BlockKind::Todo, "c", R"({"checked":false,"indent":6})")});
  const MutationResult deeper =
      expect_applied(document, run(document, entries(document, 0, 3), IndentList{1}));
  EXPECT_EQ(properties(deeper.document.blocks[0]), R"({"indent":1})");
  EXPECT_EQ(properties(deeper.document.blocks[1]), R"({"indent":4})");
  EXPECT_EQ(deeper.document.blocks[2].version, 1);  // level 6 stays: two operations
  const Document current = deeper.document;
  const MutationResult shallower =
      expect_applied(current, run(current, entries(current, 0, 1), IndentList{-1}));
  EXPECT_EQ(properties(shallower.document.blocks[0]), "{}");
}

// The same layout sent twice is applied both times, whereas the kind, merge and source commands
// refuse a selection that is already in the target state.
TEST_F(EditorCommandTest, ImageLayoutIsWrittenEvenWhenUnchanged) {
  const Document document = seed({inline_of(BlockKind::Image, "![i](a.png)")});
  const MutationResult first =
      expect_applied(document, run(document, entries(document, 0, 1), SetImageLayout{"center", "full"}));
  EXPECT_EQ(properties(first.document.blocks[0]), R"({"imageAlign":"center","imageSize":"full"})");
  const Document current = first.document;
  expect_applied(current, run(current, entries(current, 0, 1), SetImageLayout{"center", "full"}));
}

// Only the checked flag changes, and the indent next to it survives. The call takes a single block
// with its text and hash instead of a selection.
TEST_F(EditorCommandTest, TodoCheckboxKeepsPropertiesAndLeavesTheHashToTheStore) {
  const Document document =
      seed({inline_of(BlockKind::Todo, "t", R"({"checked":false,"indent":1})"), paragraph("p")});
  const Block& todo = document.blocks[0];
  const MutationResult result = expect_applied(
      document, set_todo_checked_in_repository(
                    store(), {document.id, todo.id, "t", true, todo.content_hash, document.revision}));
  EXPECT_EQ(properties(result.document.blocks[0]), R"({"checked":true,"indent":1})");
  EXPECT_EQ(result.focus_block_id, todo.id);
  const Document current = result.document;
  struct Case {
    std::string block_id;
    std::string hash;
    std::string_view code;
    std::string_view message;
  };
  const Case cases[] = {
      {"missing", todo.content_hash, "BLOCK_NOT_FOUND", "目标段落不存在"},
      {current.blocks[1].id, current.blocks[1].content_hash, "INVALID_BLOCK_KIND",
       "只有待办段落可以切换完成状态"},
      {todo.id, todo.content_hash, "INVALID_CHANGE", "文档内容已发生变化或数据无效，请刷新后重试。"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.code);
    expect_refused(
        current,
        [&] {
          return set_todo_checked_in_repository(
              store(), {current.id, c.block_id, "t", false, c.hash, current.revision});
        },
        c.code, c.message);
  }
}

}  // namespace
}  // namespace orvo::desktop::document_mutations
