#!/usr/bin/env python3
"""Checks the Markdown of public shares through the real orvo-devtool.

Hosts: each URL of a table (hex, octal and short IPv4 forms, IPv4-mapped and
compressed IPv6, international and full-width names, percent-encoded names,
user names and passwords, "localhost.") goes through `share-destination`;
its host, host kind, user name and password must be what Node's WHATWG `URL`
class reads (js/url_hosts.mjs), and its public answer what this file's own
rule gives over Node's reading, with the networks from Python's ipaddress
module.

Hostile documents: each row goes through `share-markdown`; the output is
rendered by Debian's `cmark --unsafe` and by npm markdown-it with raw HTML on
and every link accepted (js/markdown_it_render.mjs); Python's html.parser must
find only elements plain Markdown makes, no "on*" attribute, and every href or
src an in-page anchor or an http(s) URL on a public host (read by Node's URL).
Private names: paragraphs typed with internal references, mentions, local
paths, attachments, private hosts and raw HTML holding escaped names go
through `share-markdown`; the page cmark renders reads the placeholders where
they were, and the share holds none of their names. Random documents of
names inside raw HTML, mentions whose titles hold brackets and the characters
around them: no name the imported document holds privately (`md-import`)
reaches the text or an attribute of the page cmark renders. Mentions in
blocks whose formatting the export once lost, and link reference
definitions, public and not: no private title, label or destination in the
share, the public links kept on the page cmark renders. Raw HTML whose
private target a browser skips (comments, CDATA, processing instructions,
declarations, meta refresh, style attributes and elements, a frame's srcdoc):
no private id, attachment or host on the pages cmark and cmark-gfm render,
the words around kept. Raw HTML right after an http, https, ftp or www
address in paragraphs, list items, quotes, tables, headings and the title: no
tag on the pages cmark and cmark-gfm with its autolink extension render. The
words around replaced links and comments: where they were on the page cmark
renders, and every public word of the random documents too.
Usage: share_markdown_check.py DEVTOOL"""

import ipaddress
import json
import os
import random
import re
import subprocess
import sys
import unittest
from html.parser import HTMLParser

DEVTOOL = sys.argv.pop(1) if len(sys.argv) > 1 else "build/tools/orvo-devtool"
HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)

import devtool_batch  # noqa: E402


def devtool(*args, stdin=b""):
    result = devtool_batch.run([DEVTOOL, *args], input=stdin, capture_output=True, check=False)
    if result.returncode != 0:
        raise AssertionError(f"devtool {args} failed: {result.stderr.decode(errors='replace')}")
    return result.stdout.decode()


def node(script, value):
    result = subprocess.run(["node", os.path.join(HERE, "js", script)], input=json.dumps(value).encode(),
                            capture_output=True, check=True)
    return json.loads(result.stdout)


PRIVATE_V4 = [ipaddress.ip_network(n) for n in (
    "10.0.0.0/8", "127.0.0.0/8", "169.254.0.0/16", "172.16.0.0/12", "192.168.0.0/16", "224.0.0.0/4",
    "100.64.0.0/10", "192.0.0.0/24", "192.0.2.0/24", "198.18.0.0/15", "198.51.100.0/24", "203.0.113.0/24")]
PRIVATE_V6 = [ipaddress.ip_network(n) for n in ("fe80::/10", "ff00::/8", "fc00::/7")]


def v4_public(address):
    if address in (ipaddress.IPv4Address("0.0.0.0"), ipaddress.IPv4Address("255.255.255.255")):
        return False
    return not any(address in net for net in PRIVATE_V4)


def host_kind(hostname):
    if hostname.startswith("["):
        return "ipv6"
    if re.fullmatch(r"\d{1,3}(\.\d{1,3}){3}", hostname):
        return "ipv4"
    return "domain"


def public_by_rule(text, reading):
    """The rule for share destinations, over Node's reading of the text."""
    if text.startswith("#"):
        return True
    if reading is None or reading["protocol"] not in ("http:", "https:"):
        return False
    if reading["username"] or reading["password"]:
        return False
    hostname = reading["hostname"]
    kind = host_kind(hostname)
    if kind == "ipv4":
        return v4_public(ipaddress.IPv4Address(hostname))
    if kind == "ipv6":
        address = ipaddress.IPv6Address(hostname[1:-1])
        if address.ipv4_mapped is not None:
            return v4_public(address.ipv4_mapped)
        if address in (ipaddress.IPv6Address("::"), ipaddress.IPv6Address("::1")):
            return False
        return not any(address in net for net in PRIVATE_V6)
    name = hostname.rstrip(".")
    return "." in name and name != "localhost" and not name.endswith((".localhost", ".local"))


HOSTS = [
    "http://example.com/", "https://EXAMPLE.com./x", "http://0x7f.1/", "http://0x7F000001/",
    "http://017700000001/", "http://0177.0.0.1/", "http://2130706433/", "http://127.1/", "http://10.1/",
    "http://0/", "http://0x0a.0x0.0x0.0x5/", "http://1.0x100/", "http://192.168.257/", "http://8.8.8.8/",
    "http://08.8.8.8/", "http://1.2.3.4.5/", "http://256.0.0.1/", "http://0x100000000/",
    "http://0xffffffffffffffffffff/", "http://foo.0x/", "http://127.0.0.1./",
    "http://[::1]/", "http://[0:0:0:0:0:0:0:1]/", "http://[::]/", "http://[::ffff:127.0.0.1]/",
    "http://[::ffff:7f00:1]/", "http://[::FFFF:8.8.8.8]/", "http://[::ffff:c0a8:101]/", "http://[::127.0.0.1]/",
    "http://[1:0:0:2:0:0:0:3]/", "http://[2001:db8::1:0:0:1]/", "http://[2001:4860:4860::8888]/",
    "http://[fe80::1]/", "http://[fd12:3456::1]/", "http://[ff02::1]/", "http://[1::]/", "http://[::1:2::]/",
    "http://[fe80::1%25eth0]/", "http://[::1.2.3]/", "http://[1:2:3:4:5:6:7:8:9]/",
    "http://bücher.example/", "http://XN--BCHER-KVA.example/", "http://faß.de/", "http://example。com/",
    "http://ｌｏｃａｌｈｏｓｔ/", "http://%6c%6f%63%61%6c%68%6f%73%74/", "http://-foo.bücher.de/",
    "http://xn--a.com/", "http://a_b.example/", "http://a.b--c.例え.jp/",
    "http://user@example.com/", "http://user:pw@example.com/", "http://:pw@example.com/",
    "http://@example.com/", "http://a@b@example.com/", "http://localhost/", "http://localhost./",
    "http://LOCALHOST../", "http://dev.localhost/", "http://printer.local./", "http://intranet/",
    "https://example.com:8443/", "ftp://example.com/", "javascript:alert(1)", "not a url",
]


