#!/usr/bin/env python3
"""Drives pulled change sets through the real orvo-devtool (`store
sync-pull-change`) and checks what the store kept with tools nobody here
wrote: the sqlite3 CLI reads receipts, the pulled cursor and the conflict
record and dumps the file around a refused apply; sha256sum derives the
conflict copy's id.
Usage: sync_apply_check.py DEVTOOL"""

import json
import os
import subprocess
import sys
import tempfile
import unittest
import uuid

import devtool_batch

DEVTOOL = sys.argv.pop(1) if len(sys.argv) > 1 else "build/tools/orvo-devtool"
REMOTE = "dev-remote"


def devtool(*args, stdin="", check=True):
    return devtool_batch.checked(DEVTOOL, args, stdin, check)


def cli(path, sql):
    return devtool_batch.sqlite3_cli(path, sql).strip()


def content_hash(text):
    body = {"kind": "paragraph", "content": text, "properties": {}}
    return devtool("hash-block", stdin=json.dumps(body)).stdout.strip()


def sync_id(label, first, second):
    shell = f"printf '{label}\\0%s\\0{second}' \"$1\" | sha256sum | cut -c1-64"
    digest = subprocess.run(["sh", "-c", shell, "sh", first], capture_output=True, text=True, check=True)
    return f"sync-{label}-{digest.stdout.strip()}"


class PulledChangeCheck(unittest.TestCase):
    def setUp(self):
        self.dir = tempfile.TemporaryDirectory()
        self.path = os.path.join(self.dir.name, "workspace.sqlite3")
        opened = json.loads(devtool("store", "open", self.path).stdout)
        self.workspace = opened["workspaceId"]
        self.doc_id = str(uuid.uuid4())
        blocks = [{"id": f"b{i}", "kind": "paragraph", "content": f"p{i}", "properties": {}, "version": 1,
                   "contentHash": content_hash(f"p{i}")} for i in range(2)]
        document = {"id": self.doc_id, "workspaceId": self.workspace, "title": "Plan", "revision": 0,
                    "status": "active", "isFavorite": False, "blocks": blocks,
                    "createdAt": "2025-03-01T08:15:30Z", "updatedAt": "2025-03-01T08:15:30Z"}
        self.document = json.loads(devtool("store", "write-document", self.path, stdin=json.dumps(document)).stdout)

    def tearDown(self):
        self.assertEqual(cli(self.path, "PRAGMA integrity_check"), "ok")
        self.assertEqual(cli(self.path, "PRAGMA foreign_key_check"), "")
        self.dir.cleanup()

    def change(self, base_revision=None, text="remote"):
        block = self.document["blocks"][0]
        return {"id": str(uuid.uuid4()), "workspaceId": "sender-workspace", "documentId": self.doc_id,
                "deviceId": REMOTE,
                "baseRevision": self.document["revision"] if base_revision is None else base_revision,
                "actor": "human",
                "operations": [{"operation": "replace_block", "block_id": block["id"],
                                "expected_hash": block["contentHash"],
                                "replacement": {"kind": "paragraph", "content": text, "properties": {}}}],
                "createdAt": "2025-03-01T09:00:00.250Z"}

    def pull(self, change, seq, device=REMOTE, check=True):
        return devtool("store", "sync-pull-change", self.path, str(seq), device, stdin=json.dumps(change),
                       check=check)

    def test_refusals_leave_the_file_as_it_was(self):
        before = cli(self.path, ".dump")
        cases = [("device-id mismatch", self.change(), 1, "dev-other", "pulled ChangeSet metadata is invalid"),
                 ("seq 0", self.change(), 0, REMOTE, "pulled ChangeSet metadata is invalid"),
                 ("a gap", self.change(), 2, REMOTE, "pulled sync sequence contains a gap")]
        for name, change, seq, device, error in cases:
            with self.subTest(name):
                result = self.pull(change, seq, device, check=False)
                self.assertNotEqual(result.returncode, 0)
                self.assertIn(error, result.stderr)
        self.assertEqual(cli(self.path, ".dump"), before)

    def test_a_trigger_raising_inside_the_apply_leaves_the_dump_unchanged(self):
        cli(self.path, "CREATE TRIGGER refuse BEFORE INSERT ON sync_receipts BEGIN SELECT RAISE(ABORT,'no'); END")
        before = cli(self.path, ".dump")
        self.assertNotEqual(self.pull(self.change(), 1, check=False).returncode, 0)
        self.assertEqual(cli(self.path, ".dump"), before)

    def test_applied_then_replayed(self):
        change = self.change()
        self.assertEqual(json.loads(self.pull(change, 1).stdout)["status"], "applied")
        self.assertEqual(json.loads(self.pull(change, 1).stdout)["status"], "replayed")
        self.assertEqual(cli(self.path, "SELECT change_id||'|'||server_seq||'|'||source_device_id FROM sync_receipts"),
                         f"{change['id']}|1|{REMOTE}")
        self.assertEqual(cli(self.path, "SELECT last_pulled_server_seq FROM sync_device_state"), "1")
        self.assertEqual(cli(self.path, "SELECT sync_status FROM changesets"), "synced")

    def test_a_stale_base_revision_becomes_a_copy(self):
        local_rows = cli(self.path, f"SELECT * FROM blocks WHERE document_id='{self.doc_id}'")
        change = self.change(base_revision=5)
        answer = json.loads(self.pull(change, 1).stdout)
        copy_id = sync_id("conflict-document", change["id"], "document")
        self.assertEqual(answer, {"status": "applied", "documentId": copy_id})
        self.assertEqual(cli(self.path, f"SELECT * FROM blocks WHERE document_id='{self.doc_id}'"), local_rows)
        self.assertEqual(cli(self.path, "SELECT status, created_at=resolved_at FROM sync_conflicts"), "resolved_copy|1")
        self.assertEqual(cli(self.path, "SELECT conflict_id||'|'||reason FROM sync_conflicts"),
                         sync_id("conflict", change["id"], "record") + "|remote_revision_conflict")
        first_block = cli(self.path, f"SELECT id FROM blocks WHERE document_id='{copy_id}' ORDER BY position LIMIT 1")
        self.assertEqual(first_block, sync_id("conflict-block", change["id"], "base:b0"))
        self.assertEqual(cli(self.path, "SELECT last_pulled_server_seq FROM sync_device_state"), "1")
        # A replay answers the same copy with one row.
        self.assertEqual(json.loads(self.pull(change, 1).stdout)["documentId"], copy_id)
        self.assertEqual(cli(self.path, "SELECT count(*) FROM sync_conflicts"), "1")
        # Another payload under the same id and sequence is refused.
        other = dict(change, createdAt="2025-03-01T10:00:00Z")
        self.assertIn(f"change ID {change['id']} was already used with a different payload",
                      self.pull(other, 1, check=False).stderr)


if __name__ == "__main__":
    unittest.main()
