/*
 * These tests pin how the shared frame of document mutations refuses and records a change, and
 * which block content its two content builders produce. The fixture tests seed a document, run one
 * command with ids, a hash and a revision taken from or deliberately differing from that document,
 * then check the outcome against the stored state and the change log. The content tests need no
 * store: they call the builders directly and compare codes, messages and exact JSON. User-visible
 * messages are compared word for word, so rewording one means changing it here too.
 */
#include "desktop/document_mutations/frame.h"

#include <gtest/gtest.h>

#include "core/model/block_content.h"
#include "desktop/document_mutations/block_structure.h"
#include "tests/desktop/document_mutations/mutation_test_support.h"

namespace orvo::desktop::document_mutations {
namespace {

using core::model::Block;
using core::model::BlockContent;
using core::model::BlockKind;
using core::model::Document;
using testing::MutationTest;
using testing::paragraph;

// The document is stored at 7 while the request names 6; block id and hash are correct, so the
// revision alone causes the refusal, and both numbers must appear in the message.
TEST_F(MutationTest, StaleRevisionIsRefusedWithBothRevisions) {
  const Document document = seed({paragraph("a")}, 7);
  expect_refused(
      document,
      [&] {
        return delete_block_in_repository(
            store(), {document.id, document.blocks[0].id, document.blocks[0].content_hash, 6});
      },
      "REVISION_CONFLICT", "文档已变化：预期 revision 6，当前为 7");
}

// The seeded document is not the target; it serves to show that the failed command left existing
// data and the change log untouched.
TEST_F(MutationTest, MissingDocumentIsNotFoundBeforeAnyOtherCheck) {
  const Document document = seed({paragraph("a")});
  expect_refused(
      document,
      [&] {
        return delete_block_in_repository(store(), {"no-such-document", "no-such-block", "h", 3});
      },
      "NOT_FOUND", "找不到目标文档或内容，请刷新后重试。");
}

TEST_F(MutationTest, HumanChangeRecordsOneChangeSetOfThePerson) {
  const Document document = seed({paragraph("a"), paragraph("b")});
  const MutationResult result = expect_applied(
      document, delete_block_in_repository(store(), {document.id, document.blocks[1].id,
                                                     document.blocks[1].content_hash, document.revision}));
  EXPECT_EQ(result.focus_block_id, document.blocks[0].id);
  // The store is new for this test, so a count of 1 also shows that seeding writes no row to the
  // change log and the deletion writes exactly one.
  EXPECT_EQ(changes(), "1");
  const std::string where = " FROM changesets WHERE change_id = '" + result.change_id + "'";
  // Extracting the path '$' unwraps the stored JSON string, so the comparison is with human
  // without its quotes.
  EXPECT_EQ(changeset_value("SELECT json_extract(actor, '$')" + where), "human");
  EXPECT_EQ(changeset_value("SELECT task_id" + where), "<null>");
  EXPECT_EQ(changeset_value("SELECT device_id" + where), store().bootstrap_state().device_id);
  // The base is the revision the change was made on: the seed's 3, not the 4 that the document has
  // afterwards.
  EXPECT_EQ(changeset_value("SELECT base_revision" + where), std::to_string(document.revision));
}

TEST_F(MutationTest, EmptyOperationListIsRefusedByTheStore) {
  const Document document = seed({paragraph("a")});
  // The document passed in is the freshly loaded one, so the empty operation list is the one thing
  // left to refuse.
  expect_refused(
      document, [&] { return apply_human_change(store(), document, {}, std::nullopt); }, "INVALID_CHANGE",
      "文档内容已发生变化或数据无效，请刷新后重试。");
}

// The default content of every kind made from an empty text, as JSON.
TEST(DefaultContent, OfEveryKindFromEmptyText) {
  // Expected values are compared as text, so key order counts: kind, content, properties,
  // markdownSource, body. This tail is shared by the kinds whose body is inline.
  const std::string inline_empty = R"("markdownSource":"","body":{"kind":"inlineContent","inlines":[]})";
  auto inline_kind = [&](std::string_view kind, std::string_view properties = "{}") {
    return std::string(R"({"kind":")") + std::string(kind) + R"(","content":"","properties":)" +
           std::string(properties) + "," + inline_empty + "}";
  };
  struct Case {
    BlockKind kind;
    std::string json;  // empty: refused
    std::string_view refusal = {};
  };
  const Case cases[] = {
      {BlockKind::Paragraph, inline_kind("paragraph")},
      {BlockKind::Heading1, inline_kind("heading1")},
      {BlockKind::Heading2, inline_kind("heading2")},
      {BlockKind::Heading3, inline_kind("heading3")},
      {BlockKind::Heading4, inline_kind("heading4")},
      {BlockKind::Heading5, inline_kind("heading5")},
      {BlockKind::Heading6, inline_kind("heading6")},
      {BlockKind::UnorderedListItem, inline_kind("unorderedListItem")},
      {BlockKind::OrderedListItem, inline_kind("orderedListItem", R"({"ordinal":1})")},
      {BlockKind::Todo, inline_kind("todo", R"({"checked":false})")},
      {BlockKind::Quote, inline_kind("quote")},
      {BlockKind::CodeBlock,
       R"({"kind":"codeBlock","content":"","properties":{"language":""},"markdownSource":"","body":{"kind":"codeContent","text":"","language":""}})"},
      {BlockKind::Table, "", "请通过表格命令创建表格"},
      {BlockKind::ThematicBreak,
       R"({"kind":"thematicBreak","content":"","properties":{},"markdownSource":"---"})"},
      {BlockKind::Image, inline_kind("image")},
      {BlockKind::FileReference, inline_kind("fileReference")},
  };
  // Ties the table to the enum's size: adding a block kind fails here until it gets a row. Only
  // the count is compared, so each row must name a different kind.
  ASSERT_EQ(std::size(cases), static_cast<std::size_t>(core::model::kBlockKindCount));
  for (const Case& c : cases) {
    // Puts the kind's name into any failure message below, since all rows share the same
    // assertions.
    SCOPED_TRACE(core::model::block_kind_name(c.kind));
    auto content = default_content(c.kind, "");
    // An empty expected JSON marks a kind that cannot be made from text; such a row checks the
    // error and skips the content checks, which would need a value.
    if (c.json.empty()) {
      ASSERT_FALSE(content.has_value());
      EXPECT_EQ(content.error().code(), "INVALID_BLOCK");
      EXPECT_EQ(content.error().message(), c.refusal);
      continue;
    }
    ASSERT_TRUE(content.has_value()) << content.error().message();
    EXPECT_EQ(core::model::block_content_json(*content), c.json);
    EXPECT_TRUE(content->validate().has_value());
  }
}

// Code keeps its line break and is stored unchanged in content, source and body, whereas inline
// Markdown is split: "**x**" yields the plain content "x" and keeps the markers only in the
// source.
TEST(DefaultContent, RefusalsAndCodeText) {
  auto rule = default_content(BlockKind::ThematicBreak, "x");
  ASSERT_FALSE(rule.has_value());
  EXPECT_EQ(rule.error().message(), "分隔线不能包含正文");
  const auto code = default_content(BlockKind::CodeBlock, "a\nb");
  ASSERT_TRUE(code.has_value());
  EXPECT_EQ(code->content, "a\nb");
  EXPECT_EQ(code->markdown_source, "a\nb");
  EXPECT_EQ(std::get<core::rich_text::CodeContent>(*code->body).text, "a\nb");
  const auto ordered = default_content(BlockKind::OrderedListItem, "**x**");
  ASSERT_TRUE(ordered.has_value());
  EXPECT_EQ(ordered->content, "x");
  EXPECT_EQ(ordered->markdown_source, "**x**");
}

TEST(InlineContent, KeepsEveryPropertyAndRefusesKindsWithoutInlineBody) {
  // The indent is there to show that properties beyond the kind's own default survive a change of
  // text.
  const Block todo =
      MUST(Block::create(testing::inline_of(BlockKind::Todo, "t", R"({"checked":true,"indent":2})")));
  const auto kept = inline_content(todo, BlockKind::Todo, "new text");
  ASSERT_TRUE(kept.has_value());
  EXPECT_EQ(kept->properties.value().dump(), R"({"checked":true,"indent":2})");
  EXPECT_EQ(kept->content, "new text");
  for (BlockKind kind : {BlockKind::CodeBlock, BlockKind::Table, BlockKind::ThematicBreak}) {
    // The text is empty, so the refusal comes from the kind and not from size or syntax.
    const auto refused = inline_content(todo, kind, "");
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error().code(), "INVALID_BLOCK");
    EXPECT_EQ(refused.error().message(), "段落内容无效，请调整后重试");
  }
  // One byte over the limit; 'x' takes a single byte, so the string's length equals its byte
  // count.
  const auto oversized =
      inline_content(todo, BlockKind::Todo, std::string(core::model::kMaxBlockContentBytes + 1, 'x'));
  ASSERT_FALSE(oversized.has_value());
  EXPECT_EQ(oversized.error().code(), "INVALID_BLOCK");
}

}  // namespace
}  // namespace orvo::desktop::document_mutations
