#!/usr/bin/env python3
"""Checks the store's sync outbox with tools nobody here wrote: staging driven
by `orvo-devtool store sync-stage` is read back with the sqlite3 CLI, the
readiness query pasted into the sqlite3 shell with the same time literal
picks the same items as the store, every queued payload is read by Python's
json, and the workspace export is reproduced by `jq -c .`.
Usage: sync_check.py DEVTOOL"""

import datetime
import json
import os
import subprocess
import sys
import tempfile
import unittest

import devtool_batch

DEVTOOL = sys.argv.pop(1) if len(sys.argv) > 1 else "build/tools/orvo-devtool"

READY_SQL = ("SELECT outbox_id,workspace_id,object_kind,object_id,device_sequence,payload_json,attempt_count "
             "FROM sync_outbox AS item WHERE item.status IN ('pending','failed') AND (item.next_attempt_at IS NULL "
             "OR item.next_attempt_at<=?1) AND NOT EXISTS(SELECT 1 FROM sync_outbox AS blocker WHERE "
             "blocker.status='failed' AND blocker.next_attempt_at>?1 AND blocker.device_sequence<"
             "item.device_sequence) ORDER BY item.device_sequence LIMIT ?2")


def devtool(*args, stdin="", check=True):
    return devtool_batch.checked(DEVTOOL, args, stdin, check)


def cli(path, sql):
    return [line.split("|") for line in devtool_batch.sqlite3_cli(path, sql).splitlines()]


def sql_text(text):
    return "'" + text.replace("'", "''") + "'"


def block(block_id, content):
    body = {"kind": "paragraph", "content": content, "properties": {}}
    content_hash = devtool("hash-block", stdin=json.dumps(body)).stdout.strip()
    return {"id": block_id, "kind": "paragraph", "content": content, "properties": {}, "version": 1,
            "contentHash": content_hash}


