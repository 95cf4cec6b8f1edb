#!/usr/bin/env python3
"""Checks the store handle with tools nobody here wrote: the sqlite3 CLI,
Python's sqlite3, json and hashlib, on stores opened by the real orvo-devtool.
Usage: store_check.py DEVTOOL"""

import hashlib
import json
import os
import sqlite3
import subprocess
import sys
import tempfile
import unittest

import devtool_batch

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "e2e"))
from waiting import scaled  # noqa: E402

DEVTOOL = sys.argv.pop(1) if len(sys.argv) > 1 else "build/tools/orvo-devtool"

# Holds a write transaction on the database for one second. It reports
# "locked" once it holds the write lock and "committed" after it let go; the
# check waits for the first line before it starts our writer. It waits for the
# lock for at most the seconds it is given.
HOLDER = r"""
import sqlite3, sys, time
con = sqlite3.connect(sys.argv[1], isolation_level=None, timeout=float(sys.argv[2]))
con.execute("BEGIN IMMEDIATE")
con.execute("UPDATE workspaces SET sync_cursor = 'holder'")
print("locked", flush=True)
time.sleep(1)
con.execute("COMMIT")
print("committed", flush=True)
"""


def devtool(*args, stdin="", check=True):
    result = devtool_batch.run([DEVTOOL, *args], input=stdin, capture_output=True, text=True, check=False)
    if check and result.returncode != 0:
        raise AssertionError(f"orvo-devtool {' '.join(args)} failed: {result.stderr}")
    return result


def cli(path, sql):
    result = subprocess.run(["sqlite3", path, sql], capture_output=True, text=True, check=False)
    if result.returncode != 0:
        raise AssertionError(f"sqlite3 {sql} failed: {result.stderr}")
    return result.stdout


def block(block_id, content, kind="paragraph", version=1):
    body = {"kind": kind, "content": content, "properties": {}}
    content_hash = devtool("hash-block", stdin=json.dumps(body)).stdout.strip()
    return {"id": block_id, "kind": kind, "content": content, "properties": {}, "version": version,
            "contentHash": content_hash}


def document(doc_id, workspace_id, title, blocks):
    return {"id": doc_id, "workspaceId": workspace_id, "title": title, "revision": 0, "status": "active",
            "isFavorite": False, "blocks": blocks, "createdAt": "2025-03-01T08:15:30Z",
            "updatedAt": "2025-03-01T08:15:30.5Z"}


