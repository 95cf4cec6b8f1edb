#!/usr/bin/env python3
"""Drives the task store through the real orvo-devtool (`store insert-task`,
`get-task`, `list-tasks`, `record-route`, `recover`) and checks it with
references nobody here wrote: the sqlite3 CLI reads the stored rows and tries
to change them behind the store's back; hashlib proves that the stored scope
hash is SHA-256 of the stored scope text; Python's json reads every answer.
Usage: task_store_check.py DEVTOOL"""

import hashlib
import json
import os
import re
import subprocess
import sys
import tempfile
import unittest

import devtool_batch

DEVTOOL = sys.argv.pop(1) if len(sys.argv) > 1 else "build/tools/orvo-devtool"

NANOS = re.compile(r"^[0-9]{4}-..-..T..:..:..\.[0-9]{9}Z$")


def scope(task_id, write=False, mode=None):
    s = {"taskId": task_id, "instruction": "Summarise 总结", "level": "blocks" if write else "document",
         "discoveryScope": {"collectionIds": []},
         "readScope": {"noteIds": ["d1"], "blockIds": [], "sourceFileIds": [],
                       "frozenDocuments": [{"documentId": "d1", "revision": 1}], "frozenBlocks": [],
                       "mode": "relevant", "frozenAt": "2026-01-01T00:00:00Z"},
         "writeScope": {"noteIds": [], "blockIds": [], "allowCreateDraft": False, "allowInsertAdjacent": False},
         "actionScope": {"allowRename": False, "allowMove": False, "allowArchive": False, "allowDelete": False}}
    if mode:
        s["documentWriteMode"] = mode
    return s


