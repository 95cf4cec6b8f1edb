#!/usr/bin/env python3
"""Checks Markdown import and export through the real orvo-devtool
(`md-import`, `md-export`) against things nobody here wrote: the Markdown
files under /usr/share/doc, the npm markdown-it package (GFM tables) and
Debian's cmark. Usage: markdown_io_check.py DEVTOOL

  - every *.md under /usr/share/doc imports (or fails only for a NUL byte or a
    size limit), and the blocks' originalMarkdown pieces, with the blank lines
    that belong to no block, give the file back exactly. Files that are not
    UTF-8 are skipped: the system's texts are UTF-8 and such a file never
    reaches the import;
  - exported tables read by markdown-it give the same cells and alignments;
  - exported headings, list items, quotes, paragraphs and code rendered by
    cmark, and by cmark-gfm with its strikethrough extension, give the
    expected elements with the same text: what Markdown reads as block
    syntax inside a block's text ("# 1. Introduction", a paragraph's lines
    opening "1)" or ">", a setext underline, a paragraph of "1)" alone) is
    escaped where it would open a block. Left out, because CommonMark reads
    them differently from the import's line grammar: tables (and
    strikethrough for cmark, which has no such extension), raw HTML, ordinals
    of more than nine digits, indented list items without a parent item, and
    code whose language holds a backtick;
  - import, export, import is a fixpoint on kind, content and properties over
    a generated corpus, paragraphs made only of link reference definitions
    included (the export writes them as they stand), and exporting what was
    read back gives the same text again;
  - bare web and e-mail addresses holding "&", "_", "~", "(" in notes as
    people keep them (paragraphs, list items, quotes, headings, table cells)
    and in generated plain paragraphs: the export gives the same links as the
    original to cmark-gfm with its autolink extension and to markdown-it with
    linkify, and the same text to cmark;
  - lists nested under "- ", "1. ", "10. " and to-do items, indented as
    CommonMark nests them: the import reads each item's depth as cmark does,
    and the export nests every item as deep as its "indent" for cmark,
    cmark-gfm and markdown-it; two spaces a level under bullets reads as
    it always did."""

import glob
import json
import os
import random
import subprocess
import sys
import unittest
from html.parser import HTMLParser

import devtool_batch

DEVTOOL = sys.argv.pop(1) if len(sys.argv) > 1 else "build/tools/orvo-devtool"
HERE = os.path.dirname(os.path.abspath(__file__))
SYSTEM_FAILURES = ("Markdown contains a NUL byte", "content exceeds the one MiB block limit",
                   "original Markdown fragment is too large", "canonical Markdown source is too large")


def run(args, stdin):
    return subprocess.run(args, input=stdin, capture_output=True, check=False)


def md_import(text):
    result = devtool_batch.run([DEVTOOL, "md-import"], input=text.encode("utf-8"))
    if result.returncode != 0:
        raise AssertionError(f"md-import failed: {result.stderr.decode()}")
    written = result.stdout.decode("utf-8")
    assert json.dumps(json.loads(written), separators=(",", ":"), ensure_ascii=False) == written
    return json.loads(written)


def md_export(blocks):
    result = devtool_batch.run([DEVTOOL, "md-export"], input=json.dumps(blocks, ensure_ascii=False).encode("utf-8"))
    if result.returncode != 0:
        raise AssertionError(f"md-export failed: {result.stderr.decode()}")
    return result.stdout.decode("utf-8")


def is_blank(line):
    return line.strip() == ""  # str.strip() removes exactly the Unicode White_Space characters used here


# Inline pieces for generated texts: plain words, Markdown syntax, escapes,
# entities, HTML, code spans with backticks, non-ASCII and whitespace edges.
PIECES = ["word", "two words", "*em*", "**strong**", "_u_", "~~del~~", "`code`", "`` a`b ``", "[link](http://x.y/a_(b))",
          "![img](p.png \"t\")", "<b>", "&amp;", "&#10;", "\\*", "\\|", "a|b", "1.", "2)", "#", "- ", "+", "> ", "---",
          "```", "~~~", "[ ]", "[x]", "<https://a.b>", "é", "中文", "\u00a0", "  ", "\t", "$x$", "snake_case", "a\\",
          "***", "=", "!", "[", "]", "(", ")", "<!-- c -->", "&copy;", "&#0;", "\\", "|",
          # Block syntax that a block's text keeps as text, empty destinations
          # with titles and touching emphases.
          "1) ", "2)", "1. ", "+ ", "[a](<> \"T\")", "[](<>)", "*a*_b_*a*_b_*a*_b_"]

