#!/usr/bin/env python3
"""Checks the source-material hashes and the section chunking of the real
orvo-devtool against references written here from their definitions on top
of Python's hashlib, struct.pack(">Q", ...) and len() (which counts Unicode
scalar values): 200 generated chunks (CR LF and lone CR, absent and empty
headings, page numbers, CJK and astral characters) hashed one by one and as
sets, and generated sections chunked. Usage: source_check.py DEVTOOL"""

import hashlib
import json
import random
import struct
import sys
import unittest

import devtool_batch

DEVTOOL = sys.argv.pop(1) if len(sys.argv) > 1 else "build/tools/orvo-devtool"

ABC_CHUNK_HASH = "2bf50470c93045ca4344b0a1fac7278dad2168223c6513feeee769d9d9036199"
ABC_SET_HASH = "677668583629a4dc732ea95dc8333a9d1433c729b571dd151d65b5e5bad7cc1c"

# Unicode's White_Space property (PropList.txt), which differs from
# str.isspace() (that also takes U+001C to U+001F).
WHITE_SPACE = "".join(map(chr, [*range(0x09, 0x0E), 0x20, 0x85, 0xA0, 0x1680, *range(0x2000, 0x200B), 0x2028,
                                0x2029, 0x202F, 0x205F, 0x3000]))
LIMIT = 3000


def devtool(verb, value):
    return devtool_batch.run([DEVTOOL, verb], input=json.dumps(value), capture_output=True)


def answer(verb, value):
    result = devtool(verb, value)
    if result.returncode != 0:
        raise AssertionError(f"{verb} failed: {result.stderr!r}")
    return result.stdout.decode("utf-8")


def field(data):
    return struct.pack(">Q", len(data)) + data


def lf(text):
    return text.replace("\r\n", "\n").replace("\r", "\n")


def chunk_hash(ordinal, heading, page, text):
    data = (field(struct.pack(">q", ordinal)) + field(lf(heading or "").encode()) +
            field(struct.pack(">q", page or 0)) + field(lf(text).encode()))
    return hashlib.sha256(data).hexdigest()


def set_hash(chunks):
    return hashlib.sha256(b"".join(field(c["contentHash"].encode()) for c in chunks)).hexdigest()


def normalize(text):
    lines = lf(text).split("\n")
    if lines and lines[-1] == "" and len(lines) > 1:
        lines.pop()  # a final line feed starts no line
    return "\n".join(line.rstrip(WHITE_SPACE) for line in lines).strip(WHITE_SPACE)


def chunk_section(heading, page, text):
    text = normalize(text)
    out = []
    base = {"ordinal": 0}
    if heading is not None:
        base["heading"] = heading
    if page is not None:
        base["pageNumber"] = page
    if text == "":
        if heading is not None and heading.strip(WHITE_SPACE) != "":
            out.append({**base, "text": heading})
        return out
    current = ""
    for piece in text.split("\n\n"):
        if current and len(current) + 2 + len(piece) > LIMIT:
            out.append({**base, "text": current})
            current = ""
        if len(piece) <= LIMIT:
            current = current + "\n\n" + piece if current else piece
        else:
            for start in range(0, len(piece), LIMIT):
                out.append({**base, "text": piece[start:start + LIMIT]})
    if current:
        out.append({**base, "text": current})
    return out


class Generator:
    PIECES = ["a", "Z", "7", " ", "\t", "\r\n", "\r", "\n", "字", "文档", "é", "😀", "𠀀", "\u3000", "\u00a0",
              "\u2028", "\"", "\\", "\x1f"]

    def __init__(self, seed):
        self.r = random.Random(seed)

    def text(self, longest=12):
        return "".join(self.r.choice(self.PIECES) for _ in range(self.r.randint(0, longest)))

    def solid(self, longest=12):
        """A text that is not blank."""
        return self.r.choice(["x", "字", "😀"]) + self.text(longest)

    def chunk_fields(self):
        heading = self.r.choice([None, "", self.text(6), self.solid(6)])
        page = self.r.choice([None, self.r.randint(1, 10_000), self.r.randint(1, 2**40)])
        return {"ordinal": self.r.randint(0, 2**40), "heading": heading, "pageNumber": page,
                "text": self.text(40)}

    def chunk_list(self, source):
        chunks = []
        for ordinal in range(self.r.randint(1, 6)):
            heading = self.r.choice([None, self.solid(6)])
            page = self.r.choice([None, self.r.randint(1, 500)])
            text = self.solid(30)
            chunk = {"id": f"chunk-{ordinal}", "sourceFileId": source, "ordinal": ordinal, "text": text,
                     "contentHash": chunk_hash(ordinal, heading, page, text)}
            if heading is not None:
                chunk["heading"] = heading
            if page is not None:
                chunk["pageNumber"] = page
            chunks.append(chunk)
        return chunks

    def paragraph(self):
        size = self.r.choice([0, 1, 5, 200, 1499, 1500, 2998, 3000, 3001, 4500, 7000])
        alphabet = self.r.choice(["ab ", "字文", "😀𠀀é", "a字😀\u00a0"])
        return "".join(self.r.choice(alphabet) for _ in range(size))

    def section(self):
        separators = ["\n\n", "\r\n\r\n", "\n\n\n", "  \n \n", "\n", "\r\r"]
        text = ""
        for i in range(self.r.randint(0, 5)):
            if i:
                text += self.r.choice(separators)
            text += self.paragraph()
        if self.r.random() < 0.3:
            text = " \u3000" + text + "\t\n"
        section = {"text": text}
        heading = self.r.choice([None, " ", "Intro", "标题"])
        if heading is not None:
            section["heading"] = heading
        if self.r.random() < 0.5:
            section["pageNumber"] = self.r.randint(1, 300)
        return section


