#include "core/rich_text/block_body.h"

#include <gtest/gtest.h>

#include "tests/support/result_assertions.h"

namespace orvo::core::rich_text {
namespace {

TableCell cell(std::string text) {
  return TableCell{{InlineNode{InlineNodeKind::text(std::move(text)), {0, 1}, {}}}};
}

TEST(BlockBody, PlainTextProjection) {
  struct Case {
    BlockBody body;
    std::string plain;
  };
  const Case cases[] = {
      {InlineContent{}, ""},
      {TableContent{{TableAlignment::None}, {}}, ""},
      {TableContent{{}, {TableRow{}}}, ""},
      {TableContent{{TableAlignment::None, TableAlignment::None},
                    {{cell("a"), cell("b")}, {cell("c"), cell("d")}}},
       "a\tb\nc\td"},
      {TableContent{{}, {{cell("a"), cell("b")}, TableRow{}}}, "a\tb\n"},
      {TableContent{{}, {{TableCell{}, TableCell{}, TableCell{}}}}, "\t\t"},
      {CodeContent{"x = 1", "python"}, "x = 1"},
      {MathContent{"e=mc^2"}, "e=mc^2"},
      {RawContent{"<div>"}, "<div>"},
  };
  for (const Case& c : cases) EXPECT_EQ(block_body_plain_text(c.body), c.plain);
}

TEST(BlockBody, JsonKeyOrderAndRoundTrip) {
  struct Case {
    BlockBody body;
    std::string json;
  };
  const Case cases[] = {
      {InlineContent{}, R"({"kind":"inlineContent","inlines":[]})"},
      {CodeContent{"a", ""}, R"({"kind":"codeContent","text":"a","language":""})"},
      {TableContent{{TableAlignment::Left}, {{TableCell{}}}},
       R"({"kind":"tableContent","alignments":["left"],"rows":[[{"inlines":[]}]]})"},
      {MathContent{"x"}, R"({"kind":"mathContent","source":"x"})"},
      {RawContent{"y"}, R"({"kind":"rawContent","source":"y"})"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(block_body_json(c.body), c.json);
    auto back = parse_block_body(c.json);
    ASSERT_OK(back);
    EXPECT_EQ(*back, c.body);
  }
}

TEST(BlockBody, ReaderRules) {
  struct Case {
    std::string json;
    std::string error;
  };
  const Case cases[] = {
      {R"({"text":"a","language":"c","kind":"codeContent"})", ""},
      {R"( {"kind":"rawContent","source":"x","inlines":5} )", ""},
      {R"({"kind":"codeContent","text":"a"})", "missing field `language`"},
      {R"({"kind":"CodeContent","text":"a","language":""})",
       "unknown variant `CodeContent`, expected one of `inlineContent`, `codeContent`, `tableContent`, "
       "`mathContent`, "
       "`rawContent`"},
      {R"({"kind":"rawContent","kind":"rawContent","source":"x"})", "duplicate field `kind`"},
      {R"({"kind":null,"source":"x"})", "invalid type: null, expected variant identifier"},
      {R"({"kind":"mathContent","source":null})", "invalid type: null, expected a string"},
      {R"("rawContent")", "invalid type: string \"rawContent\", expected internally tagged enum BlockBody"},
      {R"({"kind":"tableContent","alignments":["up"],"rows":[]})",
       "unknown variant `up`, expected one of `none`, `left`, `center`, `right`"},
  };
  for (const Case& c : cases) {
    auto body = parse_block_body(c.json);
    if (c.error.empty()) {
      EXPECT_TRUE(body) << c.json << ": " << body.error().message;
    } else {
      ASSERT_FALSE(body) << c.json;
      EXPECT_EQ(body.error().message, c.error) << c.json;
    }
  }
  EXPECT_FALSE(parse_block_body(R"({"kind":"rawContent","source":"x"} x)"));
  auto extra = parse_block_body(R"({"kind":"rawContent","source":"x","inlines":5})");
  ASSERT_OK(extra);
  EXPECT_EQ(block_body_json(*extra), R"({"kind":"rawContent","source":"x"})");
}

}  // namespace
}  // namespace orvo::core::rich_text
