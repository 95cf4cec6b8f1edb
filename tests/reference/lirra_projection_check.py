#!/usr/bin/env python3
"""Checks the companion projection of the real orvo-devtool (`lirra-project`)
against references written here: every block id recomputed with hashlib from
its index, the document id and the content hash; every block's content hash
present; long texts cut at 262,144 bytes or after a late line feed, each block
decoding as strict UTF-8 (CJK text included) and the blocks together holding
the whole text; the chapter line compared with the bytes printf writes.
Usage: lirra_projection_check.py DEVTOOL"""

import copy
import hashlib
import json
import os
import subprocess
import sys
import unittest

import devtool_batch

DEVTOOL = sys.argv.pop(1) if len(sys.argv) > 1 else "build/tools/orvo-devtool"
SOURCE = os.environ.get("ORVO_SOURCE_DIR", os.path.join(os.path.dirname(__file__), "..", ".."))
FIXTURE = os.path.join(SOURCE, "tests", "reference", "golden", "lirra", "import_payload.json")
LABEL = b"orvo-plen-lirra-projection-block-v1"


def block_id(document_id, content_hash, index):
    digest = hashlib.sha256(LABEL + b"\0" + document_id.encode() + b"\0" + content_hash.encode() + b"\0" +
                            index.to_bytes(8, "big"))
    return "lirra-block-" + digest.hexdigest()


def project(payload, change_id="change-1"):
    result = devtool_batch.run([DEVTOOL, "lirra-project", "-", change_id],
                               input=json.dumps(payload, ensure_ascii=False).encode("utf-8"), capture_output=True)
    return result


def projected(payload):
    result = project(payload)
    if result.returncode != 0:
        raise AssertionError(f"lirra-project failed: {result.stderr!r}")
    lines = result.stdout.split(b"\n")
    assert lines[-1] == b""
    title = json.loads(lines[0].decode("utf-8", "strict"))["title"]
    # Each line decodes as strict UTF-8 before JSON sees it.
    return title, [json.loads(line.decode("utf-8", "strict")) for line in lines[1:-1]]


def fixture():
    with open(FIXTURE, encoding="utf-8") as file:
        return json.load(file)


def plain(full_text):
    payload = fixture()
    for key in ("clean_transcript", "summary", "todos", "chapters", "analysis", "ai_extended_analysis"):
        payload["cloudResult"].pop(key, None)
    payload["cloudResult"]["transcript"] = {"full_text": full_text}
    return payload


class LirraProjectionCheck(unittest.TestCase):
    def test_block_ids_are_the_hashlib_digests(self):
        for digit in "1f":
            payload = fixture()
            content_hash = digit * 64
            payload["source"]["cloudContentHash"] = content_hash
            payload["cloudResult"]["cloud_content_hash"] = content_hash
            title, blocks = projected(payload)
            self.assertEqual(title, "周会记录")
            self.assertGreater(len(blocks), 10)
            for index, block in enumerate(blocks):
                self.assertEqual(block["id"], block_id("doc-lirra-1", content_hash, index))
                self.assertEqual(block["version"], 1)
                self.assertRegex(block["contentHash"], "^[0-9a-f]{64}$")
            self.assertEqual(blocks[0]["kind"], "quote")

    def test_chapter_line_is_the_printf_bytes(self):
        line = subprocess.run(["printf", "01:30\\xe2\\x80\\x9301:02:03  \\xe5\\xbc\\x80\\xe5\\x9c\\xba"],
                              capture_output=True, check=True).stdout.decode("utf-8", "strict")
        _, blocks = projected(fixture())
        chapters = [b for b in blocks if b["kind"] == "unorderedListItem" and b["content"] == line]
        self.assertEqual(len(chapters), 1)

    def test_long_texts_are_cut_by_bytes(self):
        cases = [
            ("a" * 600_000, [262_144, 262_144, 75_712]),
            ("a" * 200_000 + "\n" + "a" * 399_999, [200_000, 262_144, 137_855]),
        ]
        for text, sizes in cases:
            _, blocks = projected(plain(text))
            self.assertEqual([len(b["content"].encode()) for b in blocks[2:]], sizes)
        for char in ("开", "😀", "é"):
            text = char * (700_000 // len(char.encode()))
            _, blocks = projected(plain(text))
            parts = [b["content"] for b in blocks[2:]]
            self.assertTrue(all(len(p.encode()) <= 262_144 for p in parts))
            self.assertEqual("".join(parts), text)

    def test_refusals(self):
        def edited(edit):
            payload = fixture()
            edit(payload)
            return payload

        cases = {
            "provider case": lambda p: p["source"].update(provider="Lirra-cloud"),
            "tab in title": lambda p: p["cloudResult"]["document"].update(title="a\tb"),
            "bell in a point": lambda p: p["cloudResult"]["summary"][0]["bullets"].append("\u0007"),
            "1 ns later": lambda p: p["cloudResult"].update(updated_at="1996-12-20T00:39:57.000000001Z"),
        }
        for name, edit in cases.items():
            with self.subTest(name):
                result = project(edited(edit))
                self.assertEqual(result.returncode, 1)
                self.assertTrue(result.stderr.startswith(b"refused: "), result.stderr)
        self.assertEqual(project(fixture(), "change/1").returncode, 1)
        self.assertEqual(project(edited(lambda p: p.update(extra=1))).returncode, 1)


if __name__ == "__main__":
    unittest.main()
