#include "core/markdown/markdown_export.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <functional>
#include <iostream>
#include <random>

#include "core/commonmark/commonmark_parser.h"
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

// The depth of each list item of `markdown` as a CommonMark reader nests it.
std::vector<int> commonmark_item_depths(std::string_view markdown) {
  const CommonMarkTree tree = parse_commonmark(markdown);
  std::vector<int> depths;
  TreeWalker walker(tree);
  while (walker.next()) {
    if (walker.event() != WalkEvent::Enter || tree.kind(walker.node()) != NodeKind::Item) continue;
    int depth = 0;
    for (NodeId up = tree.parent(walker.node()); up != kNoNode; up = tree.parent(up))
      depth += tree.kind(up) == NodeKind::Item ? 1 : 0;
    depths.push_back(depth);
  }
  return depths;
}

Block list_item(BlockKind kind, std::string value, int indent, std::uint64_t ordinal = 1) {
  nlohmann::json properties = nlohmann::json::object();
  if (indent > 0) properties["indent"] = indent;
  if (kind == BlockKind::OrderedListItem) properties["ordinal"] = ordinal;
  if (kind == BlockKind::Todo) properties["checked"] = false;
  return block(kind, {text(std::move(value))}, properties);
}

// A nested item stands where the text of the item it nests under starts:
// two columns past "- " (and a to-do's "- "), three past "1. ", four past
// "10. ", so that CommonMark readers nest it as the document does, and the
// import reads the same depths back. A depth the document jumps to is two
// spaces a level further; the share's export nests it one level below the
// open item instead, and at the top where none is open.
TEST(SerializeMarkdown, NestsListItemsUnderTheirParentsText) {
  using K = BlockKind;
  struct Case {
    Blocks blocks;
    std::string markdown;
    std::string as_read;      // the share's, where it differs
    std::vector<int> depths;  // as CommonMark nests the export
  };
  const Block paragraph = block(K::Paragraph, {text("p")});
  const std::vector<Case> cases = {
      {{list_item(K::UnorderedListItem, "a", 0), list_item(K::UnorderedListItem, "b", 1),
        list_item(K::UnorderedListItem, "c", 2)},
       "- a\n\n  - b\n\n    - c\n\n",
       "",
       {0, 1, 2}},
      {{list_item(K::OrderedListItem, "a", 0), list_item(K::UnorderedListItem, "b", 1),
        list_item(K::OrderedListItem, "c", 2, 9), list_item(K::Todo, "d", 3),
        list_item(K::UnorderedListItem, "e", 4)},
       "1. a\n\n   - b\n\n     9. c\n\n        - [ ] d\n\n          - e\n\n",
       "",
       {0, 1, 2, 3, 4}},
      {{list_item(K::OrderedListItem, "a", 0, 10), list_item(K::UnorderedListItem, "b", 1),
        list_item(K::OrderedListItem, "c", 0, 11), list_item(K::OrderedListItem, "d", 1, 123),
        list_item(K::UnorderedListItem, "e", 2)},
       "10. a\n\n    - b\n\n11. c\n\n    123. d\n\n         - e\n\n",
       "",
       {0, 1, 0, 1, 2}},
      {{list_item(K::Todo, "a", 0), list_item(K::UnorderedListItem, "b", 1)},
       "- [ ] a\n\n  - b\n\n",
       "",
       {0, 1}},
      // A depth jump: the share nests it one level below.
      {{list_item(K::OrderedListItem, "a", 0), list_item(K::UnorderedListItem, "b", 3)},
       "1. a\n\n       - b\n\n",
       "1. a\n\n   - b\n\n",
       {0, 1}},
      // After another block, or an item of nothing, or one of a number
      // CommonMark reads as text, nothing is open.
      {{paragraph, list_item(K::UnorderedListItem, "b", 2)}, "p\n\n    - b\n\n", "p\n\n- b\n\n", {0}},
      {{list_item(K::OrderedListItem, "", 0), list_item(K::UnorderedListItem, "b", 1)},
       "1. \n\n  - b\n\n",
       "1. \n\n- b\n\n",
       {0, 0}},
      {{list_item(K::OrderedListItem, "a", 0, 1234567890), list_item(K::UnorderedListItem, "b", 1)},
       "1234567890. a\n\n  - b\n\n",
       "1234567890. a\n\n- b\n\n",
       {0}},
  };
  for (const Case& c : cases) {
    const std::string markdown = serialize_markdown(c.blocks, false);
    EXPECT_EQ(markdown, c.markdown);
    EXPECT_EQ(serialize_markdown_nested_as_read(c.blocks), c.as_read.empty() ? c.markdown : c.as_read);
    EXPECT_EQ(commonmark_item_depths(c.as_read.empty() ? c.markdown : c.as_read), c.depths) << markdown;
    // The import reads every depth back.
    const Blocks back = VALUE_OR_FAIL(parse_markdown(markdown));
    ASSERT_EQ(back.size(), c.blocks.size()) << markdown;
    for (std::size_t k = 0; k < back.size(); ++k)
      EXPECT_EQ(back[k].properties, c.blocks[k].properties) << markdown << " item " << k;
  }
  // Alone, an item is indented two spaces a level.
  EXPECT_EQ(serialize_block(list_item(K::OrderedListItem, "x", 2)), "    1. x\n");
}