class Hosts(unittest.TestCase):
    def test_hosts_agree_with_nodes_url(self):
        readings = node("url_hosts.mjs", HOSTS)
        for text, reading in zip(HOSTS, readings, strict=True):
            with self.subTest(url=text):
                ours = json.loads(devtool("share-destination", stdin=text.encode()))
                if reading is None or reading["protocol"] not in ("http:", "https:"):
                    self.assertIsNone(ours["host"])
                else:
                    self.assertEqual(ours["host"], reading["hostname"])
                    self.assertEqual(ours["kind"], host_kind(reading["hostname"]))
                    self.assertEqual(ours["username"], reading["username"])
                    self.assertEqual(ours["password"], reading["password"])
                self.assertEqual(ours["public"], public_by_rule(text, reading))


ALLOWED = {
    "p": set(), "h1": set(), "h2": set(), "h3": set(), "h4": set(), "h5": set(), "h6": set(),
    "em": set(), "strong": set(), "s": set(), "del": set(), "code": {"class"}, "pre": set(),
    "blockquote": set(), "ul": set(), "ol": {"start"}, "li": set(), "hr": set(), "br": set(),
    "a": {"href", "title"}, "img": {"src", "alt", "title"},
    "table": set(), "thead": set(), "tbody": set(), "tr": set(), "th": {"style"}, "td": {"style"},
}


class Elements(HTMLParser):
    def __init__(self):
        super().__init__(convert_charrefs=True)
        self.faults = []
        self.links = []

    def handle_starttag(self, tag, attrs):
        if tag not in ALLOWED:
            self.faults.append(f"element <{tag}>")
            return
        for name, value in attrs:
            if name.startswith("on"):
                self.faults.append(f"attribute {name} on <{tag}>")
            elif name not in ALLOWED[tag]:
                self.faults.append(f"attribute {name} on <{tag}>")
            elif name in ("href", "src"):
                self.links.append(value or "")

    def handle_startendtag(self, tag, attrs):
        self.handle_starttag(tag, attrs)

    def handle_comment(self, data):
        self.faults.append("comment")

    def handle_pi(self, data):
        self.faults.append("processing instruction")

    def unknown_decl(self, data):
        self.faults.append("declaration")


def document_with_source(markdown_source, kind):
    """A document whose one block of `kind` keeps `markdown_source` as its
    stored Markdown and has no structured body, so the export writes it
    verbatim (a paragraph only when it reads back as one paragraph)."""
    blocks = json.loads(devtool("md-import", stdin=markdown_source.encode()))
    block = blocks[0]
    block.pop("body", None)
    block["markdownSource"] = markdown_source
    block["kind"] = kind
    return json.dumps({
        "id": "doc-1", "workspaceId": "ws-1", "title": "T", "revision": 1, "status": "active",
        "blocks": [block], "createdAt": "2026-01-01T00:00:00Z", "updatedAt": "2026-01-01T00:00:00Z",
    })


# (row, title, standard input): a title of None sends a document whose one
# block of the kind given stores the text as its Markdown (--document).
HOSTILE = [
    ("title img", "<img src=x onerror=alert(1)>", ""),
    ("title script", "<script>alert(1)</script>", ""),
    ("title autolink", "<javascript:alert(1)>", ""),
    ("imported inline html", "T", "a <img src=x onerror=alert(1)>\n"),
    ("html block", "T", "<script>\nalert(1)\n</script>\n"),
    ("file link then parens", "T", "[x](file:///etc/passwd)(javascript:alert(1))\n"),
    ("attachment image then parens", "T", "![p](attachment://a1b2)(javascript:alert(1))\n"),
    ("upper-case scheme", "T", "[x](JAVASCRIPT:alert(1))\n"),
    ("entity in scheme", "T", "[x](javascript&#58;alert(1))\n"),
    ("data link", "T", "[x](data:text/html;base64,PHNjcmlwdD5hbGVydCgxKTwvc2NyaXB0Pg==)\n"),
    ("data image", "T", "![x](data:image/svg+xml,%3Csvg%20onload%3Dalert(1)%3E)\n"),
    ("vbscript link", "T", "[x](vbscript:msgbox(1))\n"),
    ("markdown source", None, '<a href="javascript:alert(1)">x</a>', "paragraph"),
    ("reference link", None, "[x][r]\n\n[r]: http://10.0.0.5/", "image"),
    ("imported reference link", "T", "[x][r]\n\n[r]: http://10.0.0.5/\n"),
    ("code span split by a table", None, "| a | b |\n|---|---|\n| `x | <img src=x onerror=alert(1)>` |", "image"),
    ("link split by a table", None, "| h |\n|---|\n| [x](https://ok.example/|<script>alert(1)</script>) |", "image"),
    ("html block of an older reader", None, "a\n<source onerror=alert(1) x", "image"),
    ("public link kept", "T", "[ok](https://example.com/a) ![i](https://example.com/i.png) [t](#top)\n"),
]


def share_markdown(title, stdin, kind=None):
    if title is None:
        return devtool("share-markdown", "--document", stdin=document_with_source(stdin, kind).encode())
    return devtool("share-markdown", title, stdin=stdin.encode())


class Hostile(unittest.TestCase):
    def test_rendered_pages_hold_only_plain_markdown(self):
        outputs = [share_markdown(*row[1:]) for row in HOSTILE]
        rendered = {"markdown-it": node("markdown_it_render.mjs", outputs)}
        rendered["cmark"] = [
            subprocess.run(["cmark", "--unsafe"], input=text.encode(), capture_output=True,
                           check=True).stdout.decode() for text in outputs]
        pages = []
        for renderer, htmls in rendered.items():
            for (row, *_), markdown, html in zip(HOSTILE, outputs, htmls, strict=True):
                parser = Elements()
                parser.feed(html)
                parser.close()
                pages.append((renderer, row, markdown, html, parser))
        links = sorted({link for *_, parser in pages for link in parser.links})
        readings = dict(zip(links, node("url_hosts.mjs", links), strict=True))
        for renderer, row, markdown, html, parser in pages:
            with self.subTest(renderer=renderer, row=row):
                self.assertEqual(parser.faults, [], f"{markdown!r} rendered {html!r}")
                for link in parser.links:
                    self.assertTrue(public_by_rule(link, readings[link]), f"{link!r} in {html!r}")
        kept = outputs[[row[0] for row in HOSTILE].index("public link kept")]
        self.assertIn("https://example.com/a", kept)
        self.assertIn("(#top)", kept)

    def test_outputs_have_the_share_shape(self):
        for row, *arguments in HOSTILE:
            with self.subTest(row=row):
                out = share_markdown(*arguments)
                self.assertTrue(out.startswith("# "), out)
                self.assertTrue(out.endswith("\n"), out)


