#!/usr/bin/env python3
"""Drives the task store's write operations through the real orvo-devtool
(`store create-task`, `begin-attempt`, `save-answer`, `finish-conversation`,
`queue-attempt`, `cancel-task`, `agent-*`) and checks them with references
nobody here wrote: sha256sum computes the agents' secret hashes, the sqlite3
CLI reads the rows and writes behind the store's back, Python's json reads
every answer.
Usage: task_operations_check.py DEVTOOL"""

import hashlib
import json
import os
import subprocess
import sys
import tempfile
import unittest

import devtool_batch

DEVTOOL = sys.argv.pop(1) if len(sys.argv) > 1 else "build/tools/orvo-devtool"


# The canonical content hash of the one paragraph every seeded document holds.
BLOCK_HASH = hashlib.sha256(b'{"kind":"paragraph","content":"abc","properties":{}}').hexdigest()


def conversation_scope(task_id):
    return {"taskId": task_id, "instruction": "What is in it?", "level": "document",
            "discoveryScope": {"collectionIds": []},
            "readScope": {"noteIds": ["d1"], "blockIds": ["d1-b"], "sourceFileIds": [],
                          "frozenDocuments": [{"documentId": "d1", "revision": 1}],
                          "frozenBlocks": [{"blockId": "d1-b", "version": 1, "contentHash": BLOCK_HASH}],
                          "mode": "relevant", "frozenAt": "2026-01-01T00:00:00Z"},
            "writeScope": {"noteIds": [], "blockIds": [], "allowCreateDraft": False, "allowInsertAdjacent": False},
            "actionScope": {"allowRename": False, "allowMove": False, "allowArchive": False, "allowDelete": False}}


