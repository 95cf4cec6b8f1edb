#!/usr/bin/env python3
"""Drives durable document-agent runs through the real orvo-devtool (`store
insert-task`, `store agent-run OP`) and checks the committed rows with
references nobody here wrote: the sqlite3 CLI reads the rows and dumps the
whole file, hashlib proves the contract and checkpoint hashes, and a refused
operation must leave `sqlite3 .dump` byte for byte unchanged.
Usage: agent_run_store_check.py DEVTOOL"""

import hashlib
import json
import os
import subprocess
import sys
import tempfile
import unittest

import devtool_batch

DEVTOOL = sys.argv.pop(1) if len(sys.argv) > 1 else "build/tools/orvo-devtool"
NINE_DIGITS = "[0-9][0-9][0-9][0-9]-[0-9][0-9]-[0-9][0-9]T[0-9][0-9]:[0-9][0-9]:[0-9][0-9].[0-9][0-9][0-9][0-9][0-9][0-9][0-9][0-9][0-9]Z"
HASH_A = "a" * 64


def paragraph(block_id, content):
    body = {"kind": "paragraph", "content": content, "properties": {}}
    content_hash = devtool_batch.run([DEVTOOL, "hash-block"], input=json.dumps(body).encode(),
                                     capture_output=True, check=True).stdout.decode().strip()
    return {"id": block_id, "kind": "paragraph", "content": content, "properties": {}, "version": 1,
            "contentHash": content_hash}


class AgentRunStoreCheck(unittest.TestCase):
    def setUp(self):
        self.dir = tempfile.TemporaryDirectory()
        self.path = os.path.join(self.dir.name, "workspace.sqlite3")

    def tearDown(self):
        self.dir.cleanup()

    def store(self, *args, data=b""):
        return devtool_batch.run([DEVTOOL, "store", args[0], self.path, *args[1:]], input=data,
                                 capture_output=True)

    def ok(self, *args, data=b""):
        answer = self.store(*args, data=data)
        self.assertEqual(answer.returncode, 0, answer.stderr.decode())
        return answer.stdout.decode()

    def op(self, name, **args):
        return self.store("agent-run", name, data=json.dumps(args).encode())

    def sql(self, statement):
        return subprocess.run(["sqlite3", self.path, statement], capture_output=True, text=True,
                              check=True).stdout

    def dump(self):
        return hashlib.sha256(subprocess.run(["sqlite3", self.path, ".dump"], capture_output=True,
                                             check=True).stdout).hexdigest()

    def begin(self):
        workspace = json.loads(self.ok("open"))["workspaceId"]
        document = {"id": "d1", "workspaceId": workspace, "title": "T", "revision": 1, "status": "active",
                    "isFavorite": False, "blocks": [paragraph("b1", "alpha")], "createdAt": "2026-01-01T00:00:00Z",
                    "updatedAt": "2026-01-01T00:00:00Z"}
        self.ok("write-document", data=json.dumps(document).encode())
        stored = json.loads(self.ok("get-document", "d1"))
        frozen = devtool_batch.run([DEVTOOL, "scope-freeze", "agent-insert"], capture_output=True, input=json.dumps(
            {"taskId": "t1", "instruction": "Add", "document": stored,
             "anchorBlockId": stored["blocks"][0]["id"]}).encode())
        self.assertEqual(frozen.returncode, 0, frozen.stderr.decode())
        body = {"scope": json.loads(frozen.stdout), "executionMode": "documentLoopV1", "purpose": "edit",
                "primaryDocumentId": "d1"}
        self.ok("insert-task", data=json.dumps(body).encode())
        answer = self.op("begin", taskId="t1", runId="r1", tools=["read_document"])
        self.assertEqual(answer.returncode, 0, answer.stderr.decode())

    def test_begun_rows(self):
        self.begin()
        self.assertEqual(self.sql("SELECT attempt || '|' || state || '|' || model_turns || '|' || tool_calls || '|' "
                                  "|| (interruption_json IS NULL) FROM task_runs").strip(), "1|preparing|0|0|1")
        self.assertEqual(self.sql("SELECT sequence || '|' || event_type || '|' || payload_json "
                                  "FROM task_run_events").strip(), "0|run_created|null")
        self.assertEqual(self.sql("SELECT COUNT(*) FROM task_runs WHERE started_at GLOB '%s' AND updated_at "
                                  "GLOB '%s'" % (NINE_DIGITS, NINE_DIGITS)).strip(), "1")
        for table, column in [("task_runs", "contract"), ("task_run_checkpoints", "checkpoint")]:
            text, stored = self.sql("SELECT %s_json, %s_hash FROM %s" % (column, column, table)).rstrip("\n").rsplit(
                "|", 1)
            self.assertEqual(hashlib.sha256(text.encode()).hexdigest(), stored)

    def test_refusals_leave_the_dump_unchanged(self):
        self.begin()
        self.assertEqual(self.op("step", runId="r1", move="enter-model-waiting").returncode, 0)
        for name, args, text in [
            ("prepare", {"runId": "r1", "requestHash": "a" * 63}, "model request Hash is invalid"),
            ("dispatch", {"runId": "r1", "sequence": 1, "idempotencyKey": "k", "requestHash": HASH_A},
             "model call was not prepared"),
            ("resume", {"runId": "r1"}, "only an interrupted Document Agent Run can resume"),
            ("step", {"runId": "r1", "move": "enter-tool-executing", "event": "tool_call_completed"},
             "state transitions require an explicit state event"),
        ]:
            with self.subTest(op=name):
                before = self.dump()
                answer = self.op(name, **args)
                self.assertEqual(answer.returncode, 1)
                self.assertIn(text, answer.stderr.decode())
                self.assertEqual(self.dump(), before)

    def test_uncertain_call_is_retried_under_its_identity(self):
        self.begin()
        self.assertEqual(self.op("step", runId="r1", move="enter-model-waiting").returncode, 0)
        prepared = json.loads(self.op("prepare", runId="r1", requestHash=HASH_A).stdout)
        self.assertEqual(self.op("dispatch", runId="r1", sequence=prepared["preparedSequence"],
                                 idempotencyKey=prepared["idempotencyKey"], requestHash=HASH_A).returncode, 0)
        recovered = json.loads(self.op("recover").stdout)
        self.assertEqual(recovered, {"recovered": ["r1"], "skipped": []})
        self.assertEqual(self.sql("SELECT status || '|' || pause_reason FROM tasks").strip(),
                         "paused|model_call_uncertain")
        resumed = json.loads(self.op("resume", runId="r1").stdout)
        self.assertEqual(resumed["idempotencyKey"], prepared["idempotencyKey"])
        last = json.loads(self.sql("SELECT payload_json FROM task_run_events ORDER BY sequence DESC LIMIT 1"))
        self.assertEqual(last, {"modelCallId": prepared["idempotencyKey"], "resumed": True,
                                "retryUncertainModelCall": True})
        self.assertEqual(self.sql("PRAGMA integrity_check").strip(), "ok")


if __name__ == "__main__":
    unittest.main()