// A bare web address is written as typed: a reader with GFM's autolinks
// takes its characters as written, so an escape there would be part of the
// link. Only what CommonMark reads otherwise is escaped: a backslash before
// punctuation, an "&" that starts a reference. An address whose link would
// run into a tag or a code span is written so that no such reader links it.
TEST(SerializeMarkdown, WritesWebAddressesAsTyped) {
  struct Case {
    InlineNodes inlines;
    std::string markdown;
  };
  const auto code = [](std::string value) {
    return InlineNode{InlineNodeKind::inline_code(std::move(value)), {}, {}};
  };
  const auto strong = [](InlineNodes children) {
    return InlineNode{InlineNodeKind::strong(), {}, std::move(children)};
  };
  const std::vector<Case> cases = {
      {{text("see https://example.com/s?q=cats&lang=en")}, "see https://example.com/s?q=cats&lang=en"},
      {{text("my_file_/ at https://x.org/my_file_/")}, "my_file\\_/ at https://x.org/my_file_/"},
      {{text("https://example.com/~jane and ~x")}, "https://example.com/~jane and \\~x"},
      {{text("see (https://en.wikipedia.org/wiki/Foo_(bar)).")},
       "see (https://en.wikipedia.org/wiki/Foo_(bar))."},
      {{text("www.example.com/a_(b)_ end_")}, "www.example.com/a_(b)_ end\\_"},
      {{text("https://e.org/a\\b https://e.org/c\\*d https://e.org/e\\")},
       "https://e.org/a\\b https://e.org/c\\\\*d https://e.org/e\\\\"},
      {{text("https://e.org/?a=1&amp;b=&x")}, "https://e.org/?a=1\\&amp;b=&x"},
      {{text("mail a_@e.org or x_y@e.org_")}, "mail a_@e.org or x_y@e.org\\_"},
      {{text("https://e.org/x< y")}, "https://e.org/x< y"},
      // Into a tag or a code span: no GFM link.
      {{text("https://e.org/x<y")}, "https\\://e.org/x\\<y"},
      {{text("see www.e.org/"), code("x <img src=x onerror=alert(1)>")},
       "see www\\.e.org/`x <img src=x onerror=alert(1)>`"},
      {{text("see https://e.org/"), strong({code("x <b>")})}, "see https\\://e.org/**`x <b>`**"},
      {{text("see https://e.org/ "), code("x")}, "see https://e.org/ `x`"},
      // Where writing one as typed would read otherwise, it is escaped; the
      // others stay as typed.
      {{text("https://e.org/*a* https://x.org/a_b_ *b*")},
       "https://e.org/\\*a\\* https://x.org/a_b_ \\*b\\*"},
      // In a link's text no GFM reader looks for an address.
      {{InlineNode{InlineNodeKind::link("https://x.org/", ""), {}, {text("https://e.org/a_b_")}}},
       "[https://e.org/a_b\\_](https://x.org/)"},
  };
  for (const Case& c : cases) {
    const Block b = block(BlockKind::Paragraph, c.inlines);
    EXPECT_EQ(exported(b), c.markdown + "\n\n");
    const Blocks back = VALUE_OR_FAIL(parse_markdown(exported(b)));
    ASSERT_EQ(back.size(), 1u);
    EXPECT_EQ(back.front().content, b.content) << c.markdown;
  }
  // In a list item, a heading and a table cell alike.
  EXPECT_EQ(exported(list_item(BlockKind::UnorderedListItem, "https://e.org/a_b_&x=~y", 0)),
            "- https://e.org/a_b_&x=~y\n\n");
  EXPECT_EQ(exported(block(BlockKind::Heading2, {text("https://e.org/a_b_")})), "## https://e.org/a_b_\n\n");
  EXPECT_EQ(exported(table_block({TableAlignment::None}, {{"https://e.org/a_b_&c"}})),
            "| https://e.org/a_b_&c |\n| --- |\n\n");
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
      {block(BlockKind::Paragraph, {text("a"), soft_break(), soft_break(), text("b")}), "a\n\\\nb\n\n"},
      {table_block({TableAlignment::None}, {{"a"}, {"- b"}}), "| a |\n| --- |\n| - b |\n\n"},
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

  // In a table only the cell that cannot be written is its plain text; the
  // link beside it stays a link.
  Block table = table_block({TableAlignment::None, TableAlignment::None}, {{"h", "i"}, {"", ""}});
  auto& cells = std::get<rich_text::TableContent>(*table.body).rows[1];
  cells[0].inlines = {InlineNode{InlineNodeKind::link("https://e.org/x", ""), {}, {text("l")}}};
  cells[1].inlines = {InlineNode{InlineNodeKind::inline_math("m"), {}, {}}};
  table.content = rich_text::block_body_plain_text(*table.body);
  EXPECT_EQ(exported(table), "| h | i |\n| --- | --- |\n| [l](https://e.org/x) | m |\n\n");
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

// A block as Markdown fixes it: its kind and the shape of its inline trees.
// Neighbouring text runs read as one and source ranges follow how the text
// was written, so neither is part of the shape.
std::string shape(const InlineNodes& nodes) {
  std::string out;
  std::string text_run;
  const auto flush = [&] {
    if (!text_run.empty()) out += "text(" + text_run + ")";
    text_run.clear();
  };
  for (const InlineNode& n : nodes) {
    if (n.node.kind == rich_text::InlineKind::Text) {
      text_run += n.node.value;
      continue;
    }
    flush();
    out += rich_text::inline_kind_tag(n.node.kind);
    if (!n.node.value.empty()) out += "<" + n.node.value + ">";
    if (!n.node.title.empty()) out += "\"" + n.node.title + "\"";
    if (n.node.is_container()) out += "[" + shape(n.children) + "]";
  }
  flush();
  return out;
}

std::string shape(const Block& b) {
  std::string out = std::string(model::block_kind_name(b.kind)) + ":";
  if (b.body) {
    if (const auto* inline_body = std::get_if<rich_text::InlineContent>(&*b.body))
      return out + shape(inline_body->inlines);
    if (const auto* table = std::get_if<rich_text::TableContent>(&*b.body)) {
      for (const auto& row : table->rows) {
        out += "|";
        for (const TableCell& cell : row) out += shape(cell.inlines) + "|";
      }
      return out;
    }
  }
  return out + b.content;
}

// The shapes of the blocks `markdown` imports as, one a line. A paragraph
// of nothing but link reference definitions is written as they stand; any
// other empty paragraph ("1)", an empty item to CommonMark) as a blank line,
// which makes no block: it is left out.
std::string imported_shapes(std::string_view markdown) {
  const DomainResult<Blocks> blocks = parse_markdown(markdown);
  if (!blocks) return "error: " + blocks.error().message();
  std::string out;
  for (const Block& b : *blocks) {
    const bool definitions = b.markdown_source && b.markdown_source->find("]:") != std::string::npos;
    if (b.kind != BlockKind::Paragraph || !b.content.empty() || definitions) out += shape(b) + "\n";
  }
  return out;
}

// Markdown whose export reads back as the blocks it was imported as, and
// (with `again`) whose second export is the first. What the writer could not
// write as it stands is added to `fallbacks`.
void expect_round_trip(std::string_view markdown, ExportFallbacks* fallbacks = nullptr, bool again = true) {
  const Blocks blocks = VALUE_OR_FAIL(parse_markdown(markdown));
  ExportFallbacks counted;
  const std::string written = serialize_markdown_counting(blocks, counted);
  EXPECT_EQ(written, serialize_document_markdown(blocks));
  EXPECT_EQ(imported_shapes(written), imported_shapes(markdown)) << markdown << "\nwritten as\n" << written;
  // What was read back is written the same way again.
  if (again) {
    EXPECT_EQ(serialize_document_markdown(VALUE_OR_FAIL(parse_markdown(written))), written) << markdown;
  }
  if (fallbacks != nullptr) {
    fallbacks->unwritten += counted.unwritten;
    fallbacks->sources += counted.sources;
    fallbacks->runs += counted.runs;
    fallbacks->cells += counted.cells;
    fallbacks->blocks += counted.blocks;
  }
}

std::string described(const ExportFallbacks& f) {
  return std::to_string(f.unwritten) + " runs the writer could not write (" + std::to_string(f.sources) +
         " blocks written as their own source instead, " + std::to_string(f.runs) +
         " runs without their marks), " + std::to_string(f.cells) + " cells and " + std::to_string(f.blocks) +
         " blocks as plain text";
}

// A document's blocks without their stored Markdown, as blocks written by the
// editor's structure commands, an agent or a sync peer may come.
Blocks without_sources(Blocks blocks) {
  for (Block& b : blocks) {
    b.markdown_source.reset();
    b.original_markdown.reset();
  }
  return blocks;
}

// Texts the writer once wrote so that they did not read back, which then made
// the export drop their formatting and links: emphases that touch, "!" before
// a link, line breaks where a line or an emphasis begins, a line of HTML, an
// autolink in link text, nested strikethrough, white space at an emphasis's
// edge, "*" of text in an emphasis's run of markers, a first line that is an
// HTML comment, markers between punctuation and a letter ("_“_&#x4E2D;"),
// nested strong emphases closing together before a letter, marks in an
// image's text, and a table cell beside one the writer cannot express.
TEST(SerializeMarkdown, WritesWhatReadsBackAsTheSameTree) {
  for (const std::string first : {"*", "_", "**", "__"}) {
    for (const std::string second : {"*", "_", "**", "__"}) {
      const std::string pair = first + "a" + first + second + "b" + second;
      for (const std::string& text :
           {pair + " see [S](https://e.org/x)", "中文" + pair + "。", "x " + pair + " y"})
        expect_round_trip(text);
    }
  }
  for (const std::string_view text : {
           "Wow\\![S](https://e.org/x)",
           "Wow\\!![i](https://e.org/i.png) and \\![S](https://e.org/x)",
           "\\\nafter a break",
           "a\n\\\n\\\nb",
           "__\\\nx__ and ~\\\ny~",
           "<b>\\\nx",
           "<b>\\\n<i>",
           "[a <https://e.org> b](https://e.org/x) [c <x@e.org>](https://e.org/y)",
           "~a ~~b~~ c~",
           "__a]**]b**[c__",
           "*&#32;a&#32;* and **&#32;b&#32;**",
           "***中*文*字",
           "中文，***中*文*字~~~[S](https://e.org/x)|_&#91;___",
           "*_a_* and _*[S](https://e.org/x)*#~]_",
           "<!-- c -->\n*x* and [l](https://e.org/x)",
           "<!-- a\nb -->\n**x** <!-- c -->\n_y_",
           "_“_&#x4E2D;",
           "&#x4E2D;*“x*",
           "__a __b____&#x4E2D;",
           "![&#x4E2D;~《x~](https://e.org/x)",
           "| [l](https://e.org/x) | _“_&#x4E2D; |\n|---|---|\n",
           "x <!-- c -->\n    <!-- c -->  <b>#",
           "a\\\\\n<!-- c -->``、",
           "\"-\n<!-- c -->\n<b>    ",
           "<!-- c -->`\n\\\n\\!”",
           "- # <!-- c -->*x*",
           "~《x~ and **“x**中",
       }) {
    expect_round_trip(text);
  }
  const struct {
    std::string_view markdown;
    std::string_view written;
  } exact[] = {
      {"_a_*b* see [S](https://e.org/x)", "*a*_b_ see [S](https://e.org/x)\n\n"},
      {"Wow\\![S](https://e.org/x)", "Wow\\![S](https://e.org/x)\n\n"},
      {"*x*_y_ and [S](https://e.org/x)", "*x*_y_ and [S](https://e.org/x)\n\n"},
      {"| *x*_y_ | [S](https://e.org/x) |\n|---|---|\n",
       "| *x*_y_ | [S](https://e.org/x) |\n| --- | --- |\n\n"},
      {"<!-- c -->\n*x* and [l](https://e.org/x)", "<!-- c -->\n*x* and [l](https://e.org/x)\n\n"},
      {"_“_&#x4E2D;", "*“*&#20013;\n\n"},
      {"__a __b____&#x4E2D;", "**a **b****&#20013;\n\n"},
      {"![&#x4E2D;~《x~](https://e.org/x)", "![&#20013;~~《x~~](https://e.org/x)\n\n"},
      {"| [l](https://e.org/x) | _“_&#x4E2D; |\n|---|---|\n",
       "| [l](https://e.org/x) | *“*&#20013; |\n| --- | --- |\n\n"},
  };
  for (const auto& c : exact) {
    const Blocks blocks = VALUE_OR_FAIL(parse_markdown(c.markdown));
    EXPECT_EQ(serialize_markdown(blocks, false), c.written);
  }
}

// Paragraphs and table rows made of the pieces inline Markdown is made of:
// every one reads back, after export, as the blocks it was imported as.
TEST(SerializeMarkdown, RandomTextReadsBackAsTheSameTrees) {
  const std::vector<std::string> pieces = {
      "*",
      "_",
      "**",
      "__",
      "~",
      "~~",
      "***",
      "___",
      "~~~",
      "!",
      "\\!",
      "[",
      "]",
      "(",
      ")",
      "\\",
      "\\*",
      "`",
      "``",
      "`c`",
      "a",
      "b",
      "x_y",
      "中文",
      "。",
      "，",
      "“",
      "中*文*字",
      " ",
      "  ",
      "&amp;",
      "&#32;",
      "&#42;",
      "&#91;",
      "<b>",
      "$",
      "#",
      "|",
      "---",
      "[r]",
      "[S](https://e.org/x)",
      "[S](https://e.org/x \"t\")",
      "![i](https://e.org/i.png)",
      "[x](<a b>)",
      "<https://e.org>",
      "<a@b.org>",
      // HTML comments, entities beside markers, CJK punctuation and nested
      // marks, the lines they begin included.
      "<!-- c -->",
      "&#x4E2D;",
      "&#20013;",
      "&quot;",
      "“",
      "”",
      "《",
      "》",
      "、",
      "！",
      "（",
      "）",
      "「",
      "」",
      "…",
      "__a __b____",
      "**a *b* c**",
      "_“_",
      "*”*",
      "~《x~",
      "![中~《x~](https://e.org/x)",
      // Empty destinations with titles, a line's "1)" and touching runs.
      "[a](<> \"T\")",
      "[](<>)",
      "1) ",
      "2.",
      "*a*_b_*a*_b_*a*_b_",
      "\n",
      "\\\n",
      "<!-- c -->\n",
      "\n<!-- c -->\n",
      "\n\n",
      "    ",
      "1. ",
      "# ",
      "> ",
      "- ",
      "[r]: https://e.org/r\n",
      "\n1) ",
      "\n===\n",
      "\n>",
  };
  std::mt19937 random(20261217);
  std::uniform_int_distribution<std::size_t> pick(0, pieces.size() - 1);
  std::uniform_int_distribution<int> length(1, 12);
  // A written cell is trimmed and holds no line: cells take the inline
  // pieces.
  const std::size_t inline_pieces = std::find(pieces.begin(), pieces.end(), "\n") - pieces.begin();
  std::uniform_int_distribution<std::size_t> pick_inline(0, inline_pieces - 1);
  const auto cell = [&] {
    std::string text;
    for (int n = length(random) / 2 + 1; n > 0; --n) {
      const std::string& piece = pieces[pick_inline(random)];
      if (piece != "|") text += piece;
    }
    return text;
  };
  ExportFallbacks fallbacks;
  for (int round = 0; round < 8000; ++round) {
    std::string markdown;
    if (round % 4 == 3) {
      markdown = "| " + cell() + " | " + cell() + " |\n| --- | --- |\n| " + cell() + " | " + cell() + " |\n";
    } else {
      for (int n = length(random); n > 0; --n) markdown += pieces[pick(random)];
    }
    expect_round_trip(markdown, &fallbacks);
    if (HasFailure()) break;
  }
  std::cout << "8000 texts: " << described(fallbacks) << "\n";
}

// A block of nothing but a link reference definition is written as the
// person wrote it, and so are the definitions that open a paragraph: the
// exported file holds them, and reads back as the same blocks.
TEST(SerializeMarkdown, KeepsLinkReferenceDefinitions) {
  const struct {
    std::string_view markdown;
    std::string_view written;
  } cases[] = {
      {"[r1]: https://e.org/def \"定义\"\n\n见 [ref][r1]。\n",
       "[r1]: https://e.org/def \"定义\"\n\n见 \\[ref\\]\\[r1\\]。\n\n"},
      {"[r1]: https://e.org/def\n[r2]: <https://e.org/b c> 'T'\n见 [r1] and *x*\n",
       "[r1]: https://e.org/def\n[r2]: <https://e.org/b c> 'T'\n见 [r1](https://e.org/def) and *x*\n\n"},
      {"- [r]: https://e.org/x\n", "- [r]: https://e.org/x\n\n"},
      {"# [r]: https://e.org/x\n", "# \\[r\\]: https://e.org/x\n\n"},
  };
  for (const auto& c : cases) {
    const Blocks blocks = VALUE_OR_FAIL(parse_markdown(c.markdown));
    EXPECT_EQ(serialize_document_markdown(blocks), c.written);
    expect_round_trip(c.markdown);
  }
  // The export a share builds on leaves every definition out (the share
  // writes those it may publish itself), also where a run of marks falls
  // back on the block's source.
  const std::string markdown =
      "[p]: file:///home/me/private \"私\"\n\n[q]: file:///home/me/q\n"
      "**bc_``d`e`` **[2 * 3](https://e.org/62) [，](https://e.org/37)**``d`e``___*2 * 3\\*__)a__* __** "
      "and\n";
  const Blocks blocks = VALUE_OR_FAIL(parse_markdown(markdown));
  const std::string shared = serialize_markdown(blocks, false);
  EXPECT_EQ(shared.find("file:"), std::string::npos) << shared;
  EXPECT_NE(serialize_document_markdown(blocks).find("[q]: file:///home/me/q"), std::string::npos);
}

// Nested marks keep their order and kind wherever they stand in a
// paragraph: an emphasis of an emphasis stays one (never strong), a strong
// emphasis of an emphasis stays that (never the other way round).
TEST(SerializeMarkdown, KeepsNestedMarksAfterEarlierRuns) {
  std::string earlier;
  for (int k = 0; k < 40; ++k)
    earlier += "*a" + std::to_string(k) + "* __b__ ~~c~~ [l](https://e.org/" + std::to_string(k) + ") ";
  for (const std::string inner : {"*_snake_case ü_*", "__*`alpha`*__", "_**x**_", "**__y__**", "*~~z~~*"}) {
    for (const std::string& before : {std::string(), std::string("x "), earlier}) {
      const std::string markdown = before + inner + " 。\n";
      expect_round_trip(markdown);
      ExportFallbacks fallbacks;
      const Blocks blocks = VALUE_OR_FAIL(parse_markdown(markdown));
      (void)serialize_markdown_counting(blocks, fallbacks);
      EXPECT_EQ(fallbacks.unwritten + fallbacks.blocks, 0u) << markdown;
    }
  }
}

// A run the writer cannot write loses its own marks only: without a source
// of its own to fall back on, the paragraph keeps every other mark, link
// and code span, and its text.
TEST(SerializeMarkdown, ARunThatCannotBeWrittenLosesOnlyItsMarks) {
  const std::string markdown =
      "**bc_``d`e`` **[2 * 3](https://e.org/62) [，](https://e.org/37)**``d`e``___*2 * 3\\*__)a__* __** "
      "and\n";
  Blocks blocks = VALUE_OR_FAIL(parse_markdown(markdown));
  ASSERT_EQ(blocks.size(), 1u);
  ExportFallbacks with_source;
  EXPECT_EQ(imported_shapes(serialize_markdown_counting(blocks, with_source)), imported_shapes(markdown));
  EXPECT_EQ(with_source.sources, 1u);
  blocks[0].markdown_source.reset();
  ExportFallbacks fallbacks;
  const std::string written = serialize_markdown_counting(blocks, fallbacks);
  EXPECT_EQ(fallbacks.runs, 1u);
  EXPECT_EQ(fallbacks.blocks, 0u);
  const Blocks back = VALUE_OR_FAIL(parse_markdown(written));
  ASSERT_EQ(back.size(), 1u);
  EXPECT_EQ(back[0].content, blocks[0].content);
  EXPECT_EQ(
      shape(back[0]),
      "paragraph:emphasis[text(bc_)inlineCode<d`e>text( )strong[link<https://e.org/62>[text(2 * 3)]text( )"
      "link<https://e.org/37>[text(，)]]inlineCode<d`e>emphasis[strong[text(*2 * 3*)]text()a)]text(_)]"
      "text( __* and)");
}

// Without a stored source, everything the import makes is written so that it
// reads back: a link whose text holds a line break, an empty destination with
// a title, a heading's raw HTML before a "#", a long run of touching
// emphases, block syntax inside a block.
TEST(SerializeMarkdown, WritesEveryConstructTheImportMakes) {
  const std::string long_run = [] {
    std::string run;
    for (int k = 0; k < 400; ++k) run += "*a*_b_";
    return run;
  }();
  const struct {
    std::string markdown;
    std::string written;  // empty: not looked at
  } cases[] = {
      {"[a\n](u) *z* **w**", "[a\n](u) *z* **w**\n\n"},
      {"[a](<> \"T\") and [b]()", "[a](<> \"T\") and [b](<>)\n\n"},
      {"| [a](<> \"T\") *b* `c` | d |\n|---|---|", "| [a](<> \"T\") *b* `c` | d |\n| --- | --- |\n\n"},
      {"# <!-- c --> #", "# <!-- c --> \\#\n\n"},
      {"# 1. Introduction", "# 1. Introduction\n\n"},
      {"> 1. one", "> 1\\. one\n\n"},
      {"1) first\n2) second", "1\\) first\n2\\) second\n\n"},
      {"Intro\n===\nSee more.", "Intro\n\\===\nSee more.\n\n"},
      {"<b>\n*x*", "<b>\\\n*x*\n\n"},
      {"x "
       "*a*_b_*a*_b_*a*_b_*a*_b_*a*_b_*a*_b_*a*_b_*a*_b_*a*_b_*a*_b_*a*_b_*a*_b_*a*_b_*a*_b_*a*_b_*a*_b_*a*_"
       "b_",
       ""},
      {long_run, ""},
      {"x" + long_run + "y", ""},
  };
  for (const auto& c : cases) {
    const Blocks blocks = without_sources(VALUE_OR_FAIL(parse_markdown(c.markdown)));
    ExportFallbacks fallbacks;
    const std::string written = serialize_markdown_counting(blocks, fallbacks);
    if (!c.written.empty()) {
      EXPECT_EQ(written, c.written);
    }
    EXPECT_EQ(imported_shapes(written), imported_shapes(c.markdown)) << c.markdown.substr(0, 80);
    EXPECT_EQ(fallbacks.unwritten + fallbacks.nodes + fallbacks.cells + fallbacks.blocks, 0u)
        << c.markdown.substr(0, 80);
  }
}

// What no Markdown holds where it stands loses its own form only, never its
// neighbours': a line break at a text's end or in a heading, code holding a
// line feed, math, a link inside a link's text, an emphasis of nothing.
TEST(SerializeMarkdown, WritesWhatNoMarkdownHoldsAsItsTextAlone) {
  const InlineNode strong{InlineNodeKind::strong(), {}, {text("w")}};
  const InlineNode link{InlineNodeKind::link("https://e.org/x", ""), {}, {text("l")}};
  const struct {
    Block block;
    std::string written;
    std::string shape_back;
  } cases[] = {
      {block(BlockKind::Heading1, {text("a"), soft_break(), strong}), "# a&#10;**w**\n\n",
       "heading1:text(a\n)strong[text(w)]"},
      {block(BlockKind::Paragraph, {strong, soft_break()}), "**w**&#10;\n\n",
       "paragraph:strong[text(w)]text(\n)"},
      {block(BlockKind::Paragraph,
             {InlineNode{InlineNodeKind::inline_code("a\nb"), {}, {}}, text(" "), strong}),
       "a&#10;b **w**\n\n", "paragraph:text(a\nb )strong[text(w)]"},
      {block(BlockKind::Paragraph, {InlineNode{InlineNodeKind::inline_math("m"), {}, {}}, text(" "), link}),
       "m [l](https://e.org/x)\n\n", "paragraph:text(m )link<https://e.org/x>[text(l)]"},
      {block(BlockKind::Paragraph,
             {InlineNode{InlineNodeKind::link("https://e.org/o", ""), {}, {text("a "), link}}, text(" "),
              strong}),
       "[a l](https://e.org/o) **w**\n\n",
       "paragraph:link<https://e.org/o>[text(a l)]text( )strong[text(w)]"},
      {block(BlockKind::Paragraph, {InlineNode{InlineNodeKind::emphasis(), {}, {}}, text("x "), strong}),
       "x **w**\n\n", "paragraph:text(x )strong[text(w)]"},
  };
  for (const auto& c : cases) {
    ExportFallbacks fallbacks;
    const std::string written = serialize_markdown_counting({c.block}, fallbacks);
    EXPECT_EQ(written, c.written);
    EXPECT_EQ(fallbacks.nodes, 1u) << c.written;
    EXPECT_EQ(fallbacks.blocks, 0u) << c.written;
    const Blocks back = VALUE_OR_FAIL(parse_markdown(written));
    ASSERT_EQ(back.size(), 1u) << written;
    EXPECT_EQ(back[0].content, c.block.content) << written;
    EXPECT_EQ(shape(back[0]), c.shape_back);
  }
}

// Texts of nested and touching marks, definitions and long paragraphs of
// mixed marks, made at fixed seeds from trees of marks written with every
// marker: every tree the import makes reads back as the same tree. How
// many runs the writer could not write (and how they were written) is
// printed.
TEST(SerializeMarkdown, RandomMarksDefinitionsAndLongParagraphsReadBack) {
  std::mt19937 random(20261218);
  const auto below = [&random](std::size_t n) {
    return std::uniform_int_distribution<std::size_t>(0, n - 1)(random);
  };
  const std::vector<std::string> words = {"a",   "bc",      "snake_case", "ü",     "中文", "。",
                                          "，",  "“引”",    "x1",         "&amp;", "\\*",  "2 * 3",
                                          "`c`", "``d`e``", "<b>",        "!",     "(",    ")"};
  const std::vector<std::string> markers = {"*", "_", "**", "__", "~", "~~"};
  // A span of text: words, code, links, images and marks around spans.
  std::function<std::string(int)> span = [&](int depth) -> std::string {
    const std::size_t pick = below(depth >= 4 ? 3 : 10);
    if (pick < 3) return words[below(words.size())];
    if (pick == 3) return "[" + span(depth + 1) + "](https://e.org/" + std::to_string(below(100)) + ")";
    if (pick == 4) return "![" + words[below(words.size())] + "](https://e.org/i.png \"t\")";
    std::string inner;
    for (std::size_t n = below(3) + 1; n > 0; --n) inner += span(depth + 1) + (below(3) == 0 ? " " : "");
    const std::string& marker = markers[below(markers.size())];
    return marker + inner + marker;
  };
  const auto paragraph = [&](std::size_t characters) {
    std::string text;
    while (text.size() < characters) {
      text += span(0);
      static const std::string kBetween[] = {" ", "", "，", " and ", "\n", "。"};
      text += kBetween[below(std::size(kBetween))];
    }
    while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) text.pop_back();
    return text + "\n";
  };
  const auto definition = [&] {
    return "[r" + std::to_string(below(5)) + "]: https://e.org/d" + std::to_string(below(9)) +
           (below(2) == 0 ? " \"定义\"" : "") + "\n";
  };
  struct Kind {
    const char* name;
    int rounds;
    std::function<std::string()> make;
  };
  const Kind kinds[] = {
      {"nested marks", 3000, [&] { return paragraph(below(60) + 1); }},
      {"definitions", 1000,
       [&] {
         std::string text = definition();
         if (below(2) == 0) text += definition();
         if (below(2) == 0) text += "\n";
         return text + "见 [ref][r" + std::to_string(below(5)) + "] " + paragraph(below(40) + 1);
       }},
      {"paragraphs of 1,400 characters", 40, [&] { return paragraph(1400); }},
      {"paragraphs of 7,000 characters", 12, [&] { return paragraph(7000); }},
      {"single lines", 1000,
       [&] {
         static const std::string kPrefixes[] = {"# ", "- ", "> ", "3. ", "- [ ] ", "| "};
         std::string line = kPrefixes[below(std::size(kPrefixes))];
         std::string text = paragraph(below(50) + 1);
         for (char& c : text)
           if (c == '\n') c = ' ';
         if (line == "| ") return line + text.substr(0, text.size() - 1) + " |\n|---|\n";
         return line + text.substr(0, text.size() - 1) + "\n";
       }},
  };
  for (const Kind& kind : kinds) {
    ExportFallbacks fallbacks;
    std::size_t marks = 0;
    for (int round = 0; round < kind.rounds; ++round) {
      const std::string markdown = kind.make();
      for (const char c : markdown) marks += c == '*' || c == '_' || c == '~' || c == '[';
      // Long paragraphs are written once: their second export costs as much
      // again and finds nothing the shorter texts do not.
      expect_round_trip(markdown, &fallbacks, markdown.size() < 1000);
      if (HasFailure()) return;
    }
    std::cout << kind.rounds << " " << kind.name << " (" << marks
              << " marker characters): " << described(fallbacks) << "\n";
  }
}

