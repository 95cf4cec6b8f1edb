#!/usr/bin/env python3
"""Random mixes of link and image openers, closers, destinations, reference
labels and emphasis, one paragraph each, rendered by `orvo-devtool cm-html`
and by Debian's cmark; both must give the same HTML after the normalisation
of commonmark_check.py. The paragraphs go through each program as one
document (they share its reference definitions and nothing else), and a
difference is reported per paragraph. Usage:
commonmark_brackets_check.py DEVTOOL [SEED]"""

import os
import random
import re
import shutil
import subprocess
import sys

import devtool_batch
from commonmark_check import normalize_html

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "e2e"))
from waiting import scaled  # noqa: E402

# Pieces the inline phase's brackets and delimiters act on. Left out, where
# cmark 0.30.2 reads them otherwise than CommonMark 0.31.2 (and micromark,
# which follows 0.31.2): "_" runs, of which it leaves one standing between
# punctuation unpaired once a longer closer after it could not pair with it
# ("x]_]a__[_" is emphasis), and brackets holding only spaces (not a link
# label), which it takes whole after a reference.
PIECES = [
    "[", "[", "[", "![", "![", "![", "]", "]", "]", "](b)", "](b)", "](<c d>)", "](b \"t\")", "][ref]",
    "][]", "[ref]", "[nope]", "a", "a", " ", " ", "*", "**", "***", "\\[", "\\]", "`", "(", ")", "!",
]
BLANK_LABEL = re.compile(r"(?<!\\)\[ +\]")
DEFINITIONS = "[ref]: /r\n\n"
PARAGRAPHS = 4000
SEPARATOR = "\n\n"


def paragraph(rng):
    while True:
        text = "".join(rng.choice(PIECES) for _ in range(rng.randint(1, 40))).strip()
        if not BLANK_LABEL.search(text):
            # A paragraph of its own: no leading or trailing space, not a definition.
            return "x" + text + "x"


def paragraphs_of(html):
    """The top-level <p> elements of a rendering, in order."""
    return re.findall(r"<p>.*?</p>", html, re.S)


def main():
    args = sys.argv[1:]
    devtool = args[0] if args else "build/tools/orvo-devtool"
    seed = int(args[1]) if len(args) > 1 else 150
    if shutil.which("cmark") is None:
        raise SystemExit("cmark is not installed (scripts/debian-packages.txt)")
    rng = random.Random(seed)
    texts = [paragraph(rng) for _ in range(PARAGRAPHS)]
    document = (DEFINITIONS + SEPARATOR.join(texts) + "\n").encode("utf-8")
    ours = devtool_batch.run([devtool, "cm-html"], input=document, capture_output=True, timeout=scaled(60), check=True)
    theirs = subprocess.run(["cmark", "--unsafe"], input=document, capture_output=True, timeout=scaled(60), check=True)
    ours_paragraphs = paragraphs_of(ours.stdout.decode("utf-8"))
    theirs_paragraphs = paragraphs_of(theirs.stdout.decode("utf-8"))
    if len(ours_paragraphs) != len(texts) or len(theirs_paragraphs) != len(texts):
        print(f"paragraph counts differ: {len(texts)} written, {len(ours_paragraphs)} from orvo-devtool, "
              f"{len(theirs_paragraphs)} from cmark")
        return 1
    failures = 0
    for text, mine, reference in zip(texts, ours_paragraphs, theirs_paragraphs):
        if normalize_html(mine) != normalize_html(reference):
            failures += 1
            if failures <= 10:
                print("markdown:", repr(text))
                print("cmark:   ", repr(reference))
                print("ours:    ", repr(mine))
    print(f"commonmark brackets (seed {seed}): {len(texts) - failures} of {len(texts)} paragraphs as cmark renders them")
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
