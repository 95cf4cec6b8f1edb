#!/usr/bin/env python3
"""Checks the scope builders and the patch preview of the real orvo-devtool
against references nobody here wrote: sha256sum and hashlib give the Markdown
source hash of a selection (raw bytes, CR LF kept), Python's UTF-8 decoder
decides which byte offsets are character boundaries, and Python's json reads
a patch proposal back. Usage: scope_freeze_check.py DEVTOOL"""

import hashlib
import json
import subprocess
import sys
import unittest

import devtool_batch

DEVTOOL = sys.argv.pop(1) if len(sys.argv) > 1 else "build/tools/orvo-devtool"

SOURCES = ["h\u00e9abc", "总结🙂x", "a\r\nb", "\u00e9\u00e9"]


def devtool(args, value):
    data = value if isinstance(value, str) else json.dumps(value, ensure_ascii=False)
    return devtool_batch.run([DEVTOOL, *args], input=data, capture_output=True)


def block(block_id, source):
    # The selection builder neither validates nor re-hashes Blocks: any
    # non-blank stored hash freezes.
    return {"id": block_id, "kind": "paragraph", "content": source, "properties": {}, "version": 1,
            "contentHash": "0" * 64, "markdownSource": source}


def document(blocks):
    return {"id": "d", "workspaceId": "w", "title": "T", "revision": 4, "status": "active",
            "isFavorite": False, "blocks": blocks, "createdAt": "2026-01-01T00:00:00Z",
            "updatedAt": "2026-01-01T00:00:00Z"}


def freeze_selection(source, start, end):
    return devtool(["scope-freeze", "selection"],
                   {"taskId": "t", "instruction": "i", "document": document([block("b1", source)]),
                    "ranges": [{"blockId": "b1", "start": start, "end": end}]})


def decodes(data, i):
    try:
        data[:i].decode("utf-8")
        return True
    except UnicodeDecodeError:
        return False


class SelectionFreeze(unittest.TestCase):
    def test_source_hash_is_sha256sum_of_the_raw_bytes(self):
        result = freeze_selection("a\r\nb", 0, 1)
        self.assertEqual(result.returncode, 0, result.stderr)
        scope = json.loads(result.stdout)
        reference = subprocess.run(["sha256sum"], input=b"a\r\nb", capture_output=True, check=True).stdout.split()[0]
        selected = scope["selectionSnapshot"]["blocks"][0]
        self.assertEqual(selected["sourceHash"].encode(), reference)
        self.assertEqual(selected["sourceLength"], 4)

    def test_range_ends_are_exactly_the_decodable_prefixes(self):
        for source in SOURCES:
            data = source.encode("utf-8")
            for i in range(len(data) + 2):
                with self.subTest(source=source, i=i):
                    # i as the end of a range from 0 (i = 0 is empty, refused for that reason).
                    if i > 0:
                        result = freeze_selection(source, 0, i)
                        expected = i <= len(data) and decodes(data, i)
                        self.assertEqual(result.returncode == 0, expected, result.stderr)
                        if expected:
                            selected = json.loads(result.stdout)["selectionSnapshot"]["blocks"][0]
                            self.assertEqual(selected["sourceHash"], hashlib.sha256(data).hexdigest())
                            self.assertEqual(selected["sourceLength"], len(data))
                        else:
                            self.assertIn(b"is not a valid UTF-8 source range", result.stderr)
                    # i as the start of a range to the end.
                    if i < len(data):
                        result = freeze_selection(source, i, len(data))
                        self.assertEqual(result.returncode == 0, decodes(data, i), result.stderr)


class Proposal(unittest.TestCase):
    def test_proposal_without_cited_documents(self):
        freeze = devtool(["scope-freeze", "blocks"],
                         {"taskId": "t", "instruction": "i", "document": document([block("b1", "x")]),
                          "blockIds": ["b1"]})
        self.assertEqual(freeze.returncode, 0, freeze.stderr)
        proposal = {"id": "p", "documentId": "d", "taskScope": json.loads(freeze.stdout), "baseRevision": 4,
                    "operations": [], "diff": [{"blockId": "b1", "before": "x", "after": "y",
                                                "beforeKind": "paragraph", "afterKind": "todo"}],
                    "createdAt": "2026-01-01T00:00:00Z"}
        first = devtool(["record", "patch-proposal"], proposal)
        self.assertEqual(first.returncode, 0, first.stderr)
        written = json.loads(first.stdout)
        self.assertNotIn("citedDocumentIds", written)
        self.assertEqual(written, proposal)
        again = devtool(["record", "patch-proposal"], first.stdout.decode("utf-8"))
        self.assertEqual(again.stdout, first.stdout)


if __name__ == "__main__":
    unittest.main()