std::string contents(const Blocks& blocks) {
  std::string out;
  for (const Block& b : blocks) out += std::string(model::block_kind_name(b.kind)) + ":" + b.content + "\n";
  return out;
}

// Whether a block's text begins with raw HTML that opens an HTML block there
// to a reader of a whole file ("<b>" alone, "<div>", a comment): no text
// written before it can keep that reader from it.
bool opens_with_html_block(const Block& b) {
  const auto* body = b.body ? std::get_if<rich_text::InlineContent>(&*b.body) : nullptr;
  if (body == nullptr || body->inlines.empty()) return false;
  const InlineNode& first = body->inlines.front();
  if (first.node.kind != rich_text::InlineKind::RawExtension) return false;
  const markdown::HtmlAtLineStart html = markdown::html_at_line_start(first.node.value);
  return html.opens_block;
}

// Documents of what Markdown reads as block syntax inside a block (numbered
// headings, lines opening "1)" or ">", setext underlines, marker-only
// paragraphs), empty link destinations with titles and long runs of touching
// emphases, made at fixed seeds, with and without a stored source: the
// export reads back as the same blocks, with the same text and trees (a
// block without a source loses only the marks of a run the writer could not
// write, counted), exporting that again gives the same text, and a
// CommonMark reader of the whole file takes each block's text for one block
// of its kind with the same tree. How many runs lost their marks is printed.
TEST(SerializeMarkdown, BlockSyntaxInsideBlocksReadsBackEverywhere) {
  std::mt19937 random(20261220);
  const auto below = [&random](std::size_t n) {
    return std::uniform_int_distribution<std::size_t>(0, n - 1)(random);
  };
  const std::vector<std::string> words = {
      "1. Introduction",
      "2) Methods",
      "1)",
      "2.",
      "-",
      "#",
      "+",
      "*",
      ">",
      "=",
      "===",
      "- - -",
      "> quoted",
      "# h",
      "12345678901.",
      "a",
      "bc",
      "中文",
      "x_y",
      "2 * 3",
      "~~~py",
      "```",
      "    ",
      "\t",
      "&amp;",
      "[a](<> \"T\")",
      "[b]()",
      "![i](<> 'T')",
      "[c](<> \"T\" )",
      "*a*_b_",
      "**a**__b__",
      "`c`",
      "~~s~~",
      "<b>",
      "|",
  };
  const auto text = [&](std::size_t pieces) {
    std::string out;
    for (std::size_t n = 0; n < pieces; ++n) {
      if (n > 0) out += below(3) == 0 ? "" : " ";
      out += words[below(words.size())];
    }
    return out;
  };
  const auto touching = [&] {
    static const std::string kUnits[] = {"*a*_b_", "**a**__b__", "_c_*d*", "*中*_文_"};
    const std::string& unit = kUnits[below(std::size(kUnits))];
    std::string run = below(2) == 0 ? "" : "x";
    for (std::size_t n = below(60) + 1; n > 0; --n) run += unit;
    return run + (below(2) == 0 ? "" : "。");
  };
  const auto block = [&]() -> std::string {
    switch (below(9)) {
      case 0:
        return std::string(below(6) + 1, '#') + " " + std::to_string(below(20)) + (below(2) ? ". " : ") ") +
               text(below(3) + 1);
      case 1: {
        std::string lines;
        for (std::size_t n = below(4) + 2; n > 0; --n)
          lines += std::to_string(below(9)) + ") " + text(below(3) + 1) + (n > 1 ? "\n" : "");
        return (below(2) == 0 ? "Note:\n" : "") + lines;
      }
      case 2: return text(below(3) + 1) + "\n" + (below(2) == 0 ? "===" : "==") + "\n" + text(below(3) + 1);
      case 3: return text(below(2) + 1) + "\n>" + text(below(3) + 1) + "\n> " + text(1);
      case 4: {
        static const std::string kMarkers[] = {"1)", "-", "#", "2.", "+", "*", "=", "~~~py\n~~~", ">"};
        return kMarkers[below(std::size(kMarkers))];
      }
      case 5: {
        static const std::string kPrefixes[] = {"> ", "- ", "3. ", "- [ ] ", "> > ", "- # "};
        return kPrefixes[below(std::size(kPrefixes))] + text(below(4) + 1);
      }
      case 6: return "| " + text(1) + " | " + text(2) + " |\n|---|---|\n| # h | " + text(1) + " |";
      case 7: return touching();
      default: return text(below(8) + 1);
    }
  };
  ExportFallbacks with_sources;
  ExportFallbacks without;
  std::size_t blocks_read = 0;
  for (int round = 0; round < 1000; ++round) {
    std::string markdown;
    for (std::size_t n = below(5) + 1; n > 0; --n) markdown += block() + "\n\n";
    SCOPED_TRACE(markdown);
    const Blocks first = VALUE_OR_FAIL(parse_markdown(markdown));
    blocks_read += first.size();

    // With the stored source: everything comes back.
    const std::string written = serialize_markdown_counting(first, with_sources);
    const Blocks back = VALUE_OR_FAIL(parse_markdown(written));
    EXPECT_EQ(imported_shapes(written), imported_shapes(markdown)) << written;
    EXPECT_EQ(contents(back), contents(first)) << written;
    EXPECT_EQ(serialize_document_markdown(back), written);

    // Without it: every character comes back, every mark but those of the
    // runs counted.
    ExportFallbacks lost;
    const std::string plain_written = serialize_markdown_counting(without_sources(first), lost);
    const Blocks plain_back = VALUE_OR_FAIL(parse_markdown(plain_written));
    EXPECT_EQ(contents(plain_back), contents(first)) << plain_written;
    if (lost.runs + lost.nodes + lost.cells + lost.blocks == 0) {
      EXPECT_EQ(imported_shapes(plain_written), imported_shapes(markdown)) << plain_written;
    }
    EXPECT_EQ(serialize_markdown(without_sources(plain_back), false), plain_written);
    without.unwritten += lost.unwritten;
    without.runs += lost.runs;
    without.nodes += lost.nodes;
    without.cells += lost.cells;
    without.blocks += lost.blocks;

    // Each block's text to a CommonMark reader of the whole file.
    for (const Block& b : first) {
      const std::string alone = serialize_block(b);
      const Blocks read = VALUE_OR_FAIL(parse_markdown(alone));
      ASSERT_EQ(read.size(), 1u) << alone;
      if (!opens_with_html_block(read.front())) {
        EXPECT_TRUE(commonmark_reads_as_block(alone, read.front())) << alone;
      }
    }
    if (HasFailure()) break;
  }
  std::cout << "1000 documents (" << blocks_read
            << " blocks), with their sources: " << described(with_sources)
            << "\nwithout: " << described(without) << ", " << without.nodes << " other nodes as their text\n";
}

}  // namespace
}  // namespace orvo::core::markdown