class SyncCheck(unittest.TestCase):
    def setUp(self):
        self.dir = tempfile.TemporaryDirectory()
        self.path = os.path.join(self.dir.name, "workspace.sqlite3")
        self.ids = json.loads(devtool("store", "open", self.path).stdout)

    def tearDown(self):
        self.assertEqual(cli(self.path, "PRAGMA integrity_check"), [["ok"]])
        for (payload,) in cli(self.path, "SELECT json_quote(payload_json) FROM sync_outbox"):
            json.loads(json.loads(payload))
        self.dir.cleanup()

    def add_documents(self, names):
        for i, doc_id in enumerate(names):
            doc = {"id": doc_id, "workspaceId": self.ids["workspaceId"], "title": doc_id.upper(), "revision": 0,
                   "status": "active", "isFavorite": False, "blocks": [block(doc_id + "1", "text")],
                   "createdAt": f"2025-03-01T08:15:3{i}Z", "updatedAt": f"2025-03-01T08:15:3{i}Z"}
            devtool("store", "write-document", self.path, stdin=json.dumps(doc))

    def stage(self, limit):
        lines = devtool("store", "sync-stage", self.path, str(limit)).stdout.splitlines()
        return [json.loads(line) for line in lines]

    def test_staging_order_across_calls(self):
        self.add_documents(["a", "b", "c", "d"])
        first = json.loads(devtool("store", "create-notebook", self.path, "First").stdout)
        second = json.loads(devtool("store", "create-notebook", self.path, "Second").stdout)
        cli(self.path, "UPDATE notebook_mutations SET sync_status='synced'")
        devtool("store", "rename-notebook", self.path, first["id"], "First renamed")
        devtool("store", "rename-notebook", self.path, second["id"], "Second renamed")
        devtool("store", "move-documents", self.path, first["id"], "a")
        before = json.loads(devtool("store", "sync-progress", self.path).stdout)
        self.assertEqual(before, {"next_device_sequence": 1, "last_pulled_server_seq": 0,
                                  "last_acked_server_seq": 0})

        items = self.stage(3)
        self.assertEqual(cli(self.path, "SELECT object_kind,device_sequence FROM sync_outbox ORDER BY 2"),
                         [["notebook", "1"], ["notebook", "2"], ["snapshot", "3"]])
        self.assertEqual(cli(self.path, "SELECT object_id FROM sync_outbox WHERE device_sequence=3"),
                         [[self.ids["inboxDocumentId"]]])
        self.assertEqual(json.loads(devtool("store", "sync-progress", self.path).stdout)["next_device_sequence"], 4)
        self.assertEqual([i["device_sequence"] for i in items], [1, 2, 3])
        self.assertEqual(list(items[2]), ["outbox_id", "workspace_id", "object_kind", "object_id",
                                          "device_sequence", "payload_json", "attempt_count"])
        stored = json.loads(cli(self.path, "SELECT json_quote(payload_json) FROM sync_outbox WHERE "
                                           "device_sequence=3")[0][0])
        self.assertEqual(list(json.loads(stored)), ["snapshot", "isInbox"])
        self.assertEqual(json.loads(stored), items[2]["payload_json"])
        self.assertIs(items[2]["payload_json"]["isInbox"], True)

        self.stage(3)
        self.stage(3)
        self.assertEqual(cli(self.path, "SELECT object_kind,device_sequence FROM sync_outbox ORDER BY 2")[3:],
                         [["snapshot", "4"], ["snapshot", "5"], ["snapshot", "6"], ["snapshot", "7"],
                          ["notebook", "8"]])
        self.assertEqual(cli(self.path, "SELECT json_extract(payload_json,'$.operation.kind') FROM sync_outbox "
                                        "WHERE device_sequence=8"), [["moveDocuments"]])
        for (created, updated) in cli(self.path, "SELECT created_at, updated_at FROM sync_outbox"):
            self.assertRegex(created, r"^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}Z$")
            self.assertEqual(created, updated)
        self.assertRegex(cli(self.path, "SELECT updated_at FROM sync_device_state")[0][0],
                         r"^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}Z$")

    def test_readiness_matches_the_sqlite3_shell(self):
        cli(self.path, "UPDATE documents SET sync_status='synced'")
        past, future = "2000-01-01T00:00:00.000Z", "2999-01-01T00:00:00.000Z"
        cases = [
            ("failed", future, []),
            ("failed", past, [1, 2]),
            ("uploading", None, [2]),
            ("pending", future, [2]),
            ("failed", None, [1, 2]),
        ]
        for status, retry, expected in cases:
            with self.subTest(status=status, retry=retry):
                cli(self.path, "DELETE FROM sync_outbox")
                for seq, (item_status, item_retry) in enumerate([(status, retry), ("pending", None)], start=1):
                    cli(self.path,
                        "INSERT INTO sync_outbox(outbox_id,workspace_id,object_kind,object_id,device_sequence,"
                        "payload_json,status,next_attempt_at,created_at,updated_at) VALUES("
                        f"'o{seq}',{sql_text(self.ids['workspaceId'])},'changeset','c{seq}',{seq},'{{}}',"
                        f"'{item_status}',{sql_text(item_retry) if item_retry else 'NULL'},'{past}','{past}')")
                now = datetime.datetime.now(datetime.timezone.utc).strftime("%Y-%m-%dT%H:%M:%S.%f")[:-3] + "Z"
                shell = cli(self.path, READY_SQL.replace("?1", sql_text(now)).replace("?2", "100"))
                staged = self.stage(100)
                self.assertEqual([int(row[4]) for row in shell], expected)
                self.assertEqual([item["object_id"] for item in staged], [row[3] for row in shell])

    def test_workspace_snapshot_is_its_own_jq_form(self):
        self.add_documents(["a"])
        nb = json.loads(devtool("store", "create-notebook", self.path, "Gone").stdout)
        devtool("store", "delete-notebook", self.path, nb["id"])
        text = devtool("store", "sync-workspace-snapshot", self.path).stdout
        jq = subprocess.run(["jq", "-c", "."], input=text, capture_output=True, text=True, check=True)
        self.assertEqual(jq.stdout, text)
        record = json.loads(text)
        self.assertEqual(list(record), ["schemaVersion", "sourceWorkspaceId", "inboxDocumentId", "notebooks",
                                        "documents"])
        self.assertEqual(record["schemaVersion"], 2)
        self.assertEqual(record["inboxDocumentId"], self.ids["inboxDocumentId"])
        self.assertEqual([n["id"] for n in record["notebooks"]], [nb["id"]])
        self.assertIn("deletedAt", record["notebooks"][0])
        self.assertEqual([d["id"] for d in record["documents"]],
                         [r[0] for r in cli(self.path, "SELECT id FROM documents "
                                                       "ORDER BY is_favorite DESC, updated_at DESC, id")])

    def test_purge_record_json(self):
        def record(text, kind="purge-document"):
            return devtool("sync-record", kind, stdin=text, check=False)

        base = {"schemaVersion": 1, "purgeId": "p1", "documentId": "d1", "purgedAt": "2025-03-01T16:30:00+08:00"}
        written = record(json.dumps(base)).stdout
        self.assertEqual(list(json.loads(written)), ["schemaVersion", "purgeId", "documentId", "purgedAt"])
        self.assertEqual(json.loads(written)["purgedAt"], "2025-03-01T08:30:00Z")
        self.assertEqual(written.strip(), json.dumps(json.loads(written), separators=(",", ":")))
        for given, expected in [("2025-03-01T08:30:00.12Z", "2025-03-01T08:30:00.120Z"),
                                ("2025-03-01T08:30:00.000Z", "2025-03-01T08:30:00Z"),
                                ("2025-03-01T08:30:00.1234567Z", "2025-03-01T08:30:00.123456700Z")]:
            out = json.loads(record(json.dumps(dict(base, purgedAt=given))).stdout)
            self.assertEqual(out["purgedAt"], expected)
        self.assertEqual(record('[1,"p1","d1","2025-03-01T08:30:00Z"]').returncode, 0)
        refused = ['[1,"p1","d1"]',
                   json.dumps(dict(base, extra=1)),
                   '{"schemaVersion":1,"schemaVersion":1,"purgeId":"p1","documentId":"d1",'
                   '"purgedAt":"2025-03-01T08:30:00Z"}']
        for text in refused:
            with self.subTest(text=text):
                self.assertNotEqual(record(text).returncode, 0)
        newer = json.dumps(dict(base, schemaVersion=2))
        self.assertEqual(record(newer).returncode, 0)
        checked = record(newer, "purge-document-checked")
        self.assertNotEqual(checked.returncode, 0)
        self.assertIn("unsupported purge schema", checked.stderr)

    def test_pulled_snapshot_refuses_a_numeric_inbox_flag(self):
        items = self.stage(1)
        stored = json.loads(json.loads(cli(self.path, "SELECT json_quote(payload_json) FROM sync_outbox")[0][0]))
        self.assertEqual(devtool("sync-record", "pulled-document-snapshot", stdin=json.dumps(stored)).stdout.strip(),
                         json.dumps(stored, separators=(",", ":"), ensure_ascii=False))
        self.assertEqual(stored, items[0]["payload_json"])
        for bad in [dict(stored, isInbox=0), dict(stored, extra=True), {"snapshot": stored["snapshot"]}]:
            result = devtool("sync-record", "pulled-document-snapshot", stdin=json.dumps(bad), check=False)
            self.assertNotEqual(result.returncode, 0)

    def test_receipts_and_cursor(self):
        def pull(change_id, seq, device="dev-a"):
            return devtool("store", "sync-pull-receipt", self.path, change_id, str(seq), device, check=False)

        def cursor():
            return json.loads(devtool("store", "sync-progress", self.path).stdout)["last_pulled_server_seq"]

        self.assertEqual(cursor(), 0)
        steps = [("c1", 1, "dev-a", None, 1),
                 ("c3", 3, "dev-a", "pulled sync sequence contains a gap", 1),
                 ("c1", 1, "dev-a", None, 1),
                 ("c1", 2, "dev-a", "sync receipt collision", 1),
                 ("c2", 2, "dev-b", None, 2)]
        for change_id, seq, device, error, after in steps:
            with self.subTest(change=change_id, seq=seq, device=device):
                result = pull(change_id, seq, device)
                if error is None:
                    self.assertEqual(result.returncode, 0, result.stderr)
                else:
                    self.assertNotEqual(result.returncode, 0)
                    self.assertIn(error, result.stderr)
                self.assertEqual(cursor(), after)
        self.assertEqual(cli(self.path, "SELECT change_id, server_seq, source_device_id FROM sync_receipts "
                                        "ORDER BY server_seq"), [["c1", "1", "dev-a"], ["c2", "2", "dev-b"]])
        for (applied_at,) in cli(self.path, "SELECT applied_at FROM sync_receipts"):
            self.assertRegex(applied_at, r"^[0-9]{4}-..-..T..:..:..\.[0-9]{3}Z$")
        self.assertEqual(cli(self.path, "SELECT name, is_default, sync_status FROM devices WHERE id IN "
                                        "('dev-a','dev-b') ORDER BY id"),
                         [["Synced Device", "0", "synced"], ["Synced Device", "0", "synced"]])
        ack = devtool("store", "sync-acknowledge", self.path, "2")
        self.assertEqual(json.loads(ack.stdout)["last_acked_server_seq"], 2)
        refused = devtool("store", "sync-acknowledge", self.path, "3", check=False)
        self.assertIn("sync acknowledgement is outside the pulled range", refused.stderr)
        cli(self.path, "UPDATE sync_device_state SET last_pulled_server_seq=9223372036854775807")
        self.assertEqual(pull("c9", 9223372036854775807).returncode, 0)
        self.assertEqual(cursor(), 9223372036854775807)

    def test_bad_limit_is_refused(self):
        for limit in ["0", "1001"]:
            result = devtool("store", "sync-stage", self.path, limit, check=False)
            self.assertNotEqual(result.returncode, 0)
            self.assertIn("invalid outbox stage limit", result.stderr)
        self.assertEqual(cli(self.path, "SELECT count(*) FROM sync_device_state"), [["0"]])


if __name__ == "__main__":
    unittest.main()
