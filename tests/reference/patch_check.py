#!/usr/bin/env python3
"""Applies change sets through the real orvo-devtool: an inserted block is
accepted exactly when its contentHash is sha256sum of its hashed bytes.
Usage: patch_check.py DEVTOOL"""

import json
import subprocess
import sys
import unittest

import devtool_batch

DEVTOOL = sys.argv.pop(1) if len(sys.argv) > 1 else "build/tools/orvo-devtool"


def sha256sum(data):
    out = subprocess.run(["sha256sum"], input=data, capture_output=True, check=True).stdout
    return out.decode().split()[0]


def apply(document, operations):
    change = {"id": "c", "workspaceId": "w", "documentId": "d", "deviceId": "v", "baseRevision": document["revision"],
              "actor": "human", "operations": operations, "createdAt": "2026-01-02T00:00:00Z"}
    return devtool_batch.run([DEVTOOL, "apply"], input=json.dumps({"document": document, "changeSet": change}).encode(),
                          capture_output=True, check=False)


class Patch(unittest.TestCase):
    def setUp(self):
        abc = sha256sum(b'{"kind":"paragraph","content":"abc","properties":{}}')
        self.document = {"id": "d", "workspaceId": "w", "title": "T", "revision": 0, "status": "active",
                         "blocks": [{"id": "a", "kind": "paragraph", "content": "abc", "version": 1, "contentHash": abc}],
                         "createdAt": "2026-01-01T00:00:00Z", "updatedAt": "2026-01-01T00:00:00Z"}

    def insert(self, content_hash):
        block = {"id": "h", "kind": "paragraph", "content": "hi", "properties": {}, "version": 1,
                 "contentHash": content_hash}
        return apply(self.document, [{"operation": "insert_block", "block": block}])

    def test_inserted_paragraph_hash_is_sha256sum(self):
        good = sha256sum(b'{"kind":"paragraph","content":"hi","properties":{}}')
        result = self.insert(good)
        self.assertEqual(result.returncode, 0, result.stderr)
        out = json.loads(result.stdout)
        self.assertEqual([b["id"] for b in out["document"]["blocks"]], ["h", "a"])
        self.assertEqual(out["document"]["revision"], 1)
        self.assertEqual(out["inverseOperations"], [{"operation": "delete_block", "block_id": "h", "expected_hash": good}])

        bad = good[:-1] + ("0" if good[-1] != "0" else "1")
        refused = self.insert(bad)
        self.assertEqual(refused.returncode, 1)
        self.assertEqual(refused.stderr.decode().splitlines()[0],
                         "block schema is invalid: inserted Block Hash does not match its content")


if __name__ == "__main__":
    unittest.main(verbosity=1)