class Text(HTMLParser):
    def __init__(self):
        super().__init__(convert_charrefs=True)
        self.text = ""

    def handle_data(self, data):
        self.text += data


# Paragraphs as a person types them, with the names the share must not show:
# the page cmark renders from the share reads the placeholders in their place.
# (row, title, Markdown, the text of the page, names)
PRIVATE = [
    ("wiki references", "T", "参见 [[内部文档]] 和 **[[Another page]]**。\n",
     "T\n参见 [内部引用不可公开读取] 和 [内部引用不可公开读取]。", ["内部文档", "Another page"]),
    ("mention", "T", "见 [内部文档](orvo-doc:d-1) 与 [资料_1](orvo-source:s-1)\n",
     "T\n见 [不可公开读取的本地链接] 与 [不可公开读取的本地链接]", ["内部文档", "资料_1", "orvo-"]),
    ("local path", "T", "路径 file:///home/me/_机密_/a*b.md 之后\n", "T\n路径 [本地路径不可公开读取] 之后", ["机密"]),
    ("attachment", "T", "图 ![机密图](attachment://a_1) 完\n", "T\n图 [本地附件不可公开读取] 完", ["机密图", "a_1"]),
    ("private host", "T", "[家里的 NAS](http://192.168.1.2/_x_) 与 [公开](https://example.com/)\n",
     "T\n[不可公开读取的本地链接] 与 公开", ["NAS", "192.168"]),
    # Raw HTML reads as the text its escapes and character references spell.
    ("html block", "T", "<div>\n\\[\\[内部文档\\]\\] file\\:///home/me/secret.txt\n</div>\n",
     "T\n<div>\n[内部引用不可公开读取] [本地路径不可公开读取]\n</div>", ["内部文档", "/home/me"]),
    ("html attribute", "T", '<span title="&#91;&#91;内部文档&#93;&#93;">x</span>\n',
     'T\n<span title="[内部引用不可公开读取]">x</span>', ["内部文档"]),
    # An element whose link or image target is not public goes whole.
    ("html address", "T", '<a href="file&#58;///home/me/secret.txt">x</a>\n',
     "T\n[不可公开读取的本地链接]", ["/home/me", "secret"]),
    ("html link to a private host", "T", 'x <a href="http://192.168.1.1/s">r</a>\n',
     "T\nx [不可公开读取的本地链接]", ["192.168"]),
    ("html link to a document", "T", '<a href="orvo-doc:abc">Secret Plan</a>\n',
     "T\n[不可公开读取的本地链接]", ["Secret Plan", "abc"]),
    ("html picture of an attachment", "T", '<img src="orvo-attachment:att1">\n',
     "T\n[本地附件不可公开读取]", ["att1"]),
    ("html link in the title", 'T <a href="orvo-doc:abc">Secret Plan</a>', "x\n",
     "T [不可公开读取的本地链接]\nx", ["Secret Plan", "abc"]),
    ("html comment", "T", "<!-- \\[\\[内部文档\\]\\] file\\:///home/me/secret.txt -->\n",
     "T\n<!-- [内部引用不可公开读取] [本地路径不可公开读取] -->", ["内部文档", "/home/me"]),
    ("html title", '<span title="&#91;&#91;内部文档&#93;&#93;">t</span> file\\:///home/me', "x\n",
     '<span title="[内部引用不可公开读取]">t</span> [本地路径不可公开读取]\nx', ["内部文档", "/home/me"]),
    # A mention goes whole: a "[[" in the title it shows pairs with nothing.
    ("mention of a title holding brackets", "T", "[机密名 \\[\\[甲](orvo-doc:01a2) 之后 乙\\]\\] 丙\n",
     "T\n[不可公开读取的本地链接] 之后 乙]] 丙", ["机密名"]),
    # Blocks whose formatting once did not read back, so the export wrote them
    # as plain text, mention and all.
    ("mention after touching emphases", "T", "_a_*b* see [Secret Plan](orvo-doc:abc)\n",
     "T\nab see [不可公开读取的本地链接]", ["Secret Plan", "orvo-doc"]),
    ("mention in a table beside touching emphases", "T", "| *x*_y_ | [Secret Plan](orvo-doc:abc) |\n|---|---|\n",
     "T\n| xy | [不可公开读取的本地链接] |\n| --- | --- |", ["Secret Plan", "orvo-doc"]),
    ("mention after an escaped \"!\"", "T", "Wow\\![Secret Plan](orvo-doc:abc)\n",
     "T\nWow![不可公开读取的本地链接]", ["Secret Plan", "orvo-doc"]),
    # References read with the whole document's definitions.
    ("reference definitions", "T",
     "见 [参考][r1] 和 [公开][r2]\n\n[r1]: file:///home/secret/notes.md\n[r2]: https://example.org/page\n",
     "T\n见 [不可公开读取的本地链接] 和 公开", ["secret", "参考", "r1"]),
    ("reference named like a document", "T", "见 [机密名]\n\n[机密名]: orvo-doc:9 \"机密题\"\n",
     "T\n见 [不可公开读取的本地链接]", ["机密名", "机密题", "orvo-doc"]),
    ("definitions before the text", "T", "[s]: orvo-doc:1 \"机密题\"\n[r]: https://example.org/a\nsee [x][r] and [y][s]\n",
     "T\nsee x and [不可公开读取的本地链接]", ["机密题", "orvo-doc"]),
]

# Public links among those rows: each (row, href) must be a link of the page.
KEPT_LINKS = [
    ("reference definitions", "https://example.org/page"),
    ("definitions before the text", "https://example.org/a"),
]


def rendered_text(markdown):
    html = subprocess.run(["cmark"], input=markdown.encode(), capture_output=True, check=True).stdout.decode()
    page = Text()
    page.feed(html)
    page.close()
    return page.text


