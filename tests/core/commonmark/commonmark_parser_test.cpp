// The CommonMark parser: byte ranges of inline nodes, extensions, line
// endings, range invariants over the conformance examples and generated
// text, and the pathological inputs.

#include "core/commonmark/commonmark_parser.h"

#include <gtest/gtest.h>

#include <fstream>
#include <random>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "core/commonmark/commonmark_internal.h"
#include "core/commonmark/html_renderer.h"
#include "core/commonmark/tree_invariants.h"
#include "tests/support/test_paths.h"

namespace orvo::core::markdown {
namespace {

// The inline nodes of a tree in text order, as kind[start,end)"text"(children).
// Block nodes are skipped; their inline children are listed one after another.
void describe(const CommonMarkTree& tree, NodeId id, std::string& out) {
  const NodeKind kind = tree.kind(id);
  // This relies on the order of the NodeKind enumerators: the block kinds must come first, with
  // ThematicBreak as the last of them. A block kind added after it would be printed as an inline
  // node.
  const bool block = kind <= NodeKind::ThematicBreak;
  if (!block) {
    // A space separates siblings and also the inline nodes of neighbouring blocks. None is written
    // at the very start or right after an opening parenthesis.
    if (!out.empty() && out.back() != '(') out.push_back(' ');
    const ByteRange r = tree.range(id);
    out +=
        std::string(node_kind_name(kind)) + "[" + std::to_string(r.start) + "," + std::to_string(r.end) + ")";
    if (kind == NodeKind::Text || kind == NodeKind::Code || kind == NodeKind::HtmlInline ||
        kind == NodeKind::Math) {
      out += "\"" + std::string(tree.literal(id)) + "\"";
    }
    if (kind == NodeKind::Link || kind == NodeKind::Image)
      out += "<" + std::string(tree.destination(id)) + ">";
    // Leaves return before the parenthesis is opened, so the closing one at the end is written for
    // inline containers only.
    if (is_leaf_kind(kind)) return;
    out.push_back('(');
  }
  for (NodeId c = tree.first_child(id); c != kNoNode; c = tree.next_sibling(c)) describe(tree, c, out);
  if (!block) out.push_back(')');
}

// With the default options the extensions stay off, so a test must name the ones it needs.
std::string inlines(std::string_view markdown, CommonMarkOptions options = {}) {
  const CommonMarkTree tree = parse_commonmark(markdown, options);
  std::string out;
  describe(tree, tree.root(), out);
  return out;
}

std::string html(std::string_view markdown, CommonMarkOptions options = {}) {
  return render_html(parse_commonmark(markdown, options));
}

// The expected text is either the notation that describe() builds or rendered HTML, depending on
// which helper the test calls.
struct RangeCase {
  std::string markdown;
  std::string expected;
};

TEST(CommonMarkParser, InlineNodesCarryTheirSourceRanges) {
  // Ranges count source bytes, markers included, while literals hold the decoded text: "&amp;"
  // covers [0,5) but reads as "&". A break takes in everything between the two pieces of text, so
  // in "> *q*\n> r" the softbreak [5,8) spans the newline and the next line's "> ". The last rows
  // hold table, task, strikethrough and math syntax, which must stay plain text under the default
  // options.
  const std::vector<RangeCase> cases = {
      {"", ""},
      {"   ", ""},
      {"Hello", "text[0,5)\"Hello\""},
      {"**Hi**", "strong[0,6)(text[2,4)\"Hi\")"},
      {"**bold** and *it*",
       "strong[0,8)(text[2,6)\"bold\") text[8,13)\" and \" emph[13,17)(text[14,16)\"it\")"},
      {"# Title", "text[2,7)\"Title\""},
      {"- item", "text[2,6)\"item\""},
      {"---", ""},
      {"&amp;", "text[0,5)\"&\""},
      {"a\\*b", "text[0,1)\"a\" text[1,3)\"*\" text[3,4)\"b\""},
      {"a\nb", "text[0,1)\"a\" softbreak[1,2) text[2,3)\"b\""},
      {"a  \nb", "text[0,1)\"a\" linebreak[1,4) text[4,5)\"b\""},
      {"a\\\nb", "text[0,1)\"a\" linebreak[1,3) text[3,4)\"b\""},
      {"a\n\nb", "text[0,1)\"a\" text[3,4)\"b\""},
      {"a<b>c</b>", "text[0,1)\"a\" html_inline[1,4)\"<b>\" text[4,5)\"c\" html_inline[5,9)\"</b>\""},
      {"`a``b`", "code[0,6)\"a``b\""},
      {"``a`b", "text[0,2)\"``\" text[2,3)\"a\" text[3,4)\"`\" text[4,5)\"b\""},
      {"`` a`b ``", "code[0,9)\"a`b\""},
      {"[x](u \"T\")", "link[0,10)<u>(text[1,2)\"x\")"},
      {"![alt](p.png)", "image[0,13)<p.png>(text[2,5)\"alt\")"},
      {"<https://a.b/c>", "link[0,15)<https://a.b/c>(text[1,14)\"https://a.b/c\")"},
      {"<me@x.org>", "link[0,10)<mailto:me@x.org>(text[1,9)\"me@x.org\")"},
      {"[a]\n\n[a]: /u", "link[0,3)</u>(text[1,2)\"a\")"},
      {"> *q*\n> r", "emph[2,5)(text[3,4)\"q\") softbreak[5,8) text[8,9)\"r\""},
      {"***x***", "emph[0,7)(strong[1,6)(text[3,4)\"x\"))"},
      {"*a **b***", "emph[0,9)(text[1,3)\"a \" strong[3,8)(text[5,6)\"b\"))"},
      {"| a | b |", "text[0,9)\"| a | b |\""},
      {"[ ] task", "text[0,1)\"[\" text[1,2)\" \" text[2,3)\"]\" text[3,8)\" task\""},
      {"~~gone~~", "text[0,8)\"~~gone~~\""},
      {"$x$", "text[0,3)\"$x$\""},
  };
  for (const auto& c : cases) EXPECT_EQ(inlines(c.markdown), c.expected) << c.markdown;
}

TEST(CommonMarkParser, CarriageReturnLineEndingsKeepExactRanges) {
  // CR LF is one line ending of two bytes, so "a\r\nb" has its softbreak at [1,3), and two
  // trailing spaces before it widen the break to [1,5). A lone CR also ends a line.
  const std::vector<RangeCase> cases = {
      {"a\r\nb", "text[0,1)\"a\" softbreak[1,3) text[3,4)\"b\""},
      {"a  \r\nb", "text[0,1)\"a\" linebreak[1,5) text[5,6)\"b\""},
      {"a\rb", "text[0,1)\"a\" softbreak[1,2) text[2,3)\"b\""},
      {"> *a\r\n> b*\r\n", "emph[2,10)(text[3,4)\"a\" softbreak[4,8) text[8,9)\"b\")"},
      {"# T\r\n\r\nx\r\n", "text[2,3)\"T\" text[7,8)\"x\""},
  };
  for (const auto& c : cases) EXPECT_EQ(inlines(c.markdown), c.expected) << c.markdown;
}

TEST(CommonMarkParser, BlocksCoverTheirMarkers) {
  const std::string input = "> - a\n>   b\n\n```js\nx\n```\n";
  const CommonMarkTree tree = parse_commonmark(input);
  const NodeId quote = tree.first_child(tree.root());
  ASSERT_EQ(tree.kind(quote), NodeKind::BlockQuote);
  // The quote ends at 11, after the "b" and before its newline. The list starts at 2 because the
  // "> " in front of it belongs to the quote alone.
  EXPECT_EQ(tree.range(quote), (ByteRange{0, 11}));
  const NodeId list = tree.first_child(quote);
  ASSERT_EQ(tree.kind(list), NodeKind::List);
  EXPECT_EQ(tree.range(list), (ByteRange{2, 11}));
  const NodeId code = tree.next_sibling(quote);
  ASSERT_EQ(tree.kind(code), NodeKind::CodeBlock);
  // The range runs from the opening fence through the closing one, without the final newline,
  // whereas the literal holds only the content and keeps its newline.
  EXPECT_EQ(tree.range(code), (ByteRange{13, 24}));
  EXPECT_EQ(tree.info(code), "js");
  EXPECT_EQ(tree.literal(code), "x\n");
}

// The strikethrough examples of the GitHub Flavored Markdown spec, and the
// rules around them: one or two tildes, opener and closer of equal length.
TEST(CommonMarkParser, StrikethroughFollowsGitHubFlavoredMarkdown) {
  // In the last row the backslash takes one tilde out of the run, so the two that are left can
  // pair with the closing "~~".
  const std::vector<RangeCase> cases = {
      {"~~Hi~~ Hello, ~there~ world!\n", "<p><del>Hi</del> Hello, <del>there</del> world!</p>\n"},
      {"This ~~has a\n\nnew paragraph~~.\n", "<p>This ~~has a</p>\n<p>new paragraph~~.</p>\n"},
      {"This will ~~~not~~~ strike.\n", "<p>This will ~~~not~~~ strike.</p>\n"},
      {"This ~text~~ is curious.\n", "<p>This ~text~~ is curious.</p>\n"},
      {"~foo ~bar\n", "<p>~foo ~bar</p>\n"},
      {"~`foo`~\n", "<p><del><code>foo</code></del></p>\n"},
      {"~*foo*~\n", "<p><del><em>foo</em></del></p>\n"},
      {"*~foo~*\n", "<p><em><del>foo</del></em></p>\n"},
      {"\\~~~a~~\n", "<p>~<del>a</del></p>\n"},
  };
  for (const auto& c : cases) EXPECT_EQ(html(c.markdown, {.strikethrough = true}), c.expected) << c.markdown;
  EXPECT_EQ(html("~~Hi~~\n"), "<p>~~Hi~~</p>\n");
  EXPECT_EQ(inlines("~~gone~~", {.strikethrough = true}), "strikethrough[0,8)(text[2,6)\"gone\")");
}

TEST(CommonMarkParser, MathOnlyBehindItsSwitch) {
  // The range includes the dollar signs and the literal leaves them out. Spaces inside are fine,
  // but a space right after the opening dollar prevents math, and "$5 and $6" has to stay text.
  const std::vector<RangeCase> on = {
      {"$x$", "math[0,3)\"x\""},
      {"a $x + y$ b", "text[0,2)\"a \" math[2,9)\"x + y\" text[9,11)\" b\""},
      {"$5 and $6", "text[0,1)\"$\" text[1,7)\"5 and \" text[7,8)\"$\" text[8,9)\"6\""},
      {"$ x$", "text[0,1)\"$\" text[1,3)\" x\" text[3,4)\"$\""},
      {"\\$x$", "text[0,2)\"$\" text[2,3)\"x\" text[3,4)\"$\""},
  };
  for (const auto& c : on) EXPECT_EQ(inlines(c.markdown, {.math = true}), c.expected) << c.markdown;
  EXPECT_EQ(inlines("$x$"), "text[0,3)\"$x$\"");
}

TEST(CommonMarkParser, NulBytesReadAsReplacementCharacters) {
  // The length is passed explicitly because a string built from the bare literal would stop at the
  // NUL. The replacement character takes three bytes in the literal, yet its range covers the
  // single source byte.
  const std::string input("a\0b", 3);
  EXPECT_EQ(inlines(input), "text[0,1)\"a\" text[1,2)\"\xEF\xBF\xBD\" text[2,3)\"b\"");
}

// --- Invariants over the conformance examples and generated text ---------------------

std::vector<std::string> spec_examples() {
  std::ifstream file(std::string(ORVO_SOURCE_DIR) +
                     "/tests/reference/js/node_modules/commonmark-spec/spec.txt");
  // An empty result tells the callers that the spec text could not be opened, and they skip their
  // test.
  if (!file) return {};
  std::stringstream buffer;
  buffer << file.rdbuf();
  const std::string text = buffer.str();
  const std::string fence(32, '`');
  std::vector<std::string> examples;
  std::size_t pos = 0;
  while ((pos = text.find(fence + " example\n", pos)) != std::string::npos) {
    // The 9 is the length of " example\n", so start is the first byte of the example's Markdown.
    const std::size_t start = pos + fence.size() + 9;
    // The search begins one byte early, on the newline that ends the fence line. An example with
    // no Markdown has its dot line right there, and starting at start would miss it.
    const std::size_t dot = text.find("\n.\n", start - 1);
    // The newline before the dot belongs to the Markdown and is kept. With start at 50 and
    // "ab\n.\n" following, dot is 52 and the length is 3, which gives "ab\n".
    std::string markdown = dot == start - 1 ? "" : text.substr(start, dot + 1 - start);
    // The three bytes are U+2192, the arrow that the spec prints in place of a tab.
    markdown = std::regex_replace(markdown, std::regex("\xE2\x86\x92"), "\t");
    examples.push_back(markdown);
    // Moving on to the closing fence keeps the loop from finding the same example again. That
    // fence is followed by a newline and not by " example", so it cannot pass for an opening one.
    pos = text.find(fence + "\n", dot);
  }
  return examples;
}

// The text must use bare LF endings, since an existing CR LF would become CR CR LF.
std::string with_crlf(const std::string& text) { return std::regex_replace(text, std::regex("\n"), "\r\n"); }

void expect_invariants(const std::string& input, CommonMarkOptions options) {
  const CommonMarkTree tree = parse_commonmark(input, options);
  const auto broken = find_broken_invariant(tree, input);
  // The streamed message is evaluated only when the expectation fails, so broken is dereferenced
  // only when it holds a value.
  EXPECT_FALSE(broken.has_value()) << *broken << "\ninput: " << ::testing::PrintToString(input);
}

TEST(CommonMarkParser, RangeInvariantsHoldOnEveryConformanceExample) {
  const std::vector<std::string> examples = spec_examples();
  if (examples.empty()) GTEST_SKIP() << "commonmark-spec is not installed (scripts/setup.sh)";
  // The count guards the extraction as well: if spec_examples() lost or split examples, the loop
  // below would otherwise pass on the wrong set.
  ASSERT_EQ(examples.size(), 652u);
  for (const auto& markdown : examples) {
    // The second set fills the first two option fields by position, so a change in their order or
    // a field put in front of them changes what is tested here.
    for (const CommonMarkOptions options : {CommonMarkOptions{}, CommonMarkOptions{true, true}}) {
      expect_invariants(markdown, options);
      expect_invariants(with_crlf(markdown), options);
    }
  }
}

TEST(CommonMarkParser, CrLfInputRendersLikeLfInput) {
  const std::vector<std::string> examples = spec_examples();
  if (examples.empty()) GTEST_SKIP() << "commonmark-spec is not installed (scripts/setup.sh)";
  for (const auto& markdown : examples) {
    // The output must be identical, so a CR may not reach the HTML even where line endings are
    // content, as in code blocks.
    EXPECT_EQ(html(with_crlf(markdown)), html(markdown)) << ::testing::PrintToString(markdown);
  }
}

TEST(CommonMarkParser, RangeInvariantsHoldOnGeneratedText) {
  // The pieces are mostly markers that open, close or interrupt one another, along with all three
  // line endings, multibyte characters, an invalid UTF-8 byte and a NUL. The NUL is built with a
  // count because a plain literal would be an empty string.
  static const std::vector<std::string> kPieces = {
      "*",         "**",    "_",    "~",   "~~",         "`",    "``",
      "[",         "]",     "(",    ")",   "![",         "<",    ">",
      "\\",        "&amp;", "&#",   "&",   ";",          "a",    "b",
      " ",         "  ",    "\t",   "\n",  "\r\n",       "\r",   "> ",
      "- ",        "1. ",   "# ",   "```", "~~~",        "    ", "---",
      "===",       "<div>", "<!--", "-->", "http://x.y", "@",    ":",
      "\"",        "'",     "$",    "é",   "中",         "\xFF", std::string(1, '\0'),
      "[a]: /u\n", "|"};
  // The fixed seed makes every run produce the same inputs. The standard defines the sequence of
  // mt19937, and plain remainders are used below because the results of its distributions may
  // differ between libraries.
  std::mt19937 rng(20261213);
  for (int round = 0; round < 3000; ++round) {
    std::string input;
    // This gives 0 to 39 pieces, so the empty input occurs too.
    const int pieces = static_cast<int>(rng() % 40);
    for (int i = 0; i < pieces; ++i) input += kPieces[rng() % kPieces.size()];
    expect_invariants(input, {});
    expect_invariants(input, {true, true});
    // Stops after the first failing round, since the later ones could bury its message.
    if (HasFailure()) return;
  }
}

// --- Pathological inputs ---------------------------------------------------------------

std::string repeat(std::string_view piece, int times) {
  std::string out;
  for (int i = 0; i < times; ++i) out += piece;
  return out;
}

// Counts nested containers, the root among them, with a walker and no recursion of its own. Leaves
// do not add to the depth.
int max_depth(const CommonMarkTree& tree) {
  int depth = 0;
  int deepest = 0;
  TreeWalker walker(tree);
  while (walker.next()) {
    // Every exit lowers the depth without a look at the kind, so this depends on the walker
    // reporting exits only for nodes that were counted on entry.
    if (walker.event() == WalkEvent::Exit) {
      --depth;
    } else if (!is_leaf_kind(tree.kind(walker.node()))) {
      deepest = std::max(deepest, ++depth);
    }
  }
  return deepest;
}

// Each keeps the invariants and stays within the depth bound (the work of
// the inline phase's walks is counted in the next test).
TEST(CommonMarkParser, PathologicalInputsStayBounded) {
  constexpr int n = 30000;
  // Most inputs repeat an opener that is never closed, or delimiters that cannot pair, which
  // tempts a parser to search the rest of the text again for each one. Others nest correctly but
  // very deeply, such as the 30000 quote markers.
  const std::vector<std::string> inputs = {
      repeat("[", n) + "a" + repeat("]", n),
      repeat("*a **a ", n) + "b" + repeat(" a** a*", n),
      repeat("a_ ", n),
      repeat("_a ", n),
      repeat("a]", n),
      repeat("[a", n),
      repeat("*a_ ", n),
      "a**b" + repeat("c* ", n),
      repeat("[ a_", n),
      repeat("[ (](", n),
      repeat("*", n) + "a" + repeat("*", n),
      repeat("~", n) + "a" + repeat("~~", n / 2),
      "e" + repeat("`e", n),
      repeat("[a](<b", n),
      repeat("[a](b", n),
      "</" + repeat("<!--", n),
      repeat("<?", n),
      repeat("<!A ", n),
      repeat("<![CDATA[", n),
      repeat("<a b='", n),
      repeat("$a ", n),
      repeat("> ", n) + "a",
      repeat("![", n) + "a" + repeat("](b)", n),
      repeat("[a]: u\n", n) + repeat("[a]", n),
  };
  std::string nested_lists;
  // Each line is indented one space more than the line before, which adds up to about 2 MB over
  // the 2000 lines.
  for (int i = 0; i < 2000; ++i) nested_lists += std::string(static_cast<std::size_t>(i), ' ') + "* a\n";
  std::vector<std::string> all = inputs;
  all.push_back(nested_lists);
  for (const auto& input : all) {
    const CommonMarkTree tree = parse_commonmark(input, {true, true});
    const auto broken = find_broken_invariant(tree, input);
    // Only the first 40 bytes are printed, enough to recognize the pattern without filling the
    // log.
    EXPECT_FALSE(broken.has_value()) << *broken << "\ninput starts " << input.substr(0, 40);
    // Block containers, a paragraph, then inline containers.
    EXPECT_LE(max_depth(tree), 1 + 64 + 1 + 32) << input.substr(0, 40);
  }
}

// The inline phase's walks over its stacks of brackets and delimiters step
// over a bounded number of entries per byte of input on every mix of openers
// and delimiters: a walk that stepped over every earlier opener for each
// link (k openers, k links: k * k steps) would be far over the bound.
TEST(CommonMarkParser, InlineStackWalksStayWithinTheInput) {
  constexpr int k = 4000;
  // For the first input, 4000 times "![" and 4000 times "[a](b)" make 32000 bytes, so 64000 steps
  // are allowed, while a walk over all openers for each link would take 16 million. Counting steps
  // instead of time keeps the result independent of the machine.
  constexpr std::size_t kStepsPerByte = 2;
  const std::vector<std::string> inputs = {
      repeat("![", k) + repeat("[a](b)", k),
      repeat("[![", k) + repeat("[a](b)", k),
      repeat("![[a](b)", k),
      repeat("[", k) + repeat("[a](b)", k),
      repeat("![", k) + repeat("[a](b) *c*", k),
      repeat("![", k) + "a" + repeat("](b)", k),
      repeat("[", k) + "a" + repeat("]", k),
      repeat("*a **a ", k) + "b" + repeat(" a** a*", k),
      repeat("*a_ ", k),
      "a**b" + repeat("c* ", k),
      repeat("[ a_", k),
      repeat("*", k) + "a" + repeat("*", k),
      repeat("_a ", k) + repeat("*b ", k) + repeat("a_ ", k),
  };
  for (const auto& input : inputs) {
    // The counter keeps running from one parse to the next, so the cost of a single parse is the
    // difference between two readings. Both readings and the parse have to happen on the same
    // thread.
    const std::size_t before = inline_stack_steps_on_this_thread();
    const CommonMarkTree tree = parse_commonmark(input, {.strikethrough = true});
    const std::size_t steps = inline_stack_steps_on_this_thread() - before;
    EXPECT_LE(steps, kStepsPerByte * input.size()) << input.substr(0, 40);
  }
}

}  // namespace
}  // namespace orvo::core::markdown