# Paragraphs whose later lines Markdown reads as blocks of their own, and
# paragraphs of a marker alone.
LINES = ["Note:\n1) apple\n2) pear", "1) first\n2) second", "Intro\n===\nSee more.", "alpha\n>beta",
         "-\tone\n-\ttwo", "a\n# b", "a\n~~~py\nb", "a\n    indented", "1)", "-", "#", "2.", "+", "*", "=",
         "~~~py\n~~~"]


def inline_text(rng, allow_edges=True, pieces=PIECES):
    text = "".join(rng.choice(pieces) + rng.choice(["", " "]) for _ in range(rng.randint(1, 6)))
    return text if allow_edges else text.strip() or "x"


def generated_document(rng, pieces=PIECES, definitions=False):
    lines = []
    inline_text = lambda rng, allow_edges=True: globals()["inline_text"](rng, allow_edges, pieces)
    for _ in range(rng.randint(1, 12)):
        shape = rng.choice(["paragraph", "heading", "bullet", "ordered", "todo", "quote", "table", "code", "rule",
                            "blank", "multi", "lines"] + (["definition"] if definitions else []))
        if shape == "definition":
            label = rng.choice(["r1", "R1", "定义"])
            lines.append(f"[{label}]: https://e.org/def" + rng.choice(["", ' "定义"', " 'T'"]))
            if rng.random() < 0.5:
                lines.append("")
            lines.append(f"见 [ref][{label}]。" + rng.choice(["", " " + inline_text(rng)]))
        elif shape == "paragraph":
            lines.append(inline_text(rng))
        elif shape == "multi":
            lines.extend(inline_text(rng, False) for _ in range(rng.randint(2, 4)))
        elif shape == "lines":
            lines.append(rng.choice(LINES))
        elif shape == "heading":
            lines.append("#" * rng.randint(1, 6) + " " + rng.choice(["", "1. ", "2) ", "3.1 "]) + inline_text(rng))
        elif shape == "bullet":
            lines.append(" " * rng.choice([0, 2, 4, 5]) + rng.choice("-*+") + " " + inline_text(rng))
        elif shape == "ordered":
            lines.append(str(rng.choice([0, 1, 7, 2024, 18446744073709551615])) + ". " + inline_text(rng))
        elif shape == "todo":
            lines.append("- [" + rng.choice(" xX") + "] " + inline_text(rng))
        elif shape == "quote":
            lines.append("> " + inline_text(rng))
        elif shape == "table":
            width = rng.randint(1, 3)
            prefix = rng.choice(["", "> "])
            row = lambda: prefix + "| " + " | ".join(inline_text(rng, False).replace("|", "\\|")
                                                     for _ in range(width)) + " |"
            lines.append(row())
            lines.append(prefix + "|" + "|".join(rng.choice(["---", ":---", "---:", ":---:"]) for _ in range(width)) + "|")
            lines.extend(row() for _ in range(rng.randint(0, 3)))
        elif shape == "code":
            lines.append("```" + rng.choice(["", "js", "yaml"]))
            lines.extend(rng.choice(["x = 1", "---", "```inner", "  indented", "", "# h"]) for _ in range(rng.randint(0, 4)))
            lines.append("```")
        elif shape == "rule":
            lines.append(rng.choice(["---", "***", "_ _ _"]))
        lines.append("") if rng.random() < 0.6 else None
    return "\n".join(lines) + rng.choice(["", "\n"])


def comparable(blocks):
    return [(b["kind"], b["content"], b["properties"]) for b in blocks
            if not (b["kind"] == "paragraph" and b["content"] == "" and "]:" not in b.get("markdownSource", ""))]


class Element:
    def __init__(self, tag, parent=None):
        self.tag, self.parent, self.children = tag, parent, []

    def text(self, skip=("ul", "ol")):
        # The line feeds cmark writes between a container's tags are layout.
        layout = self.tag in ("li", "blockquote")
        return "".join((c if not (layout and c == "\n") else "") if isinstance(c, str)
                       else (c.text(skip) if c.tag not in skip else "") for c in self.children)


