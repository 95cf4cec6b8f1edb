#!/usr/bin/env python3
"""Checks block content hashes and the JSON forms of the core records against
Python's json and hashlib and the sha256sum CLI, through the real orvo-devtool.
Usage: model_check.py DEVTOOL"""

import datetime
import hashlib
import json
import subprocess
import sys
import unittest

import devtool_batch

DEVTOOL = sys.argv.pop(1) if len(sys.argv) > 1 else "build/tools/orvo-devtool"


def devtool(*args, stdin=b""):
    result = devtool_batch.run([DEVTOOL, *args], input=stdin, capture_output=True, check=False)
    if result.returncode != 0:
        raise AssertionError(f"orvo-devtool {' '.join(args)} failed: {result.stderr.decode()}")
    return result.stdout


def python_round_trip(text):
    return json.dumps(json.loads(text), separators=(",", ":"), ensure_ascii=False)


def text_node(text, start, end):
    return {"node": {"kind": "text", "text": text}, "sourceRange": {"start": start, "end": end}}


CONTENTS = [
    {"kind": "paragraph", "content": "a\r\nb", "properties": {}},
    {"kind": "paragraph", "content": "a\rb\r\r\n", "properties": {}},
    {"kind": "quote", "content": "tab\there / \u2028 \x7f é", "properties": {}},
    {"kind": "todo", "content": "x", "properties": {"indent": 2, "checked": True, "z": {"b": [1, {"y": None, "a": "s"}], "a": -7}}},
    {"kind": "paragraph", "content": "Hi\r\n", "properties": {},
     "body": {"kind": "inlineContent", "inlines": [text_node("Hi\r\n", 0, 4)]}},
    {"kind": "table", "content": "a\tb\nc\td", "properties": {"quoted": False},
     "body": {"kind": "tableContent", "alignments": ["none", "center"], "rows": [
         [{"inlines": [text_node("a", 2, 3)]}, {"inlines": [text_node("b", 6, 7)]}],
         [{"inlines": [text_node("c", 2, 3)]}, {"inlines": [text_node("d", 6, 7)]}]]}},
    {"kind": "codeBlock", "content": "graph TD\n", "properties": {"language": "mermaid"},
     "body": {"kind": "codeContent", "text": "graph TD\n", "language": "mermaid"}},
]


class Model(unittest.TestCase):
    def test_worked_example(self):
        out = devtool("hash-block", stdin=b'{"kind":"paragraph","content":"abc","properties":{}}').decode().strip()
        self.assertEqual(out, "53fdcfb8b1b41658d8843f910c44feb0d306e9e829e45ad21776f8413151db71")

    def test_hashed_bytes_hash_to_the_block_hash(self):
        for content in CONTENTS:
            text = json.dumps(content).encode()
            hashed = devtool("hashed-bytes", stdin=text)
            ours = devtool("hash-block", stdin=text).decode().strip()
            self.assertEqual(hashlib.sha256(hashed).hexdigest(), ours, content)
            cli = subprocess.run(["sha256sum"], input=hashed, capture_output=True, check=True).stdout.decode().split()[0]
            self.assertEqual(cli, ours)
            # Only `content` is normalised; the rest is the block's own text.
            decoded = json.loads(hashed)
            self.assertEqual(list(decoded), ["kind", "content", "properties"] + (["body"] if "body" in content else []))
            self.assertEqual(decoded["content"], content["content"].replace("\r\n", "\n").replace("\r", "\n"))

    def test_written_records_survive_pythons_round_trip(self):
        document = {
            "updatedAt": "2024-05-06T09:08:07.5+02:00", "createdAt": "2024-05-06T07:08:07.123456789Z",
            "blocks": [dict(c, id=f"b{i}", version=i, contentHash="h") for i, c in enumerate(CONTENTS)],
            "isFavorite": True, "status": "deleted", "revision": 9223372036854775807, "title": "标题 \"q\"",
            "notebookId": "", "workspaceId": "w", "id": "d",
        }
        records = [
            ("document", document),
            ("notebook", {"id": "n", "workspaceId": "w", "name": "n\u0001", "createdAt": "2024-01-01T00:00:00+08:00",
                          "updatedAt": "2024-01-01T00:00:00.000001Z", "deletedAt": "2024-01-02T00:00:00Z"}),
            ("block-content", CONTENTS[5]),
            ("inlines", [text_node("\b\f\x1f", 0, 3)]),
        ]
        for kind, record in records:
            written = devtool("record", kind, stdin=json.dumps(record).encode()).decode().rstrip("\n")
            self.assertEqual(python_round_trip(written), written, kind)
            again = devtool("record", kind, stdin=written.encode()).decode().rstrip("\n")
            self.assertEqual(again, written, kind)
            for key in ("createdAt", "updatedAt", "deletedAt"):
                if isinstance(record, dict) and key in record:
                    stamp = json.loads(written)[key]
                    self.assertTrue(stamp.endswith("Z"))
                    self.assertEqual(datetime.datetime.fromisoformat(stamp),
                                     datetime.datetime.fromisoformat(record[key].replace("123456789", "123456")))


if __name__ == "__main__":
    unittest.main(verbosity=1)