class TaskOperationsCheck(unittest.TestCase):
    def setUp(self):
        self.dir = tempfile.TemporaryDirectory()
        self.path = os.path.join(self.dir.name, "workspace.sqlite3")
        self.workspace = json.loads(self.ok("open"))["workspaceId"]

    def tearDown(self):
        self.dir.cleanup()

    def store(self, *args, data=b""):
        return devtool_batch.run([DEVTOOL, "store", args[0], self.path, *args[1:]], input=data, capture_output=True)

    def ok(self, *args, data=b""):
        answer = self.store(*args, data=data)
        self.assertEqual(answer.returncode, 0, answer.stderr.decode())
        return answer.stdout.decode()

    def refused(self, *args, data=b""):
        answer = self.store(*args, data=data)
        self.assertEqual(answer.returncode, 1, answer.stdout.decode())
        return answer.stderr.decode()

    def sql(self, statement):
        return subprocess.run(["sqlite3", self.path, statement], capture_output=True, text=True)

    def value(self, statement):
        result = self.sql(statement)
        self.assertEqual(result.returncode, 0, result.stderr)
        return result.stdout.rstrip("\n")

    def seed_document(self, document_id="d1"):
        document = {"id": document_id, "workspaceId": self.workspace, "title": "T", "revision": 1,
                    "status": "active", "isFavorite": False,
                    "blocks": [{"id": document_id + "-b", "kind": "paragraph", "content": "abc", "version": 1,
                                "contentHash": BLOCK_HASH}], "createdAt": "2026-01-01T00:00:00Z",
                    "updatedAt": "2026-01-01T00:00:00Z"}
        self.ok("write-document", data=json.dumps(document).encode())

    def create_conversation(self, task_id):
        body = {"scope": conversation_scope(task_id), "executionMode": "fastEdit", "purpose": "conversation",
                "primaryDocumentId": "d1"}
        return self.store("create-task", data=json.dumps(body).encode())

    def test_conversation_turns(self):
        self.seed_document()
        self.assertEqual(self.create_conversation("c1").returncode, 0)
        taken = self.create_conversation("c1")
        self.assertIn(b"task c1 already exists", taken.stderr)
        self.assertEqual(self.value("SELECT COUNT(*) FROM tasks"), "1")
        self.ok("begin-attempt", "c1")
        self.ok("save-answer", "c1", data="It is empty.".encode())
        self.assertEqual(self.value("SELECT status || '|' || pause_reason FROM tasks"), "paused|waiting_for_user")
        finished = json.loads(self.ok("finish-conversation", "c1"))
        self.assertEqual(finished["task"]["status"], "completed")
        # A completed conversation continues only with a new turn.
        self.assertIn("task c1 cannot queue an attempt without a new turn while it is completed",
                      self.refused("queue-attempt", "c1"))
        self.assertIn("invalid task transition from Completed to Running", self.refused("begin-attempt", "c1", "x"))
        self.assertEqual(self.value("SELECT COUNT(*) FROM task_messages"), "2")
        queued = json.loads(self.ok("queue-attempt", "c1", "And now?"))
        self.assertEqual((queued["task"]["status"], queued["task"]["attempt"]), ("queued", 1))
        self.assertEqual(self.value("SELECT sequence || '|' || role || '|' || content FROM task_messages "
                                    "ORDER BY sequence DESC LIMIT 1"), "2|user|And now?")
        cancelled = json.loads(self.ok("cancel-task", "c1"))
        self.assertEqual(cancelled["task"]["status"], "cancelled")

    def test_scope_request_rows_and_session_links(self):
        self.seed_document()
        self.assertEqual(self.create_conversation("c1").returncode, 0)
        self.assertEqual(self.create_conversation("c2").returncode, 0)
        insert = ("INSERT INTO task_scope_requests (request_id, task_id, kind, document_id, block_ids_json, reason, "
                  "status, created_at) VALUES ('{}', 'c1', 'edit_document', 'd1', '[]', 'r', 'pending', "
                  "'2026-01-01T00:00:00.000000000Z')")
        self.assertEqual(self.sql(insert.format("r1")).returncode, 0)
        second = self.sql(insert.format("r2"))
        self.assertNotEqual(second.returncode, 0)
        self.assertIn("UNIQUE constraint failed: task_scope_requests.task_id", second.stderr)
        # A pending request blocks the next attempt even with a new turn.
        self.assertIn("task c1 cannot begin an attempt while write Scope is pending while it is queued",
                      self.refused("begin-attempt", "c1", "go"))
        self.assertEqual(self.sql("INSERT INTO task_session_children VALUES ('c2', 'c1', 'answer_insert', "
                                  "'2026-01-01T00:00:00.000000000Z')").returncode, 0)
        update = self.sql("UPDATE task_session_children SET relationship = 'scope_request'")
        self.assertNotEqual(update.returncode, 0)
        self.assertIn("task session relationship is immutable", update.stderr)
        # Cancelling the conversation resolves its request at the task's time.
        self.ok("cancel-task", "c1")
        self.assertEqual(self.value("SELECT status FROM task_scope_requests"), "cancelled")
        self.assertEqual(self.value("SELECT resolved_at FROM task_scope_requests"),
                         self.value("SELECT updated_at FROM tasks WHERE task_id = 'c1'"))

    def test_local_agent_integrations(self):
        secret = "correct horse"
        digest = subprocess.run(["sha256sum"], input=secret.encode(), capture_output=True).stdout.decode()[:64]
        created = json.loads(self.ok("agent-create", "a1", "p1", "  Coder  ", "read_review_write", digest))
        self.assertEqual(list(created), ["id", "profileId", "label", "permission", "createdAt", "updatedAt"])
        self.assertEqual(created["label"], "Coder")
        used = json.loads(self.ok("agent-auth", "a1", "p1", digest))
        self.assertEqual(self.value("SELECT last_used_at FROM local_agent_integrations"),
                         used["lastUsedAt"])
        self.assertIn("local Agent integration credential is invalid",
                      self.refused("agent-auth", "a1", "p1", digest.upper()))
        self.assertIn("local Agent integration a1 was not found", self.refused("agent-auth", "a1", "p2", digest))
        for label, ok in [("界" * 80, True), ("界" * 81, False)]:
            answer = self.store("agent-create", "l%d" % len(label), "p1", label, "read_only", digest)
            self.assertEqual(answer.returncode == 0, ok, answer.stderr.decode())
        for identifier, ok in [("i" * 128, True), ("j" * 129, False)]:
            answer = self.store("agent-create", identifier, "p1", "L", "read_only", digest)
            self.assertEqual(answer.returncode == 0, ok, answer.stderr.decode())
        self.ok("agent-revoke", "a1", "p1")
        self.assertIn("local Agent integration a1 was not found", self.refused("agent-get", "a1"))
        self.assertEqual(self.value("SELECT status FROM local_agent_integrations WHERE integration_id = 'a1'"),
                         "revoked")

    def test_document_pages(self):
        for i in range(3):
            self.seed_document("doc%d" % i)
        self.assertEqual(self.sql("UPDATE documents SET status_json = '\"archived\"' WHERE id = 'doc1'").returncode, 0)
        active = int(self.value("SELECT COUNT(*) FROM documents WHERE status_json = '\"active\"' AND "
                                "workspace_id = '%s'" % self.workspace))
        seen, cursor = [], "-"
        while True:
            page = json.loads(self.ok("agent-documents", self.workspace, cursor, "0"))
            seen += [d["id"] for d in page["documents"]]
            if "nextCursor" not in page:
                break
            cursor = page["nextCursor"]
        self.assertEqual(len(seen), active)
        self.assertNotIn("doc1", seen)
        self.assertEqual(json.loads(self.ok("agent-documents", self.workspace, "+20")), {"documents": []})
        self.assertEqual(json.loads(self.ok("agent-documents", self.workspace, str(2 ** 63))), {"documents": []})
        for cursor in ["", "+", "-1", "1.0", str(2 ** 64)]:
            with self.subTest(cursor=cursor):
                self.assertIn("document cursor is invalid", self.refused("agent-documents", self.workspace, cursor))


if __name__ == "__main__":
    unittest.main()
