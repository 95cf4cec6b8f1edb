#!/usr/bin/env python3
"""Drives pulled change sets, document snapshots, notebook mutations and
purges, local purges and the public-share operations through the real
orvo-devtool (`store sync-pull-change`, `sync-pull-snapshot`,
`sync-pull-notebook`, `sync-pull-purge`, `purge-documents`, `share`) and
checks what the store kept with tools nobody here wrote: the sqlite3 CLI
reads receipts, the pulled cursor, conflict records, tombstones and share
rows, and dumps the file around a refused apply; sha256sum derives the
conflict copy's id.
Usage: sync_apply_check.py DEVTOOL"""

import json
import os
import subprocess
import sys
import tempfile
import unittest
import uuid

import devtool_batch

DEVTOOL = sys.argv.pop(1) if len(sys.argv) > 1 else "build/tools/orvo-devtool"
REMOTE = "dev-remote"


def devtool(*args, stdin="", check=True):
    return devtool_batch.checked(DEVTOOL, args, stdin, check)


def cli(path, sql):
    return devtool_batch.sqlite3_cli(path, sql).strip()


def content_hash(text):
    body = {"kind": "paragraph", "content": text, "properties": {}}
    return devtool("hash-block", stdin=json.dumps(body)).stdout.strip()


def sync_id(label, first, second):
    shell = f"printf '{label}\\0%s\\0{second}' \"$1\" | sha256sum | cut -c1-64"
    digest = subprocess.run(["sh", "-c", shell, "sh", first], capture_output=True, text=True, check=True)
    return f"sync-{label}-{digest.stdout.strip()}"