class TaskStoreCheck(unittest.TestCase):
    def setUp(self):
        self.dir = tempfile.TemporaryDirectory()
        self.path = os.path.join(self.dir.name, "workspace.sqlite3")

    def tearDown(self):
        self.dir.cleanup()

    def store(self, *args, data=b"", path=None):
        return devtool_batch.run([DEVTOOL, "store", args[0], path or self.path, *args[1:]], input=data,
                                 capture_output=True)

    def ok(self, *args, data=b"", path=None):
        answer = self.store(*args, data=data, path=path)
        self.assertEqual(answer.returncode, 0, answer.stderr.decode())
        return answer.stdout.decode()

    def sql(self, statement, path=None):
        return subprocess.run(["sqlite3", path or self.path, statement], capture_output=True, text=True)

    def insert(self, task_id, mode="documentLoopV1"):
        body = {"scope": scope(task_id), "executionMode": mode, "purpose": "conversation",
                "primaryDocumentId": "d1"}
        return json.loads(self.ok("insert-task", data=json.dumps(body).encode()))

    def seed(self):
        workspace = json.loads(self.ok("open"))["workspaceId"]
        document = {"id": "d1", "workspaceId": workspace, "title": "T", "revision": 1, "status": "active",
                    "isFavorite": False, "blocks": [], "createdAt": "2026-01-01T00:00:00Z",
                    "updatedAt": "2026-01-01T00:00:00Z"}
        self.ok("write-document", data=json.dumps(document).encode())

    def test_stored_rows(self):
        self.seed()
        detail = self.insert("t1")
        self.assertEqual(list(detail), ["task", "messages", "proposals"])
        row = self.sql("SELECT execution_mode, status, created_at, updated_at, scope_json, scope_hash, "
                       "json_extract(scope_json, '$.taskId') FROM tasks WHERE task_id = 't1'").stdout
        mode, status, created, updated, scope_json, scope_hash, scope_task = row.rstrip("\n").split("|")
        self.assertEqual((mode, status), ("document-loop-v1", "queued"))
        self.assertRegex(created, NANOS)
        self.assertRegex(updated, NANOS)
        self.assertEqual(hashlib.sha256(scope_json.encode("utf-8")).hexdigest(), scope_hash)
        self.assertEqual(scope_task, "t1")
        self.assertRegex(self.sql("SELECT created_at FROM task_messages").stdout.strip(), NANOS)
        self.assertEqual(json.loads(self.ok("list-tasks"))[0]["task"]["id"], "t1")

    def test_triggers_keep_the_task(self):
        self.seed()
        self.insert("t1")
        before = self.ok("get-task", "t1")
        for statement, text in [
            ("UPDATE tasks SET scope_hash = 'f' || substr(scope_hash, 2)", "task scope is immutable"),
            ("UPDATE tasks SET entry_point = 'inline'", "task scope is immutable"),
            ("UPDATE tasks SET execution_mode = 'fast-edit'", "task scope is immutable"),
            ("UPDATE tasks SET task_purpose = 'edit'", "task scope is immutable"),
            ("UPDATE tasks SET origin_json = '{\"kind\":\"externalAgent\",\"integrationId\":\"i\",\"label\":\"l\"}'",
             "task origin is immutable"),
        ]:
            with self.subTest(statement=statement):
                result = self.sql(statement)
                self.assertNotEqual(result.returncode, 0)
                self.assertIn(text, result.stderr)
                self.assertEqual(self.ok("get-task", "t1"), before)

    def test_tampering(self):
        self.seed()
        self.insert("t1")
        copy = os.path.join(self.dir.name, "copy.sqlite3")
        self.assertEqual(self.sql(".backup '%s'" % copy).returncode, 0)
        self.assertEqual(self.sql("PRAGMA ignore_check_constraints = ON; UPDATE tasks SET status = 'awaitingReview'").returncode, 0)
        answer = self.store("get-task", "t1")
        self.assertEqual(answer.returncode, 1)
        self.assertIn(b"invalid local content: unknown persisted task status awaitingReview", answer.stderr)
        self.assertEqual(self.sql("DROP TRIGGER tasks_scope_is_immutable; UPDATE tasks SET scope_hash = "
                                  "(CASE substr(scope_hash, 1, 1) WHEN '0' THEN '1' ELSE '0' END) || "
                                  "substr(scope_hash, 2)", path=copy).returncode, 0)
        answer = self.store("get-task", "t1", path=copy)
        self.assertEqual(answer.returncode, 1)
        self.assertIn(b"task t1 has a corrupt immutable Scope", answer.stderr)

    def test_recovery_and_routes(self):
        self.seed()
        self.insert("queued")
        self.insert("running")
        self.insert("review")
        self.sql("UPDATE tasks SET status = 'running', attempt = 1 WHERE task_id = 'running';"
                 "UPDATE tasks SET status = 'awaiting_review', attempt = 1 WHERE task_id = 'review'")
        route = {"attempt": 1, "route": "byok", "fallbackReason": "personalDailyQuotaExhausted",
                 "endpointHost": "api.example.test", "model": "m", "configurationFingerprint": "a" * 64,
                 "updatedAt": "2026-02-01T00:00:00+01:00"}
        payload = json.loads(self.ok("record-route", "running", data=json.dumps(route).encode()))
        self.assertEqual(list(payload["modelRoute"]),
                         ["attempt", "route", "fallbackReason", "endpointHost", "model", "updatedAt"])
        self.assertNotIn("a" * 64, json.dumps(payload))
        self.assertRegex(self.sql("SELECT updated_at FROM task_model_routes").stdout.strip(), NANOS)
        report = json.loads(self.ok("recover"))
        self.assertEqual(report, {"paused": 2, "unloadableTaskIds": []})
        rows = self.sql("SELECT task_id, status, pause_reason FROM tasks ORDER BY task_id").stdout.split()
        self.assertEqual(rows, ["queued|paused|client_restarted", "review|awaiting_review|",
                                "running|paused|client_restarted"])
        self.assertEqual(self.sql("PRAGMA foreign_key_check").stdout, "")


if __name__ == "__main__":
    unittest.main()
