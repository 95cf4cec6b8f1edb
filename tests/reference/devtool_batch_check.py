#!/usr/bin/env python3
"""Checks that `orvo-devtool batch` answers every case exactly as the same
case run as its own process does (exit status, standard output and standard
error byte for byte), so that the reference checks that go through it test
what they tested before. Usage: devtool_batch_check.py DEVTOOL"""

import base64
import json
import os
import re
import subprocess
import sys
import tempfile
import unittest

import devtool_batch

DEVTOOL = sys.argv.pop(1) if len(sys.argv) > 1 else "build/tools/orvo-devtool"

BLOCK = json.dumps({"kind": "paragraph", "content": "x\r\ny", "properties": {}}).encode()
CASES = [
    (["md-import"], "# 标题\n\n- item\r\n> quote\n".encode()),
    (["md-import"], b"a\0b"),                      # refused: exit 1
    (["md-import"], b"\xff\xfe not UTF-8"),       # refused: exit 1
    (["md-import"], b""),
    (["cm-html"], b"*a* `b`\n"),
    (["hash-block"], BLOCK),
    (["hashed-bytes"], BLOCK),                     # output with a carriage return
    (["canonical"], b'{"b":1,"a":[1.5,"\\u00e9"]}'),
    (["timestamp"], b"2025-03-01T16:15:30+08:00\nnot a time\n"),
    (["no-such-verb"], b""),                       # usage: exit 2
    ([], b""),                                     # usage: exit 2
    (["domain-hash"], b"{}"),                      # missing argument
    (["scope"], '{"taskId":"t","instruction":"\\u001f总结","level":"blocks","discoveryScope":{},'
     '"readScope":{"mode":"relevant","frozenAt":"2025-01-02T03:04:05Z"},'
     '"writeScope":{"allowCreateDraft":false,"allowInsertAdjacent":false},'
     '"actionScope":{"allowRename":false,"allowMove":false,"allowArchive":false,"allowDelete":false}}'.encode()),
    (["scope-hash"], b'{"taskId":"t"}'),           # refused: exit 1
    (["inline", "--math"], b"$x$ and **y**"),
    (["store", "open"], b""),                      # too few arguments
]


# md-import draws a fresh block id per block: ids are compared by shape.
UUID = re.compile(rb"[0-9a-f]{8}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{12}")


def answer(result, text=False):
    out, err = result.stdout, result.stderr
    if text:
        return (result.returncode, UUID.sub(b"ID", out.encode()).decode(), err)
    return (result.returncode, UUID.sub(b"ID", out), err)


class DevtoolBatchCheck(unittest.TestCase):
    def test_each_case_answers_as_its_own_process(self):
        for words, data in CASES:
            with self.subTest(words=words, data=data):
                alone = subprocess.run([DEVTOOL, *words], input=data, capture_output=True, check=False)
                batched = devtool_batch.run([DEVTOOL, *words], input=data)
                self.assertEqual(answer(batched), answer(alone))
                if not all(_utf8(b) for b in (data, alone.stdout, alone.stderr)):
                    continue
                # And as text, as most checks read them (universal newlines).
                alone = subprocess.run([DEVTOOL, *words], input=data.decode(), capture_output=True, text=True,
                                       check=False)
                batched = devtool_batch.run([DEVTOOL, *words], input=data.decode(), text=True)
                self.assertEqual(answer(batched, True), answer(alone, True))

    def test_a_store_written_in_a_batch_reads_the_same_alone(self):
        with tempfile.TemporaryDirectory() as folder:
            path = os.path.join(folder, "workspace.sqlite3")
            opened = devtool_batch.run([DEVTOOL, "store", "open", path], check=True).stdout
            self.assertEqual(subprocess.run([DEVTOOL, "store", "open", path], capture_output=True,
                                            check=True).stdout, opened)
            inbox = json.loads(opened)["inboxDocumentId"]
            self.assertEqual(devtool_batch.run([DEVTOOL, "store", "get-document", path, inbox]).stdout,
                             subprocess.run([DEVTOOL, "store", "get-document", path, inbox],
                                            capture_output=True).stdout)

    def test_a_malformed_line_ends_the_batch_with_status_2(self):
        for line in [b"not base64!\n", b"YQ\n", b"YQ== bWQtaW1wb3J0 ===\n"]:
            with self.subTest(line=line):
                result = subprocess.run([DEVTOOL, "batch"], input=line, capture_output=True, check=False)
                self.assertEqual(result.returncode, 2)
                self.assertEqual(result.stdout, b"")
                self.assertIn(b"line 1", result.stderr)

    def test_answers_come_one_line_each_in_order(self):
        cases = [(["cm-html"], f"# {n}\n".encode()) for n in range(50)]
        lines = b"".join(b" ".join(base64.b64encode(f) for f in [data, *[w.encode() for w in words]]) + b"\n"
                         for words, data in cases)
        result = subprocess.run([DEVTOOL, "batch"], input=lines, capture_output=True, check=True)
        answers = result.stdout.split(b"\n")
        self.assertEqual(answers[-1], b"")
        self.assertEqual([base64.b64decode(a.split(b" ")[1]) for a in answers[:-1]],
                         [f"<h1>{n}</h1>\n".encode() for n in range(50)])


def _utf8(data):
    try:
        data.decode("utf-8")
        return True
    except UnicodeDecodeError:
        return False


if __name__ == "__main__":
    unittest.main()
