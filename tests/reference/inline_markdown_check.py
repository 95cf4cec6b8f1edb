#!/usr/bin/env python3
"""Checks the inline parser through the real orvo-devtool: the exact JSON of
"Hi", byte-identical round trips of every written node list through Python's
json, and the plain text of the CommonMark spec examples, each read as the
inline content of one block (the way a block's text is read), against
Debian's cmark-gfm (with its strikethrough extension, as the system's
dialect) and Debian's cmark (for the examples without a tilde).
Usage: inline_markdown_check.py DEVTOOL

A reader of whole documents reads a text as one block's inline content when
it stands as the lines of one paragraph: the example's lines follow a line
"x" (left out of the reference text again), each indented by four spaces so
that none opens a block; there the text is read without link reference
definitions (--no-definitions). An example that opens with "[" is read again
with its first line opening the paragraph, so that definitions there are
read as a block reads them. A paragraph holds no empty line, which a block's
text may (it is one more line break there): examples with an empty line
between their lines are left out and counted.

Expected differences:
  - example 28 (a character reference to a code point above U+10FFFF), with
    cmark-gfm alone: it follows an older CommonMark version, which reads the
    reference as text;
  - examples holding a NUL character are skipped: the inline parser refuses
    them ("Markdown contains a NUL byte").
Every other example must agree."""

import html
import json
import os
import re
import subprocess
import sys
import unittest

DEVTOOL = sys.argv.pop(1) if len(sys.argv) > 1 else "build/tools/orvo-devtool"
HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
from commonmark_check import load_examples  # noqa: E402

import devtool_batch


KNOWN_DIFFERENCES = {"cmark-gfm": [28]}


def devtool(*args, stdin=b""):
    result = devtool_batch.run([DEVTOOL, *args], input=stdin, capture_output=True, check=False)
    if result.returncode != 0:
        raise AssertionError(f"orvo-devtool {' '.join(args)} failed: {result.stderr.decode()}")
    return result.stdout.decode("utf-8")


def plain_text(nodes):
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
            out.append(plain_text(node.get("children", [])))
    return "".join(out)


def example_lines(text):
    """The lines of `text` without the empty ones that open and end it, or
    nothing when an empty line stands between two of them."""
    lines = text.replace("\r\n", "\n").replace("\r", "\n").split("\n")
    while lines and lines[0].strip(" \t") == "":
        lines.pop(0)
    while lines and lines[-1].strip(" \t") == "":
        lines.pop()
    if any(line.strip(" \t") == "" for line in lines):
        return None
    return lines


def one_block_document(lines, definitions):
    """A document whose one paragraph holds `lines` as its inline content, and
    whether a line "x" opens it."""
    led = not definitions
    head = ["x"] if led else [lines[0].lstrip(" \t")]
    body = ["    " + line for line in (lines if led else lines[1:])]
    return "\n".join(head + body) + "\n", led


XML_TEXT = re.compile(r"<(text|code|html_inline)(?: [^>]*)?>([^<]*)</\1>|<(softbreak|linebreak) />")


def without_lead(text, led):
    return (text[2:] if text.startswith("x\n") else text[1:]) if led else text


def cmark_plain_texts(command, documents):
    texts = []
    for document, led in documents:
        run = subprocess.run(command + ["--to", "xml"], input=document.encode(), capture_output=True, check=True)
        xml = run.stdout.decode("utf-8")
        texts.append(without_lead(
            "".join("\n" if m.group(3) else html.unescape(m.group(2)) for m in XML_TEXT.finditer(xml)), led))
    return texts


class InlineMarkdown(unittest.TestCase):
    def test_hi_is_written_exactly(self):
        self.assertEqual(devtool("inline", stdin=b"Hi"),
                         '[{"node":{"kind":"text","text":"Hi"},"sourceRange":{"start":0,"end":2}}]')

    def test_nul_is_refused(self):
        result = devtool_batch.run([DEVTOOL, "inline"], input=b"a\0b", capture_output=True, check=False)
        self.assertEqual(result.returncode, 1)
        self.assertIn("Markdown contains a NUL byte", result.stderr.decode())

    def test_spec_examples(self):
        examples = [e for e in load_examples() if "\0" not in e["markdown"]]
        readings = []  # (example number, text, definitions, ours)
        left_out = 0
        for example in examples:
            lines = example_lines(example["markdown"])
            if not lines:
                left_out += 1
                continue
            for definitions in (False, True):
                if definitions and not lines[0].lstrip(" \t").startswith("["):
                    continue
                args = ["inline"] + ([] if definitions else ["--no-definitions"])
                written = devtool(*args, stdin="\n".join(lines).encode("utf-8"))
                # Every written node list survives Python's json byte for byte.
                self.assertEqual(json.dumps(json.loads(written), separators=(",", ":"), ensure_ascii=False), written)
                readings.append((example["number"], example["markdown"], one_block_document(lines, definitions),
                                 plain_text(json.loads(written))))
        documents = [document for _, _, document, _ in readings]
        without_tildes = [i for i, (_, text, _, _) in enumerate(readings) if "~" not in text]
        references = {
            "cmark-gfm": (list(range(len(readings))),
                          cmark_plain_texts(["cmark-gfm", "-e", "strikethrough"], documents)),
            "cmark": (without_tildes, cmark_plain_texts(["cmark"], [documents[i] for i in without_tildes])),
        }
        for name, (indices, texts) in references.items():
            differ = sorted({readings[i][0] for i, text in zip(indices, texts) if readings[i][3] != text})
            for number in differ:
                print(f"{name}: example {number} differs")
            print(f"inline plain text: {len(indices) - len(differ)} of {len(indices)} readings of spec examples "
                  f"agree with {name} ({left_out} examples with an empty line inside left out)")
            self.assertGreaterEqual(len(indices), 400)
            self.assertEqual(differ, KNOWN_DIFFERENCES.get(name, []))

    def test_deep_nesting_reads_back(self):
        for text in ["*" * 300 + "a" + "*" * 300, "[" * 300 + "a" + "](u)" * 300, "> " * 300 + "**x**"]:
            written = devtool("inline", stdin=text.encode())
            self.assertEqual(json.dumps(json.loads(written), separators=(",", ":"), ensure_ascii=False), written)
            self.assertEqual(devtool("record", "inlines", stdin=written.encode()).rstrip("\n"), written)


if __name__ == "__main__":
    unittest.main()
