#!/usr/bin/env python3
"""Checks the daily usage counts of `orvo-devtool store client-daily-metrics`
against counts worked out by hand for a fixture written with the sqlite3 CLI
into a store the devtool created. A report day D is the calendar day at
UTC+8: from 16:00:00 UTC on the day before D up to 16:00:00 UTC on D.
Usage: client_daily_metrics_check.py DEVTOOL"""

import json
import os
import sys
import tempfile
import unittest

import devtool_batch

DEVTOOL = sys.argv.pop(1) if len(sys.argv) > 1 else "build/tools/orvo-devtool"

KEYS = ["documentCount", "activeDocumentCount", "archivedDocumentCount", "deletedDocumentCount", "blockCount",
        "notebookCount", "sourceFileCount", "readySourceFileCount", "attachmentCount", "attachmentBytes",
        "taskCount", "activeTaskCount", "completedTaskCount", "failedTaskCount", "agentRunCount",
        "completedAgentRunCount", "agentModelCallCount", "agentToolCallCount", "localAgentInvocationCount"]

T = "2025-02-20T08:00:00Z"
HASH = "0" * 64


def documents():
    rows = [("d1", "w1", "active", 2), ("d2", "w1", "archived", 1), ("d3", "w1", "deleted", 3),
            ("d4", "w2", "active", 1)]
    sql = []
    for doc, ws, status, blocks in rows:
        sql.append(f"INSERT INTO documents (id, workspace_id, title, status_json, created_at, updated_at) "
                   f"VALUES ('{doc}', '{ws}', 'T', '\"{status}\"', '{T}', '{T}');")
        for n in range(blocks):
            sql.append(f"INSERT INTO blocks (id, document_id, position, kind_json, content, properties_json, "
                       f"content_hash, version, created_at, updated_at) VALUES ('{doc}-b{n}', '{doc}', {n}, "
                       f"'\"paragraph\"', 'x', '{{}}', 'h', 1, '{T}', '{T}');")
    return sql


def sources():
    rows = [("s1", "w1", "workspace_knowledge", "ready"), ("s2", "w1", "workspace_knowledge", "pending"),
            ("s3", "w1", "temporary", "ready"), ("s4", "w2", "workspace_knowledge", "ready")]
    sql = []
    for source, ws, lifecycle, status in rows:
        ready = status == "ready"
        sql.append(
            "INSERT INTO source_files (source_file_id, workspace_id, file_name, media_type, format, byte_size, "
            "content_hash, modified_at, lifecycle, parse_status, extraction_strategy, local_path, chunk_count, "
            f"chunk_set_hash, created_at, updated_at) VALUES ('{source}', '{ws}', 'f.txt', 'text/plain', "
            f"'text', 1, '{HASH}', '{T}', '{lifecycle}', '{status}', "
            f"{repr('direct_context') if ready else 'NULL'}, 'p', {1 if ready else 0}, "
            f"{repr(HASH) if ready else 'NULL'}, '{T}', '{T}');")
    return sql


def tasks_and_runs():
    tasks = [("t1", "w1", "queued"), ("t2", "w1", "running"), ("t3", "w1", "completed"), ("t4", "w1", "failed"),
             ("t5", "w1", "cancelled"), ("t6", "w1", "awaiting_review"), ("t7", "w2", "completed")]
    sql = [f"INSERT INTO tasks (task_id, workspace_id, scope_json, scope_hash, entry_point, status, created_at, "
           f"updated_at) VALUES ('{t}', '{ws}', '{{}}', '{HASH}', 'document', '{status}', '{T}', '{T}');"
           for t, ws, status in tasks]
    # (run, task, state, started, updated, ended, model turns, tool calls)
    runs = [("r1", "t3", "completed_accepted", "2025-03-01T15:59:59Z", "2025-03-01T16:30:00Z",
             "2025-03-01T16:30:00Z", 4, 7),
            ("r2", "t2", "model_waiting", "2025-03-01T16:00:00Z", "2025-03-01T17:00:00Z", None, 2, 3),
            ("r3", "t4", "failed", "2025-03-02T10:00:00Z", "2025-03-02T11:00:00Z", "2025-03-02T11:00:00Z", 1, 0),
            ("r4", "t6", "completed_no_change", "2025-03-02T16:00:00Z", "2025-03-02T16:10:00Z", None, 5, 5),
            ("r5", "t7", "completed_rejected", "2025-03-02T01:00:00Z", "2025-03-02T02:00:00Z",
             "2025-03-02T02:00:00Z", 9, 9)]
    for run, task, state, started, updated, ended, turns, tools in runs:
        sql.append(
            "INSERT INTO task_runs (run_id, task_id, attempt, protocol_version, runtime_version, contract_json, "
            "contract_hash, state, model_turns, tool_calls, started_at, updated_at, ended_at) VALUES "
            f"('{run}', '{task}', 1, 'p1', 1, '{{}}', '{HASH}', '{state}', {turns}, {tools}, '{started}', "
            f"'{updated}', {repr(ended) if ended else 'NULL'});")
    return sql


