#include "core/markdown/markdown_export.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "core/markdown/markdown_import.h"
#include "core/model/block.h"
#include "tests/support/result_assertions.h"

namespace orvo::core::markdown {
namespace {

using model::Block;
using model::BlockKind;
using model::Blocks;
using rich_text::InlineNode;
using rich_text::InlineNodeKind;
using rich_text::InlineNodes;
using rich_text::TableAlignment;
using rich_text::TableCell;

InlineNode text(std::string value) { return InlineNode{InlineNodeKind::text(std::move(value)), {}, {}}; }
InlineNode soft_break() { return InlineNode{InlineNodeKind::soft_break(), {}, {}}; }

// A block written by hand, as a store or an agent could hold it.
Block block(BlockKind kind, InlineNodes inlines, nlohmann::json properties = nlohmann::json::object()) {
  Block b;
  b.kind = kind;
  b.content = rich_text::inline_plain_text(inlines);
  b.body = rich_text::InlineContent{std::move(inlines)};
  b.properties = model::BlockProperties(std::move(properties));
  return b;
}

Block table_block(std::vector<TableAlignment> alignments, std::vector<std::vector<std::string>> cells,
                  bool quoted = false) {
  rich_text::TableContent table;
  table.alignments = std::move(alignments);
  for (auto& row : cells) {
    table.rows.emplace_back();
    for (auto& cell : row) table.rows.back().push_back(TableCell{{text(cell)}});
  }
  Block b;
  b.kind = BlockKind::Table;
  b.body = table;
  b.content = rich_text::block_body_plain_text(*b.body);
  if (quoted) b.properties.mutable_value()["quoted"] = true;
  return b;
}

std::string exported(const Block& b) { return serialize_markdown({b}, false); }

TEST(SerializeMarkdown, BlockForms) {
  struct Case {
    Block block;
    std::string markdown;
  };
  Block raw_source;
  raw_source.content = "x";
  raw_source.markdown_source = "**x**";
  Block plain_content;
  plain_content.kind = BlockKind::Heading3;
  plain_content.content = "plain";
  Block code;
  code.kind = BlockKind::CodeBlock;
  code.content = "graph TD";
  code.body = rich_text::CodeContent{"graph TD", "mermaid"};
  Block code_without_language = code;
  code_without_language.body = rich_text::CodeContent{"graph TD", ""};
  Block rule = block(BlockKind::ThematicBreak, {text("ignored")});
  const Case cases[] = {
      {block(BlockKind::Paragraph, {text("Hello")}), "Hello\n\n"},
      {block(BlockKind::Heading2, {text("Title")}), "## Title\n\n"},
      {block(BlockKind::Heading6, {text("Six")}), "###### Six\n\n"},
      {block(BlockKind::OrderedListItem, {text("x")}, {{"ordinal", 3}}), "3. x\n\n"},
      {block(BlockKind::OrderedListItem, {text("x")}), "1. x\n\n"},
      {block(BlockKind::OrderedListItem, {text("x")}, {{"ordinal", -2}}), "1. x\n\n"},
      {block(BlockKind::OrderedListItem, {text("x")}, {{"ordinal", 2.5}}), "1. x\n\n"},
      {block(BlockKind::OrderedListItem, {text("x")}, {{"ordinal", "3"}}), "1. x\n\n"},
      {block(BlockKind::OrderedListItem, {text("x")}, {{"ordinal", 0}}), "0. x\n\n"},
      {block(BlockKind::Todo, {text("buy")}, {{"checked", true}}), "- [x] buy\n\n"},
      {block(BlockKind::Todo, {text("buy")}, {{"checked", false}}), "- [ ] buy\n\n"},
      {block(BlockKind::Todo, {text("buy")}, {{"checked", "true"}}), "- [ ] buy\n\n"},
      {block(BlockKind::UnorderedListItem, {text("a")}, {{"indent", 2}}), "    - a\n\n"},
      {block(BlockKind::UnorderedListItem, {text("a")}, {{"indent", -1}}), "- a\n\n"},
      {block(BlockKind::Quote, {text("q")}, {{"indent", 2}}), "> q\n\n"},
      {block(BlockKind::Heading1, {text("h")}, {{"indent", 2}}), "# h\n\n"},
      {block(BlockKind::Paragraph, {text("a"), soft_break(), text("b")}), "a\nb\n\n"},
      {code, "```mermaid\ngraph TD\n```\n\n"},
      {code_without_language, "```\ngraph TD\n```\n\n"},
      {table_block({TableAlignment::Left, TableAlignment::Right}, {{"a", "b"}, {"1", "2"}}),
       "| a | b |\n| :--- | ---: |\n| 1 | 2 |\n\n"},
      {table_block({TableAlignment::Left, TableAlignment::Right}, {{"a", "b"}, {"1", "2"}}, true),
       "> | a | b |\n> | :--- | ---: |\n> | 1 | 2 |\n\n"},
      {table_block({TableAlignment::Center}, {{"x|y"}}), "| x\\|y |\n| :---: |\n\n"},
      {rule, "---\n\n"},
      {raw_source, "**x**\n\n"},
      {plain_content, "### plain\n\n"},
  };
  for (const Case& c : cases) EXPECT_EQ(exported(c.block), c.markdown) << c.markdown;
}

TEST(SerializeMarkdown, ListsAndPolicies) {
  EXPECT_EQ(serialize_markdown({}, false), "");
  EXPECT_EQ(serialize_markdown({block(BlockKind::UnorderedListItem, {text("a")}),
                                block(BlockKind::UnorderedListItem, {text("b")})},
                               false),
            "- a\n\n- b\n\n");
  Block stored = block(BlockKind::Paragraph, {text("Hi")});
  stored.original_markdown = "Hi\n\n\n";
  const Blocks blocks = {stored, block(BlockKind::Paragraph, {text("next")})};
  EXPECT_EQ(serialize_markdown(blocks, true), "Hi\n\n\nnext\n\n");
  EXPECT_EQ(serialize_markdown(blocks, false), "Hi\n\nnext\n\n");
  EXPECT_EQ(serialize_markdown_with_policy(blocks, false), "Hi\n\n\nnext\n\n");
  Block trailing_break = block(BlockKind::Paragraph, {}, nlohmann::json::object());
  trailing_break.body.reset();
  trailing_break.content = "";
  trailing_break.markdown_source = "x\n";
  trailing_break.content = "x";
  EXPECT_EQ(exported(trailing_break), "x\n\n");
}

TEST(SerializeTable, Forms) {
  EXPECT_EQ(serialize_table({TableAlignment::None, TableAlignment::None}, {}), "|  |  |\n| --- | --- |\n");
  EXPECT_EQ(serialize_table({TableAlignment::None}, {{TableCell{{text("a")}}}, {TableCell{{text("b")}}}}),
            "| a |\n| --- |\n| b |\n");
}

// Text with Markdown syntax is escaped, so that reading the export back gives
// the same blocks.
TEST(SerializeMarkdown, EscapesText) {
  struct Case {
    Block block;
    std::string markdown;
  };
  const Case cases[] = {
      {block(BlockKind::Paragraph, {text("2 * 3")}), "2 \\* 3\n\n"},
      {block(BlockKind::Paragraph, {text("# not a heading")}), "\\# not a heading\n\n"},
      {block(BlockKind::Paragraph, {text("1. not a list")}), "1\\. not a list\n\n"},
      {block(BlockKind::Paragraph, {text("a"), soft_break(), text("---")}), "a\n\\---\n\n"},
      {block(BlockKind::Paragraph, {text("[x](y) <b> &amp; `c` snake_case _e_")}),
       "\\[x\\](y) \\<b> \\&amp; \\`c\\` snake_case \\_e\\_\n\n"},
      {block(BlockKind::Paragraph, {text(" padded ")}), "&#32;padded&#32;\n\n"},
      {block(BlockKind::Paragraph, {text("\u00a0")}), "&#160;\n\n"},
      {block(BlockKind::Paragraph, {text("a\nb")}), "a&#10;b\n\n"},
      {block(BlockKind::Quote, {text("a"), soft_break(), text("b")}), "> a&#10;b\n\n"},
      {block(BlockKind::Paragraph, {text("a"), soft_break(), soft_break(), text("b")}), "a&#10;\nb\n\n"},
      {table_block({TableAlignment::None}, {{"a"}, {"- b"}}), "| a |\n| --- |\n| \\- b |\n\n"},
  };
  for (const Case& c : cases) {
    const std::string markdown = exported(c.block);
    EXPECT_EQ(markdown, c.markdown);
    const Blocks back = VALUE_OR_FAIL(parse_markdown(markdown));
    ASSERT_EQ(back.size(), 1u) << markdown;
    EXPECT_EQ(back[0].kind, c.block.kind) << markdown;
    EXPECT_EQ(back[0].content, c.block.content) << markdown;
  }
}

TEST(SerializeMarkdown, CodeFencesOutgrowTheCode) {
  Block code;
  code.kind = BlockKind::CodeBlock;
  code.content = "```\ninner\n````x";
  code.body = rich_text::CodeContent{code.content, "md"};
  code.properties.mutable_value()["language"] = "md";
  const std::string markdown = exported(code);
  EXPECT_EQ(markdown, "`````md\n```\ninner\n````x\n`````\n\n");
  const Blocks back = VALUE_OR_FAIL(parse_markdown(markdown + "after\n"));
  ASSERT_EQ(back.size(), 2u);
  EXPECT_EQ(back[0].content, code.content);
  EXPECT_EQ(back[0].properties, code.properties);
}

TEST(SerializeMarkdown, CodeSpansChooseTheirFence) {
  const Block b =
      block(BlockKind::Paragraph, {text("run "), InlineNode{InlineNodeKind::inline_code("a`b``c"), {}, {}},
                                   text(" and "), InlineNode{InlineNodeKind::inline_code("`x"), {}, {}}});
  EXPECT_EQ(exported(b), "run ```a`b``c``` and `` `x ``\n\n");
  const Blocks back = VALUE_OR_FAIL(parse_markdown(exported(b)));
  EXPECT_EQ(back[0].content, b.content);
}

// Structure the inline parser could not have made still exports to blocks of
// the same kind and text.
TEST(SerializeMarkdown, UnreadableStructureFallsBackToText) {
  const Block b = block(BlockKind::Paragraph, {InlineNode{InlineNodeKind::emphasis(), {}, {text(" spaced ")}},
                                               InlineNode{InlineNodeKind::inline_math("x"), {}, {}}});
  const std::string markdown = exported(b);
  const Blocks back = VALUE_OR_FAIL(parse_markdown(markdown));
  ASSERT_EQ(back.size(), 1u);
  EXPECT_EQ(back[0].kind, BlockKind::Paragraph);
  EXPECT_EQ(back[0].content, " spaced x");
}

TEST(SerializeMarkdown, ImportExportImportIsAFixpoint) {
  const std::string markdown =
      "# Title *with* `code`\n\nSome **bold** text, a [link](http://x.y/a_(b) \"T\") and ![img](p.png).\n"
      "Second line with \\* star and &amp; entity.\n\n- item\n  - nested\n3. third\n- [x] done\n> quote "
      "~~gone~~\n"
      "---\n| a | b |\n|:---|---:|\n| `x|y` | *z* |\n\n> | q |\n> |---|\n```yaml\n---\nk: v\n```\n"
      "    indented code\n\n<div>\nhtml\n</div>\n\n1\\. escaped\n";
  const Blocks first = VALUE_OR_FAIL(parse_markdown(markdown));
  const Blocks second = VALUE_OR_FAIL(parse_markdown(serialize_markdown(first, false)));
  ASSERT_EQ(second.size(), first.size()) << serialize_markdown(first, false);
  for (std::size_t i = 0; i < first.size(); ++i) {
    EXPECT_EQ(second[i].kind, first[i].kind) << i;
    EXPECT_EQ(second[i].content, first[i].content) << i;
    EXPECT_EQ(second[i].properties, first[i].properties) << i;
  }
}

}  // namespace
}  // namespace orvo::core::markdown
