#!/usr/bin/env python3
"""Checks the document-agent run records through the real orvo-devtool
(`agent-run contract`, `agent-run hash`, `store begin-run`, `run-step`,
`run-detail`) against references nobody here wrote: hashlib and sha256sum
hash the printed texts, Python's json reads and rewrites them byte for byte,
and the sqlite3 CLI breaks the stored journal behind the store's back.
Usage: agent_run_check.py DEVTOOL"""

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

BUDGET = {"maxModelTurns": 80, "maxToolCalls": 160, "maxToolCallsPerModelTurn": 4, "maxActiveMs": 1800000,
          "maxToolResultBytes": 131072, "maxToolExchangeBytes": 524288, "maxToolContentBytes": 4194304,
          "maxDraftBytes": 1048576, "maxModelRequestBytes": 2097152, "maxModelMessages": 512,
          "maxModelInputTokens": 32768, "maxModelOutputTokens": 8192}


def scope(task_id, write=False):
    s = {"taskId": task_id, "instruction": "Summarise \u0001\u007f/é 总结", "level": "blocks" if write else "document",
         "discoveryScope": {"collectionIds": []},
         "readScope": {"noteIds": ["d1"], "blockIds": ["b1"] if write else [], "sourceFileIds": [],
                       "frozenDocuments": [{"documentId": "d1", "revision": 1}],
                       "frozenBlocks": [{"blockId": "b1", "version": 1, "contentHash": "a" * 64}] if write else [],
                       "mode": "relevant", "frozenAt": "2026-01-01T00:00:00Z"},
         "writeScope": {"noteIds": ["d1"] if write else [], "blockIds": ["b1"] if write else [],
                        "allowCreateDraft": False, "allowInsertAdjacent": False},
         "actionScope": {"allowRename": False, "allowMove": False, "allowArchive": False, "allowDelete": False}}
    if write:
        s["documentWriteMode"] = "editBlocks"
    return s


def contract_input(task_id="t1", run_id="r1/é\u0001\u007f", answer=True):
    body = {"protocolVersion": "document-loop-v1.2" if answer else "document-loop-v1", "runId": run_id,
            "taskId": task_id, "attempt": 1, "scope": scope(task_id, write=not answer),
            "target": {"documentId": "d1", "baseRevision": 1}, "availableTools": ["read_document", "answer"],
            "budget": BUDGET}
    if answer:
        body["deliveryMode"] = "answer"
    return body