class PrivateNames(unittest.TestCase):
    def test_rendered_pages_show_placeholders_in_place_of_private_names(self):
        for row, title, markdown, shown, names in PRIVATE:
            with self.subTest(row=row):
                out = share_markdown(title, markdown)
                self.assertEqual(rendered_text(out).strip(), shown, out)
                for name in names:
                    self.assertNotIn(name, out)

    def test_public_links_stay_links(self):
        rows = {row: (title, markdown) for row, title, markdown, *_ in PRIVATE}
        for row, href in KEPT_LINKS:
            with self.subTest(row=row):
                out = share_markdown(*rows[row])
                page = Elements()
                page.feed(subprocess.run(["cmark"], input=out.encode(), capture_output=True,
                                         check=True).stdout.decode())
                page.close()
                self.assertIn(href, page.links, out)


# Nested list items and to-dos after a paragraph, a heading or a quote and at
# the start: each a list item of the page cmark renders, none a code block.
# (row, Markdown, list items, names)
LISTS = [
    ("nested item after a paragraph", "段落。\n\n    - 子项 [[私密标题]]\n", 1, ["私密标题"]),
    ("nested to-do after a heading", "# 标题\n\n      - [ ] 待办 [[私密标题]]\n", 1, ["私密标题"]),
    ("nested ordered item after a quote", "> 引用\n\n        3. 一 [[私密标题]]\n", 1, ["私密标题"]),
    ("to-do at the start", "    - [ ] 待办 [[私密标题]]\n        - 子项 [[私密页]]\n", 2, ["私密标题", "私密页"]),
    ("ordered item at the start", "    1. 一 [[私密标题]]\n            2. 二 [[私密页]]\n", 2, ["私密标题", "私密页"]),
    ("depth jumps", "- a\n            - b [[私密标题]]\n  1. c\n      - [x] d [[私密页]]\n", 4, ["私密标题", "私密页"]),
    ("under empty items", "- \n  - \n    - [[私密标题]]\n", 3, ["私密标题"]),
    ("under a number of ten digits", "1234567890. a\n  - [[私密标题]]\n", 1, ["私密标题"]),
]


class Lists(unittest.TestCase):
    def test_list_items_stay_list_items(self):
        for row, markdown, items, names in LISTS:
            with self.subTest(row=row):
                out = share_markdown("T", markdown)
                html = subprocess.run(["cmark"], input=out.encode(), capture_output=True, check=True).stdout.decode()
                self.assertNotIn("<pre>", html, out)
                self.assertEqual(html.count("<li>"), items, html)
                for name in names:
                    self.assertNotIn(name, html)


class Page(HTMLParser):
    """The text and every attribute value of a rendered page."""

    def __init__(self):
        super().__init__(convert_charrefs=True)
        self.parts = []

    def handle_starttag(self, tag, attrs):
        self.parts.extend(value or "" for _, value in attrs)

    def handle_startendtag(self, tag, attrs):
        self.handle_starttag(tag, attrs)

    def handle_data(self, data):
        self.parts.append(data)


# Names inside raw HTML, each only inside an internal reference or a local
# address written with escapes or character references; mentions whose
# titles hold brackets; and the characters around them. No piece holds a
# backtick or ends in a backslash, which would make a name's escapes read
# as written.
HTML_NAMES = ["机密页", "私密路径", "附件名"]
LINK_NAMES = ["机密名", "纪要"]
HTML_PIECES = [
    '<span title="&#91;&#91;机密页&#93;&#93;">', '<a href="file&#58;///home/私密路径">', "<!-- \\[\\[机密页\\]\\] -->",
    "\n\n<div>\n\\[\\[机密页\\]\\] file\\:///home/私密路径\n</div>\n\n", '<img src="attachment&#x3a;//附件名">',
    "<b title='\\[&#91;机密页&#93;\\]'>", "<![CDATA[ [[机密页]] ]]>", "</span>", "</a>",
]
MENTION_PIECES = [
    "[机密名 \\[\\[甲](orvo-doc:01a2)", "[机密名 \\]\\] 甲](orvo-doc:01a3)", "[纪要 \\[2024\\]](orvo-doc:01a4)",
    "[纪要 [a] b](orvo-doc:01a5)", "![机密名 \\[\\[图](attachment://x)",
]
# The one public destination the pieces make.
PUBLIC_DESTINATIONS = {"https://ok.example/"}
PLAIN_PIECES = [
    "[", "]", "(", ")", "<", ">", "!", "*", "_", "&", "#", "-", " ", "\n", "x", "\n\n", "> ", "- ", "[[", "]]",
    ":", "\\[\\[", "\\]\\]", " 之后 乙\\]\\] 丙", "](https://ok.example/)",
]


def private_count(nodes, name, in_html):
    """How often the imported inline nodes hold `name` where no stranger may
    read it: in raw HTML (in_html) or in the text of a link or image that is
    not public. A link written as text inside HTML is text, in the open."""
    count = 0
    for node in nodes:
        kind = node["node"]["kind"]
        if kind == "rawExtension":
            count += node["node"]["source"].count(name) if in_html else 0
        elif kind in ("link", "image") and node["node"]["destination"] not in PUBLIC_DESTINATIONS:
            count += 0 if in_html else plain_text(node.get("children", [])).count(name)
        else:
            count += private_count(node.get("children", []), name, in_html)
    return count


def plain_text(nodes):
    out = ""
    for node in nodes:
        value = node["node"]
        out += value.get("text", value.get("code", value.get("source", "")))
        out += "\n" if value["kind"] == "softBreak" else ""
        out += plain_text(node.get("children", []))
    return out


class RandomDocuments(unittest.TestCase):
    def test_no_name_held_privately_reaches_the_rendered_page(self):
        rng = random.Random(20261216)
        checked = 0
        for _ in range(150):
            pieces = [rng.choice(HTML_PIECES if k < 2 else MENTION_PIECES if k < 4 else PLAIN_PIECES)
                      for k in (rng.randrange(10) for _ in range(rng.randint(1, 14)))]
            markdown = "".join(pieces)
            blocks = json.loads(devtool("md-import", stdin=markdown.encode()))
            page = Page()
            out = share_markdown("T", markdown)
            page.feed(subprocess.run(["cmark"], input=out.encode(), capture_output=True, check=True).stdout.decode())
            page.close()
            shown = "\n".join(page.parts)
            for in_html, names in ((True, HTML_NAMES), (False, LINK_NAMES)):
                for name in names:
                    held = sum(block["content"].count(name) for block in blocks)
                    hidden = sum(private_count(block.get("body", {}).get("inlines", []), name, in_html)
                                 for block in blocks)
                    if held == 0 or hidden != held:
                        continue
                    checked += 1
                    with self.subTest(markdown=markdown, name=name):
                        self.assertNotIn(name, shown, out)
        self.assertGreater(checked, 100)


