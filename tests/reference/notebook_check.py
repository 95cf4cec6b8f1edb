#!/usr/bin/env python3
"""Checks the store's notebooks and start-up data with tools nobody here
wrote: the notebook mutation records written by `orvo-devtool store` are read
back by the sqlite3 CLI through SQLite's own JSON functions and by Python's
json and datetime, and `store bootstrap` is compared with what the sqlite3 CLI
reads from the same file. Usage: notebook_check.py DEVTOOL"""

import datetime
import json
import os
import sys
import tempfile
import unittest

import devtool_batch

DEVTOOL = sys.argv.pop(1) if len(sys.argv) > 1 else "build/tools/orvo-devtool"


def devtool(*args, stdin="", check=True):
    return devtool_batch.checked(DEVTOOL, args, stdin, check)


def cli(path, sql):
    return [line.split("|") for line in devtool_batch.sqlite3_cli(path, sql).splitlines()]


def instant(text):
    """An RFC 3339 UTC text as (seconds, nanoseconds), exact to the nanosecond."""
    assert text.endswith("Z"), text
    main, _, fraction = text[:-1].partition(".")
    seconds = datetime.datetime.fromisoformat(main).replace(tzinfo=datetime.timezone.utc).timestamp()
    return int(seconds), int((fraction + "000000000")[:9])


def block(block_id, content):
    body = {"kind": "paragraph", "content": content, "properties": {}}
    content_hash = devtool("hash-block", stdin=json.dumps(body)).stdout.strip()
    return {"id": block_id, "kind": "paragraph", "content": content, "properties": {}, "version": 1,
            "contentHash": content_hash}