class PulledChangeCheck(unittest.TestCase):
    def setUp(self):
        self.dir = tempfile.TemporaryDirectory()
        self.path = os.path.join(self.dir.name, "workspace.sqlite3")
        opened = json.loads(devtool("store", "open", self.path).stdout)
        self.workspace = opened["workspaceId"]
        self.doc_id = str(uuid.uuid4())
        blocks = [{"id": f"b{i}", "kind": "paragraph", "content": f"p{i}", "properties": {}, "version": 1,
                   "contentHash": content_hash(f"p{i}")} for i in range(2)]
        document = {"id": self.doc_id, "workspaceId": self.workspace, "title": "Plan", "revision": 0,
                    "status": "active", "isFavorite": False, "blocks": blocks,
                    "createdAt": "2025-03-01T08:15:30Z", "updatedAt": "2025-03-01T08:15:30Z"}
        self.document = json.loads(devtool("store", "write-document", self.path, stdin=json.dumps(document)).stdout)

    def tearDown(self):
        self.assertEqual(cli(self.path, "PRAGMA integrity_check"), "ok")
        self.assertEqual(cli(self.path, "PRAGMA foreign_key_check"), "")
        self.dir.cleanup()

    def change(self, base_revision=None, text="remote"):
        block = self.document["blocks"][0]
        return {"id": str(uuid.uuid4()), "workspaceId": "sender-workspace", "documentId": self.doc_id,
                "deviceId": REMOTE,
                "baseRevision": self.document["revision"] if base_revision is None else base_revision,
                "actor": "human",
                "operations": [{"operation": "replace_block", "block_id": block["id"],
                                "expected_hash": block["contentHash"],
                                "replacement": {"kind": "paragraph", "content": text, "properties": {}}}],
                "createdAt": "2025-03-01T09:00:00.250Z"}

    def pull(self, change, seq, device=REMOTE, check=True):
        return devtool("store", "sync-pull-change", self.path, str(seq), device, stdin=json.dumps(change),
                       check=check)

    def test_refusals_leave_the_file_as_it_was(self):
        before = cli(self.path, ".dump")
        cases = [("device-id mismatch", self.change(), 1, "dev-other", "pulled ChangeSet metadata is invalid"),
                 ("seq 0", self.change(), 0, REMOTE, "pulled ChangeSet metadata is invalid"),
                 ("a gap", self.change(), 2, REMOTE, "pulled sync sequence contains a gap")]
        for name, change, seq, device, error in cases:
            with self.subTest(name):
                result = self.pull(change, seq, device, check=False)
                self.assertNotEqual(result.returncode, 0)
                self.assertIn(error, result.stderr)
        self.assertEqual(cli(self.path, ".dump"), before)

    def test_a_trigger_raising_inside_the_apply_leaves_the_dump_unchanged(self):
        cli(self.path, "CREATE TRIGGER refuse BEFORE INSERT ON sync_receipts BEGIN SELECT RAISE(ABORT,'no'); END")
        before = cli(self.path, ".dump")
        self.assertNotEqual(self.pull(self.change(), 1, check=False).returncode, 0)
        self.assertEqual(cli(self.path, ".dump"), before)

    def test_applied_then_replayed(self):
        change = self.change()
        self.assertEqual(json.loads(self.pull(change, 1).stdout)["status"], "applied")
        self.assertEqual(json.loads(self.pull(change, 1).stdout)["status"], "replayed")
        self.assertEqual(cli(self.path, "SELECT change_id||'|'||server_seq||'|'||source_device_id FROM sync_receipts"),
                         f"{change['id']}|1|{REMOTE}")
        self.assertEqual(cli(self.path, "SELECT last_pulled_server_seq FROM sync_device_state"), "1")
        self.assertEqual(cli(self.path, "SELECT sync_status FROM changesets"), "synced")

    def test_a_stale_base_revision_becomes_a_copy(self):
        local_rows = cli(self.path, f"SELECT * FROM blocks WHERE document_id='{self.doc_id}'")
        change = self.change(base_revision=5)
        answer = json.loads(self.pull(change, 1).stdout)
        copy_id = sync_id("conflict-document", change["id"], "document")
        self.assertEqual(answer, {"status": "applied", "documentId": copy_id})
        self.assertEqual(cli(self.path, f"SELECT * FROM blocks WHERE document_id='{self.doc_id}'"), local_rows)
        self.assertEqual(cli(self.path, "SELECT status, created_at=resolved_at FROM sync_conflicts"), "resolved_copy|1")
        self.assertEqual(cli(self.path, "SELECT conflict_id||'|'||reason FROM sync_conflicts"),
                         sync_id("conflict", change["id"], "record") + "|remote_revision_conflict")
        first_block = cli(self.path, f"SELECT id FROM blocks WHERE document_id='{copy_id}' ORDER BY position LIMIT 1")
        self.assertEqual(first_block, sync_id("conflict-block", change["id"], "base:b0"))
        self.assertEqual(cli(self.path, "SELECT last_pulled_server_seq FROM sync_device_state"), "1")
        # A replay answers the same copy with one row.
        self.assertEqual(json.loads(self.pull(change, 1).stdout)["documentId"], copy_id)
        self.assertEqual(cli(self.path, "SELECT count(*) FROM sync_conflicts"), "1")
        # Another payload under the same id and sequence is refused.
        other = dict(change, createdAt="2025-03-01T10:00:00Z")
        self.assertIn(f"change ID {change['id']} was already used with a different payload",
                      self.pull(other, 1, check=False).stderr)


