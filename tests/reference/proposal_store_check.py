#!/usr/bin/env python3
"""Drives the review of task proposals and the bounded task context through
the real orvo-devtool (`store save-proposal`, `accept-proposal`,
`reject-proposal`, `context-stats`, `task-documents`) and checks them with
references nobody here wrote: Python's sqlite3 module commits an edit from
another connection, `sqlite3 DB .dump | sha256sum` proves that a refused
acceptance changed nothing, and the sqlite3 CLI sums the stored bytes.
Usage: proposal_store_check.py DEVTOOL"""

import datetime
import json
import os
import sqlite3
import subprocess
import sys
import tempfile
import unittest

import devtool_batch

DEVTOOL = sys.argv.pop(1) if len(sys.argv) > 1 else "build/tools/orvo-devtool"


def devtool(*args, stdin="", check=True):
    result = devtool_batch.run([DEVTOOL, *args], input=stdin, capture_output=True, text=True, check=False)
    if check and result.returncode != 0:
        raise AssertionError(f"orvo-devtool {' '.join(args)} failed: {result.stderr}")
    return result


def content_hash(text):
    body = {"kind": "paragraph", "content": text, "properties": {}}
    return devtool("hash-block", stdin=json.dumps(body)).stdout.strip()


class ProposalStoreCheck(unittest.TestCase):
    def setUp(self):
        self.dir = tempfile.TemporaryDirectory()
        self.path = os.path.join(self.dir.name, "workspace.sqlite3")
        opened = json.loads(devtool("store", "open", self.path).stdout)
        self.workspace = opened["workspaceId"]
        blocks = [{"id": f"b{i}", "kind": "paragraph", "content": f"p{i}", "properties": {}, "version": 1,
                   "contentHash": content_hash(f"p{i}")} for i in range(3)]
        document = {"id": "D", "workspaceId": self.workspace, "title": "Notes", "revision": 7,
                    "status": "active", "isFavorite": False, "blocks": blocks,
                    "createdAt": "2026-03-01T08:15:30Z", "updatedAt": "2026-03-01T08:15:30Z"}
        self.document = json.loads(devtool("store", "write-document", self.path, stdin=json.dumps(document)).stdout)
        args = {"taskId": "T", "instruction": "Tighten", "document": self.document, "blockIds": ["b1"]}
        self.scope = json.loads(devtool("scope-freeze", "blocks", stdin=json.dumps(args)).stdout)
        task = {"scope": self.scope, "executionMode": "fastEdit", "purpose": "edit", "primaryDocumentId": "D"}
        devtool("store", "insert-task", self.path, stdin=json.dumps(task))
        # The runtime begins the attempt; the CLI stands in for it here.
        self.cli("UPDATE tasks SET status = 'running', attempt = 1 WHERE task_id = 'T'")
        operations = [{"operation": "replace_block", "block_id": "b1", "expected_hash": blocks[1]["contentHash"],
                       "replacement": {"kind": "paragraph", "content": "tightened", "properties": {}}}]
        preview = json.loads(devtool("preview", stdin=json.dumps(
            {"document": self.document, "scope": self.scope, "operations": operations})).stdout)
        self.preview = preview["document"]
        proposal = {"id": "P", "documentId": "D", "taskScope": self.scope, "baseRevision": 7,
                    "operations": operations, "diff": preview["diff"],
                    "createdAt": "2026-03-01T09:00:00Z"}
        saved = json.loads(devtool("store", "save-proposal", self.path, "Here it is.",
                                   stdin=json.dumps(proposal)).stdout)
        self.assertEqual(saved["task"]["status"], "awaitingReview")

    def tearDown(self):
        self.dir.cleanup()

    def cli(self, statement):
        result = subprocess.run(["sqlite3", self.path, statement], capture_output=True, text=True, check=True)
        return result.stdout.strip()

    def dump_hash(self):
        dump = subprocess.run(["sqlite3", self.path, ".dump"], capture_output=True, check=True).stdout
        return subprocess.run(["sha256sum"], input=dump, capture_output=True, check=True).stdout.split()[0]

    def test_accept_stores_the_preview(self):
        accepted = json.loads(devtool("store", "accept-proposal", self.path, "T", "P").stdout)
        self.assertEqual(accepted["revision"], 8)
        stored = json.loads(devtool("store", "get-document", self.path, "D").stdout)
        for key in ["title", "status", "isFavorite"]:
            self.assertEqual(stored[key], self.preview[key])
        strip = lambda blocks: [(b["id"], b["kind"], b["content"], b["properties"], b["contentHash"], b["version"])
                                for b in blocks]
        self.assertEqual(strip(stored["blocks"]), strip(self.preview["blocks"]))
        row = self.cli("SELECT change_id, actor, task_id, base_revision, COUNT(*) OVER () FROM changesets")
        self.assertEqual(row, f"{accepted['changeId']}|\"agent\"|T|7|1")
        self.assertEqual(self.cli("SELECT status, applied_change_id FROM task_proposals"),
                         f"accepted|{accepted['changeId']}")
        self.assertEqual(self.cli("SELECT status FROM tasks"), "completed")

    def test_accept_after_another_connection_edits(self):
        with sqlite3.connect(self.path) as other:
            other.execute("UPDATE blocks SET content = 'elsewhere', content_hash = ?, version = 2 WHERE id = 'b2'",
                          (content_hash("elsewhere"),))
            other.execute("UPDATE documents SET revision = 8 WHERE id = 'D'")
        other.close()
        before = self.dump_hash()
        refused = devtool("store", "accept-proposal", self.path, "T", "P", check=False)
        self.assertNotEqual(refused.returncode, 0)
        self.assertIn("document D is at revision 8, expected 7", refused.stderr)
        self.assertEqual(self.dump_hash(), before)
        self.assertEqual(self.cli("SELECT status FROM task_proposals"), "pending")
        self.assertEqual(self.cli("SELECT status FROM tasks"), "awaiting_review")
        # Rejecting does not look at the documents.
        rejected = json.loads(devtool("store", "reject-proposal", self.path, "T", "P").stdout)
        self.assertEqual((rejected["task"]["status"], rejected["task"]["pauseReason"]), ("paused", "proposal_rejected"))

    def test_context_bytes_match_the_stored_text(self):
        stats = json.loads(devtool("store", "context-stats", self.path, self.workspace, "D").stdout)
        columns = {"documents": ["id", "workspace_id", "parent_document_id", "title", "status_json", "created_at",
                                 "updated_at"],
                   "blocks": ["id", "document_id", "kind_json", "content", "properties_json", "content_hash",
                              "original_markdown", "markdown_source", "body_json"]}
        total = 0
        for table, names in columns.items():
            key = "id" if table == "documents" else "document_id"
            summed = " + ".join(f"COALESCE(length(CAST({n} AS BLOB)), 0)" for n in names)
            total += int(self.cli(f"SELECT COALESCE(SUM({summed}), 0) FROM {table} WHERE {key} = 'D'"))
        self.assertEqual(stats, {"documents": 1, "blocks": 3, "bytes": total, "withinBounds": True})
        documents = json.loads(devtool("store", "task-documents", self.path, "T").stdout)
        self.assertEqual([d["id"] for d in documents], ["D"])


if __name__ == "__main__":
    unittest.main()