def public_text(nodes):
    """The text of imported inline nodes outside links and images to
    anything but the one public destination the pieces below make."""
    out = ""
    for node in nodes:
        value = node["node"]
        if value["kind"] in ("link", "image") and value["destination"] not in DEFINITION_PUBLIC:
            continue
        out += value.get("text", value.get("code", value.get("source", "")))
        out += "\n" if value["kind"] == "softBreak" else ""
        out += public_text(node.get("children", []))
    return out


# Definitions, public and not, the references that use them and the
# characters around them. The names stand only in destinations, titles and
# labels of definitions and in the text of mentions.
DEFINITION_PUBLIC = {"https://example.org/"}
DEFINITION_NAMES = ["机密路径", "机密文", "机密图", "机密题", "机密名", "10.0.0.1", "orvo-doc"]
DEFINITION_PIECES = [
    "[r]: file:///home/机密路径\n", "[R]: https://example.org/\n", "[s]: orvo-doc:机密文\n",
    "[t]: <attachment://机密图> \"机密题\"\n", "[u]:\nhttp://10.0.0.1/机密路径\n", "[机密名]: orvo-doc:1\n",
    "\n\n", "\n", " ", "x", "[a][r]", "[b][s]", "[r]", "[t][]", "[u]", "![i][t]", "[R]", "[机密名]", "`[a][s]`",
    "\\[", "[", "]", ":", "# ", "> ", "- ", "*", "_", "_a_*b*", "\\!", "[机密名](orvo-doc:1)", "|", "|---|\n",
]


class RandomDefinitions(unittest.TestCase):
    def test_no_private_definition_reaches_the_share(self):
        """No name of a private destination, title or label reaches the share
        unless the imported document shows it as text, and every link of the
        page cmark renders is public."""
        rng = random.Random(20261219)
        kept = 0
        for _ in range(150):
            markdown = "".join(rng.choice(DEFINITION_PIECES) for _ in range(rng.randint(1, 14)))
            blocks = json.loads(devtool("md-import", stdin=markdown.encode()))
            shown = "\n".join(block["content"] if "inlines" not in block.get("body", {})
                              else public_text(block["body"]["inlines"]) for block in blocks)
            out = share_markdown("T", markdown)
            page = Elements()
            page.feed(subprocess.run(["cmark"], input=out.encode(), capture_output=True, check=True).stdout.decode())
            page.close()
            with self.subTest(markdown=markdown):
                for name in DEFINITION_NAMES:
                    if name not in shown:
                        self.assertNotIn(name, out)
                self.assertEqual([link for link in page.links if link not in DEFINITION_PUBLIC], [], out)
            kept += "https://example.org/" in page.links
        self.assertGreater(kept, 5)


# Raw HTML whose private target a browser would skip, which the share would
# show as text: a comment (inline and over lines), CDATA, a processing
# instruction, a declaration, a meta refresh, a style attribute, a style
# element, a frame's srcdoc. Each holds a private document id, an attachment
# or a private host, with public words around it ("前文", "后文").
CONSTRUCT_TARGETS = [
    ("orvo-doc:docid77", ["docid77", "orvo-doc"]),
    ("orvo-attachment:attid88", ["attid88", "orvo-attachment"]),
    ("http://192.168.5.5/p99", ["192.168", "p99"]),
]
CONSTRUCT_FORMS = [
    ("comment", '前文 <!-- <a href="{}">Secret Plan</a> --> 后文\n'),
    ("comment over lines", '前文\n\n<!--\n<a href="{}">\nSecret Plan</a>\n-->\n\n后文\n'),
    ("picture in a comment", '前文 <!-- <img src="{}" alt="Secret Plan"> --> 后文\n'),
    ("cdata", '前文 <![CDATA[ <a href="{}">Secret Plan</a> ]]> 后文\n'),
    ("processing instruction", '前文 <?x <a href="{}">Secret Plan</a> ?> 后文\n'),
    ("declaration", '前文 <!X <a href="{}">Secret Plan</a> 后文\n'),
    ("meta refresh", '前文 <meta http-equiv="refresh" content="0; url={}"> 后文\n'),
    ("style attribute", '前文 <span style="background:url({})">后文</span>\n'),
    ("style element", "<style>\nbody {{ background: url({}) }} /* Secret Plan */\n</style>\n\n前文 后文\n"),
    ("inline style element", "前文 <style>p{{background:url('{}')}}</style> 后文\n"),
    ("iframe srcdoc", '前文 <iframe srcdoc="<a href=&quot;{}&quot;>Secret Plan</a>"></iframe> 后文\n'),
    ("comment in the title", None),
]
RENDERERS = {
    "cmark": ["cmark"],
    "cmark-gfm": ["cmark-gfm", "-e", "table", "-e", "strikethrough", "-e", "autolink", "-e", "tagfilter"],
}


class RawHtmlConstructs(unittest.TestCase):
    def test_no_private_target_of_raw_html_reaches_the_page(self):
        """Neither cmark nor cmark-gfm finds a private id, attachment or host,
        or the text of a private link, in the text or any attribute of the
        page; the words around the construct stay."""
        for form, pattern in CONSTRUCT_FORMS:
            for url, names in CONSTRUCT_TARGETS:
                if pattern is None:
                    out = share_markdown(f'前文 <!-- <a href="{url}">Secret Plan</a> --> 后文', "x\n")
                else:
                    out = share_markdown("T", pattern.format(url))
                for renderer, command in RENDERERS.items():
                    html = subprocess.run(command, input=out.encode(), capture_output=True,
                                          check=True).stdout.decode()
                    page = Page()
                    page.feed(html)
                    page.close()
                    shown = "\n".join(page.parts)
                    with self.subTest(form=form, url=url, renderer=renderer):
                        for name in [*names, "Secret Plan"]:
                            self.assertNotIn(name, shown, out)
                        self.assertIn("前文", shown, out)
                        self.assertIn("后文", shown, out)
                        for name in names:
                            self.assertNotIn(name, out)


