/*
 * Checks how link reference definitions are found in the gaps between the top-level blocks of a
 * Markdown text. Fixed cases compare the label, destination and source of each definition and the
 * way a gap assigns its lines to definitions. Bracketed labels in running text are checked for the
 * same normal form. A last test builds random texts and uses the CommonMark parser as the judge: a
 * reference added to the text must resolve to the destination that was read.
 */
#include "core/share/link_reference_definitions.h"

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "core/commonmark/commonmark_parser.h"

namespace orvo::core::share {
namespace {

// The tree has to be parsed from the very text passed beside it, so this helper makes both from
// one argument.
std::vector<DefinitionGap> gaps_of(std::string_view markdown) {
  return top_level_definition_gaps(markdown, markdown::parse_commonmark(markdown));
}

// Each definition as label, destination and source: "label -> destination
// (source)", one a line; "?" ends a gap that was not read whole.
std::string described(std::string_view markdown) {
  // A gap that was read whole and holds no definitions adds nothing, so an empty result means that
  // nothing was found and nothing was left unread.
  std::string out;
  for (const DefinitionGap& gap : gaps_of(markdown)) {
    for (const LinkReferenceDefinition& d : gap.definitions)
      out += d.label + " -> " + d.destination + " (" + d.source + ")\n";
    if (!gap.complete) out += "?\n";
  }
  return out;
}

TEST(LinkReferenceDefinitions, ReadAsCommonMarkReadsThem) {
  struct Case {
    std::string name;
    std::string markdown;
    std::string definitions;
  };
  // The expected sources lose the indentation of each line but keep the line breaks and the spaces
  // inside, while labels come out in lower case with white space collapsed: "[a  B]" gives "a b".
  // Escapes are resolved in destinations but stay in labels.
  const std::vector<Case> cases = {
      {"paragraph of definitions", "[r1]: file:///home/a.md\n[R2]: https://example.org/page \"T\"\n",
       "r1 -> file:///home/a.md ([r1]: file:///home/a.md)\n"
       "r2 -> https://example.org/page ([R2]: https://example.org/page \"T\")\n"},
      {"before the paragraph's text", "  [a  B]:\n  <x y>\n  'title\nmore'\ntext\n",
       "a b -> x y ([a  B]:\n<x y>\n'title\nmore')\n"},
      {"escapes and references resolved", "[a\\]b]: /p\\_q&amp;r\n",
       "a\\]b -> /p_q&r ([a\\]b]: /p\\_q&amp;r)\n"},
      {"between blocks", "# h\n[r]: x\n\npara\n\n[s]: y\n", "r -> x ([r]: x)\ns -> y ([s]: y)\n"},
      {"before a setext underline", "[r]: x\n===\n\n[s]: y\nfoo\n---\n",
       "r -> x ([r]: x)\ns -> y ([s]: y)\n"},
      {"none inside text, code or quotes", "text [r]: x\n\n    [s]: y\n\n> [q]: z\n", ""},
      {"a title cut by a blank line", "[r]: x \"t\n\nnext\n", ""},
      {"a title on its own line", "[r]: x\n\"t\"\n", "r -> x ([r]: x\n\"t\")\n"},
      {"no destination", "[r]:\n\nnext\n", ""},
      {"label of white space", "[ ]: x\n", ""},
  };
  for (const Case& c : cases) EXPECT_EQ(described(c.markdown), c.definitions) << c.name;
}

TEST(LinkReferenceDefinitions, GapsKeepTheirLinesAndOwners) {
  const std::vector<DefinitionGap> gaps = gaps_of("para\n\n  [r]: x\n[s]: y\n  'z'\nnext\n");
  ASSERT_EQ(gaps.size(), 1u);
  // The gap starts right after "para" and ends right before "next", so the rest of the first line
  // and the empty start of the last count as lines too.
  EXPECT_EQ(gaps[0].lines, (std::vector<std::string>{"", "", "[r]: x", "[s]: y", "'z'", ""}));
  // There is one owner for each line, an index into the gap's definitions. The title 'z' on its
  // own line still belongs to definition 1.
  EXPECT_EQ(gaps[0].owners, (std::vector<std::size_t>{kNoDefinition, kNoDefinition, 0, 1, 1, kNoDefinition}));
  EXPECT_TRUE(gaps[0].complete);
}

TEST(LinkReferenceDefinitions, BracketedLabelsAreNormalized) {
  // An escaped bracket opens no label, but two backslashes are one escaped backslash, so "yes"
  // counts. Of nested brackets the inner pair gives the label, and a blank label is dropped.
  EXPECT_EQ(bracketed_labels("见 [参考][R1] 和 [a\n b] \\[no] \\\\[yes] [[x]] [ ]"),
            (std::vector<std::string>{"参考", "r1", "a b", "yes", "x"}));
  EXPECT_EQ(normalized_link_label("  Ab\t\n C  "), "ab c");
}

// Texts made of the pieces definitions and the blocks around them are made
// of: whatever stands between top-level blocks is read whole as definitions,
// and the parser resolves a reference to each label found to the
// destination read. A block quote or list ends before the lazy lines of a
// definition inside it, which then stand between blocks on their own: texts
// with one are left out.
TEST(LinkReferenceDefinitions, AgreeWithTheParserOnRandomText) {
  const std::vector<std::string> pieces = {
      "[r]:",  "[R ]:", "[a\\]]:", "[",    "]",    ":",   " ",
      "  ",    "\t",    "\n",      "\n\n", "    ", "x",   "https://e.org/x",
      "<a b>", "<>",    "\"t\"",   "'t'",  "(t)",  "(",   ")",
      "\\",    "&amp;", "# h",     "> ",   "- ",   "===", "---",
      "```",   "<div>", "text",
  };
  // The fixed seed makes a failing text come up again on the next run.
  std::mt19937 random(20261218);
  std::uniform_int_distribution<std::size_t> pick(0, pieces.size() - 1);
  std::uniform_int_distribution<int> length(1, 16);
  std::size_t resolved = 0;
  for (int round = 0; round < 3000; ++round) {
    std::string markdown;
    for (int n = length(random); n > 0; --n) markdown += pieces[pick(random)];
    const markdown::CommonMarkTree tree = markdown::parse_commonmark(markdown);
    bool containers = false;
    for (markdown::NodeId id = tree.first_child(tree.root()); id != markdown::kNoNode;
         id = tree.next_sibling(id))
      containers = containers || tree.kind(id) == markdown::NodeKind::List ||
                   tree.kind(id) == markdown::NodeKind::BlockQuote;
    if (containers) continue;
    std::vector<std::string> labels;
    for (const DefinitionGap& gap : top_level_definition_gaps(markdown, tree)) {
      EXPECT_TRUE(gap.complete) << markdown;
      for (const LinkReferenceDefinition& d : gap.definitions) {
        // In CommonMark the first definition of a label wins, so a later one need not match what
        // the parser resolves and is passed over.
        if (std::find(labels.begin(), labels.end(), d.label) != labels.end()) continue;
        labels.push_back(d.label);
        // The blank line ends an open paragraph, so the reference starts a block of its own. In a
        // code fence that was never closed it stays code and yields no link.
        const std::string with_reference = markdown + "\n\n[" + d.label + "]\n";
        const markdown::CommonMarkTree read = markdown::parse_commonmark(with_reference);
        // The reference begins after the text and two line breaks, so this is the offset of its
        // '['. It tells the added link from links within the random text.
        const std::size_t reference = markdown.size() + 2;
        for (markdown::NodeId id = 0; id < read.node_count(); ++id) {
          if (read.kind(id) != markdown::NodeKind::Link || read.range(id).start != reference) continue;
          EXPECT_EQ(read.destination(id), d.destination) << markdown;
          ++resolved;
        }
      }
    }
    // One failing text is enough, and stopping here keeps the rest from flooding the output.
    if (HasFailure()) break;
  }
  // Rounds in which no reference resolves pass silently, so this makes sure that enough
  // destinations were really compared.
  EXPECT_GT(resolved, 50u);
}

}  // namespace
}  // namespace orvo::core::share
