#include "core/rich_text/markdown_table.h"

#include <gtest/gtest.h>

#include "core/rich_text/block_body.h"
#include "core/rich_text/markdown_lines.h"
#include "tests/support/result_assertions.h"

namespace orvo::core::rich_text {
namespace {

using A = TableAlignment;

std::vector<std::vector<std::string>> plain_rows(const ParsedTable& table) {
  std::vector<std::vector<std::string>> rows;
  for (const TableRow& row : table.rows) {
    rows.emplace_back();
    for (const TableCell& cell : row) rows.back().push_back(inline_plain_text(cell.inlines));
  }
  return rows;
}

TEST(ParseTable, Shapes) {
  struct Case {
    std::string text;
    bool is_table;
    std::vector<A> alignments;
    std::vector<std::vector<std::string>> rows;
    std::size_t next_line;
    bool quoted;
  };
  const Case cases[] = {
      {"| a | b |\n|---|:---:|\n", true, {A::None, A::Center}, {{"a", "b"}}, 2, false},
      {"a | b\n--- | ---\n", true, {A::None, A::None}, {{"a", "b"}}, 2, false},
      {"abc\n---\n", true, {A::None}, {{"abc"}}, 2, false},
      {"---\n---\n", true, {A::None}, {{"---"}}, 2, false},  // a cell is inline text: "---" is no rule
      {"| a |\n| -- |\n", false, {}, {}, 0, false},
      {"| a | b |\n|---|\n", false, {}, {}, 0, false},
      {"| a |\n", false, {}, {}, 0, false},
      {"| a | b |\n|---|---|\n| 1 | 2 | 3 |\n| 4 | 5 |\n", true, {A::None, A::None}, {{"a", "b"}}, 2, false},
      {"| a |\n|---|\nno pipe here\n| 2 |\n", true, {A::None}, {{"a"}}, 2, false},
      {"| a |\n|---|\n| 1 |\n\n| 2 |\n", true, {A::None}, {{"a"}, {"1"}}, 3, false},
      {"| **x** |\n|:---|\n", true, {A::Left}, {{"x"}}, 2, false},
      {"> | a |\n> |---|\n> | 1 |\n| 2 |\n", true, {A::None}, {{"a"}, {"1"}}, 3, true},
      {">| a |\n>|---|\n", true, {A::None}, {{"a"}}, 2, true},
      {"| a |\n|---|\n> | 2 |\n", true, {A::None}, {{"a"}}, 2, false},
      {"> | a |\n|---|\n", false, {}, {}, 0, false},
      {"| a |\n> |---|\n", false, {}, {}, 0, false},
      {"| a |\r\n|---:|\r\n| 1 |\r\n", true, {A::Right}, {{"a"}, {"1"}}, 3, false},
  };
  for (const Case& c : cases) {
    const std::vector<std::string_view> lines = split_markdown_lines(c.text);
    const std::optional<ParsedTable> table = VALUE_OR_FAIL(parse_table(lines, 0, kSystemMarkdownDialect));
    ASSERT_EQ(table.has_value(), c.is_table) << c.text;
    if (!table) continue;
    EXPECT_EQ(table->alignments, c.alignments) << c.text;
    EXPECT_EQ(plain_rows(*table), c.rows) << c.text;
    EXPECT_EQ(table->next_line, c.next_line) << c.text;
    EXPECT_EQ(table->quoted, c.quoted) << c.text;
  }
}

TEST(ParseTable, SourceLinesDropQuotePrefixAndLineEndings) {
  const std::vector<std::string_view> lines = split_markdown_lines("> | a |\r\n>|---|\n> | 1 |\n");
  const std::optional<ParsedTable> table = VALUE_OR_FAIL(parse_table(lines, 0, kSystemMarkdownDialect));
  ASSERT_TRUE(table);
  EXPECT_EQ(table->source_lines, (std::vector<std::string>{"| a |", "|---|", "| 1 |"}));
}

TEST(ParseTable, StartsAtTheGivenLine) {
  const std::vector<std::string_view> lines = split_markdown_lines("text\n| a |\n|---|\n");
  const std::optional<ParsedTable> at_one = VALUE_OR_FAIL(parse_table(lines, 1, kSystemMarkdownDialect));
  ASSERT_TRUE(at_one);
  EXPECT_EQ(at_one->next_line, 3u);
  const std::optional<ParsedTable> at_two = VALUE_OR_FAIL(parse_table(lines, 2, kSystemMarkdownDialect));
  EXPECT_FALSE(at_two);
}

TEST(ParseTable, NulInACellFails) {
  for (const std::string& text :
       {std::string("| a\0 |\n|---|\n", 14), std::string("| a |\n|---|\n| \0 |\n", 19)}) {
    const std::vector<std::string_view> lines = split_markdown_lines(text);
    const auto result = parse_table(lines, 0, kSystemMarkdownDialect);
    ASSERT_ERROR(result);
    EXPECT_EQ(result.error(), DomainError::invalid_block("Markdown contains a NUL byte"));
  }
}

TEST(TableCells, ParsesEachCellAndStopsAtTheFirstRefusal) {
  const TableRow row = VALUE_OR_FAIL(table_cells({"**x**", "a \\* b", ""}, kSystemMarkdownDialect));
  ASSERT_EQ(row.size(), 3u);
  ASSERT_EQ(row[0].inlines.size(), 1u);
  EXPECT_EQ(row[0].inlines[0].node.kind, InlineKind::Strong);
  EXPECT_EQ(inline_plain_text(row[0].inlines), "x");
  EXPECT_EQ(inline_plain_text(row[1].inlines), "a * b");
  EXPECT_TRUE(row[2].inlines.empty());
  ASSERT_ERROR(table_cells({"a", std::string("\0", 1)}, kSystemMarkdownDialect));
}

TEST(MarkdownLines, SplitAndContent) {
  EXPECT_TRUE(split_markdown_lines("").empty());
  EXPECT_EQ(split_markdown_lines("a\nb"), (std::vector<std::string_view>{"a\n", "b"}));
  EXPECT_EQ(split_markdown_lines("a\n\n"), (std::vector<std::string_view>{"a\n", "\n"}));
  EXPECT_EQ(split_markdown_lines("a\rb\r\n"), (std::vector<std::string_view>{"a\rb\r\n"}));
  EXPECT_EQ(line_content("a\r\n"), "a");
  EXPECT_EQ(line_content("a\r\r\n"), "a\r");
  EXPECT_EQ(line_content("a\r"), "a");
  EXPECT_EQ(line_content("\n"), "");
}

}  // namespace
}  // namespace orvo::core::rich_text
