#!/usr/bin/env python3
"""Drives the change log through the real orvo-devtool (apply, undo, a replay,
a refusal) and checks the rows it left with tools nobody here wrote: the
sqlite3 CLI reads the table, Python's json reads the payloads (keeping key
order) and datetime reads the timestamps.
Usage: change_log_check.py DEVTOOL"""

import datetime
import json
import os
import subprocess
import sys
import tempfile
import unittest
import uuid

import devtool_batch

DEVTOOL = sys.argv.pop(1) if len(sys.argv) > 1 else "build/tools/orvo-devtool"

KEYS = ["id", "workspaceId", "documentId", "deviceId", "baseRevision", "actor", "operations", "createdAt"]
UNDO_KEYS = KEYS[:6] + ["undoesChangeId"] + KEYS[6:]


def devtool(*args, stdin="", check=True):
    result = devtool_batch.run([DEVTOOL, *args], input=stdin, capture_output=True, text=True, check=False)
    if check and result.returncode != 0:
        raise AssertionError(f"orvo-devtool {' '.join(args)} failed: {result.stderr}")
    return result


def cli_rows(path, sql):
    result = subprocess.run(["sqlite3", "-separator", "\x1f", path, sql], capture_output=True, text=True,
                            check=False)
    if result.returncode != 0:
        raise AssertionError(f"sqlite3 {sql} failed: {result.stderr}")
    return [line.split("\x1f") for line in result.stdout.splitlines()]


def content_hash(text):
    body = {"kind": "paragraph", "content": text, "properties": {}}
    return devtool("hash-block", stdin=json.dumps(body)).stdout.strip()


def parse_instant(text):
    # Nine fraction digits and Z: Python keeps microseconds, so compare the
    # nanoseconds separately.
    seconds, fraction = text[:-1].split(".")
    moment = datetime.datetime.strptime(seconds, "%Y-%m-%dT%H:%M:%S").replace(tzinfo=datetime.timezone.utc)
    return moment, int(fraction)


class ChangeLogCheck(unittest.TestCase):
    def setUp(self):
        self.dir = tempfile.TemporaryDirectory()
        self.path = os.path.join(self.dir.name, "workspace.sqlite3")
        opened = json.loads(devtool("store", "open", self.path).stdout)
        self.workspace = opened["workspaceId"]
        self.device = opened["deviceId"]
        self.doc_id = str(uuid.uuid4())
        blocks = [{"id": f"b{i}", "kind": "paragraph", "content": f"p{i}", "properties": {}, "version": 1,
                   "contentHash": content_hash(f"p{i}")} for i in range(3)]
        document = {"id": self.doc_id, "workspaceId": self.workspace, "title": "Session", "revision": 0,
                    "status": "active", "isFavorite": False, "blocks": blocks,
                    "createdAt": "2025-03-01T08:15:30Z", "updatedAt": "2025-03-01T08:15:30Z"}
        self.document = json.loads(devtool("store", "write-document", self.path, stdin=json.dumps(document)).stdout)

    def tearDown(self):
        self.dir.cleanup()

    def edit(self, index, text):
        block = self.document["blocks"][index]
        change = {"id": str(uuid.uuid4()), "workspaceId": self.workspace, "documentId": self.doc_id,
                  "deviceId": self.device, "baseRevision": self.document["revision"], "actor": "human",
                  "operations": [{"operation": "replace_block", "block_id": block["id"],
                                  "expected_hash": block["contentHash"],
                                  "replacement": {"kind": "paragraph", "content": text, "properties": {}}}],
                  "createdAt": datetime.datetime.now(datetime.timezone.utc).isoformat()}
        return change

    def apply(self, change):
        outcome = json.loads(devtool("store", "apply", self.path, stdin=json.dumps(change)).stdout)
        self.document = outcome["document"]
        return outcome

    def test_scripted_session_leaves_a_well_formed_log(self):
        first = self.edit(0, "one")
        self.assertEqual(self.apply(first)["status"], "applied")
        second = self.apply(self.edit(1, "two"))
        self.assertEqual(second["latestUndoableChangeId"], second["changeId"])
        undone = json.loads(devtool("store", "undo", self.path, self.doc_id, second["changeId"]).stdout)
        self.document = undone["document"]
        self.assertEqual(undone["document"]["revision"], 3)
        self.assertEqual(undone["latestUndoableChangeId"], first["id"])
        self.apply(self.edit(2, "three"))
        # The same change set again is a replay and writes nothing.
        replay = json.loads(devtool("store", "apply", self.path, stdin=json.dumps(first)).stdout)
        self.assertEqual(replay["status"], "replayed")
        self.assertEqual(replay["document"]["revision"], 4)
        # A stale base revision is refused with its text and writes nothing.
        stale = self.edit(0, "late")
        stale["baseRevision"] = 1
        refused = devtool("store", "apply", self.path, stdin=json.dumps(stale), check=False)
        self.assertNotEqual(refused.returncode, 0)
        self.assertIn(f"document {self.doc_id} is at revision 4, expected 1", refused.stderr)

        rows = cli_rows(self.path, "SELECT actor, payload_json, applied_at, json_valid(payload_json), "
                                   "base_revision, applied_revision, device_id, sync_status "
                                   "FROM changesets ORDER BY rowid")
        self.assertEqual(len(rows), 4)
        actors = [row[0] for row in rows]
        self.assertEqual(actors, ['"human"', '"human"', '"undo"', '"human"'])
        for actor, payload, _, valid, base, applied, device, sync in rows:
            self.assertEqual(valid, "1")
            self.assertEqual(int(applied), int(base) + 1)
            self.assertEqual(device, self.device)
            self.assertEqual(sync, "local")
            keys = [key for key, _ in json.loads(payload, object_pairs_hook=lambda pairs: pairs)]
            self.assertEqual(keys, UNDO_KEYS if actor == '"undo"' else KEYS)
            self.assertEqual(json.loads(payload)["actor"], json.loads(actor))
        applied_at = [parse_instant(row[2]) for row in rows]
        for earlier, later in zip(applied_at, applied_at[1:]):
            self.assertLess(earlier, later)
        self.assertEqual([row[2] for row in rows], sorted(row[2] for row in rows))
        undo_marks = cli_rows(self.path, f"SELECT undo_revision, undone_at IS NOT NULL FROM changesets "
                                         f"WHERE change_id = '{second['changeId']}'")
        self.assertEqual(undo_marks, [["3", "1"]])


if __name__ == "__main__":
    unittest.main(argv=[sys.argv[0]])