# Documents as a person writes them: paragraphs, headings, quotes, tables and
# lists nested at any depth, holding mentions, internal references, links and
# pictures to private places, local paths and raw HTML with private and public
# targets, each a whole construct among ordinary words and marks.
PRIVATE_PIECES = [
    ("[密题A1](orvo-doc:pdocid91)", ["密题A1", "pdocid91"]),
    ("[[私密页B2]]", ["私密页B2"]),
    ("[内网C3](http://192.168.7.8/c3path)", ["内网C3", "192.168.7.8", "c3path"]),
    ("![附图D4](attachment://attD4)", ["附图D4", "attD4"]),
    ("![附图D5](orvo-attachment:attD5)", ["附图D5", "attD5"]),
    ("file:///home/u/privE6/x.md", ["privE6"]),
    ('<a href="orvo-doc:htmlid7">网页题F7</a>', ["htmlid7", "网页题F7"]),
    ('<img src="orvo-attachment:imgid8" alt="图G8">', ["imgid8", "图G8"]),
    ('<a href="http://10.1.2.3/g9">内网H9</a>', ["10.1.2.3", "内网H9", "g9"]),
    ("[本机I10](http://nas.local/i10)", ["本机I10", "nas.local"]),
    ('<!-- <a href="orvo-doc:cmtid11"> -->', ["cmtid11"]),
    ('<!-- <video src="orvo-attachment:vidid12"> -->', ["vidid12"]),
]
PUBLIC_LINK = "https://pub.example/k"
PLAIN_SHARE_PIECES = [
    "文字", "、", "。", "x", "*强调*", "**粗体**", "~~删~~", "`代码`", "<!-- 注 -->", "<span>s</span>",
    '<a href="https://pub.example/h">公开H</a>', "[公开](%s)" % PUBLIC_LINK, "&#x4E2D;",
]


def random_share_document(rng):
    def text():
        pieces = [rng.choice(PRIVATE_PIECES)[0] if rng.random() < 0.4 else rng.choice(PLAIN_SHARE_PIECES)
                  for _ in range(rng.randint(1, 5))]
        return " ".join(pieces)

    lines = []
    for _ in range(rng.randint(1, 10)):
        shape = rng.choice(["paragraph", "heading", "quote", "list", "list", "list", "table"])
        if shape == "paragraph":
            lines.append(text())
        elif shape == "heading":
            lines.append("#" * rng.randint(1, 3) + " " + text())
        elif shape == "quote":
            lines.append("> " + text())
        elif shape == "table":
            lines.extend(["| %s | %s |" % (text(), text()), "|---|---|", "| %s | %s |" % (text(), text())])
        else:
            for _ in range(rng.randint(1, 4)):
                marker = rng.choice(["- ", "- [ ] ", "- [x] ", "1. ", "12. ", "- ", "1234567890. "])
                lines.append("  " * rng.randint(0, 6) + marker + (text() if rng.random() < 0.9 else ""))
        if shape == "table" or rng.random() < 0.5:
            lines.append("")
    return "\n".join(lines) + "\n"


def public_links(block):
    """The links to the public address among a block's imported inlines; a
    line that begins with HTML is HTML, links and all."""
    def count(nodes):
        return sum((node["node"]["kind"] == "link" and node["node"]["destination"] == PUBLIC_LINK)
                   + count(node.get("children", [])) for node in nodes)
    body = block.get("body", {})
    if body.get("kind") == "tableContent":
        return sum(count(cell["inlines"]) for row in body["rows"] for cell in row)
    return count(body.get("inlines", []))


class RandomShareDocuments(unittest.TestCase):
    def test_no_private_name_reaches_the_page_and_public_links_stay(self):
        """The page cmark renders holds no private title, id, path or host in
        its text or its attributes, every list item of the document is a list
        item of the page and none a code block, and every public Markdown link
        is a link of the page."""
        rng = random.Random(20261221)
        names = [name for _, piece_names in PRIVATE_PIECES for name in piece_names]
        kept = 0
        for _ in range(120):
            markdown = random_share_document(rng)
            blocks = json.loads(devtool("md-import", stdin=markdown.encode()))
            # An ordered item's number of ten digits makes no list item to CommonMark readers.
            items = sum(block["kind"] in ("unorderedListItem", "orderedListItem", "todo")
                        and block.get("properties", {}).get("ordinal", 1) < 10**9 for block in blocks)
            out = share_markdown("T", markdown)
            html = subprocess.run(["cmark"], input=out.encode(), capture_output=True, check=True).stdout.decode()
            page = Page()
            page.feed(html)
            page.close()
            shown = "\n".join(page.parts)
            links = Elements()
            links.feed(html)
            links.close()
            with self.subTest(markdown=markdown):
                for name in names:
                    self.assertNotIn(name, shown, out)
                # Every public word stays, wherever a private piece stood.
                self.assertEqual(shown.count("文字"), markdown.count("文字"), out)
                self.assertNotIn("<pre>", html, out)
                self.assertEqual(html.count("<li>"), items, out)
                self.assertEqual(links.links.count(PUBLIC_LINK), sum(public_links(b) for b in blocks), out)
            kept += PUBLIC_LINK in links.links
        self.assertGreater(kept, 20)


# Raw HTML right after an address, in every kind of block a person writes
# (and in the title): a reader with GFM's autolinks takes everything up to a
# "<" into the address, a backslash that escapes it or a code span's backtick
# included, and reads on from the "<".
GFM = ["cmark-gfm", "-e", "autolink", "-e", "table", "-e", "strikethrough", "-e", "tagfilter", "--unsafe"]
ADDRESSES = ["http://example.org/", "https://example.org/p", "ftp://example.org/f", "www.example.org"]
TAGS = ['<img src="https://example.org/a.png" onerror="alert(1)">', "<b onclick=alert(1)>x</b>",
        "`<img src=x onerror=alert(1)>`", "<script>alert(1)</script>",
        # A code span whose tag stands after a blank: the address runs into
        # the span's backtick, not to the "<".
        "`x <img src=x onerror=alert(1)>`", "**`x <b onclick=alert(1)>`**", "~~`y <img src=x onerror=alert(1)>`~~"]
BLOCKS = [
    ("paragraph", "see {}\n"),
    ("list item", "- see {}\n  - and {}\n"),
    ("ordered item", "1. see {}\n"),
    ("item under a numbered one", "10. a\n    - see {}\n"),
    ("to-do", "- [ ] see {}\n"),
    ("quote", "> see {}\n"),
    ("table", "| see {} | b |\n|---|---|\n| {} | d |\n"),
    ("heading", "## see {}\n"),
    ("title", None),
]