class TreeParser(HTMLParser):
    def __init__(self):
        super().__init__(convert_charrefs=True)
        self.root = self.current = Element("root")

    def handle_starttag(self, tag, attrs):
        element = Element(tag, self.current)
        self.current.children.append(element)
        if tag == "img":
            element.children.append(dict(attrs).get("alt") or "")  # an image's text is its description
        if tag not in ("br", "img", "hr"):
            self.current = element

    def handle_endtag(self, tag):
        if self.current.tag == tag:
            self.current = self.current.parent

    def handle_data(self, data):
        self.current.children.append(data)


def rendered_blocks(html):
    """(tag, text) for each heading, list item, quote, code block, paragraph
    and rule, in document order."""
    parser = TreeParser()
    parser.feed(html)
    found = []

    def walk(element):
        for child in element.children:
            if isinstance(child, str):
                continue
            if child.tag in ("h1", "h2", "h3", "h4", "h5", "h6", "blockquote", "li", "p", "pre", "hr"):
                found.append((child.tag, child.text()))
                if child.tag == "li":
                    walk(child)
            else:
                walk(child)

    walk(parser.root)
    return found


EXPECTED_TAG = {"paragraph": "p", "unorderedListItem": "li", "orderedListItem": "li", "todo": "li", "quote": "blockquote",
                "codeBlock": "pre", "thematicBreak": "hr", **{f"heading{n}": f"h{n}" for n in range(1, 7)}}