class SourceCheck(unittest.TestCase):
    def test_known_digests(self):
        self.assertEqual(chunk_hash(0, None, None, "abc"), ABC_CHUNK_HASH)
        self.assertEqual(answer("source-chunk-hash", {"ordinal": 0, "text": "abc"}), ABC_CHUNK_HASH + "\n")
        chunk = {"id": "c", "sourceFileId": "f", "ordinal": 0, "text": "abc", "contentHash": ABC_CHUNK_HASH}
        self.assertEqual(set_hash([chunk]), ABC_SET_HASH)
        self.assertEqual(answer("source-chunk-set-hash", [chunk]), ABC_SET_HASH + "\n")

    def test_generated_chunk_hashes(self):
        g = Generator(29)
        for i in range(200):
            fields = g.chunk_fields()
            with self.subTest(case=i, fields=fields):
                expected = chunk_hash(fields["ordinal"], fields["heading"], fields["pageNumber"], fields["text"])
                self.assertEqual(answer("source-chunk-hash", fields), expected + "\n")

    def test_generated_chunk_sets(self):
        g = Generator(2929)
        for i in range(200):
            chunks = g.chunk_list(f"source-{i}")
            with self.subTest(case=i):
                self.assertEqual(answer("source-chunk-set-hash", chunks), set_hash(chunks) + "\n")

    def test_chunk_set_refusals(self):
        g = Generator(7)
        base = g.chunk_list("s")
        gap = [dict(c) for c in base] + [{"id": "late", "sourceFileId": "s", "ordinal": len(base) + 1, "text": "t",
                                          "contentHash": chunk_hash(len(base) + 1, None, None, "t")}]
        bad_hash = [dict(base[0], contentHash="0" * 64)]
        empty_heading = [{"id": "c", "sourceFileId": "s", "ordinal": 0, "heading": "", "text": "t",
                          "contentHash": chunk_hash(0, "", None, "t")}]
        prefix = "source chunk schema is invalid: "
        cases = [
            ([], prefix + "a parsed source must contain at least one chunk"),
            (gap, prefix + "chunks must belong to one source and use contiguous ordinals"),
            (bad_hash, prefix + "chunk content Hash does not match its canonical content"),
            (empty_heading, prefix + "chunk heading or page number is invalid"),
        ]
        for chunks, message in cases:
            with self.subTest(message=message):
                result = devtool("source-chunk-set-hash", chunks)
                self.assertEqual(result.returncode, 1)
                self.assertEqual(result.stdout, b"")
                self.assertEqual(result.stderr.decode().strip(), message)

    def test_chunking_edges(self):
        a1499 = "a" * 1499
        cases = [
            ({"text": a1499 + "\n\n" + a1499}, [3000]),
            ({"text": "a" * 1500 + "\n\n" + a1499}, [1500, 1499]),
            ({"text": "short\n\n" + "b" * 7000 + "\n\nnext"}, [5, 3000, 3000, 1000, 4]),
            ({"text": "字" * 3000}, [3000]),
            ({"text": "x" * 3001}, [3000, 1]),
            ({"heading": "Intro", "text": " \n "}, [5]),
            ({"heading": " ", "text": " "}, []),
        ]
        for section, lengths in cases:
            with self.subTest(section=section["text"][:20]):
                chunks = json.loads(answer("source-chunks", section))
                self.assertEqual([len(c["text"]) for c in chunks], lengths)
                self.assertEqual(chunks, chunk_section(section.get("heading"), section.get("pageNumber"),
                                                       section["text"]))
        self.assertEqual(normalize("one\r\ntwo\rthree"), "one\ntwo\nthree")
        self.assertEqual(normalize("  x  \n\n\n  y  "), "x\n\n\n  y")
        self.assertEqual(json.loads(answer("source-chunks", {"text": "  x  \n\n\n  y  "}))[0]["text"], "x\n\n\n  y")

    def test_generated_sections(self):
        g = Generator(106)
        for i in range(60):
            sections = [g.section() for _ in range(g.r.randint(1, 4))]
            with self.subTest(case=i):
                chunks = json.loads(answer("source-chunks", sections))
                expected = [c for s in sections
                            for c in chunk_section(s.get("heading"), s.get("pageNumber"), s["text"])]
                self.assertEqual([len(c["text"]) for c in chunks], [len(c["text"]) for c in expected])
                self.assertEqual(chunks, expected)
                self.assertTrue(all(0 < len(c["text"]) <= LIMIT for c in chunks))


if __name__ == "__main__":
    unittest.main()