class AgentRunCheck(unittest.TestCase):
    def setUp(self):
        self.dir = tempfile.TemporaryDirectory()
        self.path = os.path.join(self.dir.name, "workspace.sqlite3")

    def tearDown(self):
        self.dir.cleanup()

    def devtool(self, *args, data=b""):
        return devtool_batch.run([DEVTOOL, *args], input=data, capture_output=True)

    def ok(self, *args, data=b""):
        answer = self.devtool(*args, data=data)
        self.assertEqual(answer.returncode, 0, answer.stderr.decode())
        return answer.stdout.decode()

    def sql(self, statement):
        result = subprocess.run(["sqlite3", self.path, statement], capture_output=True, text=True)
        self.assertEqual(result.returncode, 0, result.stderr)
        return result.stdout

    def contract(self, **kwargs):
        return self.ok("agent-run", "contract", data=json.dumps(contract_input(**kwargs)).encode())

    def test_contract_text_and_hash(self):
        answer = self.contract()
        self.assertFalse(answer.endswith("\n"))
        digest = subprocess.run(["sha256sum"], input=answer.encode(), capture_output=True).stdout.decode().split()[0]
        self.assertEqual(digest, hashlib.sha256(answer.encode("utf-8")).hexdigest())
        self.assertEqual(self.ok("agent-run", "hash", "contract", data=answer.encode()).strip(), digest)
        keys = subprocess.run(["jq", "-c", "keys_unsorted"], input=answer.encode(), capture_output=True).stdout
        self.assertEqual(json.loads(keys), ["protocolVersion", "executionMode", "deliveryMode", "runId", "taskId",
                                            "attempt", "scopeHash", "target", "availableTools", "budget",
                                            "runtimeVersion"])
        self.assertEqual(json.dumps(json.loads(answer), separators=(",", ":"), ensure_ascii=False), answer)
        proposal = self.contract(answer=False)
        self.assertNotIn("deliveryMode", json.loads(proposal))
        self.assertEqual(json.loads(proposal)["documentWriteMode"], "editBlocks")
        self.assertEqual(json.dumps(json.loads(proposal), separators=(",", ":"), ensure_ascii=False), proposal)

    def test_refusals(self):
        body = contract_input(run_id="")
        body["availableTools"] = ["t%d" % i for i in range(40)]
        answer = self.devtool("agent-run", "contract", data=json.dumps(body).encode())
        self.assertEqual(answer.returncode, 1)
        self.assertIn(b"Document Agent Run Contract identity or protocol is invalid", answer.stderr)

    def begin(self):
        workspace = json.loads(self.ok("store", "open", self.path))["workspaceId"]
        document = {"id": "d1", "workspaceId": workspace, "title": "T", "revision": 1, "status": "active",
                    "isFavorite": False, "blocks": [], "createdAt": "2026-01-01T00:00:00Z",
                    "updatedAt": "2026-01-01T00:00:00Z"}
        self.ok("store", "write-document", self.path, data=json.dumps(document).encode())
        task = {"scope": scope("t1"), "executionMode": "documentLoopV1", "purpose": "conversation",
                "primaryDocumentId": "d1"}
        self.ok("store", "insert-task", self.path, data=json.dumps(task).encode())
        self.ok("store", "begin-run", self.path, data=self.contract(run_id="r1").encode())
        self.assertEqual(self.ok("store", "run-step", self.path, "r1", "enter-model-waiting"), "modelWaiting\n")
        self.assertEqual(self.ok("store", "run-step", self.path, "r1", "checkpoint"), "modelWaiting\n")
        self.assertEqual(self.ok("store", "run-step", self.path, "r1", "checkpoint"), "modelWaiting\n")

    def detail(self):
        return self.devtool("store", "run-detail", self.path, "r1")

    def test_stored_journal(self):
        self.begin()
        summary = json.loads(self.ok("store", "run-detail", self.path, "r1"))
        self.assertEqual((summary["state"], summary["events"], summary["eventSequence"]), ("modelWaiting", 4, 3))
        text, stored_hash = self.sql("SELECT checkpoint_json, checkpoint_hash FROM task_run_checkpoints").rstrip(
            "\n").rsplit("|", 1)
        self.assertEqual(hashlib.sha256(text.encode("utf-8")).hexdigest(), stored_hash)
        self.assertEqual(summary["checkpointHash"], stored_hash)
        self.assertEqual(self.ok("agent-run", "hash", "checkpoint", data=text.encode()).strip(), stored_hash)
        self.assertEqual(json.dumps(json.loads(text), separators=(",", ":"), ensure_ascii=False), text)
        contract, contract_hash = self.sql("SELECT contract_json, contract_hash FROM task_runs").rstrip("\n").rsplit(
            "|", 1)
        self.assertEqual(hashlib.sha256(contract.encode("utf-8")).hexdigest(), contract_hash)
        for column in re.split(r"[\s|]+", self.sql("SELECT started_at, updated_at FROM task_runs; SELECT created_at "
                                                  "FROM task_run_events; SELECT updated_at FROM task_run_checkpoints").strip()):
            self.assertRegex(column, NANOS)

    def test_tampering(self):
        cases = [
            ("UPDATE task_runs SET model_turns = model_turns + 1",
             "Document Agent Run, event ledger, and checkpoint disagree"),
            ("UPDATE task_run_checkpoints SET checkpoint_hash = '%s'" % ("e" * 64),
             "Document Agent checkpoint identity or Hash is invalid"),
            ("DELETE FROM task_run_events WHERE sequence = 2", "Document Agent Run event sequence has a gap"),
            ("PRAGMA ignore_check_constraints = 1; UPDATE task_runs SET state = 'modelWaiting'",
             "unknown persisted Document Agent Run state modelWaiting"),
            ("PRAGMA ignore_check_constraints = 1; WITH RECURSIVE n(i) AS (SELECT 4 UNION ALL SELECT i + 1 FROM n "
             "WHERE i < 512) INSERT INTO task_run_events SELECT 'x' || i, 'r1', i, 'no_such_type', '{}', 'never' "
             "FROM n", "Document Agent Run event ledger exceeds its persistence bound"),
        ]
        self.begin()
        clean = os.path.join(self.dir.name, "clean.sqlite3")
        self.sql(".backup '%s'" % clean)
        for statement, text in cases:
            with self.subTest(statement=statement):
                for suffix in ("-wal", "-shm", "-journal"):
                    if os.path.exists(self.path + suffix):
                        os.remove(self.path + suffix)
                with open(clean, "rb") as source, open(self.path, "wb") as target:
                    target.write(source.read())
                self.assertEqual(self.detail().returncode, 0)
                self.sql(statement)
                answer = self.detail()
                self.assertEqual(answer.returncode, 1)
                self.assertIn(text.encode(), answer.stderr)

    def test_offset_time_loads_as_utc(self):
        self.begin()
        self.sql("UPDATE task_run_events SET created_at = '2024-05-06T09:08:09+02:00' WHERE sequence = 3")
        self.assertEqual(self.detail().returncode, 0)
        # The next step writes its own event with nine digits; the offset row stays as written.
        self.ok("store", "run-step", self.path, "r1", "cancel")
        self.assertRegex(self.sql("SELECT created_at FROM task_run_events WHERE sequence = 4").strip(), NANOS)
        self.assertEqual(json.loads(self.ok("store", "run-detail", self.path, "r1"))["state"], "cancelled")


if __name__ == "__main__":
    unittest.main()