class MarkdownIo(unittest.TestCase):
    def test_usr_share_doc_files_come_back_from_their_fragments(self):
        paths = sorted(glob.glob("/usr/share/doc/**/*.md", recursive=True))
        checked = skipped = 0
        for path in paths:
            if not os.path.isfile(path):
                continue
            with open(path, "rb") as f:
                data = f.read()
            try:
                text = data.decode("utf-8")
            except UnicodeDecodeError:
                skipped += 1
                continue
            result = devtool_batch.run([DEVTOOL, "md-import"], input=data)
            if result.returncode != 0:
                self.assertTrue(any(m in result.stderr.decode() for m in SYSTEM_FAILURES), path)
                continue
            blocks = json.loads(result.stdout)
            rebuilt, pos = "", 0
            lines = text.splitlines(keepends=True)
            offsets = [0]
            for line in lines:
                offsets.append(offsets[-1] + len(line))
            line_at = {o: i for i, o in enumerate(offsets)}
            for block in blocks:
                fragment = block.get("originalMarkdown")
                if fragment is None:
                    continue
                # Skip the blank lines that belong to no block.
                while not text.startswith(fragment, pos):
                    i = line_at[pos]
                    self.assertTrue(i < len(lines) and is_blank(lines[i].rstrip("\n").rstrip("\r")), path)
                    rebuilt += lines[i]
                    pos += len(lines[i])
                rebuilt += fragment
                pos += len(fragment)
            while pos < len(text):
                i = line_at[pos]
                self.assertTrue(is_blank(lines[i]), path)
                rebuilt += lines[i]
                pos += len(lines[i])
            self.assertEqual(rebuilt, text, path)
            checked += 1
        print(f"/usr/share/doc: {checked} Markdown files rebuilt exactly, {skipped} not UTF-8 skipped")
        self.assertGreater(checked, 0)

    def test_exported_tables_read_the_same_in_markdown_it(self):
        rng = random.Random(6)

        def cell():
            # A cell that begins with HTML is an HTML block to our inline
            # parser (a cell is read as a whole CommonMark text) and inline
            # HTML to markdown-it; both keep the same characters, but the
            # entities after it differ, so generated cells begin otherwise.
            text = inline_text(rng, False).replace("|", "\\|")
            return "x" + text if text.startswith("<") else text

        tables = []
        for _ in range(200):
            width = rng.randint(1, 4)
            quote = rng.choice(["", "> "])
            tables.append("".join(
                [quote + "| " + " | ".join(cell() for _ in range(width)) + " |\n",
                 quote + "|" + "|".join(rng.choice(["---", ":---", "---:", ":---:"]) for _ in range(width)) + "|\n"] +
                [quote + "| " + " | ".join(cell() for _ in range(width)) + " |\n" for _ in range(rng.randint(0, 3))]))
        blocks = md_import("\n".join(tables))
        self.assertEqual([b["kind"] for b in blocks], ["table"] * len(tables))
        exported = md_export(blocks)
        result = run(["node", os.path.join(HERE, "js", "markdown_it_tables.mjs")], exported.encode("utf-8"))
        theirs = json.loads(result.stdout)
        self.assertEqual(len(theirs), len(blocks))
        for block, table in zip(blocks, theirs):
            body = block["body"]
            self.assertEqual(table["alignments"], body["alignments"], block["originalMarkdown"])
            ours = [[plain(cell["inlines"]) for cell in row] for row in body["rows"]]
            self.assertEqual(table["rows"], ours, block["originalMarkdown"])

    def test_exported_blocks_render_as_expected_in_cmark(self):
        self.exported_blocks_render_as_expected(["cmark", "--unsafe"], random.Random(7), strikethrough=False)

    def test_exported_blocks_render_as_expected_in_cmark_gfm(self):
        self.exported_blocks_render_as_expected(["cmark-gfm", "--unsafe", "-e", "strikethrough"], random.Random(9),
                                                strikethrough=True)

    def exported_blocks_render_as_expected(self, reader, rng, strikethrough):
        for _ in range(150):
            # Raw HTML passes into the output as markup, and cmark has no
            # strikethrough: the corpus has neither. Nor has it symbols
            # ("©", and U+FFFD for "&#0;"): these readers follow an older
            # CommonMark version, where a symbol beside an emphasis's marker
            # counts as a letter, not as punctuation, so "_b_©" closes
            # nothing there.
            pieces = [p for p in PIECES if (strikethrough or "~" not in p) and
                      p not in ("<b>", "<!-- c -->", "&copy;", "&#0;")]
            document = generated_document(rng, pieces)
            # Tables are markdown-it's to check. CommonMark reads an ordinal of
            # more than nine digits as text, and an indented item with no item
            # before it as code: those blocks are left out.
            blocks = [b for b in md_import(document) if b["kind"] != "table" and
                      not (b["kind"] == "paragraph" and b["content"] == "") and
                      not b["properties"].get("ordinal", 0) > 999_999_999 and
                      not b["properties"].get("indent", 0) > 0 and
                      # CommonMark allows no backtick in a backtick fence's info text.
                      "`" not in str(b["properties"].get("language", ""))]
            exported = md_export(blocks)
            result = run(reader, exported.encode("utf-8"))
            found = rendered_blocks(result.stdout.decode("utf-8"))
            expected = []
            for b in blocks:
                tag = EXPECTED_TAG[b["kind"]]
                text = b["content"]
                if b["kind"] == "todo":
                    text = ("[x]" if b["properties"].get("checked") else "[ ]") + (
                        " " + text if b.get("markdownSource") else "")
                if b["kind"] == "codeBlock":
                    text = text + "\n" if text else ""
                if tag in ("li", "blockquote"):
                    # A line feed of their text (written "&#10;") is not told
                    # from the layout between the tags: both are left out.
                    text = text.replace("\n", "")
                expected.append((tag, "" if tag == "hr" else text))
            # A loose list item wraps its text in a paragraph: keep the item.
            merged = []
            for tag, text in found:
                if tag in ("li", "blockquote"):
                    text = text.replace("\n", "")
                if tag == "p" and merged and merged[-1][0] in ("li", "blockquote") and merged[-1][1] == text.replace(
                        "\n", ""):
                    continue
                merged.append((tag, text))
            self.assertEqual(merged, expected, exported)

    def test_import_export_import_is_a_fixpoint(self):
        rng = random.Random(8)
        for _ in range(200):
            document = generated_document(rng, definitions=True)
            first = md_import(document)
            exported = md_export(first)
            second = md_import(exported)
            self.assertEqual(comparable(second), comparable(first), f"{document!r}\n---\n{exported!r}")
            self.assertEqual(md_export(second), exported, f"{document!r}")


class Links(HTMLParser):
    """The href of every link of a page, and its text."""

    def __init__(self):
        super().__init__(convert_charrefs=True)
        self.links = []
        self.text = ""

    def handle_starttag(self, tag, attrs):
        if tag == "a":
            self.links.append(dict(attrs).get("href"))

    def handle_data(self, data):
        self.text += data


def page(html):
    parser = Links()
    parser.feed(html)
    parser.close()
    return parser


def render(command, text):
    return run(command, text.encode("utf-8")).stdout.decode("utf-8")


