#!/usr/bin/env python3
"""Checks the profile store's schema with tools nobody here wrote: the sqlite3
CLI and Python's sqlite3 module, on files made by the real orvo-devtool.
Usage: schema_check.py DEVTOOL"""

import glob
import os
import re
import resource
import signal
import sqlite3
import stat
import subprocess
import sys
import tempfile
import unittest

import devtool_batch

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "e2e"))
from waiting import scaled  # noqa: E402

DEVTOOL = sys.argv.pop(1) if len(sys.argv) > 1 else "build/tools/orvo-devtool"
SOURCE_DIR = os.environ.get("ORVO_SOURCE_DIR", os.path.join(os.path.dirname(__file__), "..", ".."))
GOLDEN = os.path.join(SOURCE_DIR, "tests", "storage", "golden", "schema_v28_objects.txt")
HASH = "a" * 64
DOMAIN_HASH = "sha256:" + "b" * 64


def devtool(*args, check=True):
    result = devtool_batch.run([DEVTOOL, *args], capture_output=True, text=True, check=False)
    if check and result.returncode != 0:
        raise AssertionError(f"orvo-devtool {' '.join(args)} failed: {result.stderr}")
    return result


def cli(path, *sql):
    result = subprocess.run(["sqlite3", path, *sql], capture_output=True, text=True, check=False)
    if result.returncode != 0:
        raise AssertionError(f"sqlite3 {sql} failed: {result.stderr}")
    return result.stdout


def backups(directory):
    return sorted(glob.glob(os.path.join(directory, "*.bak")))


# Rows written at each fixture version, with a query whose answer must survive
# the migration to the current version unchanged.
BASE_ROWS = """
INSERT INTO workspaces (id, name, is_default, created_at, updated_at) VALUES ('w1', 'W', 1, 't', 't');
INSERT INTO devices (id, name, is_default, created_at, updated_at) VALUES ('dev1', 'D', 1, 't', 't');
INSERT INTO documents (id, workspace_id, title, status_json, created_at, updated_at)
  VALUES ('d1', 'w1', 'Fixture document', '"active"', 't', 't');
INSERT INTO blocks (id, document_id, position, kind_json, content, properties_json, content_hash, version,
                    created_at, updated_at) VALUES ('b1', 'd1', 0, '"paragraph"', 'fixture body', '{}', 'h', 2, 't', 't');
INSERT INTO tasks (task_id, workspace_id, scope_json, scope_hash, entry_point, status, created_at, updated_at)
  VALUES ('t1', 'w1', '{}', '%s', 'document', 'running', 't', 't');
INSERT INTO sync_outbox (outbox_id, workspace_id, object_kind, object_id, device_sequence, payload_json,
                         created_at, updated_at) VALUES ('o1', 'w1', 'changeset', 'c1', 1, '{}', 'c', 'u');
""" % HASH
EXTRA_ROWS = {
    22: "INSERT INTO task_model_routes (task_id, attempt, route, configuration_fingerprint, updated_at) "
        "VALUES ('t1', 1, 'platform', NULL, 'u');",
    25: "INSERT INTO pending_share_revokes (document_id, workspace_id, created_at, updated_at, expected_generation, "
        "operation_kind, operation_id) VALUES ('d1', 'w1', 'c', 'u', 2, 'revoke', 'op1');",
}
MAPPED_ROWS = ("SELECT (SELECT count(*) FROM workspace_search), (SELECT count(*) FROM workspace_search_rows), "
               "(SELECT count(*) FROM workspace_search AS w JOIN workspace_search_rows AS r ON r.search_rowid = "
               "w.rowid AND r.result_kind = w.result_kind AND r.entity_id = w.entity_id AND r.container_id = "
               "w.container_id);")
KEPT_QUERY = ("SELECT d.title, b.content, b.version, t.status, o.object_kind FROM documents d "
              "JOIN blocks b ON b.document_id = d.id, tasks t, sync_outbox o;")