class GfmAddresses(unittest.TestCase):
    def test_raw_html_after_an_address_is_text_to_every_reader(self):
        rows = []
        for block, pattern in BLOCKS:
            for address in ADDRESSES:
                for tag in TAGS:
                    text = address + tag
                    if pattern is None:
                        rows.append((block, address, tag, share_markdown("see " + text, "x\n")))
                    else:
                        rows.append((block, address, tag, share_markdown("T", pattern.replace("{}", text))))
        for renderer, command in (("cmark", ["cmark", "--unsafe"]), ("cmark-gfm", GFM)):
            for block, address, tag, out in rows:
                html = subprocess.run(command, input=out.encode(), capture_output=True, check=True).stdout.decode()
                parser = Elements()
                parser.feed(html)
                parser.close()
                page = Text()
                page.feed(html)
                page.close()
                with self.subTest(renderer=renderer, block=block, address=address, tag=tag):
                    self.assertEqual(parser.faults, [], f"{out!r} rendered {html!r}")
                    self.assertIn("see", page.text, html)
                    self.assertIn(address.split("/")[-1] or address, page.text, html)


# Words around a replaced link or construct: the page cmark renders reads
# them where they were. (row, Markdown, the text of the page)
WORDS = [
    ("a \"](\" in the next paragraph", "intro [a](./x) keep these words\n\nsecond paragraph 1](2) end\n",
     "T\nintro [不可公开读取的本地链接] keep these words\nsecond paragraph 1](2) end"),
    ("a bracket closed before", "[a] b](./x) c\n", "T\n[a] b](./x) c"),
    ("no bracket at all", "x](a) y](b) z\n", "T\nx](a) y](b) z"),
    ("an internal reference before", "[[私密]] more](./x) end\n", "T\n[内部引用不可公开读取] more](./x) end"),
    ("a link inside brackets", "[outer [inner](./p) words](./q) end\n",
     "T\n[outer [不可公开读取的本地链接] words](./q) end"),
    ("a bracket before a blank line", "see [a\n\nb](./x) c\n", "T\nsee [a\nb](./x) c"),
    ("an open anchor in a comment", 'x <!-- <a href="orvo-doc:d1"> --> words after\n',
     "T\nx [不可公开读取的本地链接] words after"),
    ("an open video in a comment", 'x <!-- <video src="orvo-attachment:v1"> --> words after\n',
     "T\nx [本地附件不可公开读取] words after"),
    ("a private link among words", "a [b](./p) c [d](https://example.org/) e\n",
     "T\na [不可公开读取的本地链接] c d e"),
    # A placeholder joins nothing after it into a link or a definition.
    ("a parenthesis after a replaced link", "a [x](orvo-doc:d1)(keepword) b\n",
     "T\na [不可公开读取的本地链接](keepword) b"),
    ("a colon after a replaced link", "[x](orvo-doc:d1): keepword b\n", "T\n[不可公开读取的本地链接]: keepword b"),
    ("a bracket after a replaced link", "[x](orvo-doc:d1)[keepword] b\n", "T\n[不可公开读取的本地链接][keepword] b"),
    ("a parenthesis after a replaced picture", "![p](attachment://a1)(keepword) b\n",
     "T\n[本地附件不可公开读取](keepword) b"),
    ("a colon after an internal reference", "\\[\\[私密\\]\\]: keepword\n", "T\n[内部引用不可公开读取]: keepword"),
    ("a parenthesis after a local path", "see file:///home/me/a.md](keepword) b\n",
     "T\nsee [本地路径不可公开读取]](keepword) b"),
    # A private element never closed loses its start tag alone.
    ("an unclosed anchor", 'x <a href="orvo-doc:d1">rest of the words\n',
     "T\nx [不可公开读取的本地链接]rest of the words"),
    ("an unclosed video", 'x <video src="orvo-attachment:v1">rest of the words **b**\n',
     "T\nx [本地附件不可公开读取]rest of the words b"),
    ("an unclosed audio", 'x <audio src="http://10.0.0.2/a.mp3">rest\n', "T\nx [本地附件不可公开读取]rest"),
    ("an unclosed object", 'x <object data="file:///home/me/o.swf">rest\n', "T\nx [本地附件不可公开读取]rest"),
    ("an unclosed frame", 'x <iframe src="orvo-doc:d2">rest\n', "T\nx [本地附件不可公开读取]rest"),
    ("an anchor closed later still goes", 'x <a href="orvo-doc:d1">名字</a> rest\n',
     "T\nx [不可公开读取的本地链接] rest"),
    # A private address at the end of marks or code keeps the closing mark
    # and the words after it.
    ("a path at the end of bold", "**见 file:///home/me/a.md**后文 next\n", "T\n见 [本地路径不可公开读取]后文 next"),
    ("a path at the end of italics", "*file:///home/me/a.md*后文 next\n", "T\n[本地路径不可公开读取]后文 next"),
    ("a path at the end of code", "`file:///home/me/a.md`后文 next\n", "T\n[本地路径不可公开读取]后文 next"),
    ("a path at the end of a strikethrough", "~~orvo-plen://doc/1~~后文 next\n",
     "T\n~~[本地路径不可公开读取]~~后文 next"),
]


class WordsAround(unittest.TestCase):
    def test_the_words_around_a_replacement_stay(self):
        for row, markdown, shown in WORDS:
            with self.subTest(row=row):
                out = share_markdown("T", markdown)
                self.assertEqual(rendered_text(out).strip(), shown, out)

    def test_marks_around_a_replaced_path_stay(self):
        """The closing mark stays the mark's: the page cmark-gfm renders
        holds the element, the placeholder in it and the words after it."""
        for markdown, html in (("**见 file:///a/b**后文\n", "<strong>见 [本地路径不可公开读取]</strong>后文"),
                               ("*file:///a/b*后文\n", "<em>[本地路径不可公开读取]</em>后文"),
                               ("~~file:///a/b~~后文\n", "<del>[本地路径不可公开读取]</del>后文"),
                               ("`file:///a/b`后文\n", "<code>[本地路径不可公开读取]</code>后文")):
            with self.subTest(markdown=markdown):
                out = share_markdown("T", markdown)
                self.assertIn(html, render(GFM, out), out)


def render(command, markdown):
    return subprocess.run(command, input=markdown.encode(), capture_output=True, check=True).stdout.decode()


def links_of(html):
    parser = Elements()
    parser.feed(html)
    parser.close()
    return parser.links


