#!/usr/bin/env python3
"""Drives the source tables and the cloud-mirror queue through the real
orvo-devtool (`store source ...`, `store mirror ...`) and reads them back with
references nobody here wrote: the sqlite3 CLI for the stored rows (and to
freeze a source for a task, or to break a chunk), Python's json for the
record's text, hashlib and struct for the chunk hash, uuid for the outbox ids.
Usage: source_store_check.py DEVTOOL"""

import hashlib
import json
import os
import re
import struct
import sys
import tempfile
import unittest
import uuid

import devtool_batch

DEVTOOL = sys.argv.pop(1) if len(sys.argv) > 1 else "build/tools/orvo-devtool"

NANOS = re.compile(r"^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{9}Z$")
MILLIS = re.compile(r"^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}Z$")
PENDING_KEYS = ["id", "workspaceId", "fileName", "mediaType", "format", "byteSize", "contentHash", "modifiedAt",
                "lifecycle", "parseStatus", "localPath", "chunkCount", "createdAt", "updatedAt"]
INTERRUPTED = "上次解析因应用退出而中断，请重试"
TOO_LARGE = "invalid local content: persisted source chunk exceeds local safety limits"


def field(data):
    return struct.pack(">Q", len(data)) + data


def lf(text):
    return text.replace("\r\n", "\n").replace("\r", "\n")


def chunk_hash(ordinal, heading, page, text):
    data = (field(struct.pack(">q", ordinal)) + field(lf(heading or "").encode()) +
            field(struct.pack(">q", page or 0)) + field(lf(text).encode()))
    return hashlib.sha256(data).hexdigest()