class PurgeCheck(unittest.TestCase):
    """purge-documents and sync-pull-purge, read back with the sqlite3 CLI."""

    def setUp(self):
        self.dir = tempfile.TemporaryDirectory()
        self.path = os.path.join(self.dir.name, "workspace.sqlite3")
        opened = json.loads(devtool("store", "open", self.path).stdout)
        self.workspace, self.device = opened["workspaceId"], opened["deviceId"]

    def tearDown(self):
        self.assertEqual(cli(self.path, "PRAGMA integrity_check"), "ok")
        self.assertEqual(cli(self.path, "PRAGMA foreign_key_check"), "")
        self.dir.cleanup()

    def document(self, title, trashed=True, blocks=1):
        doc_id = str(uuid.uuid4())
        texts = [title, "second"][:blocks]
        blocks = [{"id": f"{doc_id}-b{i}", "kind": "paragraph", "content": text, "properties": {}, "version": 1,
                   "contentHash": content_hash(text)} for i, text in enumerate(texts)]
        document = {"id": doc_id, "workspaceId": self.workspace, "title": title, "revision": 0,
                    "status": "active", "isFavorite": False, "blocks": blocks,
                    "createdAt": "2025-03-01T08:15:30Z", "updatedAt": "2025-03-01T08:15:30Z"}
        devtool("store", "write-document", self.path, stdin=json.dumps(document))
        if trashed:
            cli(self.path, f"UPDATE documents SET status_json='\"deleted\"' WHERE id='{doc_id}'")
        return doc_id

    def pull(self, purge, seq, check=True):
        return devtool("store", "sync-pull-purge", self.path, str(seq), REMOTE, stdin=json.dumps(purge), check=check)

    def test_a_batch_takes_consecutive_device_sequences(self):
        ids = [self.document(title) for title in ("A", "B", "C")]
        cli(self.path, "INSERT INTO sync_device_state(singleton_id,next_device_sequence,updated_at) VALUES(1,7,'x') "
                       "ON CONFLICT(singleton_id) DO UPDATE SET next_device_sequence=7")
        purged = json.loads(devtool("store", "purge-documents", self.path, *ids).stdout)
        self.assertEqual([purge["documentId"] for purge in purged], ids)
        sequences = [cli(self.path, f"SELECT object_kind||':'||device_sequence FROM sync_outbox "
                                    f"WHERE object_id='{purge['purgeId']}'") for purge in purged]
        self.assertEqual(sequences, ["tombstone:7", "tombstone:8", "tombstone:9"])
        self.assertEqual(cli(self.path, "SELECT next_device_sequence FROM sync_device_state"), "10")
        self.assertEqual(cli(self.path, "SELECT group_concat(sync_status||':'||ifnull(server_seq,'-')) "
                                        "FROM purged_documents"), "local:-,local:-,local:-")
        self.assertEqual(cli(self.path, "SELECT count(*) FROM documents WHERE id IN ('%s')" % "','".join(ids)), "0")

    def test_an_active_second_document_refuses_the_whole_batch(self):
        first = self.document("First")
        active = self.document("Active", trashed=False)
        before = cli(self.path, ".dump")
        result = devtool("store", "purge-documents", self.path, first, active, check=False)
        self.assertNotEqual(result.returncode, 0)
        self.assertIn(f"document {active} is not eligible for permanent deletion", result.stderr)
        self.assertEqual(cli(self.path, ".dump"), before)
        self.assertEqual(cli(self.path, f"SELECT count(*) FROM documents WHERE id='{first}'"), "1")

    def test_a_pulled_purge_applied_twice_changes_nothing(self):
        doc_id = self.document("Doomed")
        purge = {"schemaVersion": 1, "purgeId": "purge-1", "documentId": doc_id,
                 "purgedAt": "2025-03-01T08:16:40.005Z"}
        self.assertEqual(json.loads(self.pull(purge, 1).stdout), {"purged": True})
        self.assertEqual(cli(self.path, "SELECT document_id||':'||purge_id||':'||server_seq||':'||sync_status||':'||"
                                        "purged_at FROM purged_documents"),
                         f"{doc_id}:purge-1:1:synced:2025-03-01T08:16:40.005Z")
        self.assertEqual(cli(self.path, "SELECT change_id||'|'||server_seq||'|'||source_device_id FROM sync_receipts"),
                         f"purge-1|1|{REMOTE}")
        self.assertEqual(cli(self.path, "SELECT last_pulled_server_seq FROM sync_device_state"), "1")
        self.assertEqual(cli(self.path, f"SELECT count(*) FROM documents WHERE id='{doc_id}'"), "0")
        after = cli(self.path, ".dump")
        self.assertEqual(json.loads(self.pull(purge, 1).stdout), {"purged": True})
        self.assertEqual(cli(self.path, ".dump"), after)

    def test_a_pulled_purge_over_a_local_purge_not_yet_uploaded(self):
        doc_id = self.document("Doomed")
        local = json.loads(devtool("store", "purge-documents", self.path, doc_id).stdout)[0]
        purge = {"schemaVersion": 1, "purgeId": "remote-purge", "documentId": doc_id,
                 "purgedAt": "2025-03-01T08:16:40.005Z"}
        self.pull(purge, 1)
        self.assertEqual(cli(self.path, "SELECT document_id||':'||purge_id||':'||server_seq||':'||sync_status "
                                        "FROM purged_documents"), f"{doc_id}:{local['purgeId']}:1:synced")
        self.assertEqual(cli(self.path, "SELECT count(*) FROM sync_outbox WHERE object_kind='tombstone'"), "0")

    def test_a_pulled_purge_of_a_shared_document_keeps_a_pending_operation(self):
        pending, bare = self.document("Pending"), self.document("Bare")
        for doc_id in (pending, bare):
            cli(self.path, "INSERT INTO document_shares(document_id,workspace_id,share_id,share_url,"
                           "published_revision,published_at,status,updated_at) "
                           f"VALUES('{doc_id}','{self.workspace}','share-{doc_id}',"
                           f"'https://s/{doc_id}',1,'2025-01-01T00:00:00.000Z','active','2025-01-01T00:00:00.000Z')")
        cli(self.path, "INSERT INTO pending_share_revokes(document_id,workspace_id,created_at,updated_at,"
                       "operation_kind,expected_generation,operation_id) VALUES("
                       f"'{pending}','{self.workspace}','2025-01-01T00:00:00.000Z','2025-01-01T00:00:00.000Z',"
                       "'revoke',1,'op-1')")
        for seq, doc_id in ((1, pending), (2, bare)):
            self.pull({"schemaVersion": 1, "purgeId": f"p{seq}", "documentId": doc_id,
                       "purgedAt": "2025-03-01T08:16:40.005Z"}, seq)
        self.assertEqual(cli(self.path, "SELECT operation_kind, operation_id FROM pending_share_revokes WHERE "
                                        f"document_id='{pending}'").strip(), "revoke|op-1")
        self.assertEqual(cli(self.path, "SELECT operation_kind||':'||ifnull(operation_id,'-') FROM "
                                        f"pending_share_revokes WHERE document_id='{bare}'"), "legacy:-")
        self.assertEqual(cli(self.path, "SELECT count(*) FROM document_shares"), "0")

    def test_a_pulled_purge_keeps_only_the_text_written_here_and_not_synced(self):
        # Active here, nothing unsynced: the other device chose to remove it, and nothing comes back.
        untouched = self.document("Untouched", trashed=False)
        self.pull({"schemaVersion": 1, "purgeId": "purge-1", "documentId": untouched,
                   "purgedAt": "2025-03-01T08:16:40.005Z"}, 1)
        self.assertEqual(cli(self.path, "SELECT count(*) FROM documents WHERE title LIKE 'Untouched%'"), "0")
        self.assertEqual(cli(self.path, "SELECT count(*) FROM sync_conflicts"), "0")
        # A second block edited here and not synced: only that block's text is kept.
        edited = self.document("  Draft ", trashed=False, blocks=2)
        block = f"{edited}-b1"
        change = {"id": str(uuid.uuid4()), "workspaceId": self.workspace, "documentId": edited,
                  "deviceId": self.device, "baseRevision": 0, "actor": "human",
                  "operations": [{"operation": "replace_block", "block_id": block,
                                  "expected_hash": content_hash("second"),
                                  "replacement": {"kind": "paragraph", "content": "second, mine", "properties": {}}}],
                  "createdAt": "2025-03-01T08:16:00Z"}
        devtool("store", "apply", self.path, stdin=json.dumps(change))
        self.pull({"schemaVersion": 1, "purgeId": "purge-2", "documentId": edited,
                   "purgedAt": "2025-03-01T08:16:40.005Z"}, 2)
        copy_id = sync_id("conflict-document", "purge-2", "document")
        self.assertEqual(cli(self.path, f"SELECT title||'|'||sync_status FROM documents WHERE id='{copy_id}'"),
                         "Draft（同步冲突副本）|local")
        self.assertEqual(cli(self.path, f"SELECT group_concat(content,'|') FROM blocks WHERE document_id='{copy_id}'"),
                         "second, mine")
        self.assertEqual(cli(self.path, "SELECT reason||'|'||ifnull(resolved_at,'untold') FROM sync_conflicts"),
                         "remote_purge_conflict|untold")
        self.assertEqual(cli(self.path, f"SELECT count(*) FROM documents WHERE id='{edited}'"), "0")


