#!/usr/bin/env python3
"""Checks the task runtime's text handling through the real orvo-devtool
(`task-source-text`) against Python 3: the full lower-casing behind query terms
and source ranking equals `str.lower()` on 2,000 generated strings rich in the
hard cases (final sigma, U+0130, U+1E9E, U+212A) and on every code point, apart
from the characters whose mapping changed between the Unicode versions of
Python's unicodedata and of ICU (listed below); citation excerpts equal
`text[:320]`; query terms follow from Python's own lower-casing and splitting.
Usage: task_source_text_check.py DEVTOOL"""

import json
import random
import re
import sys
import unicodedata
import unittest

import devtool_batch

DEVTOOL = sys.argv.pop(1) if len(sys.argv) > 1 else "build/tools/orvo-devtool"

# Code points whose lower-case mapping differs between Python's Unicode
# version and ICU's; the sweep below proves the list exact for the pair in
# use, keyed by (Python's unidata version, ICU's Unicode version as printed
# by the devtool's answers).
UNICODE_VERSION_DIFFERENCES = {
    "14.0.0": set(),
}

STOP_CHARACTERS = "的一是在和了与及或把被将这那请根据进行内容资料文档"

# Characters the generated strings are made of: the special cases, cased
# letters of several scripts, case-ignorable marks (they matter to the final
# sigma), separators, digits and CJK.
ALPHABET = (
    ["Σ", "σ", "ς", "\u0130", "\u1E9E", "\u212A", "\u2126", "ı", "İ", "I", "i"]
    + list("AaBbZz09")
    + ["\u0301", "\u0345", "'", "\u00AD", ".", ":", "\u05F4"]
    + list("ΑΒΓΔΩάέήίόύώ")
    + list("ДЖЯджя")
    + ["\u10A0", "\u13A0", "\u1C90", "\u2C00", "\uA7C0", "\U00010400", "\U0001E900"]
    + [" ", "\t", "\n", "\u3000", "-", "，"]
    + list("收入预算第页的一")
    + ["\U0001F600"]
)


def devtool(mode, texts):
    result = devtool_batch.run([DEVTOOL, "task-source-text", mode], input=json.dumps(texts),
                               capture_output=True, text=True, check=False)
    if result.returncode != 0:
        raise AssertionError(f"orvo-devtool task-source-text {mode} failed: {result.stderr}")
    return json.loads(result.stdout)


def generated_strings(count, seed=20261214):
    rng = random.Random(seed)
    strings = []
    for _ in range(count):
        length = rng.randint(1, 24)
        strings.append("".join(rng.choice(ALPHABET) for _ in range(length)))
    # Fixed cases first: the final sigma in and out of context.
    return ["ΌΣΟΣ", "ΣΑΣ Σ", "ΑΣ'", "ΑΣ\u0301Α", "Σ", "A\u0345Σ", "\u0130STANBUL", "STRA\u1E9EE", "\u212AELVIN"] + strings


def python_terms(text):
    lower = text.lower()
    pieces = re.split(r"[^A-Za-z0-9]", lower)
    terms = {p for p in pieces if len(p) >= 2 or (len(p) == 1 and p.isascii() and p.isdigit())}
    terms |= {c for c in lower if 0x3400 <= ord(c) <= 0x9FFF and c not in STOP_CHARACTERS}
    return sorted(terms, key=lambda t: t.encode("utf-8"))


class TaskSourceTextCheck(unittest.TestCase):
    def known_differences(self):
        self.assertIn(unicodedata.unidata_version, UNICODE_VERSION_DIFFERENCES,
                      "list the lower-casing differences for this Unicode version")
        return UNICODE_VERSION_DIFFERENCES[unicodedata.unidata_version]

    def test_every_code_point_lowers_as_python_does(self):
        code_points = [c for c in range(0x110000) if not 0xD800 <= c <= 0xDFFF]
        texts = [chr(c) for c in code_points]
        lowered = devtool("lower", texts)
        differing = {c for c, text, ours in zip(code_points, texts, lowered) if ours != text.lower()}
        self.assertEqual(differing, self.known_differences(),
                         [f"U+{c:04X}" for c in sorted(differing ^ self.known_differences())][:20])

    def test_generated_strings_lower_as_python_does(self):
        texts = generated_strings(2000)
        self.assertGreaterEqual(len(texts), 2000)
        known = self.known_differences()
        lowered = devtool("lower", texts)
        compared = 0
        for text, ours in zip(texts, lowered):
            if any(ord(c) in known for c in text):
                continue
            compared += 1
            self.assertEqual(ours, text.lower(), ascii(text))
        self.assertGreater(compared, 1900)

    def test_query_terms_follow_python_lower_casing(self):
        texts = generated_strings(500, seed=7) + ["Revenue Q3 第3页 收入", "\u212Am and \u0130D"]
        for text, terms in zip(texts, devtool("terms", texts)):
            self.assertEqual(terms, python_terms(text), ascii(text))

    def test_excerpts_are_the_first_320_characters(self):
        rng = random.Random(320)
        texts = ["", "a" * 319, "a" * 320, "a" * 321, "字" * 1000, "\U0001F600" * 400]
        texts += ["".join(rng.choice(ALPHABET) for _ in range(rng.randint(300, 340))) for _ in range(200)]
        for text, excerpt in zip(texts, devtool("excerpt", texts)):
            self.assertEqual(excerpt, text[:320])


if __name__ == "__main__":
    unittest.main()