class NotebookCheck(unittest.TestCase):
    def setUp(self):
        self.dir = tempfile.TemporaryDirectory()
        self.path = os.path.join(self.dir.name, "workspace.sqlite3")
        self.ids = json.loads(devtool("store", "open", self.path).stdout)
        for i, doc_id in enumerate(["c", "a", "b"]):
            doc = {"id": doc_id, "workspaceId": self.ids["workspaceId"], "title": doc_id.upper(), "revision": 0,
                   "status": "active", "isFavorite": False, "blocks": [block(doc_id + "1", "text")],
                   "createdAt": "2025-03-01T08:15:30Z", "updatedAt": f"2025-03-01T08:15:3{i}Z"}
            devtool("store", "write-document", self.path, stdin=json.dumps(doc))

    def tearDown(self):
        self.dir.cleanup()

    def test_mutation_records_read_through_sqlite_json_functions(self):
        created = json.loads(devtool("store", "create-notebook", self.path, "  Plans  ").stdout)
        self.assertEqual(created["name"], "Plans")
        renamed = json.loads(devtool("store", "rename-notebook", self.path, created["id"], "Projects").stdout)
        moved = json.loads(devtool("store", "move-documents", self.path, created["id"], "c", "a", "b").stdout)
        self.assertEqual([d["id"] for d in moved["documents"]], ["a", "b", "c"])
        self.assertEqual({d["notebookId"] for d in moved["documents"]}, {created["id"]})
        out = json.loads(devtool("store", "move-documents", self.path, "-", "b").stdout)
        self.assertNotIn("notebookId", out["documents"][0])
        deleted = json.loads(devtool("store", "delete-notebook", self.path, created["id"]).stdout)
        self.assertEqual(deleted["affectedDocumentCount"], 2)
        self.assertEqual(deleted["notebook"]["deletedAt"], deleted["notebook"]["updatedAt"])

        rows = cli(self.path,
                   "SELECT json_extract(payload_json, '$.operation.kind'), "
                   "ifnull(json_extract(payload_json, '$.operation.notebook.id'), '-'), "
                   "ifnull(json_extract(payload_json, '$.operation.documentIds'), '-'), "
                   "json_type(payload_json, '$.operation.notebookId'), sync_status, "
                   "workspace_id = json_extract(payload_json, '$.workspaceId'), "
                   "device_id = json_extract(payload_json, '$.deviceId'), "
                   "mutation_id = json_extract(payload_json, '$.mutationId'), "
                   "json_extract(payload_json, '$.schemaVersion') "
                   "FROM notebook_mutations ORDER BY created_at, rowid")
        nb = created["id"]
        self.assertEqual(rows, [
            ["create", nb, "-", "", "local", "1", "1", "1", "1"],
            ["rename", nb, "-", "", "local", "1", "1", "1", "1"],
            ["moveDocuments", "-", '["a","b","c"]', "text", "local", "1", "1", "1", "1"],
            ["moveDocuments", "-", '["b"]', "null", "local", "1", "1", "1", "1"],
            ["delete", nb, "-", "", "local", "1", "1", "1", "1"],
        ])

        payloads = cli(self.path, "SELECT payload_json, created_at FROM notebook_mutations ORDER BY created_at, rowid")
        for (payload, created_at), expected in zip(payloads, [created, renamed, None, None, deleted["notebook"]]):
            record = json.loads(payload, object_pairs_hook=lambda pairs: pairs)
            self.assertEqual([k for k, _ in record],
                             ["schemaVersion", "mutationId", "workspaceId", "deviceId", "createdAt", "operation"])
            record = json.loads(payload)
            self.assertEqual(payload, json.dumps(record, separators=(",", ":"), ensure_ascii=False))
            self.assertRegex(created_at, r"^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{9}Z$")
            self.assertEqual(instant(record["createdAt"]), instant(created_at))
            self.assertRegex(record["createdAt"], r"^[^.]*(\.(\d{3}|\d{6}|\d{9}))?Z$")
            self.assertEqual(record["deviceId"], self.ids["deviceId"])
            if expected is not None:
                self.assertEqual(record["operation"]["notebook"], expected)
                self.assertEqual(record["operation"]["notebook"]["updatedAt"], record["createdAt"])
            else:
                self.assertEqual(record["operation"]["movedAt"], record["createdAt"])

    def test_bootstrap_matches_the_database(self):
        devtool("store", "create-notebook", self.path, "beta")
        devtool("store", "create-notebook", self.path, "Alpha")
        data = json.loads(devtool("store", "bootstrap", self.path).stdout, object_pairs_hook=dict)
        self.assertEqual(list(data), ["workspace", "device", "notebooks", "documents", "lirraDocumentIds",
                                      "unreadLirraDocumentIds", "sharedDocumentIds", "activeDocument",
                                      "inboxDocumentId", "keptCopies"])
        self.assertEqual([data["workspace"]["id"], data["workspace"]["name"]],
                         cli(self.path, "SELECT id, name FROM workspaces WHERE is_default = 1")[0])
        self.assertEqual([data["device"]["id"], data["device"]["name"]],
                         cli(self.path, "SELECT id, name FROM devices WHERE is_default = 1")[0])
        self.assertEqual([[n["id"], n["name"]] for n in data["notebooks"]],
                         cli(self.path, "SELECT id, name FROM notebooks WHERE deleted_at IS NULL "
                                        "ORDER BY name COLLATE NOCASE, id"))
        self.assertEqual([d["id"] for d in data["documents"]],
                         [r[0] for r in cli(self.path, "SELECT id FROM documents "
                                                       "ORDER BY is_favorite DESC, updated_at DESC, id")])
        self.assertEqual(data["inboxDocumentId"], self.ids["inboxDocumentId"])
        self.assertEqual(data["activeDocument"]["id"], self.ids["inboxDocumentId"])
        self.assertEqual(data["lirraDocumentIds"], [])
        self.assertEqual(data["sharedDocumentIds"], [])

    def test_refusals_leave_no_record(self):
        for args, message in [
            (("create-notebook", "x" * 201), "invalid local content: notebook name exceeds the supported limit"),
            (("rename-notebook", "nope", "Name"), "notebook nope was not found"),
            (("move-documents", "-", "a", "a"), "invalid local content: document IDs must be unique within a "
                                                 "notebook move"),
            (("move-documents", "-", "zz"), "document zz was not found"),
        ]:
            result = devtool("store", args[0], self.path, *args[1:], check=False)
            self.assertEqual(result.returncode, 1)
            self.assertEqual(result.stderr.strip(), message)
        self.assertEqual(cli(self.path, "SELECT count(*) FROM notebook_mutations"), [["0"]])


if __name__ == "__main__":
    unittest.main()