class ShareStateCheck(unittest.TestCase):
    """`store share` walks the pending-share-operation state table; the
    sqlite3 CLI reads pending_share_revokes and document_shares after each."""

    def setUp(self):
        self.dir = tempfile.TemporaryDirectory()
        self.path = os.path.join(self.dir.name, "workspace.sqlite3")
        self.workspace = json.loads(devtool("store", "open", self.path).stdout)["workspaceId"]
        self.doc_id = json.loads(devtool("store", "open", self.path).stdout)["inboxDocumentId"]

    def tearDown(self):
        self.assertEqual(cli(self.path, "PRAGMA integrity_check"), "ok")
        self.assertEqual(cli(self.path, "PRAGMA foreign_key_check"), "")
        self.dir.cleanup()

    def share(self, *args, check=True):
        return devtool("store", "share", self.path, args[0], self.doc_id, *args[1:], check=check)

    def pending(self):
        return cli(self.path, "SELECT document_id, workspace_id, expected_generation, operation_kind, operation_id "
                              "FROM pending_share_revokes")

    def row(self, kind, generation, operation_id):
        return f"{self.doc_id}|{self.workspace}|{generation}|{kind}|{operation_id}"

    def share_status(self):
        return cli(self.path, "SELECT status FROM document_shares")

    def test_each_operation_over_the_pending_row_it_meets(self):
        steps = [
            # (operation args, answer, pending row after, share status after)
            (("prepare-publish-cleanup", "1", "op-1"), {}, self.row("publish_cleanup", 1, "op-1"), ""),
            (("finalize-publish", "2", "op-1", "share-1"), {"answer": False},
             self.row("publish_cleanup", 1, "op-1"), ""),
            (("finalize-publish", "1", "op-1", "share-1"), {"answer": True}, "", "active"),
            (("prepare-revoke", "2", "op-2"), {}, self.row("revoke", 2, "op-2"), "active"),
            (("prepare-revoke", "3", "op-3"), {}, self.row("revoke", 3, "op-3"), "active"),
            (("cancel", "revoke", "2", "op-2"), {"answer": False}, self.row("revoke", 3, "op-3"), "active"),
            (("cancel", "publish_cleanup", "3", "op-3"), {"answer": False},
             self.row("revoke", 3, "op-3"), "active"),
            (("cancel", "revoke", "3", "op-3"), {"answer": True}, "", "active"),
            (("remote-unknown", "4", "op-4"), {}, self.row("remote_unknown", 4, "op-4"), "revoked"),
            (("prepare-publish-cleanup", "5", "op-5"), {}, self.row("publish_cleanup", 5, "op-5"), "revoked"),
            (("finalize-revoke",), {}, "", "revoked"),
            (("finalize-revoke",), {}, "", "revoked"),
        ]
        for args, answer, pending, status in steps:
            with self.subTest(" ".join(args)):
                self.assertEqual(json.loads(self.share(*args).stdout), answer)
                self.assertEqual(self.pending(), pending)
                self.assertEqual(self.share_status(), status)

    def test_created_at_is_kept_on_replace(self):
        self.share("prepare-publish-cleanup", "1", "op-1")
        cli(self.path, "UPDATE pending_share_revokes SET created_at='2025-01-01T00:00:00.000Z', "
                       "updated_at='2025-01-01T00:00:00.000Z'")
        self.share("prepare-revoke", "2", "op-2")
        created, updated = cli(self.path, "SELECT created_at, updated_at FROM pending_share_revokes").split("|")
        self.assertEqual(created, "2025-01-01T00:00:00.000Z")
        self.assertGreater(updated, created)
        self.assertEqual(self.pending(), self.row("revoke", 2, "op-2"))

    def test_refusals_write_nothing(self):
        before = cli(self.path, ".dump")
        cases = [("generation 0", ("prepare-revoke", "0", "op"), "pending share operation generation is invalid"),
                 ("blank operation id", ("prepare-revoke", "1", "  "), "share operation ID cannot be empty"),
                 ("161-byte operation id", ("prepare-publish-cleanup", "1", "x" * 161),
                  "pending share operation id is too long")]
        for name, args, error in cases:
            with self.subTest(name):
                result = self.share(*args, check=False)
                self.assertNotEqual(result.returncode, 0)
                self.assertIn(error, result.stderr)
        self.assertEqual(cli(self.path, ".dump"), before)