def fixture():
    sql = ["PRAGMA foreign_keys = ON;", "BEGIN;"]
    for ws in ("w1", "w2"):
        sql.append(f"INSERT INTO workspaces (id, name, created_at, updated_at) VALUES ('{ws}', '{ws}', '{T}', '{T}');")
    sql += documents()
    for nb, ws, deleted in (("n1", "w1", "NULL"), ("n2", "w1", f"'{T}'"), ("n3", "w2", "NULL")):
        sql.append(f"INSERT INTO notebooks (id, workspace_id, name, created_at, updated_at, deleted_at) "
                   f"VALUES ('{nb}', '{ws}', 'N', '{T}', '{T}', {deleted});")
    sql += sources()
    for att, ws, size in (("a1", "w1", 100), ("a2", "w1", 250), ("a3", "w2", 999)):
        sql.append(f"INSERT INTO attachments (id, workspace_id, local_path, content_hash, byte_size, media_type, "
                   f"created_at, updated_at) VALUES ('{att}', '{ws}', 'p', 'h', {size}, 'image/png', '{T}', '{T}');")
    sql += tasks_and_runs()
    sql.append(f"INSERT INTO local_agent_integrations (integration_id, profile_id, label, permission, secret_hash, "
               f"created_at, updated_at) VALUES ('i1', 'p1', 'Agent', 'read_only', '{HASH}', '{T}', '{T}');")
    invocations = [("q1", "2025-03-01T15:00:00Z", "NULL"), ("q2", "2025-03-01T16:00:00Z", "NULL"),
                   ("q3", "2025-03-02T15:59:59.999Z", "'t7'"), ("q4", "2025-03-02T16:00:00Z", "NULL")]
    for request, created, task in invocations:
        sql.append("INSERT INTO local_agent_invocations (integration_id, request_id, request_hash, tool_name, "
                   f"outcome, task_id, created_at, updated_at) VALUES ('i1', '{request}', '{HASH}', "
                   f"'create_draft', 'created', {task}, '{created}', '{created}');")
    sql.append("COMMIT;")
    return "\n".join(sql)


class ClientDailyMetricsCheck(unittest.TestCase):
    def setUp(self):
        self.dir = tempfile.TemporaryDirectory()
        self.path = os.path.join(self.dir.name, "workspace.sqlite3")
        devtool_batch.checked(DEVTOOL, ["store", "open", self.path])

    def tearDown(self):
        self.dir.cleanup()

    def counts(self, date, workspace):
        out = devtool_batch.checked(DEVTOOL, ["store", "client-daily-metrics", self.path, date, workspace]).stdout
        value = json.loads(out)
        self.assertEqual(list(value), KEYS)
        return [value[key] for key in KEYS]

    def test_an_empty_workspace_counts_nineteen_zeros(self):
        self.assertEqual(self.counts("2025-03-02", "w-empty"), [0] * 19)

    def test_the_fixture_counts_as_worked_out_by_hand(self):
        devtool_batch.sqlite3_cli(self.path, fixture())
        # Snapshot counts of w1: documents 3 (one each active, archived,
        # trashed), 6 blocks (the trashed document's included), 1 live
        # notebook, 2 library sources of which 1 ready (the temporary one is
        # outside the library), 2 attachments of 350 bytes, 6 tasks of which
        # 3 open (the cancelled one counts only among all tasks).
        snapshot = [3, 1, 1, 1, 6, 1, 2, 1, 2, 350, 6, 3, 1, 1]
        # 2025-03-02 runs from 2025-03-01T16:00:00Z: r2 (16:00:00) and r3
        # start in it, r1 (15:59:59 the day before) does not but completes in
        # it; r5 belongs to w2. Invocations q2 and q3 (another workspace's
        # task) fall in it.
        self.assertEqual(self.counts("2025-03-02", "w1"), snapshot + [2, 1, 3, 3, 2])
        self.assertEqual(self.counts("2025-03-01", "w1"), snapshot + [1, 0, 4, 7, 1])
        # r4 completed without an end time: placed by its last update.
        self.assertEqual(self.counts("2025-03-03", "w1"), snapshot + [1, 1, 5, 5, 1])
        self.assertEqual(self.counts("2025-03-02", "w2"), [1, 1, 0, 0, 1, 1, 1, 1, 1, 999, 1, 0, 1, 0, 1, 1, 9, 9, 2])


if __name__ == "__main__":
    unittest.main()
