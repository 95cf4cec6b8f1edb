#include "core/rich_text/table.h"

#include <gtest/gtest.h>

#include "core/json/json_reader.h"
#include "core/json/json_writer.h"
#include "tests/support/result_assertions.h"

namespace orvo::core::rich_text {
namespace {

using Cells = std::vector<std::string>;

TEST(SplitTableRow, Cases) {
  struct Case {
    std::string row;
    Cells cells;
  };
  const Case cases[] = {
      {"| a | b |", {"a", "b"}},
      {"a | b", {"a", "b"}},
      {"||a||", {"a"}},
      {"| a || b |", {"a", "", "b"}},
      {"", {""}},
      {"|", {""}},
      {"||", {""}},
      {"| `a|b` |", {"`a", "b`"}},
      {"| a \\| b |", {"a | b"}},
      {"| a \\x |", {"a \\x"}},
      {"| a \\|", {"a \\"}},
      {"| a \\\\| b |", {"a \\| b"}},  // the second backslash escapes the pipe
      {"  \u3000| 中 | 文 |\u3000 ", {"中", "文"}},
      {"a\\", {"a\\"}},
  };
  for (const Case& c : cases) EXPECT_EQ(split_table_row(c.row), c.cells) << c.row;
}

TEST(DelimiterRow, Cases) {
  using Alignment = TableAlignment;
  struct Case {
    Cells cells;
    std::optional<std::vector<Alignment>> alignments;
  };
  const Case cases[] = {
      {{"---", ":---:", ": --- :", "::---", "---:"},
       std::vector<Alignment>{Alignment::None, Alignment::Center, Alignment::Center, Alignment::Left,
                              Alignment::Right}},
      {{"--"}, std::nullopt},
      {{":-:"}, std::nullopt},
      {{"- - -"}, std::nullopt},
      {{"-:-"}, std::nullopt},
      {{""}, std::nullopt},
      {{"---", "x"}, std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(read_delimiter_row(c.cells), c.alignments);
}

TEST(TableJson, AlignmentsAndCells) {
  for (TableAlignment a :
       {TableAlignment::None, TableAlignment::Left, TableAlignment::Center, TableAlignment::Right}) {
    json::JsonWriter out;
    write_table_alignment(out, a);
    auto node = json::parse(out.text());
    ASSERT_OK(node);
    auto back = read_table_alignment(*node);
    ASSERT_OK(back);
    EXPECT_EQ(*back, a);
  }
  auto capital = json::parse(R"("Left")");
  ASSERT_OK(capital);
  EXPECT_FALSE(read_table_alignment(*capital));

  auto cell = json::parse(R"({"inlines":[],"extra":1})");
  ASSERT_OK(cell);
  auto read = read_table_cell(*cell);
  ASSERT_OK(read);
  EXPECT_TRUE(read->inlines.empty());
  auto empty = json::parse("{}");
  ASSERT_OK(empty);
  EXPECT_EQ(read_table_cell(*empty).error().message, "missing field `inlines`");
}

}  // namespace
}  // namespace orvo::core::rich_text