class PulledSnapshotCheck(unittest.TestCase):
    """sync-pull-snapshot, read back with the sqlite3 CLI."""

    def setUp(self):
        self.dir = tempfile.TemporaryDirectory()
        self.path = os.path.join(self.dir.name, "workspace.sqlite3")
        opened = json.loads(devtool("store", "open", self.path).stdout)
        self.workspace, self.inbox = opened["workspaceId"], opened["inboxDocumentId"]

    def tearDown(self):
        self.assertEqual(cli(self.path, "PRAGMA integrity_check"), "ok")
        self.assertEqual(cli(self.path, "PRAGMA foreign_key_check"), "")
        self.dir.cleanup()

    def write(self, title):
        doc_id = str(uuid.uuid4())
        blocks = [{"id": f"{doc_id}-b{i}", "kind": "paragraph", "content": f"{title} {i}", "properties": {},
                   "version": 1, "contentHash": content_hash(f"{title} {i}")} for i in range(2)]
        document = {"id": doc_id, "workspaceId": self.workspace, "title": title, "revision": 0,
                    "status": "active", "isFavorite": False, "blocks": blocks,
                    "createdAt": "2025-03-01T08:15:30Z", "updatedAt": "2025-03-01T08:15:30Z"}
        return json.loads(devtool("store", "write-document", self.path, stdin=json.dumps(document)).stdout)

    def snapshot(self, document, snapshot_id=None, is_inbox=False):
        """A snapshot of `document` as another device would send it; its blocks
        hash comes from a store that holds the same document."""
        scratch = os.path.join(self.dir.name, f"scratch-{uuid.uuid4()}.sqlite3")
        devtool("store", "open", scratch)
        local = dict(document, workspaceId=json.loads(devtool("store", "open", scratch).stdout)["workspaceId"])
        local.pop("notebookId", None)
        devtool("store", "write-document", scratch, stdin=json.dumps(local))
        blocks_hash = devtool("store", "blocks-hash", scratch, document["id"]).stdout.strip()
        sent = dict(document, workspaceId="sender-workspace")
        return {"snapshot": {"snapshotId": snapshot_id or f"snap-{document['id']}", "documentId": document["id"],
                             "revision": document["revision"], "document": sent, "blocksHash": blocks_hash,
                             "deviceId": REMOTE, "createdAt": document["updatedAt"]},
                "isInbox": is_inbox}

    def pull(self, pulled, seq):
        return json.loads(devtool("store", "sync-pull-snapshot", self.path, str(seq), REMOTE,
                                  stdin=json.dumps(pulled)).stdout)

    def remote(self, title):
        blocks = [{"id": f"r{i}-{uuid.uuid4()}", "kind": "paragraph", "content": f"r{i}", "properties": {},
                   "version": 1, "contentHash": content_hash(f"r{i}")} for i in range(2)]
        return {"id": str(uuid.uuid4()), "workspaceId": "sender-workspace", "title": title, "revision": 0,
                "status": "active", "isFavorite": False, "blocks": blocks,
                "createdAt": "2025-03-01T08:15:30Z", "updatedAt": "2025-03-01T08:15:30Z"}

    def test_identical_then_colliding_snapshot(self):
        local = self.write("Plan")
        rows = cli(self.path, f"SELECT * FROM documents WHERE id='{local['id']}'") + cli(
            self.path, f"SELECT * FROM blocks WHERE document_id='{local['id']}'")
        self.assertEqual(self.pull(self.snapshot(local), 1), {"documentId": local["id"], "title": "Plan"})
        self.assertEqual(cli(self.path, "SELECT count(*) FROM sync_conflicts"), "0")
        self.assertEqual(cli(self.path, "SELECT change_id||'|'||server_seq FROM sync_receipts"),
                         f"snap-{local['id']}|1")
        changed = dict(local, title=" Plan elsewhere ", notebookId="deleted-here")
        copy_id = sync_id("conflict-document", "snap-2", "document")
        self.assertEqual(self.pull(self.snapshot(changed, "snap-2"), 2),
                         {"documentId": copy_id, "title": "Plan elsewhere（同步冲突副本）"})
        self.assertEqual(cli(self.path, f"SELECT ifnull(notebook_id,'-') FROM documents WHERE id='{copy_id}'"), "-")
        self.assertEqual(cli(self.path, f"SELECT id FROM blocks WHERE document_id='{copy_id}' ORDER BY position"),
                         sync_id("conflict-block", "snap-2", "snapshot:0:" + local["blocks"][0]["id"]) + "\n" +
                         sync_id("conflict-block", "snap-2", "snapshot:1:" + local["blocks"][1]["id"]))
        self.assertEqual(cli(self.path, f"SELECT * FROM documents WHERE id='{local['id']}'") + cli(
            self.path, f"SELECT * FROM blocks WHERE document_id='{local['id']}'"), rows)
        self.assertEqual(cli(self.path, "SELECT reason||'|'||status FROM sync_conflicts"),
                         "remote_snapshot_document_collision|resolved_copy")
        self.assertEqual(cli(self.path, "SELECT last_pulled_server_seq FROM sync_device_state"), "2")

    def test_a_missing_notebook_installs_without_one(self):
        self.write("keeps the default Inbox from being deleted")
        remote = dict(self.remote("Remote"), notebookId="missing-here")
        self.assertEqual(self.pull(self.snapshot(remote), 1)["documentId"], remote["id"])
        self.assertEqual(cli(self.path, f"SELECT sync_status||is_inbox||ifnull(notebook_id,'-')||workspace_id "
                                        f"FROM documents WHERE id='{remote['id']}'"), f"synced0-{self.workspace}")
        self.assertEqual(cli(self.path, "SELECT last_pulled_server_seq FROM sync_device_state"), "1")

    def test_a_pulled_inbox_retires_a_fresh_one_and_demotes_a_favourite(self):
        for spoiled in (False, True):
            with self.subTest(favourite=spoiled):
                self.tearDown()
                self.setUp()
                if spoiled:
                    cli(self.path, f"UPDATE documents SET is_favorite=1 WHERE id='{self.inbox}'")
                remote = self.remote("Remote Inbox")
                self.pull(self.snapshot(remote, is_inbox=True), 1)
                self.assertEqual(cli(self.path, "SELECT id FROM documents WHERE is_inbox=1"), remote["id"])
                self.assertEqual(cli(self.path, f"SELECT is_inbox FROM documents WHERE id='{self.inbox}'"),
                                 "0" if spoiled else "")
                self.assertEqual(cli(self.path, f"SELECT count(*) FROM blocks WHERE document_id='{self.inbox}'"),
                                 "1" if spoiled else "0")