def markdown_it(texts, script):
    result = run(["node", os.path.join(HERE, "js", script)], json.dumps(texts).encode("utf-8"))
    return json.loads(result.stdout)


GFM_AUTOLINK = ["cmark-gfm", "-e", "autolink", "-e", "table", "-e", "strikethrough"]

# Notes as people keep them, with addresses typed as they are copied from a
# browser: "&" between parameters, "_" in names, "~" before a user, "(" in an
# article's title, trailing punctuation after them.
ADDRESS_NOTES = [
    "搜索结果：https://example.com/s?q=cats&lang=en",
    "See https://github.com/org/my_file_/blob/main/READ_ME.md for details.",
    "主页 https://example.com/~jane/ 和 https://example.com/~bob，欢迎访问。",
    "Wikipedia: https://en.wikipedia.org/wiki/Foo_(bar), and (https://en.wikipedia.org/wiki/Baz_(qux)).",
    "- 参考 https://docs.example.org/a_b_c?x=1&y=2#frag_1",
    "- [ ] 读 https://example.com/read_later_?id=7&from=rss",
    "1. www.example.com/path_(v2)_notes",
    "12. 下载 ftp://files.example.com/pub/a_b_/",
    "- 外层\n  - 内层 https://example.com/nested_item_&x=1",
    "1. 第一步\n   - 看 https://example.com/step_1_(a)",
    "> 引用 https://example.com/a~b_c_ 结束",
    "## 链接 https://example.com/under_score_",
    "| 名称 | 地址 |\n|---|---|\n| 文档 | https://example.com/a_b&c=d_ |",
    "写信给 jane_doe@example.com 或 first.last+tag@example.co.uk。",
    "*重要*：https://example.com/x_y_ 和 **注意** https://example.com/?a=1&b=2_",
    "www.example.com/~user_(1)_ 与 https://example.com/a(b)c_d",
]

# Pieces of plain paragraphs: words, punctuation and addresses with the
# characters the writer escapes elsewhere.
ADDRESS_PIECES = ["https://example.com/", "http://e.org/", "www.example.org/", "ftp://f.example.net/",
                  "a_b", "_", "~u", "(v)", "&q=1", "?x=1&y=2", "-", ".", "#f_1", "%20", "x", "中文"]
TEXT_PIECES = ["see", "见", "，", "。", ", ", ".", " (", ") ", "！", "a_b", "~x", "&", "1.", "mail a_b@c.example.org"]


def address_paragraph(rng):
    parts = []
    for _ in range(rng.randint(1, 4)):
        address = rng.choice(ADDRESS_PIECES[:4]) + "".join(rng.choice(ADDRESS_PIECES[4:])
                                                           for _ in range(rng.randint(1, 6)))
        parts.append(rng.choice(TEXT_PIECES) + rng.choice(["", " "]) + address + rng.choice(["", " ", "."]))
    return " ".join(parts) + "\n"


def only_text(nodes):
    return all(node["node"]["kind"] in ("text", "softBreak") for node in nodes)


class Addresses(unittest.TestCase):
    def assert_same_links(self, originals, exports):
        checks = [("cmark-gfm", lambda t: render(GFM_AUTOLINK, t)), ("cmark", lambda t: render(["cmark"], t))]
        for name, read in checks:
            for original, exported in zip(originals, exports, strict=True):
                theirs, ours = page(read(original)), page(read(exported))
                with self.subTest(reader=name, original=original):
                    self.assertEqual(ours.links, theirs.links, exported)
                    # The same words; white space is layout (a list loose or
                    # tight), and cmark shows a table's rows as text.
                    if name == "cmark-gfm" or "|---" not in original:
                        self.assertEqual("".join(ours.text.split()), "".join(theirs.text.split()), exported)
        for original, exported, theirs, ours in zip(originals, exports, markdown_it(originals, "markdown_it_linkify.mjs"),
                                                    markdown_it(exports, "markdown_it_linkify.mjs"), strict=True):
            with self.subTest(reader="markdown-it linkify", original=original):
                self.assertEqual(page(ours).links, page(theirs).links, exported)

    def test_notes_keep_their_addresses(self):
        exports = [md_export(md_import(note)) for note in ADDRESS_NOTES]
        self.assert_same_links([note + "\n" for note in ADDRESS_NOTES], exports)
        linked = sum(len(page(render(GFM_AUTOLINK, e)).links) for e in exports)
        self.assertGreaterEqual(linked, 20)
        for note, exported in zip(ADDRESS_NOTES, exports, strict=True):
            with self.subTest(note=note):
                for address in ("cats&lang=en", "my_file_/", "~jane/", "Foo_(bar)", "a_b&c=d_", "?a=1&b=2_"):
                    if address in note:
                        self.assertIn(address, exported)

    def test_generated_paragraphs_keep_their_addresses(self):
        rng = random.Random(156)
        originals = []
        while len(originals) < 300:
            text = address_paragraph(rng)
            blocks = md_import(text)
            if len(blocks) == 1 and blocks[0]["kind"] == "paragraph" and only_text(blocks[0]["body"]["inlines"]):
                originals.append(text)
        exports = [md_export(md_import(text)) for text in originals]
        self.assert_same_links(originals, exports)