class StoreCheck(unittest.TestCase):
    def setUp(self):
        self.dir = tempfile.TemporaryDirectory()
        self.path = os.path.join(self.dir.name, "workspace.sqlite3")

    def tearDown(self):
        self.dir.cleanup()

    def open_store(self):
        return json.loads(devtool("store", "open", self.path).stdout)

    def test_new_store_as_the_sqlite3_cli_sees_it(self):
        first = self.open_store()
        out = cli(self.path, "PRAGMA user_version; PRAGMA journal_mode; SELECT name FROM workspaces; "
                             "SELECT title FROM documents WHERE is_inbox=1")
        self.assertEqual(out.splitlines(), ["28", "wal", "My Workspace", "快速记录"])
        second = self.open_store()
        self.assertEqual(first, second)
        counts = cli(self.path, "SELECT (SELECT count(*) FROM workspaces), (SELECT count(*) FROM devices), "
                                "(SELECT count(*) FROM documents), (SELECT count(*) FROM blocks), "
                                "(SELECT position || content FROM blocks)")
        self.assertEqual(counts.strip(), "1|1|1|1|0")
        self.assertEqual([p for p in os.listdir(self.dir.name) if p.endswith(".bak")], [])

    def test_a_writer_waits_for_another_connections_write_transaction(self):
        ids = self.open_store()
        holder = subprocess.Popen([sys.executable, "-c", HOLDER, self.path, str(scaled(5))], stdout=subprocess.PIPE,
                                  text=True)
        try:
            self.assertEqual(holder.stdout.readline().strip(), "locked")
            doc = document("doc-wait", ids["workspaceId"], "Waited", [block("b1", "one"), block("b2", "two")])
            written = devtool("store", "write-document", self.path, stdin=json.dumps(doc), check=False)
            self.assertEqual(written.returncode, 0, written.stderr)
            self.assertEqual(holder.stdout.readline().strip(), "committed")
        finally:
            holder.stdout.close()
            holder.wait()
        self.assertEqual(holder.returncode, 0)
        con = sqlite3.connect(self.path)
        try:
            self.assertEqual(con.execute("SELECT sync_cursor FROM workspaces").fetchone()[0], "holder")
            rows = con.execute("SELECT id, position FROM blocks WHERE document_id = 'doc-wait' "
                               "ORDER BY position").fetchall()
            self.assertEqual(rows, [("b1", 0), ("b2", 1)])
        finally:
            con.close()

    def test_rewriting_blocks_keeps_created_at_and_renumbers_positions(self):
        ids = self.open_store()
        doc = document("doc", ids["workspaceId"], "Doc", [block("a", "A"), block("b", "B"), block("c", "C")])
        devtool("store", "write-document", self.path, stdin=json.dumps(doc))
        rows = cli(self.path, "SELECT id, created_at FROM blocks WHERE document_id='doc'")
        created = dict(line.split("|") for line in rows.splitlines())
        doc["blocks"] = [doc["blocks"][2], doc["blocks"][0]]
        out = json.loads(devtool("store", "write-document", self.path, stdin=json.dumps(doc)).stdout)
        self.assertEqual([b["id"] for b in out["blocks"]], ["c", "a"])
        rows = cli(self.path, "SELECT id, position, created_at FROM blocks WHERE document_id='doc' ORDER BY position")
        got = [line.split("|") for line in rows.splitlines()]
        self.assertEqual([(r[0], r[1]) for r in got], [("c", "0"), ("a", "1")])
        for block_id, _, created_at in got:
            self.assertEqual(created_at, created[block_id])

    def test_blocks_hash_is_sha256_of_the_block_list_json(self):
        ids = self.open_store()
        doc = document("doc", ids["workspaceId"], "Hash", [block("x", "é\n\"q\"\t/"), block("y", "中文")])
        stored = json.loads(devtool("store", "write-document", self.path, stdin=json.dumps(doc)).stdout)
        text = json.dumps(stored["blocks"], separators=(",", ":"), ensure_ascii=False)
        expected = hashlib.sha256(text.encode("utf-8")).hexdigest()
        self.assertEqual(devtool("store", "blocks-hash", self.path, "doc").stdout.strip(), expected)
        empty = document("empty", ids["workspaceId"], "Empty", [])
        devtool("store", "write-document", self.path, stdin=json.dumps(empty))
        self.assertEqual(devtool("store", "blocks-hash", self.path, "empty").stdout.strip(),
                         hashlib.sha256(b"[]").hexdigest())

    def test_timestamps_with_an_offset_read_as_utc(self):
        ids = self.open_store()
        con = sqlite3.connect(self.path)
        with con:
            con.execute("INSERT INTO documents (id, workspace_id, title, status_json, created_at, updated_at) "
                        "VALUES ('off', ?, 'Offset', '\"archived\"', '2025-03-01T16:15:30+08:00', "
                        "'2025-03-01T00:30:00.25-05:00')", (ids["workspaceId"],))
        con.close()
        doc = json.loads(devtool("store", "get-document", self.path, "off").stdout)
        self.assertEqual(doc["createdAt"], "2025-03-01T08:15:30Z")
        self.assertEqual(doc["updatedAt"], "2025-03-01T05:30:00.250Z")
        self.assertEqual(doc["status"], "archived")
        self.assertEqual(doc["blocks"], [])

    def test_a_missing_document_and_a_bad_block_list_are_refused(self):
        ids = self.open_store()
        missing = devtool("store", "get-document", self.path, "nope", check=False)
        self.assertEqual(missing.returncode, 1)
        self.assertEqual(missing.stderr.strip(), "document nope was not found")
        twice = document("dup", ids["workspaceId"], "Dup", [block("a", "A"), block("a", "B")])
        refused = devtool("store", "write-document", self.path, stdin=json.dumps(twice), check=False)
        self.assertEqual(refused.stderr.strip(), "invalid local content: block ID a appears more than once")
        self.assertEqual(cli(self.path, "SELECT count(*) FROM documents WHERE id = 'dup'").strip(), "0")


if __name__ == "__main__":
    unittest.main()
