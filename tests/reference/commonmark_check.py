#!/usr/bin/env python3
"""Runs every example of the npm package commonmark-spec (0.31.2) through
`orvo-devtool cm-html` and compares the HTML after the normalisation the
CommonMark reference test runner applies. Usage: commonmark_check.py DEVTOOL

The examples are read from tests/reference/js/node_modules (installed by
scripts/setup.sh from the committed lock file). With -v each failure prints
the Markdown, the expected and the actual HTML."""

import json
import os
import re
import subprocess
import sys
from html import escape
from html.entities import name2codepoint
from html.parser import HTMLParser

import devtool_batch

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "e2e"))
from waiting import scaled  # noqa: E402

HERE = os.path.dirname(os.path.abspath(__file__))
SPEC_PACKAGE = os.path.join(HERE, "js", "node_modules", "commonmark-spec")

BLOCK_TAGS = {
    "article", "header", "aside", "hgroup", "blockquote", "hr", "iframe", "body", "li", "map", "button",
    "object", "canvas", "ol", "caption", "output", "col", "p", "colgroup", "pre", "dd", "progress", "div",
    "section", "dl", "table", "td", "dt", "tbody", "embed", "textarea", "fieldset", "tfoot", "figcaption",
    "th", "figure", "thead", "footer", "tr", "form", "ul", "h1", "h2", "h3", "h4", "h5", "h6", "video",
    "script", "style",
}
WHITESPACE = re.compile(r"\s+")
CHUNK = re.compile(r"(<!\[CDATA\[.*?\]\]>|<[^>]*>|[^<]+)", re.S)


class Normalizer(HTMLParser):
    """Collapses insignificant whitespace, sorts attributes and spells
    character references one way, as the reference runner's normaliser does."""

    def __init__(self):
        super().__init__(convert_charrefs=False)
        self.last = "starttag"
        self.last_tag = ""
        self.in_pre = False
        self.output = ""

    def handle_data(self, data):
        after_tag = self.last in ("endtag", "starttag")
        after_block_tag = after_tag and self.last_tag in BLOCK_TAGS
        if after_tag and self.last_tag == "br":
            data = data.lstrip("\n")
        if not self.in_pre:
            data = WHITESPACE.sub(" ", data)
        if after_block_tag and not self.in_pre:
            if self.last == "starttag":
                data = data.lstrip()
            elif self.last == "endtag":
                data = data.strip()
        self.output += data
        self.last = "data"

    def handle_endtag(self, tag):
        if tag == "pre":
            self.in_pre = False
        elif tag in BLOCK_TAGS:
            self.output = self.output.rstrip()
        self.output += "</" + tag + ">"
        self.last_tag = tag
        self.last = "endtag"

    def handle_starttag(self, tag, attrs):
        if tag == "pre":
            self.in_pre = True
        if tag in BLOCK_TAGS:
            self.output = self.output.rstrip()
        self.output += "<" + tag
        for name, value in sorted(attrs, key=lambda a: (a[0], a[1] or "")):
            self.output += " " + name
            if value is not None:
                self.output += '="' + escape(value, quote=True) + '"'
        self.output += ">"
        self.last_tag = tag
        self.last = "starttag"

    def handle_startendtag(self, tag, attrs):
        self.handle_starttag(tag, attrs)
        self.last_tag = tag
        self.last = "endtag"

    def handle_comment(self, data):
        self.output += "<!--" + data + "-->"
        self.last = "comment"

    def handle_decl(self, data):
        self.output += "<!" + data + ">"
        self.last = "decl"

    def unknown_decl(self, data):
        self.output += "<!" + data + ">"
        self.last = "decl"

    def handle_pi(self, data):
        self.output += "<?" + data + ">"
        self.last = "pi"

    def handle_entityref(self, name):
        code = name2codepoint.get(name)
        self.output_char(chr(code) if code is not None else None, "&" + name + ";")
        self.last = "ref"

    def handle_charref(self, name):
        try:
            char = chr(int(name[1:], 16)) if name.startswith(("x", "X")) else chr(int(name))
        except (ValueError, OverflowError):
            char = None
        self.output_char(char, "&#" + name + ";")
        self.last = "ref"

    def output_char(self, char, fallback):
        replacements = {"<": "&lt;", ">": "&gt;", "&": "&amp;", '"': "&quot;"}
        if char is None:
            self.output += fallback
        else:
            self.output += replacements.get(char, char)


def normalize_html(html):
    parser = Normalizer()
    for chunk in CHUNK.finditer(html):
        text = chunk.group(0)
        if text.startswith("<![CDATA"):
            parser.output += text
        else:
            parser.feed(text)
    parser.close()
    return parser.output


def load_examples():
    with open(os.path.join(SPEC_PACKAGE, "package.json"), encoding="utf-8") as f:
        version = json.load(f)["version"]
    if version != "0.31.2":
        raise SystemExit(f"commonmark-spec {version} installed, 0.31.2 expected")
    with open(os.path.join(SPEC_PACKAGE, "spec.txt"), encoding="utf-8") as f:
        text = f.read().replace("\r\n", "\n")
    text = re.sub(r"^<!-- END TESTS -->(.|\n)*", "", text, flags=re.M)
    examples = []
    pattern = re.compile(r"^`{32} example\n([\s\S]*?)^\.\n([\s\S]*?)^`{32}$|^#{1,6} *(.*)$", re.M)
    section = ""
    for match in pattern.finditer(text):
        if match.group(3) is not None and match.group(1) is None:
            section = match.group(3)
            continue
        examples.append({
            "number": len(examples) + 1,
            "section": section,
            "markdown": match.group(1).replace("\u2192", "\t"),
            "html": match.group(2).replace("\u2192", "\t"),
        })
    return examples


def main():
    verbose = "-v" in sys.argv
    args = [a for a in sys.argv[1:] if a != "-v"]
    devtool = args[0] if args else "build/tools/orvo-devtool"
    only = {int(a) for a in args[1:]}
    examples = load_examples()
    if len(examples) != 652:
        raise SystemExit(f"expected 652 examples, found {len(examples)}")
    failures = []
    for example in examples:
        if only and example["number"] not in only:
            continue
        try:
            result = devtool_batch.run([devtool, "cm-html"], input=example["markdown"].encode("utf-8"),
                                    capture_output=True, timeout=scaled(10), check=False)
        except subprocess.TimeoutExpired:
            failures.append((example, "timed out"))
            continue
        if result.returncode != 0:
            failures.append((example, "exit status %d: %s" % (result.returncode, result.stderr.decode())))
            continue
        actual = result.stdout.decode("utf-8")
        if normalize_html(actual) != normalize_html(example["html"]):
            failures.append((example, actual))
    for example, actual in failures:
        print(f"example {example['number']} ({example['section']}) failed")
        if verbose:
            print("markdown:", repr(example["markdown"]))
            print("expected:", repr(example["html"]))
            print("actual:  ", repr(actual))
    checked = len(only) if only else len(examples)
    print(f"commonmark: {checked - len(failures)} of {checked} examples pass")
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