class ListDepths(HTMLParser):
    """The depth of each list item of a page, in order."""

    def __init__(self):
        super().__init__(convert_charrefs=True)
        self.depth = 0
        self.depths = []

    def handle_starttag(self, tag, attrs):
        if tag == "li":
            self.depths.append(self.depth)
            self.depth += 1

    def handle_endtag(self, tag):
        if tag == "li":
            self.depth -= 1


def list_depths(html):
    parser = ListDepths()
    parser.feed(html)
    parser.close()
    return parser.depths


def nested_list(rng):
    """A list as CommonMark nests it: each item indented to the column where
    the text of the item it nests under starts, at most one level deeper than
    the item before it. Its items' depths."""
    lines, depths, columns = [], [], []
    for _ in range(rng.randint(1, 9)):
        depth = rng.randint(0, min(len(columns), 3))
        del columns[depth:]
        marker = rng.choice(["- ", "1. ", "7. ", "10. ", "123. ", "- [ ] ", "- [x] ", "* "])
        indent = columns[-1] if columns else 0
        lines.append(" " * indent + marker + rng.choice(["一项", "item", "a_b", "**粗**"]) + " " + str(len(lines)))
        # A to-do's box is text to CommonMark: its text starts after "- ".
        columns.append(indent + (2 if marker.startswith("- [") else len(marker)))
        depths.append(depth)
        # (A blank line between items: an item numbered other than 1 cannot
        # interrupt the paragraph of the item before it.)
        lines.append("")
    return "\n".join(lines), depths


class NestedLists(unittest.TestCase):
    def test_lists_nest_for_every_reader_as_in_the_document(self):
        rng = random.Random(1562)
        texts, exports, depths = [], [], []
        for _ in range(200):
            text, expected = nested_list(rng)
            blocks = md_import(text)
            self.assertEqual([b["properties"].get("indent", 0) for b in blocks], expected, text)
            self.assertEqual(list_depths(render(["cmark"], text)), expected, text)
            exported = md_export(blocks)
            self.assertEqual(comparable(md_import(exported)), comparable(blocks), exported)
            texts.append(text)
            exports.append(exported)
            depths.append(expected)
        for name, read in (("cmark", lambda t: render(["cmark"], t)),
                           ("cmark-gfm", lambda t: render(GFM_AUTOLINK + ["-e", "tasklist"], t))):
            for exported, expected in zip(exports, depths, strict=True):
                with self.subTest(reader=name, markdown=exported):
                    self.assertEqual(list_depths(read(exported)), expected)
        for exported, html, expected in zip(exports, markdown_it(exports, "markdown_it_render.mjs"), depths,
                                            strict=True):
            with self.subTest(reader="markdown-it", markdown=exported):
                self.assertEqual(list_depths(html), expected)

    def test_two_spaces_a_level_under_bullets_reads_as_before(self):
        text = "- a\n  - b\n    - c\n      - d\n  - e\n        - f\n"
        self.assertEqual([b["properties"].get("indent", 0) for b in md_import(text)], [0, 1, 2, 3, 1, 4])


def plain(nodes):
    out = []
    for node in nodes:
        kind = node["node"]["kind"]
        if kind == "text":
            out.append(node["node"]["text"])
        elif kind == "inlineCode":
            out.append(node["node"]["code"])
        elif kind in ("inlineMath", "rawExtension"):
            out.append(node["node"]["source"])
        elif kind == "softBreak":
            out.append("\n")
        else:
            out.append(plain(node.get("children", [])))
    return "".join(out)


if __name__ == "__main__":
    unittest.main()
