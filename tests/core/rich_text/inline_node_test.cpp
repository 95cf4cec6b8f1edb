#include "core/rich_text/inline_node.h"

#include <gtest/gtest.h>

#include "core/json/json_reader.h"
#include "core/json/json_writer.h"
#include "core/result.h"
#include "tests/support/result_assertions.h"

namespace orvo::core::rich_text {
namespace {

InlineNode leaf(InlineNodeKind kind, std::uint64_t start, std::uint64_t end) {
  return InlineNode{std::move(kind), {start, end}, {}};
}

InlineNode container(InlineNodeKind kind, std::uint64_t start, std::uint64_t end, InlineNodes children) {
  return InlineNode{std::move(kind), {start, end}, std::move(children)};
}

json::JsonResult<InlineNodeKind> kind_of(std::string_view text) {
  const json::Node node = TRY(json::parse(text));
  return read_inline_node_kind(node);
}

json::JsonResult<InlineNodes> nodes_of(std::string_view text) {
  const json::Node node = TRY(json::parse(text));
  return read_inline_nodes(node);
}

TEST(InlineNode, WritesTheExactJson) {
  EXPECT_EQ(inline_nodes_json({leaf(InlineNodeKind::text("Hi"), 0, 2)}),
            R"([{"node":{"kind":"text","text":"Hi"},"sourceRange":{"start":0,"end":2}}])");
  EXPECT_EQ(
      inline_nodes_json(
          {container(InlineNodeKind::strong(), 0, 6, {leaf(InlineNodeKind::text("Hi"), 2, 4)})}),
      R"([{"node":{"kind":"strong"},"sourceRange":{"start":0,"end":6},"children":[{"node":{"kind":"text","text":"Hi"},"sourceRange":{"start":2,"end":4}}]}])");
  struct Case {
    InlineNodeKind kind;
    std::string json;
  };
  const Case cases[] = {
      {InlineNodeKind::link("x", ""), R"({"kind":"link","destination":"x","title":""})"},
      {InlineNodeKind::image("p.png", "T"), R"({"kind":"image","destination":"p.png","title":"T"})"},
      {InlineNodeKind::soft_break(), R"({"kind":"softBreak"})"},
      {InlineNodeKind::inline_code("a`b"), R"({"kind":"inlineCode","code":"a`b"})"},
      {InlineNodeKind::inline_math("x"), R"({"kind":"inlineMath","source":"x"})"},
      {InlineNodeKind::raw_extension("<b>"), R"({"kind":"rawExtension","source":"<b>"})"},
      {InlineNodeKind::text(""), R"({"kind":"text","text":""})"},
      {InlineNodeKind::text("\"\t\n\x1f\xc3\xa9"),
       "{\"kind\":\"text\",\"text\":\"\\\"\\t\\n\\u001f\xc3\xa9\"}"},
      {InlineNodeKind::emphasis(), R"({"kind":"emphasis"})"},
      {InlineNodeKind::strikethrough(), R"({"kind":"strikethrough"})"},
  };
  for (const Case& c : cases) {
    json::JsonWriter out;
    write_inline_node_kind(out, c.kind);
    EXPECT_EQ(out.text(), c.json);
    auto back = kind_of(c.json);
    ASSERT_OK(back);
    EXPECT_EQ(*back, c.kind);
  }
}

TEST(InlineNode, ReaderRules) {
  struct Case {
    std::string json;
    std::string error;  // empty: reads
  };
  const Case cases[] = {
      {R"({"text":"a","kind":"text"})", ""},
      {R"({"kind":"softBreak","text":"x"})", ""},
      {R"({"kind":"text","text":"a","code":5})", ""},
      {R"({"kind":"link","destination":"x"})", "missing field `title`"},
      {R"({"kind":"link","destination":"x","title":null})", "invalid type: null, expected a string"},
      {R"({"kind":"Text","text":"a"})",
       "unknown variant `Text`, expected one of `text`, `strong`, `emphasis`, `strikethrough`, `link`, "
       "`image`, "
       "`inlineCode`, `softBreak`, `inlineMath`, `rawExtension`"},
      {R"({"kind":"hardBreak"})",
       "unknown variant `hardBreak`, expected one of `text`, `strong`, `emphasis`, "
       "`strikethrough`, `link`, `image`, `inlineCode`, `softBreak`, `inlineMath`, `rawExtension`"},
      {R"({"kind":"text","kind":"text","text":"a"})", "duplicate field `kind`"},
      {R"({"kind":"text","text":"a","text":"b"})", "duplicate field `text`"},
      {R"({"text":"a"})", "missing field `kind`"},
      {R"("text")", "invalid type: string \"text\", expected internally tagged enum InlineNodeKind"},
      {R"({"kind":3})", "invalid type: integer `3`, expected variant identifier"},
  };
  for (const Case& c : cases) {
    auto kind = kind_of(c.json);
    if (c.error.empty()) {
      EXPECT_TRUE(kind) << c.json << ": " << kind.error().message;
    } else {
      ASSERT_FALSE(kind) << c.json;
      EXPECT_EQ(kind.error().message, c.error) << c.json;
    }
  }
  auto soft = kind_of(R"({"kind":"softBreak","text":"x"})");
  ASSERT_OK(soft);
  EXPECT_EQ(*soft, InlineNodeKind::soft_break());
}

TEST(InlineNode, ChildrenAndRanges) {
  auto none = nodes_of(R"([{"node":{"kind":"text","text":"a"},"sourceRange":{"start":0,"end":1}}])");
  auto empty =
      nodes_of(R"([{"node":{"kind":"text","text":"a"},"sourceRange":{"start":0,"end":1},"children":[]}])");
  ASSERT_OK(none);
  ASSERT_OK(empty);
  EXPECT_EQ(*none, *empty);
  EXPECT_EQ(inline_nodes_json(*empty),
            R"([{"node":{"kind":"text","text":"a"},"sourceRange":{"start":0,"end":1}}])");

  const std::string failing[] = {
      R"([{"node":{"kind":"text","text":"a"},"sourceRange":{"start":0,"end":1},"children":null}])",
      R"([{"node":{"kind":"text","text":"a"},"sourceRange":{"start":-1,"end":1}}])",
      R"([{"node":{"kind":"text","text":"a"},"sourceRange":{"start":1.5,"end":1}}])",
      R"([{"sourceRange":{"start":0,"end":1}}])",
      R"([{"node":{"kind":"text","text":"a"}}])",
  };
  for (const std::string& text : failing) EXPECT_FALSE(nodes_of(text)) << text;

  auto reversed = nodes_of(R"([{"node":{"kind":"text","text":"a"},"sourceRange":{"start":9,"end":2}}])");
  ASSERT_OK(reversed);
  EXPECT_EQ((*reversed)[0].source_range, (SourceRange{9, 2}));
  EXPECT_NE(leaf(InlineNodeKind::text("a"), 0, 1), leaf(InlineNodeKind::text("a"), 1, 2));
}

TEST(InlineNode, PlainTextAndMarkdown) {
  const InlineNodes nodes = {
      container(InlineNodeKind::strong(), 0, 8, {leaf(InlineNodeKind::text("bold"), 2, 6)}),
      leaf(InlineNodeKind::text(" and "), 8, 13),
      container(InlineNodeKind::emphasis(), 13, 17, {leaf(InlineNodeKind::text("it"), 14, 16)}),
      leaf(InlineNodeKind::soft_break(), 17, 18),
      container(InlineNodeKind::link("u", "T"), 18, 30, {leaf(InlineNodeKind::text("x"), 19, 20)}),
      container(InlineNodeKind::image("p.png", ""), 30, 43, {leaf(InlineNodeKind::text("alt"), 32, 35)}),
      leaf(InlineNodeKind::inline_code("a`b"), 43, 48),
      container(InlineNodeKind::strikethrough(), 48, 56, {leaf(InlineNodeKind::text("gone"), 50, 54)}),
      leaf(InlineNodeKind::inline_math("x"), 56, 59),
      leaf(InlineNodeKind::raw_extension("<b>"), 59, 62),
      // Children of a leaf are neither projected nor written.
      InlineNode{InlineNodeKind::text("t"), {62, 63}, {leaf(InlineNodeKind::text("hidden"), 0, 0)}},
  };
  EXPECT_EQ(inline_plain_text(nodes), "bold and it\nxalta`bgonex<b>t");
  EXPECT_EQ(serialize_inlines(nodes), "**bold** and *it*\n[x](u \"T\")![alt](p.png)`a`b`~~gone~~$x$<b>t");
  EXPECT_EQ(inline_plain_text({}), "");
  EXPECT_EQ(serialize_inlines({}), "");
}

TEST(InlineNode, AppendNodeGoesToTheInnermostFrame) {
  InlineNodes roots;
  std::vector<InlineFrame> frames;
  append_node(roots, frames, leaf(InlineNodeKind::text("a"), 0, 1));
  frames.push_back(InlineFrame{InlineNodeKind::strong(), {}, 1});
  append_node(roots, frames, leaf(InlineNodeKind::text("b"), 3, 4));
  ASSERT_EQ(roots.size(), 1u);
  ASSERT_EQ(frames.back().children.size(), 1u);
}

}  // namespace
}  // namespace orvo::core::rich_text