class SourceStoreCheck(unittest.TestCase):
    def setUp(self):
        self.dir = tempfile.TemporaryDirectory()
        self.path = os.path.join(self.dir.name, "workspace.sqlite3")

    def tearDown(self):
        self.dir.cleanup()

    def devtool(self, family, *args, stdin="", check=True):
        result = devtool_batch.checked(DEVTOOL, ["store", family, self.path, *args], stdin, check=check)
        return result

    def sql(self, statement):
        return devtool_batch.sqlite3_cli(self.path, statement).strip()

    def create(self, name, lifecycle="temporary", data="hello"):
        return json.loads(self.devtool("source", "create", name, lifecycle, stdin=data).stdout)

    def test_new_source_json_and_stored_times(self):
        out = self.devtool("source", "create", "笔记 \"1\".txt", "temporary", stdin="abc\r\n").stdout
        text = out.rstrip("\n")
        record = json.loads(text)
        self.assertEqual(list(record), PENDING_KEYS)
        self.assertEqual(json.dumps(record, separators=(",", ":"), ensure_ascii=False), text)
        self.assertEqual(record["contentHash"], hashlib.sha256(b"abc\r\n").hexdigest())
        self.assertEqual(record["byteSize"], 5)
        uuid_version = uuid.UUID(record["id"]).version
        self.assertEqual(uuid_version, 7)
        self.devtool("source", "store-chunks", record["id"], stdin="one\n\ntwo")
        self.devtool("source", "fail", record["id"], "  坏了  ")
        rows = self.sql("SELECT modified_at || ' ' || created_at || ' ' || updated_at FROM source_files")
        for stamp in rows.split():
            self.assertRegex(stamp, NANOS)
        self.assertEqual(self.sql("SELECT '[' || parse_error || ']' FROM source_files"), "[  坏了  ]")
        self.assertEqual(self.sql("SELECT lifecycle FROM source_files"), "temporary")
        library = self.create("lib", "workspace-knowledge")
        self.devtool("source", "store-chunks", library["id"], stdin="text")
        self.assertEqual(self.sql(f"SELECT lifecycle || ' ' || extraction_strategy FROM source_files "
                                  f"WHERE source_file_id = '{library['id']}'"),
                         "workspace_knowledge chunked_retrieval")

    def test_chunk_byte_bounds(self):
        source = self.create("big")
        self.devtool("source", "store-chunks", source["id"], stdin="small text")
        chunk = json.loads(self.devtool("source", "chunks", source["id"]).stdout)[0]
        self.sql(f"UPDATE source_chunks SET text = printf('%.*c', 4194305, 'x') WHERE chunk_id = '{chunk['id']}'")
        result = self.devtool("source", "chunks", source["id"], check=False)
        self.assertEqual(result.returncode, 1)
        self.assertEqual(result.stderr.strip(), TOO_LARGE)
        limit_hash = chunk_hash(0, None, None, "x" * 4194304)
        self.sql(f"UPDATE source_chunks SET text = printf('%.*c', 4194304, 'x'), content_hash = '{limit_hash}' "
                 f"WHERE chunk_id = '{chunk['id']}'")
        chunks = json.loads(self.devtool("source", "chunks", source["id"]).stdout)
        self.assertEqual(len(chunks[0]["text"].encode()), 4194304)
        self.assertEqual(chunks[0]["contentHash"], limit_hash)

    def freeze(self, task_id, source_id):
        self.sql("INSERT OR IGNORE INTO tasks (task_id, workspace_id, scope_json, scope_hash, entry_point, status, "
                 f"created_at, updated_at) SELECT '{task_id}', id, '{{}}', printf('%.*c', 64, '0'), 'workspace', "
                 "'running', 'now', 'now' FROM workspaces LIMIT 1")
        self.sql("INSERT INTO task_source_files (task_id, source_file_id, ordinal, frozen_content_hash, "
                 "frozen_chunk_count, frozen_chunk_set_hash, frozen_parse_status, usage_status, created_at) "
                 f"SELECT '{task_id}', source_file_id, 0, content_hash, chunk_count, chunk_set_hash, parse_status, "
                 f"'available', 'now' FROM source_files WHERE source_file_id = '{source_id}'")

    def test_frozen_sources_refuse_every_change_and_recovery(self):
        frozen = self.create("frozen")
        self.freeze("task-1", frozen["id"])
        before = self.sql(f"SELECT * FROM source_files WHERE source_file_id = '{frozen['id']}'")
        message = f"invalid local content: source file {frozen['id']} is frozen by task task-1"
        for args, stdin in [(["begin", frozen["id"]], ""), (["store-chunks", frozen["id"]], "text"),
                            (["fail", frozen["id"], "x"], "")]:
            with self.subTest(args=args):
                result = self.devtool("source", *args, stdin=stdin, check=False)
                self.assertEqual(result.returncode, 1)
                self.assertEqual(result.stderr.strip(), message)
        self.assertEqual(self.sql(f"SELECT * FROM source_files WHERE source_file_id = '{frozen['id']}'"), before)

        # Parses cut off by an exit: two unfrozen and one frozen, in "parsing".
        one, two = self.create("one"), self.create("two")
        self.sql("UPDATE source_files SET parse_status = 'parsing'")
        self.devtool("source", "list")  # any open recovers
        rows = self.sql("SELECT source_file_id || '|' || parse_status || '|' || ifnull(parse_error, '-') || '|' || "
                        "updated_at FROM source_files ORDER BY file_name").splitlines()
        by_id = {row.split("|")[0]: row.split("|")[1:] for row in rows}
        self.assertEqual(by_id[frozen["id"]][:2], ["parsing", "-"])
        self.assertEqual(by_id[one["id"]][:2], ["failed", INTERRUPTED])
        self.assertEqual(by_id[two["id"]][:2], ["failed", INTERRUPTED])
        self.assertEqual(by_id[one["id"]][2], by_id[two["id"]][2])
        self.assertRegex(by_id[one["id"]][2], NANOS)

    def test_mirror_times_and_outbox_ids(self):
        sources = [self.create(f"lib-{i}", "workspace-knowledge", data=f"data {i}") for i in range(3)]
        for source in sources:
            mirror = json.loads(self.devtool("mirror", "queue", source["id"], "org_1:a.b-c").stdout)
            self.assertEqual(list(mirror), ["sourceFileId", "workspaceId", "tenantId", "cloudDocumentId",
                                            "contentHash", "state", "cloudContentVersion", "lastErrorCode",
                                            "lastErrorMessage", "createdAt", "updatedAt"])
            self.assertIsNone(mirror["cloudDocumentId"])
        work = json.loads(self.devtool("mirror", "claim").stdout)
        self.assertEqual(work["mirror"]["state"], "uploading")
        self.devtool("mirror", "complete-upload", work["outboxId"], work["mirror"]["sourceFileId"], "doc-1", "3")
        self.devtool("mirror", "fail-claimed", "NETWORK", "网络不可用")
        for tenant in ["o" * 201, "org/1", "org 1"]:
            result = self.devtool("mirror", "queue", sources[2]["id"], tenant, check=False)
            self.assertEqual(result.stderr.strip(), "invalid local content: invalid Cloud organization id")
        ids = self.sql("SELECT outbox_id FROM cloud_mirror_outbox").split()
        self.assertEqual(len(ids), 3)
        for outbox_id in ids:
            self.assertTrue(outbox_id.startswith("cmob_"))
            self.assertEqual(uuid.UUID(outbox_id[5:]).version, 7)
            self.assertEqual(str(uuid.UUID(outbox_id[5:])), outbox_id[5:])
        stamps = self.sql("SELECT created_at || ' ' || updated_at FROM source_cloud_mirrors UNION ALL "
                          "SELECT created_at || ' ' || updated_at || ' ' || ifnull(next_attempt_at, created_at) "
                          "FROM cloud_mirror_outbox").split()
        self.assertEqual(len(stamps), 15)
        for stamp in stamps:
            self.assertRegex(stamp, MILLIS)
        self.assertEqual(self.sql("SELECT group_concat(status, ',') FROM (SELECT status FROM cloud_mirror_outbox "
                                  "ORDER BY created_at, outbox_id)"), "completed,failed,pending")


if __name__ == "__main__":
    unittest.main()
