#include "core/markdown/markdown_import.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <vector>

#include "core/json/json_writer.h"
#include "tests/support/result_assertions.h"

namespace orvo::core::markdown {
namespace {

using model::Block;
using model::BlockKind;
using model::Blocks;

std::string properties_text(const Block& block) { return json::to_json_text(block.properties.value()); }

// kind:content{properties}, one block after another.
std::string describe(const Blocks& blocks) {
  std::string out;
  for (const Block& b : blocks) {
    if (!out.empty()) out += " | ";
    out += std::string(model::block_kind_name(b.kind)) + ":" + b.content;
    if (!b.properties.empty()) out += properties_text(b);
  }
  return out;
}

std::string repeated(std::string_view piece, std::size_t times) {
  std::string out;
  out.reserve(piece.size() * times);
  for (std::size_t k = 0; k < times; ++k) out += piece;
  return out;
}

TEST(ParseMarkdown, Shapes) {
  struct Case {
    std::string markdown;
    std::string blocks;
  };
  const std::string digits25(25, '7');
  const Case cases[] = {
      {"# Title", "heading1:Title"},
      {"# ", "heading1:"},
      {"###### six", "heading6:six"},
      {"#Title", "paragraph:#Title"},
      {"####### x", "paragraph:####### x"},
      {"  # x", "paragraph:# x"},
      {"- [ ] buy", "todo:buy{\"checked\":false}"},
      {"- [X] done", "todo:done{\"checked\":true}"},
      {"- [x] done", "todo:done{\"checked\":true}"},
      {"- [ ]", "unorderedListItem:[ ]"},
      {"* [ ] x", "unorderedListItem:[ ] x"},
      {"    - x", "unorderedListItem:x{\"indent\":2}"},
      {" - x", "unorderedListItem:x"},
      {std::string(14, ' ') + "- x", "unorderedListItem:x{\"indent\":6}"},
      {"+ plus", "unorderedListItem:plus"},
      {"3. three", "orderedListItem:three{\"ordinal\":3}"},
      {"007. x", "orderedListItem:x{\"ordinal\":7}"},
      {"0. x", "orderedListItem:x{\"ordinal\":0}"},
      {"2024. A year", "orderedListItem:A year{\"ordinal\":2024}"},
      {"18446744073709551615. max", "orderedListItem:max{\"ordinal\":18446744073709551615}"},
      {"1.5. x", "paragraph:1.5. x"},
      {"a. x", "paragraph:a. x"},
      {"1) item", "paragraph:1) item"},
      {"> quoted", "quote:quoted"},
      {">", "quote:"},
      {"  > quoted", "paragraph:> quoted"},
      {">quoted", "paragraph:>quoted"},
      {"> a\n> b", "quote:a | quote:b"},
      {"***", "thematicBreak:"},
      {"- - -", "thematicBreak:"},
      {"_ _ _", "thematicBreak:"},
      {"   ---   ", "thematicBreak:"},
      {"--", "paragraph:--"},
      {"*-*", "paragraph:-"},
      {"Some text\n---", "table:Some text"},
      {"line one\nline two", "paragraph:line one\nline two"},
      {"text\n- item", "paragraph:text | unorderedListItem:item"},
      {"para\n| a |\n|---|", "paragraph:para\n| a |\n|---|"},
      {"```mermaid\ngraph TD\n```", "codeBlock:graph TD{\"language\":\"mermaid\"}"},
      {"```\n```", "codeBlock:{\"language\":\"\"}"},
      {"```\n# not a heading\n\n```", "codeBlock:# not a heading\n{\"language\":\"\"}"},
      {"```\nopen\nrest", "codeBlock:open\nrest{\"language\":\"\"}"},
      {"```\ncode\n```text\nafter", "codeBlock:code{\"language\":\"\"} | paragraph:after"},
      {"> | a |\n> |---|", "table:a{\"quoted\":true}"},
      {"| a | b |\n|---|---|\n| 1 | 2 |", "table:a\tb\n1\t2"},
      {"a\n\n\nb", "paragraph:a | paragraph:b"},
      // A block's text keeps every character the person wrote, in order,
      // its lines separated: what Markdown would read as block syntax
      // inside a block (a list, quote or heading marker, a setext
      // underline, a fence that opens nothing here) is text there.
      {"# 1. Introduction", "heading1:1. Introduction"},
      {"## 2) Methods", "heading2:2) Methods"},
      {"### # h", "heading3:# h"},
      {"> 1. one", "quote:1. one"},
      {"> > nested", "quote:> nested"},
      {"- # h", "unorderedListItem:# h"},
      {"3. 1) x", "orderedListItem:1) x{\"ordinal\":3}"},
      {"- [ ] > x", "todo:> x{\"checked\":false}"},
      {"| # h | 1. y |\n|---|---|", "table:# h\t1. y"},
      {"1) first\n2) second\n3) third", "paragraph:1) first\n2) second\n3) third"},
      {"Note:\n1) apple\n2) pear", "paragraph:Note:\n1) apple\n2) pear"},
      {"Intro\n===\nSee more.", "paragraph:Intro\n===\nSee more."},
      {"alpha\n>beta", "paragraph:alpha\n>beta"},
      {"-\tone\n-\ttwo", "paragraph:-\tone\n-\ttwo"},
      {"1)", "paragraph:1)"},
      {"-", "paragraph:-"},
      {"#", "paragraph:#"},
      {"2.", "paragraph:2."},
      {"~~~py\n~~~", "paragraph:~~~py\n~~~"},
      {"1)\n[r]: https://e.org/x", "paragraph:1)\n[r]: https://e.org/x"},
      {"a\n    indented", "paragraph:a\nindented"},
      {"# <!-- c --> #", "heading1:<!-- c --> #"},
      // Link reference definitions open a paragraph's text, not a heading's.
      {"[r]: https://e.org/x\nsee [r]", "paragraph:see r"},
      {"# [r]: https://e.org/x", "heading1:[r]: https://e.org/x"},
  };
  for (const Case& c : cases) {
    const Blocks blocks = VALUE_OR_FAIL(parse_markdown(c.markdown));
    EXPECT_EQ(describe(blocks), c.blocks) << c.markdown;
    for (const Block& b : blocks) ASSERT_OK(b.as_content().validate());
  }
}

TEST(ParseMarkdown, BlankTextGivesOneBareParagraph) {
  for (const std::string text : {"", "   ", "\t\n", "\r\n\r\n", "\u00a0\n \n"}) {
    const Blocks blocks = VALUE_OR_FAIL(parse_markdown(text));
    ASSERT_EQ(blocks.size(), 1u);
    EXPECT_EQ(blocks[0].kind, BlockKind::Paragraph);
    EXPECT_EQ(blocks[0].content, "");
    EXPECT_FALSE(blocks[0].original_markdown);
    EXPECT_FALSE(blocks[0].markdown_source);
    EXPECT_FALSE(blocks[0].body);
    EXPECT_EQ(blocks[0].version, 1);
    EXPECT_EQ(blocks[0].content_hash, blocks[0].as_content().content_hash());
  }
}

TEST(ParseMarkdown, SourcesAndFragments) {
  const Blocks blocks = VALUE_OR_FAIL(parse_markdown(
      "\n\nfirst\nsecond\n\n\n# Head\n```js\nx\n```\n\n| a |\n|---|\n\n---\n> | q |\n> |:---:|\n"));
  ASSERT_EQ(blocks.size(), 6u);
  EXPECT_EQ(blocks[0].original_markdown, "first\nsecond\n\n\n");
  EXPECT_EQ(blocks[0].markdown_source, "first\nsecond");
  EXPECT_EQ(blocks[1].original_markdown, "# Head\n");
  EXPECT_EQ(blocks[1].markdown_source, "Head");
  EXPECT_EQ(blocks[2].original_markdown, "```js\nx\n```\n");
  EXPECT_EQ(blocks[2].markdown_source, "x");
  ASSERT_TRUE(blocks[2].body);
  EXPECT_EQ(std::get<rich_text::CodeContent>(*blocks[2].body), (rich_text::CodeContent{"x", "js"}));
  EXPECT_EQ(blocks[3].original_markdown, "| a |\n|---|\n\n");
  EXPECT_EQ(blocks[3].markdown_source, "| a |\n|---|");
  EXPECT_EQ(blocks[4].kind, BlockKind::ThematicBreak);
  EXPECT_EQ(blocks[4].original_markdown, "---\n");
  EXPECT_EQ(blocks[4].markdown_source, "---");
  EXPECT_EQ(blocks[5].markdown_source, "| q |\n|:---:|");
  EXPECT_EQ(properties_text(blocks[5]), R"({"quoted":true})");
}

TEST(ParseMarkdown, CrLfLineEndings) {
  const Blocks blocks =
      VALUE_OR_FAIL(parse_markdown("a\r\nb\r\n\r\n# h\r\n| x |\r\n|---|\r\n```\r\nc\r\nd\r\n```\r\n"));
  ASSERT_EQ(blocks.size(), 4u);
  EXPECT_EQ(blocks[0].content, "a\nb");
  EXPECT_EQ(blocks[0].markdown_source, "a\nb");
  EXPECT_EQ(blocks[0].original_markdown, "a\r\nb\r\n\r\n");
  EXPECT_EQ(blocks[1].markdown_source, "h");
  EXPECT_EQ(blocks[2].content, "x");
  EXPECT_EQ(blocks[2].markdown_source, "| x |\r\n|---|");
  EXPECT_EQ(blocks[3].content, "c\r\nd\r");
}

// A YAML block in a fence: the fence is seen before the hyphens can make a
// table header of it, and the closing fence closes it.
TEST(ParseMarkdown, FenceBeforeTable) {
  const Blocks blocks = VALUE_OR_FAIL(parse_markdown("```yaml\n---\ntitle: x\n```\n\nafter\n"));
  EXPECT_EQ(describe(blocks), "codeBlock:---\ntitle: x{\"language\":\"yaml\"} | paragraph:after");
  // The other overlaps stay: text followed by hyphens is a one-column table.
  const Blocks table = VALUE_OR_FAIL(parse_markdown("Some text\n---\n"));
  EXPECT_EQ(describe(table), "table:Some text");
}

// A longer opening fence is closed only by a run at least as long, so code
// can hold lines that begin with three backticks.
TEST(ParseMarkdown, FenceLengths) {
  const Blocks blocks = VALUE_OR_FAIL(parse_markdown("````md\n```\ninner\n```\n````\nafter"));
  EXPECT_EQ(describe(blocks), "codeBlock:```\ninner\n```{\"language\":\"md\"} | paragraph:after");
  const Blocks longer_close = VALUE_OR_FAIL(parse_markdown("```\nx\n`````\nafter"));
  EXPECT_EQ(describe(longer_close), "codeBlock:x{\"language\":\"\"} | paragraph:after");
}

// A number beyond 64 bits stays text instead of becoming item number 1.
TEST(ParseMarkdown, HugeOrdinalStaysText) {
  const std::string line = std::string(25, '9') + ". x";
  const Blocks blocks = VALUE_OR_FAIL(parse_markdown(line));
  EXPECT_EQ(describe(blocks), "paragraph:" + line);
  const Blocks just_over = VALUE_OR_FAIL(parse_markdown("18446744073709551616. x"));
  EXPECT_EQ(describe(just_over), "paragraph:18446744073709551616. x");
}

TEST(ParseMarkdown, Failures) {
  const std::string big_paragraph(model::kMaxBlockContentBytes + 1, 'a');
  struct Case {
    std::string markdown;
    std::string detail;
  };
  const Case cases[] = {
      {std::string("ok\n\npara \0 x", 12), "Markdown contains a NUL byte"},
      {std::string("# a\0", 4), "Markdown contains a NUL byte"},
      {std::string("| a |\n|---|\n| \0 |", 17), "Markdown contains a NUL byte"},
      {"fine\n\n" + big_paragraph, "content exceeds the one MiB block limit"},
      // Over the Markdown limit: refused before the inlines are parsed, with
      // the rule validation would have named.
      {"fine\n\n" + repeated("word *em* ", 300'000), "content exceeds the one MiB block limit"},
      {"# " + repeated("heading ", 300'000), "content exceeds the one MiB block limit"},
      {"[x](" + std::string(model::kMaxBlockMarkdownBytes, 'a') + ")",
       "original Markdown fragment is too large"},
      {std::string("\0", 1) + repeated("word ", 500'000), "Markdown contains a NUL byte"},
  };
  for (const Case& c : cases) {
    const auto result = parse_markdown(c.markdown);
    ASSERT_ERROR(result);
    EXPECT_EQ(result.error(), DomainError::invalid_block(c.detail));
    // The check that keeps nothing refuses the same texts with the same error.
    const auto checked = check_markdown_blocks(c.markdown, rich_text::kSystemMarkdownDialect);
    ASSERT_ERROR(checked);
    EXPECT_EQ(checked.error(), result.error());
  }
  const Blocks code = VALUE_OR_FAIL(parse_markdown(std::string("```\na\0b\n```", 11)));
  EXPECT_EQ(code[0].content, std::string("a\0b", 3));
}

// The walk hands over the blocks parse_markdown makes, in order, the bare
// paragraph of a blank text included, and stops where its sink says so.
TEST(ParseMarkdown, TheWalkHandsOverTheSameBlocks) {
  for (const std::string text :
       {"", " \n\t\n", "# a\n\npara\n- x\n```\ncode\n```\n| a |\n|---|\n| 1 |\n---\n"}) {
    SCOPED_TRACE(text);
    Blocks walked;
    const bool completed = VALUE_OR_FAIL(
        for_each_markdown_block(text, rich_text::kSystemMarkdownDialect, [&walked](Block block) {
          walked.push_back(std::move(block));
          return BlockSinkStep::Continue;
        }));
    EXPECT_TRUE(completed);
    const Blocks parsed = VALUE_OR_FAIL(parse_markdown(text));
    ASSERT_EQ(walked.size(), parsed.size());
    for (std::size_t i = 0; i < parsed.size(); ++i) {
      EXPECT_EQ(walked[i].as_content(), parsed[i].as_content());
      EXPECT_EQ(walked[i].content_hash, parsed[i].content_hash);
    }
    EXPECT_EQ(VALUE_OR_FAIL(check_markdown_blocks(text, rich_text::kSystemMarkdownDialect)), parsed.size());
  }
  std::size_t handed = 0;
  const bool completed = VALUE_OR_FAIL(for_each_markdown_block(
      "a\n\nb\n\nc\n", rich_text::kSystemMarkdownDialect,
      [&handed](Block) { return ++handed == 2 ? BlockSinkStep::Stop : BlockSinkStep::Continue; }));
  EXPECT_FALSE(completed);
  EXPECT_EQ(handed, 2u);
}

TEST(ParseMarkdown, TablesSwitch) {
  const Blocks blocks =
      VALUE_OR_FAIL(parse_markdown_blocks("| a |\n|---|\n", {.strikethrough = true, .tables = false}));
  EXPECT_EQ(describe(blocks), "paragraph:| a |\n|---|");
}

// A list item's depth is read as a CommonMark reader nests it: under the
// nearest item whose text starts at or left of its marker (three columns
// past "1. ", four past "10. ", two past "- " and a to-do's "- "), one
// level more for every two spaces further; with no item open, half its
// indentation, so two spaces a level under bullets reads as it always did.
TEST(ParseMarkdown, ListItemsNestAsCommonMarkReadsThem) {
  struct Case {
    std::string markdown;
    std::vector<int> indents;
  };
  const Case cases[] = {
      {"- a\n  - b\n    - c\n  - d\n- e", {0, 1, 2, 1, 0}},
      {"1. a\n   - b\n     1. c\n        - d", {0, 1, 2, 3}},
      {"1. a\n\n   1. b\n\n      1. c", {0, 1, 2}},
      {"10. a\n    - b\n123. c\n     - d", {0, 1, 0, 1}},
      {"- [ ] a\n  - b\n    - [x] c\n      - d", {0, 1, 2, 3}},
      // Two spaces under "1. " nest in the window as they always did.
      {"1. a\n  - b\n    - c", {0, 1, 2}},
      // A depth jump: two spaces a level past the text of the item before.
      {"1. a\n       - b", {0, 3}},
      {"-   a\n    - b", {0, 1}},
      // An item of blanks, or of a number CommonMark takes for text, opens
      // nothing; any other block closes every item.
      {"- \n  - b", {0, 1}},
      {"1234567890. a\n             - b", {0, 6}},
      {"1. a\n\npara\n\n   - b", {0, -1, 1}},
      {"1. a\n# h\n   - b", {0, -1, 1}},
  };
  for (const Case& c : cases) {
    const Blocks blocks = VALUE_OR_FAIL(parse_markdown(c.markdown));
    std::vector<int> indents;
    for (const Block& b : blocks) {
      const auto& properties = b.properties.value();
      indents.push_back(!model::is_list_kind(b.kind) ? -1 : properties.value("indent", 0));
    }
    EXPECT_EQ(indents, c.indents) << c.markdown;
  }
}

TEST(IsThematicBreak, Cases) {
  EXPECT_TRUE(is_thematic_break("***"));
  EXPECT_TRUE(is_thematic_break(" * * * "));
  EXPECT_TRUE(is_thematic_break("\u00a0___\u3000"));
  EXPECT_FALSE(is_thematic_break(""));
  EXPECT_FALSE(is_thematic_break("--"));
  EXPECT_FALSE(is_thematic_break("*-*"));
  EXPECT_FALSE(is_thematic_break("---a"));
}

TEST(ParseSingleLine, NothingForPlainText) {
  EXPECT_FALSE(parse_single_line("plain"));
  EXPECT_FALSE(parse_single_line("\t- tab is no indent"));
  const SingleLineBlock tab = *parse_single_line("- \tx");
  EXPECT_EQ(tab.inline_text, "\tx");
}

}  // namespace
}  // namespace orvo::core::markdown