class Schema(unittest.TestCase):
    def setUp(self):
        self.dir = tempfile.TemporaryDirectory()
        self.path = os.path.join(self.dir.name, "workspace.sqlite3")

    def tearDown(self):
        self.dir.cleanup()

    def new_store(self):
        self.assertEqual(devtool("store-migrate", self.path).stdout, "schema version 28\n")

    def test_new_store_is_current_intact_and_private(self):
        self.new_store()
        self.assertEqual(cli(self.path, "PRAGMA user_version; PRAGMA integrity_check; PRAGMA foreign_key_check"),
                         "28\nok\n")
        self.assertEqual(stat.S_IMODE(os.stat(self.path).st_mode), 0o600)
        self.assertEqual(backups(self.dir.name), [])

    def test_objects_equal_the_golden_list(self):
        self.new_store()
        listed = cli(self.path, "SELECT type, name FROM sqlite_schema WHERE type IN ('table', 'index', 'trigger') "
                                "ORDER BY type, name")
        with open(GOLDEN, encoding="utf-8") as golden:
            self.assertEqual(listed, golden.read())

    def test_fixtures_of_older_versions_keep_their_rows_and_leave_one_intact_backup(self):
        for version in (12, 14, 22, 25, 26, 27):
            with self.subTest(version=version):
                directory = tempfile.mkdtemp(dir=self.dir.name)
                path = os.path.join(directory, "workspace.sqlite3")
                devtool("store-migrate", path, str(version))
                cli(path, BASE_ROWS + EXTRA_ROWS.get(version, ""))
                before = cli(path, KEPT_QUERY)
                self.assertEqual(before, "Fixture document|fixture body|2|running|changeset\n")

                opened = devtool("store-migrate", path).stdout
                found = backups(directory)
                self.assertEqual(len(found), 1)
                self.assertEqual(opened, f"schema version 28\nbackup {found[0]}\n")
                self.assertRegex(os.path.basename(found[0]),
                                 rf"^workspace\.sqlite3\.pre-migration-v{version}-[0-9a-f]{{8}}-[0-9a-f]{{4}}-"
                                 r"7[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}\.bak$")
                self.assertEqual(stat.S_IMODE(os.stat(found[0]).st_mode), 0o600)

                self.assertEqual(cli(path, "PRAGMA user_version; PRAGMA integrity_check; PRAGMA foreign_key_check"),
                                 "28\nok\n")
                self.assertEqual(cli(path, KEPT_QUERY), before)
                self.assertEqual(cli(found[0], "PRAGMA user_version; PRAGMA integrity_check"), f"{version}\nok\n")
                self.assertEqual(cli(found[0], KEPT_QUERY), before)
                if version == 25:
                    # A revoke of an earlier version keeps its version and has no
                    # upload on its way and no read of the service yet.
                    self.assertEqual(cli(path, "SELECT operation_kind, operation_id, landing_deadline IS NULL, "
                                               "read_at IS NULL FROM pending_share_revokes"),
                                     "revoke|op1|1|1\n")
                # Rows carried through the rebuilt tables still obey the current rules.
                self.assertEqual(cli(path, "SELECT count(*) FROM workspace_search WHERE workspace_search MATCH "
                                           "'\"fixture\"'"), "2\n")
                # The index rows that were there are named by the rowid map, and a
                # block deleted afterwards takes its row out of both.
                self.assertEqual(cli(path, MAPPED_ROWS), "2|2|2\n")
                self.assertEqual(cli(path, "DELETE FROM blocks WHERE id = 'b1';" + MAPPED_ROWS), "1|1|1\n")
                self.assertEqual(cli(path, "INSERT INTO workspace_search (workspace_search) "
                                           "VALUES ('integrity-check'); PRAGMA integrity_check"), "ok\n")

    def test_a_copy_cut_off_by_the_end_of_its_process_is_never_taken_for_a_backup(self):
        # The opener of a 4 MiB version 20 store ends part way through its
        # backup copy, as a kill -9 would: the file-size limit stops it with
        # SIGXFSZ at the write that crosses half the store's size.
        devtool("store-migrate", self.path, "20")
        cli(self.path, "PRAGMA journal_mode = WAL; CREATE TABLE padding (b BLOB);"
                       "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 1024) "
                       "INSERT INTO padding SELECT randomblob(4096) FROM n;")
        half = os.path.getsize(self.path) // 2

        def limit_file_size():
            resource.setrlimit(resource.RLIMIT_CORE, (0, 0))
            resource.setrlimit(resource.RLIMIT_FSIZE, (half, half))

        cut = subprocess.run([DEVTOOL, "store-migrate", self.path], capture_output=True, text=True,
                             preexec_fn=limit_file_size, timeout=scaled(60))
        self.assertEqual(cut.returncode, -signal.SIGXFSZ, cut.stderr)
        self.assertEqual(backups(self.dir.name), [])
        left = sorted(name for name in os.listdir(self.dir.name) if ".pre-migration-" in name)
        self.assertEqual(len(left), 2, left)
        self.assertRegex(left[0], r"^\.workspace\.sqlite3\.pre-migration-v20-[0-9a-f-]{36}\.bak\.tmp$")
        self.assertEqual(left[1], left[0] + "-journal")
        self.assertEqual(cli(self.path, "PRAGMA user_version"), "20\n")

        opened = devtool("store-migrate", self.path).stdout
        found = backups(self.dir.name)
        self.assertEqual(len(found), 1)
        self.assertEqual(opened, f"schema version 28\nbackup {found[0]}\n")
        self.assertEqual(sorted(name for name in os.listdir(self.dir.name) if ".pre-migration-" in name),
                         [os.path.basename(found[0])])
        self.assertEqual(cli(found[0], "PRAGMA user_version; PRAGMA integrity_check; SELECT count(*) FROM padding"),
                         "20\nok\n1024\n")
        self.assertEqual(cli(self.path, "PRAGMA user_version; SELECT count(*) FROM padding"), "28\n1024\n")

    def test_newer_version_is_refused_and_left_unchanged(self):
        self.new_store()
        cli(self.path, "INSERT INTO workspaces (id, name, created_at, updated_at) VALUES ('w1', 'W', 't', 't');"
                       "PRAGMA user_version = 29; PRAGMA journal_mode = DELETE;")
        dump_before = cli(self.path, ".dump")
        with open(self.path, "rb") as f:
            bytes_before = f.read()

        result = devtool("store-migrate", self.path, check=False)
        self.assertEqual(result.returncode, 1)
        self.assertIn("database schema version 29 is newer than supported version 28", result.stderr)

        with open(self.path, "rb") as f:
            self.assertEqual(f.read(), bytes_before)
        self.assertEqual(cli(self.path, ".dump"), dump_before)
        self.assertEqual(cli(self.path, "PRAGMA user_version; PRAGMA journal_mode"), "29\ndelete\n")
        self.assertEqual(backups(self.dir.name), [])

    def test_fts_match_through_the_cli_finds_a_block_inserted_through_the_cli(self):
        self.new_store()
        out = cli(self.path, """
INSERT INTO workspaces (id, name, created_at, updated_at) VALUES ('w1', 'W', 't', 't');
INSERT INTO documents (id, workspace_id, title, status_json, created_at, updated_at)
  VALUES ('d1', 'w1', '会议记录', '"active"', 't', 't');
INSERT INTO blocks (id, document_id, position, kind_json, content, properties_json, content_hash, version,
                    created_at, updated_at) VALUES ('b1', 'd1', 0, '"paragraph"', '季度目标与复盘', '{}', 'h', 1, 't', 't');
SELECT result_kind, entity_id, container_id, location FROM workspace_search WHERE workspace_search MATCH '"目标与"';
""")
        self.assertEqual(out, "document_block|b1|d1|文档正文\n")