class PulledNotebookCheck(unittest.TestCase):
    """sync-pull-notebook, read back with the sqlite3 CLI."""

    AT = "2025-03-01T08:30:00Z"

    def setUp(self):
        self.dir = tempfile.TemporaryDirectory()
        self.path = os.path.join(self.dir.name, "workspace.sqlite3")
        devtool("store", "open", self.path)

    def tearDown(self):
        self.assertEqual(cli(self.path, "PRAGMA integrity_check"), "ok")
        self.assertEqual(cli(self.path, "PRAGMA foreign_key_check"), "")
        self.dir.cleanup()

    def pull(self, mutation_id, kind, notebook_id, name, seq, deleted=False, check=True):
        notebook = {"id": notebook_id, "workspaceId": "sender-workspace", "name": name, "createdAt": self.AT,
                    "updatedAt": self.AT}
        if deleted:
            notebook["deletedAt"] = self.AT
        mutation = {"schemaVersion": 1, "mutationId": mutation_id, "workspaceId": "sender-workspace",
                    "deviceId": REMOTE, "createdAt": self.AT, "operation": {"kind": kind, "notebook": notebook}}
        return devtool("store", "sync-pull-notebook", self.path, str(seq), REMOTE, stdin=json.dumps(mutation),
                       check=check)

    def test_a_pending_local_create_holds_back_a_rename_but_not_a_delete(self):
        local = json.loads(devtool("store", "create-notebook", self.path, "Local").stdout)
        self.pull("m1", "rename", local["id"], "Renamed", 1)
        self.assertEqual(cli(self.path, f"SELECT name||'|'||(deleted_at IS NULL) FROM notebooks "
                                        f"WHERE id='{local['id']}'"), "Local|1")
        self.pull("m2", "delete", local["id"], "Local", 2, deleted=True)
        self.assertEqual(cli(self.path, f"SELECT deleted_at IS NOT NULL FROM notebooks WHERE id='{local['id']}'"),
                         "1")
        self.assertEqual(cli(self.path, "SELECT group_concat(change_id||':'||server_seq) FROM "
                                        "(SELECT * FROM sync_receipts ORDER BY server_seq)"), "m1:1,m2:2")
        self.assertEqual(cli(self.path, "SELECT last_pulled_server_seq FROM sync_device_state"), "2")

    def test_a_notebook_id_taken_in_another_workspace_is_refused(self):
        cli(self.path, "INSERT INTO workspaces(id,name,created_at,updated_at) VALUES('w-other','Other',"
                       "'2025-01-01T00:00:00.000Z','2025-01-01T00:00:00.000Z');"
                       "INSERT INTO notebooks(id,workspace_id,name,created_at,updated_at) VALUES('n-taken','w-other',"
                       "'Theirs','2025-01-01T00:00:00.000Z','2025-01-01T00:00:00.000Z')")
        before = cli(self.path, ".dump")
        for kind in ("rename", "delete"):
            with self.subTest(kind):
                result = self.pull("m1", kind, "n-taken", "Mine", 1, deleted=kind == "delete", check=False)
                self.assertNotEqual(result.returncode, 0)
                self.assertIn("notebook sync IDs collide across workspaces", result.stderr)
        self.assertEqual(cli(self.path, ".dump"), before)


if __name__ == "__main__":
    unittest.main()
