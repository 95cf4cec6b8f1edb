#include "core/share/public_share_markdown.h"

#include <gtest/gtest.h>

#include <functional>
#include <random>
#include <span>
#include <string>
#include <variant>
#include <vector>

#include "core/commonmark/commonmark_parser.h"
#include "core/markdown/markdown_import.h"
#include "core/model/document.h"

namespace orvo::core::share {
namespace {

constexpr std::string_view kRef = "[内部引用不可公开读取]";
constexpr std::string_view kUri = "[本地路径不可公开读取]";
constexpr std::string_view kLink = "[不可公开读取的本地链接]";
constexpr std::string_view kImage = "[本地附件不可公开读取]";
// A placeholder right before "(", "[" or ":", which it would otherwise join
// into a link or a definition: the same text to its reader.
constexpr std::string_view kUriEscaped = "\\[本地路径不可公开读取\\]";
constexpr std::string_view kLinkEscaped = "\\[不可公开读取的本地链接\\]";

rich_text::InlineNode node(rich_text::InlineNodeKind kind, rich_text::InlineNodes children = {}) {
  return rich_text::InlineNode{std::move(kind), {}, std::move(children)};
}

std::string cat(std::initializer_list<std::string_view> parts) {
  std::string out;
  for (std::string_view part : parts) out += part;
  return out;
}

struct ShareTextCase {
  std::string name;
  std::function<std::string(std::string_view)> pass;
  std::string input;
  std::string expected;
};

TEST(PublicShareMarkdown, TextPassesGiveExactBytes) {
  const auto refs = [](std::string_view t) { return replace_internal_references(t); };
  const auto uris = [](std::string_view t) { return replace_private_uri_tokens(t); };
  const auto dests = [](std::string_view t) { return sanitize_markdown_destinations(t); };
  const std::vector<ShareTextCase> cases = {
      {"closed references", refs, "a [[Doc one]] b [[x]]", cat({"a ", kRef, " b ", kRef})},
      {"reference over lines", refs, "[[a\nb]] c", cat({kRef, " c"})},
      {"unclosed reference stays", refs, "x [[a]] [[b and ]", cat({"x ", kRef, " [[b and ]"})},
      {"no nesting", refs, "[[outer [[inner]] rest]]", cat({kRef, " rest]]"})},
      {"brackets touching", refs, "[[]]]", cat({kRef, "]"})},
      {"file uri in text", uris, "see file:///etc/passwd now", cat({"see ", kUri, " now"})},
      {"paren after uri stays", uris, "(file:///a/b) x", cat({"(", kUri, ") x"})},
      {"word ending in file", uris, "myfile://x/y z", cat({"my", kUri, " z"})},
      {"application uri before bracket", uris, "orvo-plen://doc/1]x", cat({kUri, "]x"})},
      {"attachment uri before angle", uris, "<attachment://a>b", cat({"<", kUri, ">b"})},
      {"prefix is case-sensitive", uris, "FILE:///x Attachment://y", "FILE:///x Attachment://y"},
      {"unicode space ends a token", uris, "file://a\u3000b", cat({kUri, "\u3000b"})},
      {"bare prefix at the end", uris, "x file://", cat({"x ", kUri})},
      {"file uri holding another prefix", uris, "file://a/attachment://b c", cat({kUri, " c"})},
      {"link to the uri placeholder", dests, cat({"[doc](", kUri, ")"}), std::string(kLink)},
      {"attachment image", dests, "a ![pic](attachment://abc) b", cat({"a ", kImage, " b"})},
      {"private hosts", dests,
       "[a](http://192.168.1.1/) [b](http://printer.local/x) [c](https://dev.localhost/) "
       "[d](http://localhost:8080/) [e](http://intranet/) [f](http://127.0.0.1/)",
       cat({kLink, " ", kLink, " ", kLink, " ", kLink, " ", kLink, " ", kLink})},
      {"public link and anchor stay", dests, "[a](https://example.com/x) [b](#part-2)",
       "[a](https://example.com/x) [b](#part-2)"},
      {"angle brackets and blank", dests, "[a](<https://example.com/a b>) [c](<http://10.0.0.1/ x>)",
       cat({"[a](<https://example.com/a b>) ", kLink})},
      {"title not tested", dests, "[a](https://example.com \"http://10.0.0.1/\") [b](http://10.1.1.1 \"t\")",
       cat({"[a](https://example.com \"http://10.0.0.1/\") ", kLink})},
      {"user name", dests, "[a](https://user@example.com/) [b](https://user:pw@example.com/)",
       cat({kLink, " ", kLink})},
      {"no closing paren ends the pass", dests, "[a](http://10.0.0.1/ and [b](http://10.0.0.2/",
       "[a](http://10.0.0.1/ and [b](http://10.0.0.2/"},
      {"nearest bracket only", dests, "see [a [b](http://10.0.0.1/) c", cat({"see [a ", kLink, " c"})},
      {"no opening bracket", dests, "text](http://10.0.0.1/) [x](http://10.0.0.1/)",
       cat({"text](http://10.0.0.1/) ", kLink})},
      {"balanced parens close", dests, "[x](javascript:alert(1))", std::string(kLink)},
      {"angle destination holding a paren", dests, "[a](<http://10.0.0.1/x)y>) z", cat({kLink, " z"})},
      {"public angle destination holding a paren", dests, "[a](<https://example.com/x)y>) z",
       "[a](<https://example.com/x)y>) z"},
      {"title holding a paren", dests, "[a](http://10.0.0.1/ \"t)\") z [b](#x 'u)')",
       cat({kLink, " z [b](#x 'u)')"})},
      {"not a link: the first paren closes", dests, "[x](a(b c)", cat({kLink})},
      {"scan resumes after placeholder", dests, "[x](mailto:a@b.example)(javascript:alert(1))",
       cat({kLink, "(javascript:alert(1))"})},
      // The "[" is the one a Markdown reader pairs with the "](".
      {"a bracket closed already pairs with nothing", dests, "[a] b](http://10.0.0.1/) c",
       "[a] b](http://10.0.0.1/) c"},
      {"never across a blank line", dests, "see [a\n\nb](http://10.0.0.1/) c",
       "see [a\n\nb](http://10.0.0.1/) c"},
      {"never into a placeholder just written", dests, "intro [a](./x) keep these words\n\nsecond 1](2) end",
       cat({"intro ", kLink, " keep these words\n\nsecond 1](2) end"})},
      {"no link around a link", dests, "[a [b](./p) c](./q) d", cat({"[a ", kLink, " c](./q) d"})},
      {"a link around an image", dests, "[a ![b](./p) c](./q) d", cat({kLink, " d"})},
      {"a close past the paragraph", dests, "[a](./x\n\ny) z [b](./q)", cat({"[a](./x\n\ny) z ", kLink})},
      {"ipv6 hosts", dests,
       "[a](http://[::ffff:10.0.0.1]/) [b](http://[2001:4860:4860::8888]/) [c](http://[fe80::1]/) "
       "[d](http://[fd00::1]/) [e](http://[ff02::1]/) [f](http://[::]/) [g](http://[::1]/)",
       cat({kLink, " [b](http://[2001:4860:4860::8888]/) ", kLink, " ", kLink, " ", kLink, " ", kLink, " ",
            kLink})},
  };
  for (const ShareTextCase& c : cases) EXPECT_EQ(c.pass(c.input), c.expected) << c.name;
}

TEST(PublicShareMarkdown, DestinationsArePublicOnlyOnPublicHttpHosts) {
  struct Row {
    std::string destination;
    bool is_public;
  };
  const std::vector<Row> rows = {
      {"#a", true},
      {"#", true},
      {"", false},
      {"relative/path.md", false},
      {"/absolute", false},
      {"word", false},
      {"mailto:a@example.com", false},
      {"ftp://example.com/", false},
      {"javascript:alert(1)", false},
      {"JAVASCRIPT:alert(1)", false},
      {"https://example.com", true},
      {"HTTP://EXAMPLE.COM/x", true},
      {"https://user@example.com/", false},
      {"https://:pw@example.com/", false},
      {"https://@example.com/", true},
      {"http://intranet/", false},
      {"http://localhost/", false},
      {"http://LOCALHOST/", false},
      {"http://localhost./", false},
      {"http://a.localhost/", false},
      {"http://printer.local/", false},
      {"http://printer.local./", false},
      {"http://%6c%6f%63%61%6c%68%6f%73%74/", false},
      {"http://ｌｏｃａｌｈｏｓｔ/", false},
      {"http://bücher.example/", true},
      {"http://example。com/", true},
      {"http://0.0.0.0/", false},
      {"http://0.1.2.3/", true},
      {"http://255.255.255.255/", false},
      {"http://240.0.0.1/", true},
      {"http://10.0.0.5/", false},
      {"http://0x7f.1/", false},
      {"http://017700000001/", false},
      {"http://2130706433/", false},
      {"http://127.1/", false},
      {"http://169.254.169.254/", false},
      {"http://172.16.0.1/", false},
      {"http://172.32.0.1/", true},
      {"http://192.168.0.1/", false},
      {"http://224.0.0.1/", false},
      {"http://100.64.0.1/", false},
      {"http://100.128.0.1/", true},
      {"http://192.0.0.1/", false},
      {"http://192.0.2.1/", false},
      {"http://198.18.0.1/", false},
      {"http://198.19.255.255/", false},
      {"http://198.20.0.1/", true},
      {"http://198.51.100.1/", false},
      {"http://203.0.113.1/", false},
      {"http://8.8.8.8/", true},
      {"http://[::ffff:127.0.0.1]/", false},
      {"http://[::ffff:8.8.8.8]/", true},
      {"http://[::1]/", false},
      {"http://[::]/", false},
      {"http://[fe80::1]/", false},
      {"http://[febf::1]/", false},
      {"http://[fec0::1]/", true},
      {"http://[fc00::1]/", false},
      {"http://[ff00::1]/", false},
      {"http://[2001:db8::1]/", true},
      {"http://[::127.0.0.1]/", true},
      {"http://1.2.3.4.5/", false},
      {"http://0xffffffffffffffffffff/", false},
  };
  for (const Row& row : rows) {
    EXPECT_EQ(is_public_http_destination(row.destination), row.is_public) << row.destination;
  }
}

model::Document share_document(std::string title, std::string_view markdown) {
  model::Document document;
  document.title = std::move(title);
  auto blocks = markdown::parse_markdown(markdown);
  EXPECT_TRUE(blocks) << markdown;
  if (blocks) document.blocks = *std::move(blocks);
  return document;
}

// A document's title and Markdown, and the exact share text it becomes.
struct ShareCase {
  std::string name;
  std::string title;
  std::string markdown;
  std::string expected;
};

void expect_share_texts(const std::vector<ShareCase>& cases) {
  for (const ShareCase& c : cases) {
    EXPECT_EQ(public_share_markdown(share_document(c.title, c.markdown)), c.expected) << c.name;
  }
}

TEST(PublicShareMarkdown, DocumentsBecomeExactShareText) {
  expect_share_texts({
      {"line breaks in the title", "A\r\nB\nC", "", "# A  B C\n\n\n"},
      {"blank title", " \r\n\t\u3000\n ", "", "# 未命名文稿\n\n\n"},
      {"title passes", "[[Plan]] file:///x", "", cat({"# ", kRef, " ", kUri, "\n\n\n"})},
      {"title keeps its placeholder", "[a](http://10.0.0.1/)", "", cat({"# ", kLink, "\n\n\n"})},
      {"body trimmed", "T", "\n\nHello\n\n", "# T\n\nHello\n"},
      {"local file link", "T", "[doc](file:///home/me/a.md)\n", cat({"# T\n\n", kLink, "\n"})},
      {"internal reference in body", "T", "See `[[Other]]`.\n", cat({"# T\n\nSee `", kRef, "`.\n"})},
      {"public link kept", "T", "[a](https://example.com/x) and [b](#top)\n",
       "# T\n\n[a](https://example.com/x) and [b](#top)\n"},
      {"two blocks", "T", "one\n\ntwo\n", "# T\n\none\n\ntwo\n"},
  });
}

// The export writes the person's words with backslash escapes and character
// references; each pass still finds what the person wrote, and what it keeps
// stays escaped as the export wrote it.
TEST(PublicShareMarkdown, EachPassSeesTheWordsAsWritten) {
  struct Row {
    std::string name;
    std::string markdown;
    std::string body;
  };
  const std::vector<Row> rows = {
      // Internal references.
      {"wiki references", "参见 [[内部文档]] 和 [[Another page]]。\n",
       cat({"参见 ", kRef, " 和 ", kRef, "。"})},
      {"wiki reference over a line break", "a [[b\nc]] d\n", cat({"a ", kRef, " d"})},
      {"wiki reference around emphasis", "[[a *b* c]] d\n", cat({kRef, " d"})},
      {"wiki reference in a heading", "## [[Plan]] *notes*\n", cat({"## ", kRef, " *notes*"})},
      {"wiki reference in list items and quotes", "- [[a]]\n\n> [[b]]\n", cat({"- ", kRef, "\n\n> ", kRef})},
      {"wiki reference in a table cell", "| [[a]] | b |\n|---|---|\n",
       cat({"| ", kRef, " | b |\n| --- | --- |"})},
      {"wiki reference written with escapes", "\\[\\[x\\]\\] y\n", cat({kRef, " y"})},
      {"wiki reference as link text", "[see [[Doc]]](https://example.com/)\n",
       cat({"[see ", kRef, "](https://example.com/)"})},
      {"unclosed wiki reference stays escaped", "a [[b *c*\n", "a \\[\\[b *c*"},
      // Mentions and private links.
      {"mentions", "[内部文档](orvo-doc:d-1) 与 [资料](orvo-source:s-1)\n", cat({kLink, " 与 ", kLink})},
      {"mention whose label holds brackets", "[a \\] b \\[c](orvo-doc:d-1) x\n", cat({kLink, " x"})},
      {"mention of a title with brackets", "见 [会议纪要 [2024]](orvo-doc:d-2)\n", cat({"见 ", kLink})},
      {"private host link, public one kept", "[家](http://192.168.1.2/) [ok](https://example.com/a_b)\n",
       cat({kLink, " [ok](https://example.com/a_b)"})},
      {"link written as text", "\\[x\\](http://10.0.0.1/) y\n", cat({kLink, " y"})},
      {"image written as text", "x !\\[p\\](http://10.0.0.1/p.png)\n", cat({"x ", kImage})},
      // Local paths.
      {"local path in text", "见 file:///home/me/secret.md 文件\n", cat({"见 ", kUri, " 文件"})},
      {"local path holding escaped characters", "file:///tmp/_a_/*b*~c 与 orvo-plen://doc/1\n",
       cat({kUri, " 与 ", kUri})},
      {"local path before an escaped bracket", "file:///a]b\n", cat({kUri, "\\]b"})},
      {"local path link", "[doc](file:///home/me/a.md)\n", std::string(kLink)},
      // Attachments.
      {"attachment image", "a ![图](attachment://abc) b\n", cat({"a ", kImage, " b"})},
      {"attachment image whose description holds brackets", "![a \\] b](attachment://x)\n",
       std::string(kImage)},
      {"attachment address in text", "attachment://abc_1", std::string(kUri)},
      // What no pass replaces keeps the export's escapes.
      {"escapes kept", "2 \\* 3 \\_x\\_ \\<b> \\`c\\`\n", "2 \\* 3 \\_x\\_ \\<b> \\`c\\`"},
  };
  for (const Row& row : rows) {
    EXPECT_EQ(public_share_markdown(share_document("T", row.markdown)), "# T\n\n" + row.body + "\n")
        << row.name;
  }
}

// The Markdown syntax a person may type around a name: the characters the
// export escapes and the block and table openers.
const std::vector<std::string> kSyntaxPieces = {"[", "]",    "(",  ")",  "<",     ">",  "!",  "*", "_",
                                                "~", "&",    "#",  "|",  "-",     ".",  "1",  " ", "\n",
                                                "x", "\n\n", "> ", "- ", "|---|", "[[", "]]", ":"};

// Documents mixing the names of internal references, local paths and
// attachments with the characters the export escapes: no name survives.
TEST(PublicShareMarkdown, NoInternalNameSurvivesTheExportsEscapes) {
  std::vector<std::string> pieces = kSyntaxPieces;
  pieces.insert(pieces.end(),
                {"[[内部文档]]", "file:///home/机密路径", "attachment://附件名", "\\", "`", "&#91;"});
  std::mt19937 random(20261215);
  std::uniform_int_distribution<std::size_t> pick(0, pieces.size() - 1);
  std::uniform_int_distribution<int> length(1, 20);
  for (int round = 0; round < 3000; ++round) {
    std::string markdown;
    for (int n = length(random); n > 0; --n) markdown += pieces[pick(random)];
    const std::string out = public_share_markdown(share_document("T", markdown));
    for (const std::string_view name : {"内部文档", "机密路径", "附件名"}) {
      EXPECT_EQ(out.find(name), std::string::npos) << markdown << " -> " << out;
    }
    if (HasFailure()) break;
  }
}

// Raw HTML becomes the text its backslash escapes and character references
// spell, which the share shows exactly and the passes read: what the HTML
// hides behind an escape is found (the title's HTML is written as text and
// read as its heading line). A link that is not public goes whole before
// any text pass looks inside it, so brackets in a mention's label pair with
// nothing outside it.
TEST(PublicShareMarkdown, PassesReadHtmlAndLinksAsTheSharesReaderDoes) {
  expect_share_texts({
      {"html block holding escaped names", "T",
       "<div>\n\\[\\[内部文档\\]\\] file\\:///home/me/secret.txt\n</div>\n",
       cat({"# T\n\n\\<div>\n", kRef, " ", kUri, "\n\\</div>\n"})},
      {"attribute holding character references", "T",
       "<span title=\"&#91;&#91;内部文档&#93;&#93;\">x</span>\n",
       cat({"# T\n\n\\<span title=\"", kRef, "\">x\\</span>\n"})},
      {"address written with a character reference", "T",
       "<a href=\"file&#58;///home/me/secret.txt\">x</a>\n", cat({"# T\n\n", kLink, "\n"})},
      {"comment", "T", "<!-- \\[\\[内部文档\\]\\] file\\:///home/me/secret.txt -->\n",
       cat({"# T\n\n\\<!-- ", kRef, " ", kUri, " -->\n"})},
      {"inline html in a paragraph", "T", "a <b title='&#x5B;&#x5B;内部文档&#x5D;&#x5D;'>b</b> c\n",
       cat({"# T\n\na \\<b title='", kRef, "'>b\\</b> c\n"})},
      {"html block over a blank line", "T", "<pre>\n\\[\\[内部\n\n文档\\]\\]\n</pre>\n",
       cat({"# T\n\n\\<pre>\n", kRef, "\n\\</pre>\n"})},
      {"link inside an html block", "T", "<div>\n[机密名](orvo-doc:01a2)\n</div>\n",
       cat({"# T\n\n\\<div>\n", kLink, "\n\\</div>\n"})},
      {"title in html", "<span title=\"&#91;&#91;内部文档&#93;&#93;\">", "",
       cat({"# &lt;span title=\"", kRef, "\">\n\n\n"})},
      {"title written with escapes", "\\[\\[内部文档\\]\\] file\\:///home/me", "",
       cat({"# ", kRef, " ", kUri, "\n\n\n"})},
      {"title holding a mention", "[机密名 \\[\\[甲](orvo-doc:01a2) 乙\\]\\]", "",
       cat({"# ", kLink, " 乙\\]\\]\n\n\n"})},
      {"mention label opening a reference closed after it", "T",
       "[机密名 \\[\\[甲](orvo-doc:01a2) 之后 乙\\]\\] 丙\n", cat({"# T\n\n", kLink, " 之后 乙\\]\\] 丙\n"})},
      {"mention label closing a reference opened before it", "T",
       "之前 \\[\\[ [甲\\]\\] 机密名](orvo-doc:01a2) 后\n", cat({"# T\n\n之前 \\[\\[ ", kLink, " 后\n"})},
      {"reference around a mention", "T", "\\[\\[内部文档 [机密名](orvo-doc:01a2)\\]\\] 后\n",
       cat({"# T\n\n", kRef, " 后\n"})},
      {"local path right before a mention", "T", "file:///home/me/x[机密名](orvo-doc:01a2)\n",
       cat({"# T\n\n", kUriEscaped, kLink, "\n"})},
  });
}

// The editor's "@" mention is a link to the document with its title as the
// label, and the person types on after it.
TEST(PublicShareMarkdown, AMentionIsTakenWholeWhateverItsTitleHolds) {
  for (const std::string title : {"机密名 [[甲", "机密名 ]] 甲", "[[机密名]]", "机密名 [2024", "机密名 \\"}) {
    for (const std::string before : {"", "之前 [[ "}) {
      rich_text::InlineNodes inlines;
      if (!before.empty()) inlines.push_back(node(rich_text::InlineNodeKind::text(before)));
      inlines.push_back(node(rich_text::InlineNodeKind::link("orvo-doc:01a2", ""),
                             {node(rich_text::InlineNodeKind::text(title))}));
      inlines.push_back(node(rich_text::InlineNodeKind::text(" 之后 乙]] 丙")));
      model::Document document;
      document.title = "T";
      model::Block block;
      block.content = rich_text::inline_plain_text(inlines);
      block.body = rich_text::InlineContent{std::move(inlines)};
      document.blocks.push_back(std::move(block));
      const std::string out = public_share_markdown(document);
      EXPECT_EQ(out.find("机密名"), std::string::npos) << before << title << " -> " << out;
    }
  }
}

// Blocks the export once wrote as plain text (two emphases that touch, an
// escaped "!" before a link) published the title a mention shows; a link
// that is not public goes by the block's structure whatever the export makes
// of the block, also where it writes plain text.
TEST(PublicShareMarkdown, AMentionIsItsPlaceholderHoweverTheBlockIsWritten) {
  expect_share_texts({
      {"touching emphases", "T", "_a_*b* see [Secret Plan](orvo-doc:abc)\n",
       cat({"# T\n\n*a*_b_ see ", kLink, "\n"})},
      {"touching emphases in a table", "T", "| *x*_y_ | [Secret Plan](orvo-doc:abc) |\n|---|---|\n",
       cat({"# T\n\n| *x*_y_ | ", kLink, " |\n| --- | --- |\n"})},
      {"escaped \"!\" before a mention", "T", "Wow\\![Secret Plan](orvo-doc:abc)\n",
       cat({"# T\n\nWow\\!", kLink, "\n"})},
      {"image of an attachment after \"!\"", "T", "Wow\\!![Secret](attachment://a)\n",
       cat({"# T\n\nWow!", kImage, "\n"})},
  });
  // Inline math is no syntax of the share's dialect: "$m$" reads back as
  // text, so the export writes the math alone as its text, in the paragraph
  // and in the table: the mention and the image beside it are still a link
  // and an image, replaced whole.
  const rich_text::InlineNodes inlines = {
      node(rich_text::InlineNodeKind::text("a ")), node(rich_text::InlineNodeKind::inline_math("m")),
      node(rich_text::InlineNodeKind::text(" ")),
      node(rich_text::InlineNodeKind::link("orvo-doc:abc", "Secret title"),
           {node(rich_text::InlineNodeKind::text("Secret Plan"))}),
      node(rich_text::InlineNodeKind::image("attachment://a", ""),
           {node(rich_text::InlineNodeKind::text("Secret pic"))})};
  model::Document document;
  document.title = "T";
  model::Block paragraph;
  paragraph.content = rich_text::inline_plain_text(inlines);
  paragraph.body = rich_text::InlineContent{inlines};
  model::Block table;
  table.kind = model::BlockKind::Table;
  table.body =
      rich_text::TableContent{{rich_text::TableAlignment::None, rich_text::TableAlignment::None},
                              {{rich_text::TableCell{{inlines[1]}}, rich_text::TableCell{{inlines[3]}}}}};
  table.content = rich_text::block_body_plain_text(*table.body);
  document.blocks = {paragraph, table};
  EXPECT_EQ(public_share_markdown(document),
            "# T\n\na m \\[不可公开读取的本地链接\\][本地附件不可公开读取]\n\n"
            "| m | [不可公开读取的本地链接] |\n| --- | --- |\n");
}

// A reference reads with the definitions of the whole document, as a reader
// of the document's Markdown reads it, though the document holds each block
// apart: it is the link it stands for, judged as any link. A definition whose
// destination is public stays (the first for its label), one that is not
// goes, and with it the label, which may be a private name. A reference to
// a public one stays a reference, its definition written once.
TEST(PublicShareMarkdown, ReferencesReadWithTheDocumentsDefinitions) {
  expect_share_texts({
      {"definitions in a paragraph of their own", "T",
       "见 [参考][r1] 和 [公开][r2]\n\n[r1]: file:///home/secret/notes.md\n[r2]: https://example.org/page\n",
       cat({"# T\n\n见 ", kLink, " 和 [公开][r2]\n\n[r2]: https://example.org/page\n"})},
      {"definitions before the text that uses them", "T",
       "[r]: https://example.org/a \"T\"\n[s]: orvo-doc:1\nsee [x][r], [y][s] and [r]\n",
       cat({"# T\n\n[r]: https://example.org/a \"T\"\n\nsee [x][r], ", kLink, " and [r][r]\n"})},
      {"the first definition of a label holds", "T",
       "[a][r]\n\n[r]: orvo-doc:1\n\n[R]: https://example.org/\n", cat({"# T\n\n", kLink, "\n"})},
      {"a label that names a document", "T", "见 [机密名]\n\n[机密名]: orvo-doc:9\n",
       cat({"# T\n\n见 ", kLink, "\n"})},
      {"references in a heading and a list item", "T",
       "# [标题][r]\n\n- [项][r]\n\n[r]: https://example.org/\n",
       "# T\n\n# [标题][r]\n\n- [项][r]\n\n[r]: https://example.org/\n"},
      {"code and escaped brackets are no references", "T",
       "`[a][r]` \\[b\\]\\[r\\]\n\n[r]: https://example.org/\n",
       "# T\n\n`[a][r]` \\[b\\]\\[r\\]\n\n[r]: https://example.org/\n"},
      {"definitions over a setext underline", "T",
       "[r]: orvo-doc:1\n[s]: https://example.org/\n===\n\n[a][r] [b][s]\n",
       cat({"# T\n\n[s]: https://example.org/\n\n\\===\n\n", kLink, " [b][s]\n"})},
  });
  // Blocks whose stored Markdown is written as it stands: a definition that is
  // not public goes from the text, the links that use it are placeholders.
  model::Document document;
  document.title = "T";
  model::Block image;
  image.kind = model::BlockKind::Image;
  image.markdown_source = "[x][r]\n\n[r]: http://10.0.0.5/\n[s]: https://example.org/";
  model::Block quote;
  quote.kind = model::BlockKind::Quote;
  quote.markdown_source = "[q]: orvo-doc:secret";
  document.blocks = {image, quote};
  EXPECT_EQ(public_share_markdown(document), cat({"# T\n\n", kLink, "\n\n[s]: https://example.org/\n\n>\n"}));
}

// The text a document shows outside links and images that are not public.
void append_public_text(std::string& out, const rich_text::InlineNodes& nodes) {
  for (const rich_text::InlineNode& node : nodes) {
    if ((node.node.kind == rich_text::InlineKind::Link || node.node.kind == rich_text::InlineKind::Image) &&
        !is_public_http_destination(node.node.value))
      continue;
    if (!node.node.is_container()) out += rich_text::inline_plain_text({node});
    append_public_text(out, node.children);
  }
}

std::string public_text(const model::Blocks& blocks) {
  std::string out;
  for (const model::Block& block : blocks) {
    if (!block.body || std::holds_alternative<rich_text::CodeContent>(*block.body)) out += block.content;
    if (block.body) {
      if (const auto* inline_body = std::get_if<rich_text::InlineContent>(&*block.body)) {
        append_public_text(out, inline_body->inlines);
      } else if (const auto* table = std::get_if<rich_text::TableContent>(&*block.body)) {
        for (const rich_text::TableRow& row : table->rows)
          for (const rich_text::TableCell& cell : row) append_public_text(out, cell.inlines);
      }
    }
    out += '\n';
  }
  return out;
}

// Documents of definitions, public and not, the references that use them,
// mentions and the characters around them: no private destination, no title
// of a definition and no title of a document reaches the share, unless a
// block of the document shows it as text.
TEST(PublicShareMarkdown, NoPrivateDefinitionSurvives) {
  const std::vector<std::string> pieces = {"[r]: file:///home/机密路径\n",
                                           "[R]: https://example.org/\n",
                                           "[s]: orvo-doc:机密文\n",
                                           "[t]: <attachment://机密图> \"机密题\"\n",
                                           "[u]:\nhttp://10.0.0.1/机密路径\n",
                                           "\n\n",
                                           "\n",
                                           " ",
                                           "x",
                                           "[a][r]",
                                           "[b][s]",
                                           "[r]",
                                           "[t][]",
                                           "[u]",
                                           "![i][t]",
                                           "[R]",
                                           "`[a][s]`",
                                           "\\[",
                                           "[",
                                           "]",
                                           ":",
                                           "# ",
                                           "> ",
                                           "- ",
                                           "===\n",
                                           "*",
                                           "_",
                                           "[机密名](orvo-doc:1)",
                                           "<b>",
                                           "|",
                                           "|---|\n",
                                           "```\n"};
  std::mt19937 random(20261219);
  std::uniform_int_distribution<std::size_t> pick(0, pieces.size() - 1);
  std::uniform_int_distribution<int> length(1, 16);
  for (int round = 0; round < 3000; ++round) {
    std::string markdown;
    for (int n = length(random); n > 0; --n) markdown += pieces[pick(random)];
    const model::Document document = share_document("T", markdown);
    const std::string out = public_share_markdown(document);
    const std::string shown = public_text(document.blocks);
    for (const std::string_view name :
         {"机密路径", "机密文", "机密图", "机密题", "机密名", "10.0.0.1", "orvo-doc"}) {
      if (shown.find(name) != std::string::npos) continue;
      EXPECT_EQ(out.find(name), std::string::npos) << name << " in " << markdown << " -> " << out;
    }
    if (HasFailure()) break;
  }
}

std::size_t occurrences(std::string_view text, std::string_view name) {
  std::size_t count = 0;
  for (std::size_t at = text.find(name); at != std::string_view::npos; at = text.find(name, at + name.size()))
    ++count;
  return count;
}

// How often a document holds `name` where no stranger may read it: inside
// raw HTML when `in_html` (the pieces below hold a name there only inside an
// internal reference or a local address, written with escapes or character
// references), else in the text of a link or image that is not public (a
// mention's label, the title of the document it names).
std::size_t private_occurrences(const rich_text::InlineNodes& nodes, std::string_view name, bool in_html) {
  std::size_t count = 0;
  for (const rich_text::InlineNode& node : nodes) {
    if (node.node.kind == rich_text::InlineKind::RawExtension) {
      if (in_html) count += occurrences(node.node.value, name);
    } else if ((node.node.kind == rich_text::InlineKind::Link ||
                node.node.kind == rich_text::InlineKind::Image) &&
               !is_public_http_destination(node.node.value)) {
      if (!in_html) count += occurrences(rich_text::inline_plain_text(node.children), name);
    } else {
      count += private_occurrences(node.children, name, in_html);
    }
  }
  return count;
}

// True when every time the document holds `name` it holds it privately. Link
// syntax inside raw HTML is text once the HTML is, and a link written as
// text keeps the part of its text before its last "[": a name there is in
// the open.
bool held_only_privately(const model::Blocks& blocks, std::string_view name, bool in_html) {
  std::size_t all = 0;
  std::size_t hidden = 0;
  for (const model::Block& block : blocks) {
    all += occurrences(block.content, name);
    if (!block.body) continue;
    if (const auto* inline_body = std::get_if<rich_text::InlineContent>(&*block.body)) {
      hidden += private_occurrences(inline_body->inlines, name, in_html);
    } else if (const auto* table = std::get_if<rich_text::TableContent>(&*block.body)) {
      for (const rich_text::TableRow& row : table->rows)
        for (const rich_text::TableCell& cell : row)
          hidden += private_occurrences(cell.inlines, name, in_html);
    }
  }
  return all > 0 && hidden == all;
}

// Documents of mentions whose labels hold brackets, names inside raw HTML
// (attributes, comments, blocks, each written with escapes or character
// references) and the characters around them: every name the document
// holds privately, and every one the title holds, is gone from the share.
// No piece holds a backtick or ends in a backslash, which would make a
// name's escapes read as written.
TEST(PublicShareMarkdown, NoNameInHtmlOrAMentionSurvives) {
  static const std::vector<std::string_view> html_names = {"机密页", "私密路径", "附件名"};
  static const std::vector<std::string_view> link_names = {"机密名", "纪要"};
  static const std::vector<std::string> html = {
      "<span title=\"&#91;&#91;机密页&#93;&#93;\">",
      "<a href=\"file&#58;///home/私密路径\">",
      "<!-- \\[\\[机密页\\]\\] -->",
      "\n\n<div>\n\\[\\[机密页\\]\\] file\\:///home/私密路径\n</div>\n\n",
      "<img src=\"attachment&#x3a;//附件名\">",
      "<b title='\\[&#91;机密页&#93;\\]'>",
      "<![CDATA[ [[机密页]] ]]>",
      "<?x &#x5b;[机密页]&#x5d; ?>",
      "</span>",
      "</a>",
  };
  static const std::vector<std::string> mentions = {
      "[机密名 \\[\\[甲](orvo-doc:01a2)",   "[机密名 \\]\\] 甲](orvo-doc:01a3)",
      "[纪要 \\[2024\\]](orvo-doc:01a4)",   "[纪要 [a] b](orvo-doc:01a5)",
      "![机密名 \\[\\[图](attachment://x)", "[纪要 \\<b\\>](orvo-doc:1 \"t\")",
      "[机密名 \\\\](orvo-doc:01a6)",
  };
  std::vector<std::string> plain = kSyntaxPieces;
  plain.insert(plain.end(),
               {"\\[\\[", "\\]\\]", " 之后 乙\\]\\] 丙", "https://ok.example/", "](https://ok.example/)"});
  std::mt19937 random(20261216);
  std::uniform_int_distribution<int> length(1, 16);
  std::uniform_int_distribution<int> kind(0, 9);
  const auto draw = [&](const std::vector<std::string>& from) {
    return from[std::uniform_int_distribution<std::size_t>(0, from.size() - 1)(random)];
  };
  const auto piece = [&]() {
    const int k = kind(random);
    return k < 2 ? draw(html) : k < 4 ? draw(mentions) : draw(plain);
  };
  for (int round = 0; round < 3000; ++round) {
    std::string markdown;
    for (int n = length(random); n > 0; --n) markdown += piece();
    // A title as a person types it: names inside HTML or a mention, never
    // in the open.
    std::string title;
    for (int n = length(random) / 4 + 1; n > 0; --n) {
      std::string next = piece();
      if (next.find('\n') == std::string::npos) title += next;
    }
    const model::Document document = share_document(title, markdown);
    const std::string out = public_share_markdown(document);
    const std::size_t heading_end = out.find('\n');
    const std::string_view heading = std::string_view(out).substr(0, heading_end);
    const std::string_view body = std::string_view(out).substr(heading_end);
    for (const auto& names : {html_names, link_names}) {
      for (const std::string_view name : names) {
        if (title.find(name) == std::string::npos) continue;
        EXPECT_EQ(heading.find(name), std::string_view::npos) << name << " in " << title << " -> " << out;
      }
    }
    for (const bool in_html : {true, false}) {
      for (const std::string_view name : in_html ? html_names : link_names) {
        if (!held_only_privately(document.blocks, name, in_html)) continue;
        EXPECT_EQ(body.find(name), std::string_view::npos) << name << " in " << markdown << " -> " << out;
      }
    }
    if (HasFailure()) break;
  }
}

// An element of raw HTML whose link or image target is not public goes
// whole, its text and target with it, as a Markdown link or image to such a
// target does; one whose target is public stays text, as all raw HTML does.
TEST(PublicShareMarkdown, HtmlWithATargetThatIsNotPublicGoesWhole) {
  expect_share_texts({
      {"private host", "T", "x <a href=\"http://192.168.1.1/s\">r</a>\n", cat({"# T\n\nx ", kLink, "\n"})},
      {"document link", "T", "<a href=\"orvo-doc:abc\">Secret Plan</a> 之后\n",
       cat({"# T\n\n", kLink, " 之后\n"})},
      {"attachment picture", "T", "<img src=\"orvo-attachment:att1\"> ok\n",
       cat({"# T\n\n", kImage, " ok\n"})},
      {"upper case and an unquoted value", "T", "a <A HREF=orvo-doc:abc>Secret</A> b\n",
       cat({"# T\n\na ", kLink, " b\n"})},
      {"link text across a mark", "T", "*<a href=\"orvo-doc:1\">Sec*</a> tail\n",
       cat({"# T\n\n*", kLink, "* tail\n"})},
      // Its start tag alone: what follows is the document's own text.
      {"element that never ends", "T", "x <a href=orvo-doc:1>Secret **b** c\n",
       cat({"# T\n\nx ", kLink, "Secret **b** c\n"})},
      {"inside an html block", "T", "<div><a href=\"orvo-doc:abc\">Secret Plan</a> tail</div>\n",
       cat({"# T\n\n\\<div>", kLink, " tail\\</div>\n"})},
      {"picture set", "T", "<img srcset=\"https://e.org/a.png 1x, file:///home/me/b.png 2x\"> c\n",
       cat({"# T\n\n", kImage, " c\n"})},
      {"target behind character references", "T", "<a href=\"orvo&#45;doc:abc\">Secret</a>\n",
       cat({"# T\n\n", kLink, "\n"})},
      {"in a table cell", "T", "| <a href=\"orvo-doc:abc\">Secret</a> | [l](https://e.org/x) |\n|---|---|\n",
       cat({"# T\n\n| ", kLink, " | [l](https://e.org/x) |\n| --- | --- |\n"})},
      {"in the title", "T <a href=\"orvo-doc:abc\">Secret</a> *b*", "", cat({"# T ", kLink, " *b*\n\n\n"})},
      // The address is no autolink to GFM readers, which would take in the
      // backslash before "</a>" and read that end tag as markup.
      {"public target stays text", "T", "<a href=\"https://e.org/x\">r</a>\n",
       "# T\n\n\\<a href=\"https\\://e.org/x\">r\\</a>\n"},
      {"no target", "T", "<span title=\"t\">s</span>\n", "# T\n\n\\<span title=\"t\">s\\</span>\n"},
  });
}

// Whatever a browser skips in raw HTML (a comment, a CDATA section, a
// processing instruction, a declaration, a style sheet, a frame's document,
// any attribute) the share shows as text: a private document id, attachment
// or host there goes with the piece that holds it, and the words around it
// stay.
TEST(PublicShareMarkdown, EveryRawHtmlConstructIsReadForPrivateTargets) {
  struct Target {
    std::string url;
    std::vector<std::string> names;  // what must not reach the share
  };
  const std::vector<Target> targets = {
      {"orvo-doc:abc123", {"abc123", "orvo-doc"}},
      {"orvo-attachment:att456", {"att456", "orvo-attachment"}},
      {"http://192.168.5.5/p", {"192.168", "/p\""}},
  };
  // Each form holds "{}" where the target goes; the words 前文 and 后文
  // around it must stay.
  const std::vector<std::pair<std::string, std::string>> forms = {
      {"comment", "前文 <!-- <a href=\"{}\">Secret Plan</a> --> 后文\n"},
      {"comment over lines", "前文\n\n<!--\n<a href=\"{}\">\nSecret Plan</a>\n-->\n\n后文\n"},
      {"picture in a comment", "前文 <!-- <img src=\"{}\" alt=\"Secret Plan\"> --> 后文\n"},
      {"address in a comment", "前文 <!-- Secret Plan: {} --> 后文\n"},
      {"comment a browser ends early", "前文 <!--> <a href=\"{}\"> --> Secret Plan</a> 后文\n"},
      {"cdata", "前文 <![CDATA[ <a href=\"{}\">Secret Plan</a> ]]> 后文\n"},
      {"processing instruction", "前文 <?xml-stylesheet href=\"{}\" title=\"Secret Plan\"?> 后文\n"},
      {"link in a processing instruction", "前文 <?x <a href='{}'>Secret Plan</a> ?> 后文\n"},
      {"declaration", "前文 <!DOCTYPE html SYSTEM \"{}\"> 后文\n"},
      {"link in a declaration", "前文 <!X <a href=\"{}\">Secret Plan</a> 后文\n"},
      {"meta refresh", "前文 <meta http-equiv=\"refresh\" content=\"0; url={}\"> 后文\n"},
      {"style attribute", "前文 <span style=\"background:url({})\">后文</span>\n"},
      {"quoted style url", "前文 <p style='background: URL( \"{}\" )'>后文</p>\n"},
      {"style element", "<style>\nbody { background: url({}) } /* Secret Plan */\n</style>\n\n前文 后文\n"},
      {"inline style element", "前文 <style>p{background:url('{}')}</style> 后文\n"},
      {"style import", "<style>@import \"{}\";</style>\n\n前文 后文\n"},
      {"script element", "<script>\nlocation = \"{}\" // Secret Plan\n</script>\n\n前文 后文\n"},
      {"frame document", "前文 <iframe srcdoc=\"<a href=&quot;{}&quot;>Secret Plan</a>\"></iframe> 后文\n"},
      {"address in any attribute", "前文 <span title=\"Secret Plan {}\">后文</span>\n"},
      {"picture set", "前文 <img srcset=\"https://e.org/a.png 1x, {} 2x\" alt=\"Secret Plan\"> 后文\n"},
      {"in the title", ""},
  };
  for (const auto& [form, pattern] : forms) {
    for (const Target& target : targets) {
      std::string markdown = pattern;
      std::string title = "T";
      if (pattern.empty()) {
        title = "前文 <!-- <a href=\"" + target.url + "\">Secret Plan</a> --> 后文";
      } else {
        markdown.replace(markdown.find("{}"), 2, target.url);
      }
      const std::string out = public_share_markdown(share_document(title, markdown));
      for (const std::string& name : target.names)
        EXPECT_EQ(out.find(name), std::string::npos) << form << ": " << out;
      if (form.find("link") != std::string::npos || form.find("comment") != std::string::npos ||
          form == "cdata" || form == "frame document") {
        EXPECT_EQ(out.find("Secret Plan"), std::string::npos) << form << ": " << out;
      }
      EXPECT_NE(out.find("前文"), std::string::npos) << form << ": " << out;
      EXPECT_NE(out.find("后文"), std::string::npos) << form << ": " << out;
    }
  }
}

// The texts those pieces become, and the ones that stay: a construct whose
// addresses are all public, or that names none, is written as text as before.
TEST(PublicShareMarkdown, ARawHtmlConstructGoesWholeOnlyWithAPrivateTarget) {
  expect_share_texts({
      {"comment", "T", "x <!-- <a href=\"orvo-doc:abc\">Secret Plan</a> --> y\n",
       cat({"# T\n\nx ", kLink, " y\n"})},
      {"picture in a comment", "T", "x <!-- <img src=\"orvo-attachment:a1\"> --> y\n",
       cat({"# T\n\nx ", kImage, " y\n"})},
      {"comment block", "T", "<!--\n<a href=\"orvo-doc:abc\">\nSecret Plan</a>\n-->\n\ny\n",
       cat({"# T\n\n", kLink, "\n\ny\n"})},
      {"cdata", "T", "x <![CDATA[ http://10.0.0.1/a ]]> y\n", cat({"# T\n\nx ", kLink, " y\n"})},
      {"meta refresh", "T", "x <meta http-equiv=\"refresh\" content=\"0; url=http://192.168.5.5/p\"> y\n",
       cat({"# T\n\nx ", kLink, " y\n"})},
      {"style attribute", "T", "x <b style=\"background:url(http://10.2.2.2/i.png)\">y</b> z\n",
       cat({"# T\n\nx ", kImage, "y\\</b> z\n"})},
      {"style element", "T", "<style>\np { background: url(orvo-attachment:a1) }\n</style>\n\nz\n",
       cat({"# T\n\n", kImage, "\n\nz\n"})},
      {"frame document", "T", "x <iframe srcdoc=\"<img src=&quot;orvo-attachment:a1&quot;>\">f</iframe> y\n",
       cat({"# T\n\nx ", kImage, " y\n"})},
      {"document nested past reading", "T",
       "x <iframe srcdoc=\"<iframe srcdoc='<iframe srcdoc=&quot;<iframe srcdoc=<b>>&quot;>'>\"></iframe> y\n",
       cat({"# T\n\nx ", kImage, " y\n"})},
      {"style escapes", "T", "x <b style=\"background:\\75 rl(h\\74tp://10.0.0.1/)\">y</b>\n",
       cat({"# T\n\nx ", kImage, "y\\</b>\n"})},
      {"public comment stays", "T", "x <!-- see https://e.org/a --> y\n",
       "# T\n\nx \\<!-- see https://e.org/a --> y\n"},
      {"public style stays", "T", "x <b style=\"color:red\">y</b>\n",
       "# T\n\nx \\<b style=\"color:red\">y\\</b>\n"},
      {"words with colons stay", "T", "x <!-- TODO: later --> y\n", "# T\n\nx \\<!-- TODO: later --> y\n"},
  });
}

// A list item or to-do is a list item to every CommonMark reader, whatever
// precedes it and however deep it is: indented to the text of the item it
// nests under, never four columns past what holds it.
TEST(PublicShareMarkdown, ListItemsNestAsCommonMarkReadersNestThem) {
  expect_share_texts({
      {"nested item after a paragraph", "T", "段落。\n\n    - 子项 [[私密标题]]\n",
       cat({"# T\n\n段落。\n\n- 子项 ", kRef, "\n"})},
      {"after a heading and a quote", "T", "## 标题\n      - [ ] 待办\n> 引用\n    1. 一\n",
       "# T\n\n## 标题\n\n- [ ] 待办\n\n> 引用\n\n1. 一\n"},
      {"at the start", "T", "    - [ ] a\n        1. b\n", "# T\n\n- [ ] a\n\n  1. b\n"},
      {"nesting kept", "T", "- a\n  - b\n      - c\n  - d\n- e\n",
       "# T\n\n- a\n\n  - b\n\n    - c\n\n  - d\n\n- e\n"},
      {"under an ordered item", "T", "10. x\n  - [x] y\n    - z\n",
       "# T\n\n10. x\n\n    - [x] y\n\n      - z\n"},
      // An empty item holds nothing past the blank line after it; a number of
      // ten digits makes no list item.
      {"under empty items", "T", "- \n  - \n    - [[私密]]\n", cat({"# T\n\n- \n\n- \n\n- ", kRef, "\n"})},
      {"under a long number", "T", "1234567890. a\n  - [[私密]]\n",
       cat({"# T\n\n1234567890. a\n\n- ", kRef, "\n"})},
  });
}

// What a replaced link or construct leaves around it stays: the words before
// and after it, in its paragraph and the next.
TEST(PublicShareMarkdown, TheWordsAroundAReplacementStay) {
  struct Row {
    std::string name;
    std::string markdown;
    std::vector<std::string> kept;
    std::vector<std::string> gone;
  };
  const std::vector<Row> rows = {
      {"a \"](\" in the next paragraph",
       "intro [a](./x) keep these words\n\nsecond paragraph 1](2) end\n",
       {"intro", "keep these words", "second paragraph 1", "(2) end"},
       {"./x"}},
      {"a bracket closed before", "[a] b](./x) c\n", {"a", "b", "(./x) c"}, {}},
      {"an internal reference before", "[[私密]] more](./x) end\n", {"more", "(./x) end"}, {"私密"}},
      {"a link inside brackets",
       "[outer [inner](./p) words](./q) end\n",
       {"outer", "words", "(./q) end"},
       {"inner", "./p"}},
      {"an open anchor in a comment",
       "x <!-- <a href=\"orvo-doc:d1\"> --> words after\n",
       {"x ", "words after"},
       {"d1"}},
      {"an open video in a comment",
       "x <!-- <video src=\"orvo-attachment:v1\"> --> words after\n",
       {"x ", "words after"},
       {"v1"}},
  };
  for (const Row& row : rows) {
    const std::string out = public_share_markdown(share_document("T", row.markdown));
    for (const std::string& word : row.kept)
      EXPECT_NE(out.find(word), std::string::npos) << row.name << ": " << out;
    for (const std::string& name : row.gone)
      EXPECT_EQ(out.find(name), std::string::npos) << row.name << ": " << out;
  }
}

// An address a reader with GFM's autolinks would run up to a "<" (taking in
// the backslash that escapes it, or a code span's backtick) links nothing to
// that reader: that "<" would open a tag there.
TEST(PublicShareMarkdown, NoAddressRunsIntoATagForGfmReaders) {
  expect_share_texts({
      {"escaped tag after an address", "T",
       "see https://example.org/<img src=\"https://example.org/a.png\" onerror=\"alert(1)\">\n",
       "# T\n\nsee https\\://example.org/\\<img src=\"https://example.org/a.png\" onerror=\"alert(1)\">\n"},
      {"www address", "T", "www.example.org<b>x</b>\n", "# T\n\nwww\\.example.org\\<b>x\\</b>\n"},
      {"code span after an address", "T", "see ftp://example.org/`<b>`\n",
       "# T\n\nsee ftp\\://example.org/`<b>`\n"},
      {"in the title", "see HTTP://example.org/<3", "", "# see HTTP\\://example.org/<3\n\n\n"},
      {"address ended by a blank", "T", "https://example.org/ <b>\n", "# T\n\nhttps://example.org/ \\<b>\n"},
  });
}

// A replacement takes the private part alone: a placeholder joins nothing
// after it into a link, an image or a definition (its brackets escaped
// there, the same text to its reader); a private element never closed loses
// its start tag alone; a private address at the end of marks or code ends
// with them, and the letter after closing markers is written as a character
// reference, so that they still close after the placeholder's "]".
TEST(PublicShareMarkdown, AReplacementTakesThePrivatePartAlone) {
  const std::string ref_escaped = "\\[内部引用不可公开读取\\]";
  const std::string image_escaped = "\\[本地附件不可公开读取\\]";
  expect_share_texts({
      {"parenthesis after a link", "T", "a [x](orvo-doc:d1)(keepword) b\n",
       cat({"# T\n\na ", kLinkEscaped, "(keepword) b\n"})},
      {"colon after a link", "T", "[x](orvo-doc:d1): keepword b\n",
       cat({"# T\n\n", kLinkEscaped, ": keepword b\n"})},
      {"escaped bracket after a link", "T", "[x](orvo-doc:d1)[k] b\n",
       cat({"# T\n\n", kLink, "\\[k\\] b\n"})},
      {"reference after a link", "T", "[x](orvo-doc:d1)[k] b\n\n[k]: https://e.org/\n",
       cat({"# T\n\n", kLinkEscaped, "[k][k] b\n\n[k]: https://e.org/\n"})},
      {"parenthesis after a picture", "T", "![x](attachment://a)(k)\n",
       cat({"# T\n\n", image_escaped, "(k)\n"})},
      {"parenthesis after an internal reference", "T", "\\[\\[私密\\]\\](k)\n",
       cat({"# T\n\n", ref_escaped, "(k)\n"})},
      {"colon after an internal reference", "T", "\\[\\[私密\\]\\]: k\n",
       cat({"# T\n\n", ref_escaped, ": k\n"})},
      {"link text after a placeholder", "T", "[[a]] [b](orvo-doc:1)\n",
       cat({"# T\n\n", kRef, " ", kLink, "\n"})},
      {"unclosed anchor", "T", "a <a href=\"orvo-doc:d1\">rest *of* it\n",
       cat({"# T\n\na ", kLink, "rest *of* it\n"})},
      {"unclosed video", "T", "a <video src=\"orvo-attachment:v\">rest\n",
       cat({"# T\n\na ", kImage, "rest\n"})},
      {"unclosed audio", "T", "a <audio src=\"http://10.0.0.1/a\">rest\n",
       cat({"# T\n\na ", kImage, "rest\n"})},
      {"unclosed object", "T", "a <object data=\"file:///o\">rest\n", cat({"# T\n\na ", kImage, "rest\n"})},
      {"unclosed frame", "T", "a <iframe src=\"orvo-doc:d\">rest\n", cat({"# T\n\na ", kImage, "rest\n"})},
      {"unclosed picture", "T", "a <picture><img src=\"orvo-attachment:p\">rest\n",
       cat({"# T\n\na \\<picture>", kImage, "rest\n"})},
      {"the one closed goes whole", "T", "a <a href=\"orvo-doc:1\">x <a href=\"orvo-doc:2\">y</a> z\n",
       cat({"# T\n\na ", kLink, "x ", kLink, " z\n"})},
      {"path at the end of bold", "T", "**见 file:///a/b**后文\n",
       cat({"# T\n\n**见 ", kUri, "**&#21518;文\n"})},
      {"path at the end of italics", "T", "*file:///a/b*x y\n", cat({"# T\n\n*", kUri, "*&#120; y\n"})},
      {"path at the end of a strikethrough", "T", "~~file:///a~~b c\n",
       cat({"# T\n\n~~", kUri, "~~&#98; c\n"})},
      {"path at the end of code", "T", "`file:///a`后\n", cat({"# T\n\n`", kUri, "`后\n"})},
      {"path over marks", "T", "file:///home/*x*/y z\n", cat({"# T\n\n", kUri, " z\n"})},
  });
}

// However many paragraphs name a public definition, its destination and
// title are written once, with the definition.
TEST(PublicShareMarkdown, AReferenceNamedOftenIsWrittenOnce) {
  const std::string title(2000, 't');
  std::string markdown = "[r]: https://example.org/page \"" + title + "\"\n\n";
  for (int k = 0; k < 200; ++k) markdown += "see [x][r] and [r]\n\n";
  const std::string out = public_share_markdown(share_document("T", markdown));
  EXPECT_EQ(out.find(title), out.rfind(title));
  EXPECT_LT(out.size(), 2 * markdown.size());
  const markdown::CommonMarkTree tree = markdown::parse_commonmark(out);
  std::size_t links = 0;
  markdown::TreeWalker walker(tree);
  while (walker.next()) {
    if (walker.event() != markdown::WalkEvent::Enter || tree.kind(walker.node()) != markdown::NodeKind::Link)
      continue;
    ++links;
    EXPECT_EQ(tree.destination(walker.node()), "https://example.org/page");
    EXPECT_EQ(tree.title(walker.node()), title);
  }
  EXPECT_EQ(links, 400u);
}

TEST(PublicShareMarkdown, MarkupThatSlipsPastThePassesIsNeutralised) {
  expect_share_texts({
      {"html in the title", "<img src=x onerror=alert(1)>", "", cat({"# ", kImage, "\n\n\n"})},
      {"script in the title", "<script>alert(1)</script>", "", "# &lt;script>alert(1)&lt;/script>\n\n\n"},
      {"autolink in the title", "<javascript:alert(1)>", "", cat({"# ", kLink, "\n\n\n"})},
      {"imported inline html", "T", "a <img src=x onerror=alert(1)>\n", cat({"# T\n\na ", kImage, "\n"})},
      {"no link formed after a placeholder", "T", "[x](file:///etc/passwd)(javascript:alert(1))\n",
       cat({"# T\n\n", kLinkEscaped, "(javascript:alert(1))\n"})},
      {"e-mail autolink", "T", "<a@example.com>\n", cat({"# T\n\n", kLink, "\n"})},
      {"public autolink kept", "T", "<https://example.com/>\n",
       "# T\n\n[https://example.com/](https://example.com/)\n"},
  });
}

TEST(PublicShareMarkdown, NeutralisingEndsWhenAPlaceholderKeepsFormingALink) {
  struct Row {
    std::string input;
    std::string expected;
  };
  const std::vector<Row> rows = {
      // A definition that is not public goes with the links that use it.
      {cat({kLink, "\n\n", kLink, ": javascript:alert(1)\n"}), cat({kLink, "\n\n"})},
      {"<div onclick=x>\n\n<a href=\"javascript:x\">y</a>\n",
       "&lt;div onclick=x>\n\n&lt;a href=\"javascript:x\">y&lt;/a>\n"},
      {"clean **text** `<b>` [a](https://example.com)\n", "clean **text** `<b>` [a](https://example.com)\n"},
      {"![a [b](javascript:x)](https://example.com/i.png)\n",
       cat({"![a ", kLink, "](https://example.com/i.png)\n"})},
      {"[a<javascript:y>](javascript:x)\n", cat({kLink, "\n"})},
      {"[x][r] [y][]\n\n[r]: http://10.0.0.5/\n[y]: https://example.com/\n",
       cat({kLink, " [y][]\n\n[y]: https://example.com/\n"})},
      {"[x][r]\n\n[r]: orvo-doc:1\n===\n\n[s]:\n<http://10.0.0.1/>\n'title'\n\n[t]: https://example.com/\n",
       cat({kLink, "\n\n\n===\n\n\n[t]: https://example.com/\n"})},
      {"> [a\n> b](javascript:x) <b>c</b>\n", cat({"> ", kLink, " &lt;b>c&lt;/b>\n"})},
      // A reader with GFM tables would split these code spans and links into
      // cells and read what follows the "|" as HTML.
      {"| `a | <img src=x onerror=alert(1)>` |\n|---|---|\n",
       "| `a \\| <img src=x onerror=alert(1)>` |\n|---|---|\n"},
      {"| h |\n| :-: |\n| [x](https://ok.example/|<script>alert(1)</script>) \\| `\\|` |\n",
       "| h |\n| :-: |\n| [x](https://ok.example/\\|<script>alert(1)</script>) \\| `\\|` |\n"},
      {"`a | <b>` and [x](https://ok.example/|y)\n", "`a | <b>` and [x](https://ok.example/|y)\n"},
      // "<source" opens an HTML block to CommonMark 0.30 readers, tag complete or not.
      {"a\n<source onerror=alert(1) x\n\n> - \\<b <c\n", "a\n&lt;source onerror=alert(1) x\n\n> - \\<b <c\n"},
      {"x <source y\n\\\\<source z\n", "x <source y\n\\\\<source z\n"},
      // Only the first byte of a line past its markers may open a block, on
      // lines ending in "\r" too; the "<" after it stay.
      // A definition is written on one line: "<source" in a title over
      // lines opens an HTML block to CommonMark 0.30 readers.
      {"[r]: https://e.org/ \"a\n<source onerror=alert(1)>\"\n\nsee [r]\n",
       "[r]: https://e.org/ \"a&#10;<source onerror=alert(1)>\"\n\nsee [r]\n"},
      {"[a\nb]:\n  <https://e.org/>\n  (t)\nsee [a b]\n", "[a b]: <https://e.org/> (t)\nsee [a b]\n"},
      // An address a GFM reader would run over a code span's backtick.
      {"x https://e.org/`y <img src=x onerror=alert(1)>`\n",
       "x https\\://e.org/`y <img src=x onerror=alert(1)>`\n"},
      {"<b<b<b x <b\n", "&lt;b<b<b x <b\n"},
      {"x\r<b y <b\n", "x\r&lt;b y <b\n"},
      {"- 12) <i z <b\n", "- 12) &lt;i z <b\n"},
  };
  for (const Row& row : rows) EXPECT_EQ(neutralize_share_markup(row.input), row.expected) << row.input;

  // Each reading of this peels one link off; past the bounded number of
  // readings every "[" and "<" is written as a character reference.
  std::string nested(40, '[');
  nested += "<javascript:y>";
  for (int i = 0; i < 40; ++i) nested += "](javascript:x)";
  const std::string flattened = neutralize_share_markup(nested);
  EXPECT_NE(flattened.find("&#91;"), std::string::npos) << flattened;
  EXPECT_EQ(flattened.find_first_of("[<"), std::string::npos) << flattened;
}

// Text made of the pieces that links, autolinks, HTML and tables are built
// from: whatever the passes and the readings make of it, a CommonMark reader
// finds neither raw HTML nor a link or image to anything but a public host.
TEST(PublicShareMarkdown, NoMixOfMarkupPiecesKeepsHtmlOrAPrivateLink) {
  static const std::vector<std::string> pieces = {"[",
                                                  "]",
                                                  "(",
                                                  ")",
                                                  "<",
                                                  ">",
                                                  "!",
                                                  "\\",
                                                  "`",
                                                  "|",
                                                  "\n",
                                                  "\n\n",
                                                  " ",
                                                  "-",
                                                  ":",
                                                  "x",
                                                  "javascript:alert(1)",
                                                  "http://10.0.0.1/",
                                                  "https://ok.example/",
                                                  "mailto:a@b.example",
                                                  "[[",
                                                  "]]",
                                                  "file://a",
                                                  "attachment://b",
                                                  "<b>",
                                                  "<!--",
                                                  "-->",
                                                  "<img src=x onerror=alert(1)>",
                                                  "[r]: ",
                                                  "[r]",
                                                  "#",
                                                  "|---|",
                                                  "> ",
                                                  "- ",
                                                  "&#58;",
                                                  std::string(kLink),
                                                  "<source "};
  std::mt19937 random(20261214);
  std::uniform_int_distribution<std::size_t> pick(0, pieces.size() - 1);
  std::uniform_int_distribution<int> length(1, 24);
  for (int round = 0; round < 3000; ++round) {
    std::string text;
    for (int n = length(random); n > 0; --n) text += pieces[pick(random)];
    const std::string out = neutralize_share_markup(
        sanitize_markdown_destinations(replace_private_uri_tokens(replace_internal_references(text))));
    const markdown::CommonMarkTree tree = markdown::parse_commonmark(out);
    for (markdown::NodeId id = 0; id < tree.node_count(); ++id) {
      const markdown::NodeKind kind = tree.kind(id);
      EXPECT_NE(kind, markdown::NodeKind::HtmlInline) << text << " -> " << out;
      EXPECT_NE(kind, markdown::NodeKind::HtmlBlock) << text << " -> " << out;
      if (kind == markdown::NodeKind::Link || kind == markdown::NodeKind::Image) {
        EXPECT_TRUE(is_public_http_destination(tree.destination(id))) << text << " -> " << out;
      }
    }
    if (HasFailure()) break;
  }
}

}  // namespace
}  // namespace orvo::core::share