# Statements that break the schema's rules, each with the text its failure must
# carry. Run by Python's own sqlite3 module against a store made by the devtool.
SETUP = f"""
PRAGMA foreign_keys = ON;
INSERT INTO workspaces (id, name, created_at, updated_at) VALUES ('w1', 'W', 't', 't'), ('w2', 'W', 't', 't');
INSERT INTO devices (id, name, created_at, updated_at) VALUES ('dev1', 'D', 't', 't');
INSERT INTO notebooks (id, workspace_id, name, created_at, updated_at, deleted_at)
  VALUES ('gone', 'w1', 'Old', 't', 't', 't'), ('live', 'w1', 'Live', 't', 't', NULL);
INSERT INTO documents (id, workspace_id, title, status_json, created_at, updated_at)
  VALUES ('d1', 'w1', 'T', '"active"', 't', 't');
INSERT INTO tasks (task_id, workspace_id, scope_json, scope_hash, entry_point, status, created_at, updated_at)
  VALUES ('t1', 'w1', '{{}}', '{HASH}', 'document', 'running', 't', 't'),
         ('t2', 'w1', '{{}}', '{HASH}', 'document', 'queued', 't', 't');
INSERT INTO task_messages (message_id, task_id, sequence, role, content, created_at)
  VALUES ('m1', 't1', 0, 'assistant', 'hi', 't');
INSERT INTO task_proposals (proposal_id, task_id, document_id, task_attempt, proposal_json, status, created_at)
  VALUES ('p1', 't1', 'd1', 1, '{{}}', 'pending', 't');
INSERT INTO source_files (source_file_id, workspace_id, file_name, media_type, format, byte_size, content_hash,
                          modified_at, lifecycle, parse_status, extraction_strategy, local_path, chunk_count,
                          chunk_set_hash, created_at, updated_at)
  VALUES ('f1', 'w1', 'a.pdf', 'application/pdf', 'pdf', 10, '{HASH}', 'm', 'workspace_knowledge', 'ready',
          'direct_context', 'p', 1, '{HASH}', 't', 't');
INSERT INTO source_chunks (chunk_id, source_file_id, ordinal, text, content_hash) VALUES ('k1', 'f1', 0, 'x', '{HASH}');
INSERT INTO task_source_files (task_id, source_file_id, ordinal, frozen_content_hash, frozen_chunk_count,
                               frozen_chunk_set_hash, frozen_parse_status, usage_status, created_at)
  VALUES ('t1', 'f1', 0, '{HASH}', 1, '{HASH}', 'ready', 'available', 't');
INSERT INTO task_citations (citation_id, task_id, proposal_id, source_file_id, chunk_id, sequence, file_name,
                            excerpt, created_at) VALUES ('c1', 't1', 'p1', 'f1', 'k1', 0, 'a.pdf', 'x', 't');
INSERT INTO task_session_children (child_task_id, parent_task_id, relationship, created_at)
  VALUES ('t2', 't1', 'answer_insert', 't');
INSERT INTO task_model_routes (task_id, attempt, route, fallback_reason, endpoint_host, model,
                               configuration_fingerprint, updated_at)
  VALUES ('t1', 1, 'byok', 'personal_daily_quota_exhausted', 'h', 'm', '{HASH}', 'u');
INSERT INTO task_runs (run_id, task_id, attempt, protocol_version, runtime_version, contract_json, contract_hash,
                       state, started_at, updated_at)
  VALUES ('r1', 't1', 1, 'document-loop-v1', 1, '{{}}', '{HASH}', 'preparing', 't', 't');
"""

