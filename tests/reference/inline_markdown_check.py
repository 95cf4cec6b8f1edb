#!/usr/bin/env python3
"""Checks the inline parser through the real orvo-devtool: the exact JSON of
"Hi", byte-identical round trips of every written node list through Python's
json, and the plain text of the CommonMark spec examples against the npm
mdast-util-to-string of mdast-util-from-markdown's tree.
Usage: inline_markdown_check.py DEVTOOL

Expected differences from the mdast reference:
  - a hard line break and a code block's final line feed: mapped in
    js/inline_plain_text.mjs (ours: every break is a line feed, and a code
    block's text is kept whole);
  - a code span that runs over a line ending (examples 335, 337, 640, 641):
    CommonMark turns the line ending into a space, mdast keeps it;
  - an HTML block that ends the document (example 173): mdast keeps the
    final line feed in its value, ours does not;
  - a code fence that never closes (examples 126, 127, 128, 137, 139, 237):
    ours keeps its opening line as text, as an unmatched backtick is kept,
    where CommonMark drops it (and with it all of "```python" alone);
  - examples holding a NUL character are skipped: the inline parser refuses
    them ("Markdown contains a NUL byte").
Every other example must agree; at least 200 must."""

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


KNOWN_DIFFERENCES = [126, 127, 128, 137, 139, 173, 237, 335, 337, 640, 641]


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


def reference_plain_texts(texts):
    result = subprocess.run(["node", os.path.join(HERE, "js", "inline_plain_text.mjs")],
                            input=json.dumps(texts).encode(), capture_output=True, check=True)
    return json.loads(result.stdout)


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
        texts = [e["markdown"] for e in examples]
        expected = reference_plain_texts(texts)
        agree, differ = 0, []
        for example, reference in zip(examples, expected):
            written = devtool("inline", stdin=example["markdown"].encode("utf-8"))
            # Every written node list survives Python's json byte for byte.
            self.assertEqual(json.dumps(json.loads(written), separators=(",", ":"), ensure_ascii=False), written)
            ours = plain_text(json.loads(written))
            if ours == reference:
                agree += 1
            else:
                differ.append((example["number"], ours, reference))
        for number, ours, reference in differ:
            print(f"example {number}: ours {ours!r} reference {reference!r}")
        print(f"inline plain text: {agree} of {len(examples)} spec examples agree with mdast")
        self.assertGreaterEqual(agree, 200)
        self.assertEqual(sorted(n for n, _, _ in differ), sorted(KNOWN_DIFFERENCES))

    def test_deep_nesting_reads_back(self):
        for text in ["*" * 300 + "a" + "*" * 300, "[" * 300 + "a" + "](u)" * 300, "> " * 300 + "**x**"]:
            written = devtool("inline", stdin=text.encode())
            self.assertEqual(json.dumps(json.loads(written), separators=(",", ":"), ensure_ascii=False), written)
            self.assertEqual(devtool("record", "inlines", stdin=written.encode()).rstrip("\n"), written)


if __name__ == "__main__":
    unittest.main()