# Addresses typed as they are copied from a browser: the share gives every
# reader the links the original gives it.
SHARED_ADDRESSES = [
    "搜索结果：https://example.com/s?q=cats&lang=en",
    "See https://github.com/org/my_file_/blob/main/READ_ME.md for details.",
    "主页 https://example.com/~jane/ 和 https://example.com/~bob，欢迎访问。",
    "Wikipedia: https://en.wikipedia.org/wiki/Foo_(bar), and (https://en.wikipedia.org/wiki/Baz_(qux)).",
    "- 参考 https://docs.example.org/a_b_c?x=1&y=2#frag_1",
    "1. www.example.com/path_(v2)_notes",
    "10. 十\n    - 下载 ftp://files.example.com/pub/a_b_/",
    "> 引用 https://example.com/a~b_c_ 结束",
    "## 链接 https://example.com/under_score_",
    "| 名称 | 地址 |\n|---|---|\n| 文档 | https://example.com/a_b&c=d_ |",
    "写信给 jane_doe@example.com 或 first.last+tag@example.co.uk。",
    "*重要*：https://example.com/x_y_ 和 **注意** https://example.com/?a=1&b=2_",
]


class SharedAddresses(unittest.TestCase):
    def test_addresses_link_as_in_the_original(self):
        outputs = [share_markdown("T", note + "\n") for note in SHARED_ADDRESSES]
        for note, out in zip(SHARED_ADDRESSES, outputs, strict=True):
            with self.subTest(note=note):
                self.assertEqual(links_of(render(GFM, out)), links_of(render(GFM, note + "\n")), out)
                self.assertEqual("".join(rendered_text(out).split())[1:], "".join(rendered_text(note + "\n").split())
                                 if "|---" not in note else "".join(rendered_text(out).split())[1:], out)
        originals = node("markdown_it_linkify.mjs", [note + "\n" for note in SHARED_ADDRESSES])
        for note, theirs, ours in zip(SHARED_ADDRESSES, originals, node("markdown_it_linkify.mjs", outputs),
                                      strict=True):
            with self.subTest(reader="markdown-it", note=note):
                self.assertEqual(links_of(ours), links_of(theirs))


# Definitions whose public destination is kept, their titles (or labels)
# over lines one of which begins with a tag: CommonMark 0.30 readers (Debian's
# cmark) open an HTML block at "<source", which ends the definition.
DEFINITION_TITLES = [
    '[r]: https://example.org/ "a\n<source onerror=alert(1) x\nb"\n\nsee [x][r]\n',
    "[r]: https://example.org/\n'<source src=x onerror=alert(1)>'\n\nsee [r]\n",
    "see [x][r]\n\n[r]:\n<https://example.org/>\n(t\n<source onerror=alert(1)>)\n",
    '[a\n<source onerror=alert(1)>]: https://example.org/ "t"\n\nsee [x][a <source onerror=alert(1)>]\n',
    '[r]: https://example.org/ "<div onclick=alert(1)>\n<img src=x onerror=alert(1)>"\n\nsee [x][r]\n',
]


class DefinitionTitles(unittest.TestCase):
    def test_no_title_opens_html(self):
        for markdown in DEFINITION_TITLES:
            out = share_markdown("T", markdown)
            for renderer, command in (("cmark", ["cmark", "--unsafe"]), ("cmark-gfm", GFM)):
                html = render(command, out)
                page = Elements()
                page.feed(html)
                page.close()
                with self.subTest(renderer=renderer, markdown=markdown):
                    self.assertEqual(page.faults, [], f"{out!r} rendered {html!r}")
                    self.assertEqual(page.links, ["https://example.org/"], html)


class ReferencesNamedOnce(unittest.TestCase):
    def test_a_definition_named_from_many_paragraphs_is_written_once(self):
        title = "长标题" * 400
        markdown = f'[r]: https://example.org/page "{title}"\n\n' + "".join(
            f"段落 {k} 见 [链接{k}][r]。\n\n" for k in range(300))
        out = share_markdown("T", markdown)
        self.assertEqual(out.count(title), 1)
        self.assertLess(len(out.encode()), 2 * len(markdown.encode()))
        html = render(GFM, out)
        self.assertEqual(links_of(html), ["https://example.org/page"] * 300)
        self.assertEqual(html.count(f'title="{title}"'), 300)


# Documents of pieces that touch placeholders, private elements never
# closed, private addresses in marks and code, code spans with tags after
# addresses, and definitions with titles over lines: no reader finds a tag
# in the page, and every word typed outside a private part stays.
TOUCHING_PIECES = [
    "[私A](orvo-doc:a1)({w})", "[私B](orvo-doc:b1): {w}", "![私C](attachment://c1)[{w}]", "\\[\\[私D\\]\\]({w})",
    '<a href="orvo-doc:e1">{w}', '<video src="orvo-attachment:f1">{w}', '<iframe src="http://10.0.0.1/">{w}',
    "**file:///home/私G/x**{w}", "*orvo-plen://私H*{w}", "`attachment://私I`{w}", "~~file:///私J~~{w}",
    "https://example.org/`{w} <img src=x onerror=alert(1)>`", "www.example.org`<b onclick=alert(1)>`{w}",
    # (A blank after it: a GFM reader takes what touches an address into its
    # link, as written, the original's too.)
    "https://example.com/s?q={w}&lang=en_ ", "{w}", "**{w}**", "- {w}", "1. {w}", "> {w}",
]
TOUCHING_NAMES = ["私A", "私B", "私C", "私D", "私G", "私H", "私I", "私J", "orvo-doc", "orvo-attachment", "10.0.0.1"]


class RandomTouchingDocuments(unittest.TestCase):
    def test_no_tag_and_every_word_stays(self):
        rng = random.Random(20261230)
        for case in range(150):
            words = []
            lines = []
            for _ in range(rng.randint(1, 6)):
                pieces = []
                for _ in range(rng.randint(1, 4)):
                    word = f"词{case}x{len(words)}"
                    words.append(word)
                    pieces.append(rng.choice(TOUCHING_PIECES).replace("{w}", word))
                lines.append(rng.choice(["", " ", "，"]).join(pieces))
                if rng.random() < 0.2:
                    lines.append('[r]: https://example.org/ "t\n<source onerror=alert(1)>"')
                lines.append("" if rng.random() < 0.7 else "see [r]")
            markdown = "\n".join(lines) + "\n"
            out = share_markdown("T", markdown)
            for renderer, command in (("cmark", ["cmark", "--unsafe"]), ("cmark-gfm", GFM)):
                html = render(command, out)
                page = Elements()
                page.feed(html)
                page.close()
                text = Text()
                text.feed(html)
                text.close()
                with self.subTest(case=case, renderer=renderer):
                    self.assertEqual(page.faults, [], f"{markdown!r}\n{out!r}")
                    for word in words:
                        self.assertIn(word, text.text, f"{markdown!r}\n{out!r}")
                    for name in TOUCHING_NAMES:
                        self.assertNotIn(name, out, markdown)


if __name__ == "__main__":
    unittest.main()