VIOLATIONS = [
    ("upper-case domain hash",
     f"INSERT INTO task_resource_selections VALUES ('t1', '{{}}', 'sha256:{'B' * 64}', 't')",
     "CHECK constraint failed: length(selection_hash) = 71"),
    ("plain hash in a domain-hash column",
     f"INSERT INTO task_resource_manifests VALUES ('r1', '{{}}', '{HASH}', '{DOMAIN_HASH}', 't')",
     "CHECK constraint failed: length(manifest_hash) = 71"),
    ("second pending proposal",
     "INSERT INTO task_proposals (proposal_id, task_id, document_id, task_attempt, proposal_json, status, created_at) "
     "VALUES ('p2', 't1', 'd1', 1, '{}', 'pending', 't')",
     "UNIQUE constraint failed: task_proposals.task_id"),
    ("changed task scope", "UPDATE tasks SET scope_json = '{\"x\":1}' WHERE task_id = 't1'", "task scope is immutable"),
    ("changed task purpose", "UPDATE tasks SET task_purpose = 'conversation' WHERE task_id = 't1'",
     "task scope is immutable"),
    ("changed task origin", "UPDATE tasks SET origin_json = '{\"kind\":\"local\"}' WHERE task_id = 't1'",
     "task origin is immutable"),
    ("changed byok route", "UPDATE task_model_routes SET route = 'platform', fallback_reason = NULL, "
                           "endpoint_host = NULL, model = NULL, configuration_fingerprint = NULL",
     "task model route is fixed after switching to byok"),
    ("updated session link", "UPDATE task_session_children SET created_at = 'x'",
     "task session relationship is immutable"),
    ("updated citation", "UPDATE task_citations SET excerpt = 'y'", "task citation is immutable"),
    ("unchanged ordinal rewritten", "UPDATE task_source_files SET ordinal = 0", "task source snapshot is immutable"),
    ("bound source identity", f"UPDATE source_files SET content_hash = '{'c' * 64}'",
     "task-bound source identity is immutable"),
    ("bound chunk update", "UPDATE source_chunks SET text = 'z'", "task-bound source chunks are immutable"),
    ("bound chunk delete", "DELETE FROM source_chunks", "task-bound source chunks are immutable"),
    ("document into a deleted notebook", "UPDATE documents SET notebook_id = 'gone'",
     "document notebook is unavailable"),
    ("document into another workspace's notebook",
     "INSERT INTO documents (id, workspace_id, title, status_json, created_at, updated_at, notebook_id) "
     "VALUES ('d2', 'w2', 'T', '\"active\"', 't', 't', 'live')", "document notebook is unavailable"),
    ("notebook name of 201 characters",
     f"INSERT INTO notebooks (id, workspace_id, name, created_at, updated_at) VALUES ('n2', 'w1', '{'n' * 201}', 't', 't')",
     "CHECK constraint failed: length(trim(name)) > 0 AND length(name) <= 200"),
    ("guest profile bound to an account",
     "INSERT INTO profile_state (profile_kind, account_user_id, updated_at) VALUES ('guest', 'u1', 't')",
     "CHECK constraint failed"),
    ("share operation id of 161 characters",
     f"INSERT INTO pending_share_revokes (document_id, workspace_id, created_at, updated_at, operation_id) "
     f"VALUES ('d1', 'w1', 't', 't', '{'o' * 161}')",
     "CHECK constraint failed: operation_id IS NULL OR (length(operation_id) > 0 AND length(operation_id) <= 160)"),
    ("ready source file without chunks",
     f"INSERT INTO source_files (source_file_id, workspace_id, file_name, media_type, format, byte_size, content_hash, "
     f"modified_at, lifecycle, parse_status, extraction_strategy, local_path, chunk_count, chunk_set_hash, created_at, "
     f"updated_at) VALUES ('f2', 'w1', 'b', 'text/plain', 'text', 1, '{HASH}', 'm', 'temporary', 'ready', "
     f"'direct_context', 'p', 0, '{HASH}', 't', 't')",
     "CHECK constraint failed"),
    ("acknowledged beyond pulled",
     "INSERT INTO sync_device_state (last_pulled_server_seq, last_acked_server_seq, updated_at) VALUES (1, 2, 't')",
     "CHECK constraint failed: last_acked_server_seq >= 0 AND last_acked_server_seq <= last_pulled_server_seq"),
    ("deleting a task named by an approved scope request",
     "INSERT INTO task_scope_requests (request_id, task_id, kind, document_id, block_ids_json, reason, status, "
     "child_task_id, created_at, resolved_at) VALUES ('q1', 't1', 'edit_document', 'd1', '[]', 'r', 'approved', "
     "'t2', 't', 't'); DELETE FROM tasks WHERE task_id = 't2'",
     "FOREIGN KEY constraint failed"),
]


class SchemaRules(unittest.TestCase):
    def test_statements_that_break_the_rules_fail_with_their_exact_text(self):
        with tempfile.TemporaryDirectory() as directory:
            path = os.path.join(directory, "workspace.sqlite3")
            devtool("store-migrate", path)
            setup = sqlite3.connect(path)
            setup.executescript(SETUP)
            setup.close()
            for name, statement, text in VIOLATIONS:
                with self.subTest(name):
                    db = sqlite3.connect(path, isolation_level=None)
                    db.execute("PRAGMA foreign_keys = ON")
                    db.execute("BEGIN")
                    with self.assertRaises(sqlite3.IntegrityError) as caught:
                        for part in statement.split("; "):
                            db.execute(part)
                    self.assertIn(text, str(caught.exception))
                    db.execute("ROLLBACK")
                    db.close()
            # None of the refused statements left a trace.
            check = sqlite3.connect(path)
            self.assertEqual(check.execute("PRAGMA integrity_check").fetchone()[0], "ok")
            self.assertEqual(check.execute("SELECT count(*) FROM task_proposals").fetchone()[0], 1)
            check.close()


if __name__ == "__main__":
    unittest.main(verbosity=2)
