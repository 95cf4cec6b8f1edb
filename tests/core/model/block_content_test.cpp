#include "core/model/block_content.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "core/hash/content_hash.h"
#include "core/model/block_hash.h"
#include "tests/support/result_assertions.h"

namespace orvo::core::model {
namespace {

using namespace rich_text;
using Json = nlohmann::json;

constexpr const char* kKindText = "structured Block body does not match its Block kind";
constexpr const char* kProjection = "structured Block body does not match its plain-text projection";
constexpr const char* kIndent = "list indent must be an integer from zero through six";
constexpr const char* kTable = "table rows must be non-empty and match the alignment column count";

BlockContent content(BlockKind kind, std::string text, Json properties = Json::object(),
                     std::optional<BlockBody> body = std::nullopt) {
  BlockContent c;
  c.kind = kind;
  c.content = std::move(text);
  c.properties = BlockProperties(std::move(properties));
  c.body = std::move(body);
  return c;
}

InlineContent inline_text(std::string text) {
  return InlineContent{{InlineNode{InlineNodeKind::text(std::move(text)), {0, 1}, {}}}};
}

TableCell cell(std::string text) { return TableCell{inline_text(std::move(text)).inlines}; }

TEST(BlockContentValidate, RulesInOrder) {
  struct Case {
    std::string name;
    BlockContent c;
    std::string error;  // empty: valid
  };
  BlockContent big = content(BlockKind::Paragraph, std::string(kMaxBlockContentBytes + 1, 'a'));
  big.original_markdown = std::string(kMaxBlockMarkdownBytes + 1, 'a');  // also broken, reported later
  BlockContent exact = content(BlockKind::Paragraph, std::string(kMaxBlockContentBytes, 'a'));
  BlockContent original = content(BlockKind::Paragraph, "x");
  original.original_markdown = std::string(kMaxBlockMarkdownBytes + 1, 'a');
  original.markdown_source = std::string(kMaxBlockMarkdownBytes + 1, 'a');
  BlockContent source = content(BlockKind::Paragraph, "x");
  source.markdown_source = std::string(kMaxBlockMarkdownBytes + 1, 'a');
  BlockContent empty_original = content(BlockKind::Paragraph, "x");
  empty_original.original_markdown = "";

  const TableContent two_by_three{{TableAlignment::None, TableAlignment::Left},
                                  {{cell("a"), cell("b")}, {cell("c"), cell("d")}, {cell("e"), cell("f")}}};

  const Case cases[] = {
      {"content one byte over", big, "content exceeds the one MiB block limit"},
      {"content at the limit", exact, ""},
      {"original markdown over", original, "original Markdown fragment is too large"},
      {"markdown source over", source, "canonical Markdown source is too large"},
      {"empty original markdown is present and fine", empty_original, ""},
      {"projection differs", content(BlockKind::Paragraph, "b", Json::object(), inline_text("a")),
       kProjection},
      {"CR LF is a difference", content(BlockKind::Paragraph, "a\r\n", Json::object(), inline_text("a\n")),
       kProjection},
      {"projection checked before kind", content(BlockKind::CodeBlock, "b", Json::object(), inline_text("a")),
       kProjection},
      {"inline body on codeBlock", content(BlockKind::CodeBlock, "a", Json::object(), inline_text("a")),
       kKindText},
      {"inline body on table", content(BlockKind::Table, "a", Json::object(), inline_text("a")), kKindText},
      {"inline body on thematicBreak",
       content(BlockKind::ThematicBreak, "a", Json::object(), inline_text("a")), kKindText},
      {"inline body on image", content(BlockKind::Image, "a", Json::object(), inline_text("a")), ""},
      {"code body on paragraph", content(BlockKind::Paragraph, "x", Json::object(), CodeContent{"x", ""}),
       kKindText},
      {"mermaid body without language",
       content(BlockKind::CodeBlock, "g", Json::object(), CodeContent{"g", "mermaid"}), ""},
      {"matching language",
       content(BlockKind::CodeBlock, "g", {{"language", "mermaid"}}, CodeContent{"g", "mermaid"}), ""},
      {"other language",
       content(BlockKind::CodeBlock, "g", {{"language", "text"}}, CodeContent{"g", "mermaid"}),
       "code body language must match codeBlock.language"},
      {"numeric language with body",
       content(BlockKind::CodeBlock, "g", {{"language", 5}}, CodeContent{"g", "mermaid"}),
       "codeBlock.language must be a string"},
      {"numeric language without body", content(BlockKind::CodeBlock, "g", {{"language", 5}}),
       "codeBlock.language must be a string"},
      {"table body on paragraph",
       content(BlockKind::Paragraph, "a\tb\nc\td\ne\tf", Json::object(), two_by_three), kKindText},
      {"table 2x3", content(BlockKind::Table, "a\tb\nc\td\ne\tf", Json::object(), two_by_three), ""},
      {"table without rows",
       content(BlockKind::Table, "", Json::object(), TableContent{{TableAlignment::None}, {}}), kTable},
      {"table without alignments",
       content(BlockKind::Table, "a", Json::object(), TableContent{{}, {{cell("a")}}}), kTable},
      {"row wider than alignments",
       content(BlockKind::Table, "a\tb", Json::object(),
               TableContent{{TableAlignment::None}, {{cell("a"), cell("b")}}}),
       kTable},
      {"math body always refused", content(BlockKind::Paragraph, "x", Json::object(), MathContent{"x"}),
       kKindText},
      {"raw body on any kind", content(BlockKind::ThematicBreak, "x", Json::object(), RawContent{"x"}), ""},
      {"indent 6", content(BlockKind::OrderedListItem, "x", {{"indent", 6}}), ""},
      {"indent 7", content(BlockKind::OrderedListItem, "x", {{"indent", 7}}), kIndent},
      {"indent -1", content(BlockKind::OrderedListItem, "x", {{"indent", -1}}), kIndent},
      {"indent 2.5", content(BlockKind::UnorderedListItem, "x", {{"indent", 2.5}}), kIndent},
      {"indent 2.0", content(BlockKind::Todo, "x", {{"indent", 2.0}}), kIndent},
      {"indent string", content(BlockKind::OrderedListItem, "x", {{"indent", "2"}}), kIndent},
      {"indent on paragraph not judged", content(BlockKind::Paragraph, "x", {{"indent", 7}}), ""},
      {"indent before checked", content(BlockKind::Todo, "x", {{"indent", 9}, {"checked", "true"}}), kIndent},
      {"checked string", content(BlockKind::Todo, "x", {{"checked", "true"}}),
       "todo.checked must be a boolean"},
      {"checked on list item not judged", content(BlockKind::UnorderedListItem, "x", {{"checked", "true"}}),
       ""},
      {"language on quote not judged", content(BlockKind::Quote, "x", {{"language", 5}}), ""},
  };
  for (const Case& c : cases) {
    auto result = c.c.validate();
    if (c.error.empty()) {
      EXPECT_TRUE(result) << c.name << ": " << result.error().message();
    } else {
      ASSERT_FALSE(result) << c.name;
      EXPECT_EQ(result.error(), DomainError::invalid_block(c.error)) << c.name;
    }
  }
}

TEST(BlockContentHash, CoversKindContentPropertiesAndBody) {
  EXPECT_EQ(content(BlockKind::Paragraph, "abc").content_hash(),
            "53fdcfb8b1b41658d8843f910c44feb0d306e9e829e45ad21776f8413151db71");
  const auto hash = [](BlockContent c) { return c.content_hash(); };
  // Line endings of content are normalised only without a body's own texts.
  EXPECT_EQ(hash(content(BlockKind::Paragraph, "a\r\nb")), hash(content(BlockKind::Paragraph, "a\nb")));
  EXPECT_EQ(hash(content(BlockKind::Paragraph, "a\rb")), hash(content(BlockKind::Paragraph, "a\nb")));
  EXPECT_EQ(hash(content(BlockKind::Paragraph, "a\r\r\nb")), hash(content(BlockKind::Paragraph, "a\n\nb")));
  EXPECT_NE(hash(content(BlockKind::Paragraph, "a\r\nb", Json::object(), inline_text("a\r\nb"))),
            hash(content(BlockKind::Paragraph, "a\nb", Json::object(), inline_text("a\nb"))));
  // Properties are hashed in byte order; a null value counts.
  Json ordered;
  ordered["indent"] = 1;
  ordered["checked"] = true;
  EXPECT_EQ(block_hashed_bytes(BlockKind::Todo, "x", BlockProperties(ordered), std::nullopt),
            R"({"kind":"todo","content":"x","properties":{"checked":true,"indent":1}})");
  EXPECT_NE(hash(content(BlockKind::Paragraph, "x", {{"k", nullptr}})),
            hash(content(BlockKind::Paragraph, "x")));
  // Markdown texts are not covered.
  BlockContent with_markdown = content(BlockKind::Paragraph, "abc");
  with_markdown.original_markdown = "abc";
  with_markdown.markdown_source = "abc";
  EXPECT_EQ(hash(with_markdown), hash(content(BlockKind::Paragraph, "abc")));
  // Ranges are part of the body's text.
  InlineContent shifted = inline_text("a");
  shifted.inlines[0].source_range = {1, 2};
  EXPECT_NE(hash(content(BlockKind::Paragraph, "a", Json::object(), shifted)),
            hash(content(BlockKind::Paragraph, "a", Json::object(), inline_text("a"))));
  // Tab, NUL, solidus and U+2028 in the content.
  EXPECT_EQ(block_hashed_bytes(BlockKind::Paragraph, std::string("\t\0/\u2028", 6), BlockProperties(),
                               std::nullopt),
            "{\"kind\":\"paragraph\",\"content\":\"\\t\\u0000/\u2028\",\"properties\":{}}");
  EXPECT_EQ(canonical_block_hash(BlockKind::Quote, "q", BlockProperties()),
            canonical_structured_block_hash(BlockKind::Quote, "q", BlockProperties(), std::nullopt));
}

TEST(BlockContentJson, ReadAndWrite) {
  auto minimal = parse_block_content(R"({"kind":"paragraph","content":"x"})");
  ASSERT_OK(minimal);
  EXPECT_EQ(block_content_json(*minimal), R"({"kind":"paragraph","content":"x","properties":{}})");

  auto nulls =
      parse_block_content(R"({"kind":"paragraph","content":"x","originalMarkdown":null,"body":null})");
  ASSERT_OK(nulls);
  EXPECT_EQ(*nulls, *minimal);

  auto full = parse_block_content(
      R"({"body":{"kind":"codeContent","text":"x","language":"c"},"markdownSource":"","originalMarkdown":"```c\nx\n```","properties":{"z":1,"language":"c","a":{"y":1,"b":2}},"content":"x","kind":"codeBlock","extra":[1]})");
  ASSERT_OK(full);
  EXPECT_EQ(
      block_content_json(*full),
      R"({"kind":"codeBlock","content":"x","properties":{"a":{"b":2,"y":1},"language":"c","z":1},"originalMarkdown":"```c\nx\n```","markdownSource":"","body":{"kind":"codeContent","text":"x","language":"c"}})");

  struct Case {
    std::string json;
    std::string error;
  };
  const Case failing[] = {
      {R"({"kind":"Paragraph","content":"x"})", ""},
      {R"({"kind":"heading7","content":"x"})", ""},
      {R"({"kind":"paragraph","content":"x","properties":null})", "invalid type: null, expected a map"},
      {R"({"kind":"paragraph","content":"x","content":"y"})", "duplicate field `content`"},
      {R"({"kind":"paragraph"})", "missing field `content`"},
      {R"({"content":"x"})", "missing field `kind`"},
  };
  for (const Case& c : failing) {
    auto read = parse_block_content(c.json);
    ASSERT_FALSE(read) << c.json;
    if (!c.error.empty()) {
      EXPECT_EQ(read.error().message, c.error);
    }
  }
  auto later_wins = parse_block_content(R"({"kind":"paragraph","content":"x","properties":{"a":1,"a":2}})");
  ASSERT_OK(later_wins);
  EXPECT_EQ(later_wins->properties.value()["a"], 2);
  auto kind = parse_block_kind("\"unorderedListItem\"");
  ASSERT_OK(kind);
  EXPECT_EQ(*kind, BlockKind::UnorderedListItem);
  EXPECT_FALSE(parse_block_kind("\"todo\" x"));
}

TEST(BlockContentEquality, NumbersKeepTheirForm) {
  EXPECT_NE(content(BlockKind::Paragraph, "x", {{"a", 1}}), content(BlockKind::Paragraph, "x", {{"a", 1.0}}));
  EXPECT_EQ(content(BlockKind::Paragraph, "x", {{"a", 1}}), content(BlockKind::Paragraph, "x", {{"a", 1u}}));
  BlockContent present = content(BlockKind::Paragraph, "x");
  present.original_markdown = "";
  EXPECT_NE(present, content(BlockKind::Paragraph, "x"));
}

}  // namespace
}  // namespace orvo::core::model
