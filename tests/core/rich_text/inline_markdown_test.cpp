#include "core/rich_text/inline_markdown.h"

#include <gtest/gtest.h>

#include "core/json/json_reader.h"
#include "core/json/json_writer.h"
#include "tests/support/result_assertions.h"

namespace orvo::core::rich_text {
namespace {

constexpr MarkdownDialect kSystem = kSystemMarkdownDialect;

// A compact picture of a tree: tag, payload, range, children.
std::string describe(const InlineNodes& nodes) {
  std::string out;
  for (const InlineNode& n : nodes) {
    if (!out.empty()) out += ' ';
    out += inline_kind_tag(n.node.kind);
    if (!n.node.value.empty() || n.node.kind == InlineKind::Text) out += "(" + n.node.value + ")";
    if (!n.node.title.empty()) out += "\"" + n.node.title + "\"";
    out += "@" + std::to_string(n.source_range.start) + "-" + std::to_string(n.source_range.end);
    if (!n.children.empty()) out += "[" + describe(n.children) + "]";
  }
  return out;
}

TEST(ParseInlineMarkdown, EdgeCases) {
  struct Case {
    std::string markdown;
    std::string tree;
    std::string plain;
  };
  const Case cases[] = {
      {"", "", ""},
      {"    ", "", ""},
      {"Hello", "text(Hello)@0-5", "Hello"},
      {"**bold** and *it*", "strong@0-8[text(bold)@2-6] text( and )@8-13 emphasis@13-17[text(it)@14-16]",
       "bold and it"},
      {"a\nb", "text(a)@0-1 softBreak@1-2 text(b)@2-3", "a\nb"},
      {"a  \nb", "text(a)@0-1 softBreak@1-4 text(b)@4-5", "a\nb"},
      {"a\n\nb", "text(a)@0-1 softBreak@1-2 softBreak@2-3 text(b)@3-4", "a\n\nb"},
      {"\n\na\n\n", "text(a)@2-3", "a"},
      {"# Title", "text(# Title)@0-7", "# Title"},
      {"- item", "text(- item)@0-6", "- item"},
      {"---", "text(---)@0-3", "---"},
      {"~~gone~~", "strikethrough@0-8[text(gone)@2-6]", "gone"},
      {"$x$", "text($x$)@0-3", "$x$"},
      {"a<b>c</b>", "text(a)@0-1 rawExtension(<b>)@1-4 text(c)@4-5 rawExtension(</b>)@5-9", "a<b>c</b>"},
      {"[x](u \"T\")", "link(u)\"T\"@0-10[text(x)@1-2]", "x"},
      {"![alt](p.png)", "image(p.png)@0-13[text(alt)@2-5]", "alt"},
      {"<https://x.y>", "link(https://x.y)@0-13[text(https://x.y)@1-12]", "https://x.y"},
      {"&amp;", "text(&)@0-5", "&"},
      {"| a | b |", "text(| a | b |)@0-9", "| a | b |"},
      {"[ ] task", "text([)@0-1 text( )@1-2 text(])@2-3 text( task)@3-8", "[ ] task"},
      {"`a`", "inlineCode(a)@0-3", "a"},
      // Fences, indentation and HTML blocks are a document's: in a block's
      // text backticks make code spans, and HTML is inline.
      {"```\ncode\n```", "inlineCode(code)@0-12", "code"},
      {"```python", "text(```)@0-3 text(python)@3-9", "```python"},
      {"```python\nprint(1)", "text(```)@0-3 text(python)@3-9 softBreak@9-10 text(print(1))@10-18",
       "```python\nprint(1)"},
      {"  ~~~ ", "text(~~~)@2-5", "~~~"},
      {"    code", "text(code)@4-8", "code"},
      {"see:\n\n```js", "text(see:)@0-4 softBreak@4-5 softBreak@5-6 text(```)@6-9 text(js)@9-11",
       "see:\n\n```js"},
      {"<div>\nx\n</div>",
       "rawExtension(<div>)@0-5 softBreak@5-6 text(x)@6-7 softBreak@7-8 rawExtension(</div>)@8-14",
       "<div>\nx\n</div>"},
      {"[r]: /u\n\n[r]", "link(/u)@9-12[text(r)@10-11]", "r"},
      // Groups of definitions between empty lines, indented or with CRLF
      // line ends: the text after them keeps its own offsets.
      {"[a]: /a\n\n[b]: /b\n\n[a] [b]",
       "link(/a)@18-21[text(a)@19-20] text( )@21-22 link(/b)@22-25[text(b)@23-24]", "a b"},
      {"  [a]: /a\n\n  [b]: /b\n\n  x [a]", "text(x )@24-26 link(/a)@26-29[text(a)@27-28]", "x a"},
      {"[a]: /a\r\n\r\n[b]: /b\r\n\r\n[b]", "link(/b)@22-25[text(b)@23-24]", "b"},
  };
  for (const Case& c : cases) {
    const InlineNodes nodes = VALUE_OR_FAIL(parse_inline_markdown(c.markdown, kSystem));
    EXPECT_EQ(describe(nodes), c.tree) << c.markdown;
    EXPECT_EQ(inline_plain_text(nodes), c.plain) << c.markdown;
  }
}

// A block's text is the inline content of that one block: whatever
// Markdown would read as block syntax inside it (list, quote and heading
// markers, setext underlines, thematic breaks, fences, indentation) is text
// where it stands, and its lines stay separated by line breaks. Every
// character is kept, in order.
TEST(ParseInlineMarkdown, KeepsEveryCharacterOfItsBlock) {
  struct Case {
    std::string_view markdown;
    std::string_view plain;
  };
  const Case cases[] = {
      {"1. Introduction", "1. Introduction"},
      {"2) Methods", "2) Methods"},
      {"> 1. one", "> 1. one"},
      {"1) first\n2) second\n3) third", "1) first\n2) second\n3) third"},
      {"Note:\n1) apple\n2) pear", "Note:\n1) apple\n2) pear"},
      {"Intro\n===\nSee more.", "Intro\n===\nSee more."},
      {"alpha\n>beta", "alpha\n>beta"},
      {"-\tone\n-\ttwo", "-\tone\n-\ttwo"},
      {"1)", "1)"},
      {"-", "-"},
      {"#", "#"},
      {"2.", "2."},
      {"~~~py\n~~~", "~~~py\n~~~"},
      {"1)\n[r]: https://e.org/x", "1)\n[r]: https://e.org/x"},
      {"a\n---\nb", "a\n---\nb"},
      {"* * *", "* * *"},
      {"+ x\n    y", "+ x\ny"},
      {"<!-- c --> #", "<!-- c --> #"},
      {"x\r\n# y\r- z", "x\n# y\n- z"},
  };
  for (const Case& c : cases) {
    const InlineNodes nodes = VALUE_OR_FAIL(parse_inline_markdown(c.markdown, kSystem));
    EXPECT_EQ(inline_plain_text(nodes), c.plain) << c.markdown;
  }
  // Link reference definitions open a paragraph's text; a heading's line and
  // a cell keep them as text.
  const InlineNodes defined = VALUE_OR_FAIL(parse_inline_markdown("[r]: https://e.org/x\nsee [r]", kSystem));
  EXPECT_EQ(describe(defined), "text(see )@21-25 link(https://e.org/x)@25-28[text(r)@26-27]");
  const InlineNodes kept =
      VALUE_OR_FAIL(parse_inline_markdown("[r]: https://e.org/x", kSystem, LeadingDefinitions::Text));
  EXPECT_EQ(inline_plain_text(kept), "[r]: https://e.org/x");
}

TEST(ParseInlineMarkdown, WritesBackAsGiven) {
  for (const std::string markdown :
       {"**bold** and *it*", "[x](u \"T\")", "![alt](p.png)", "`a`", "~~gone~~"}) {
    const InlineNodes nodes = VALUE_OR_FAIL(parse_inline_markdown(markdown, kSystem));
    EXPECT_EQ(serialize_inlines(nodes), markdown);
  }
  const InlineNodes autolink = VALUE_OR_FAIL(parse_inline_markdown("<https://x.y>", kSystem));
  EXPECT_EQ(serialize_inlines(autolink), "[https://x.y](https://x.y)");
  const InlineNodes amp = VALUE_OR_FAIL(parse_inline_markdown("&amp;", kSystem));
  EXPECT_EQ(serialize_inlines(amp), "&");
}

TEST(ParseInlineMarkdown, DialectSwitches) {
  const InlineNodes plain_tildes = VALUE_OR_FAIL(
      parse_inline_markdown("~~gone~~", {.strikethrough = false, .tables = true, .math = false}));
  EXPECT_EQ(inline_plain_text(plain_tildes), "~~gone~~");
  const InlineNodes math = VALUE_OR_FAIL(parse_inline_markdown("$x$", {.strikethrough = true, .math = true}));
  EXPECT_EQ(describe(math), "inlineMath(x)@0-3");
  EXPECT_EQ(serialize_inlines(math), "$x$");
}

TEST(ParseInlineMarkdown, RefusesNulBytesBeforeParsing) {
  for (const std::string& markdown :
       {std::string("a\0b", 3), std::string("`a\0`", 4), std::string(1, '\0')}) {
    const auto result = parse_inline_markdown(markdown, kSystem);
    ASSERT_ERROR(result);
    EXPECT_EQ(result.error(), DomainError::invalid_block("Markdown contains a NUL byte"));
    EXPECT_EQ(result.error().message(), "block schema is invalid: Markdown contains a NUL byte");
  }
}

TEST(ParseInlineMarkdown, HiIsWrittenExactly) {
  const InlineNodes nodes = VALUE_OR_FAIL(parse_inline_markdown("Hi", kSystem));
  EXPECT_EQ(inline_nodes_json(nodes),
            R"([{"node":{"kind":"text","text":"Hi"},"sourceRange":{"start":0,"end":2}}])");
  const InlineNodes strong = VALUE_OR_FAIL(parse_inline_markdown("**Hi**", kSystem));
  EXPECT_EQ(
      inline_nodes_json(strong),
      R"([{"node":{"kind":"strong"},"sourceRange":{"start":0,"end":6},"children":[{"node":{"kind":"text","text":"Hi"},"sourceRange":{"start":2,"end":4}}]}])");
}

std::size_t depth_of(const InlineNodes& nodes) {
  std::size_t deepest = 0;
  for (const InlineNode& n : nodes) deepest = std::max(deepest, 1 + depth_of(n.children));
  return deepest;
}

// However deep the input nests, the tree stays within kMaxInlineNesting
// containers, keeps every character of text, and its JSON reads back.
TEST(ParseInlineMarkdown, DeepNestingIsCappedAndReadsBack) {
  const auto repeat = [](std::string_view piece, int n) {
    std::string out;
    for (int i = 0; i < n; ++i) out += piece;
    return out;
  };
  const std::string inputs[] = {
      repeat("*", 300) + "a" + repeat("*", 300),
      repeat("_", 300) + "a" + repeat("_", 300),
      repeat("~~", 300) + "a" + repeat("~~", 300),
      repeat("[", 300) + "a" + repeat("](u)", 300),
      repeat("![", 300) + "a" + repeat("](u)", 300),
      repeat("*a _b ~~c [d ", 75) + "x" + repeat("](u) e~~ f_ g*", 75),
      repeat("> ", 300) + repeat("- ", 300) + "**x**",
  };
  for (const std::string& input : inputs) {
    const InlineNodes nodes = VALUE_OR_FAIL(parse_inline_markdown(input, kSystem));
    EXPECT_LE(depth_of(nodes), kMaxInlineNesting + 1) << input.substr(0, 40);
    const std::string written = inline_nodes_json(nodes);
    const json::Node node = VALUE_OR_FAIL(json::parse(written));
    const InlineNodes read = VALUE_OR_FAIL(read_inline_nodes(node));
    EXPECT_EQ(read, nodes);
  }
}

// The bound must never pass the real plain text, whatever drops text: link
// destinations and titles, reference definitions, entities, fence info
// strings, autolinks, escapes. Where nothing is dropped it counts the letters.
TEST(InlinePlainTextLowerBound, NeverPassesThePlainText) {
  struct Case {
    std::string_view text;
    std::size_t expected;
  };
  const Case cases[] = {
      {"plain words here", 14},
      {"*em* and **strong** ~~gone~~", 15},
      {"[label](https://example.com/very/long/destination \"and a title\")", 5},
      {"[label](<dest with spaces> 'title')", 5},
      {"![alt text](image.png)", 7},
      {"[ref]\n\n[ref]: https://example.com/a/long/url \"title\"", 0},
      {"  [ref]: /url\n'title\nover lines'", 0},
      {"&amp; &copy; &#x41; &#65; &nosuchentity;", 0},
      {" ```info-string words\ncode", 4},
      {"~~~info\ncode\n~~~", 4},
      {"<https://example.com/path> <span class=\"x\">kept</span>", 4},
      {"\\*escaped\\* \\[not a link\\](x)", 15},
      {"`code (span)` after", 9},
      {"héllo wörld", 12},
      {"(unclosed paren and the rest", 0},
      {"line one  \nline two\\\nline three", 23},
      {"setext\n===", 6},
      {"```info-string\nx\n```", 1},
      {"> quoted >not", 9},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.text));
    const InlineNodes nodes = VALUE_OR_FAIL(parse_inline_markdown(c.text, kSystem));
    const std::size_t bound = inline_plain_text_lower_bound(c.text);
    EXPECT_EQ(bound, c.expected);
    EXPECT_LE(bound, inline_plain_text(nodes).size());
  }
}

}  // namespace
}  // namespace orvo::core::rich_text
