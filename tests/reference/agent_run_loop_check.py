#!/usr/bin/env python3
"""Drives document-agent runs through the real orvo-agent-tool (`run`) on a
profile store file built with orvo-devtool, the model played from a script,
and checks what the runs stored with the sqlite3 CLI, which nobody here
wrote: the outcomes, the journal, the draft and the terminal action in the
checkpoint, the task's error, and after every run `PRAGMA integrity_check`
("ok") and the count of journal payloads that are not JSON ("0"). A failed
disk write leaves a run that the next process finishes; a process killed
with SIGKILL while the model holds a call leaves a file that passes the
integrity check and whose next run is interrupted without a new request.
Usage: agent_run_loop_check.py DEVTOOL (orvo-agent-tool beside it, or
ORVO_AGENT_TOOL)"""

import json
import os
import signal
import subprocess
import sys
import tempfile
import unittest

import devtool_batch

DEVTOOL = sys.argv.pop(1) if len(sys.argv) > 1 else "build/tools/orvo-devtool"
AGENT_TOOL = os.environ.get("ORVO_AGENT_TOOL") or os.path.join(os.path.dirname(DEVTOOL), "orvo-agent-tool")

INSPECT = {"id": "c1", "name": "inspect_document", "arguments": {"cursor": 0, "limit": 16}}
FINISH = {"calls": [{"id": "f1", "name": "finish_without_changes",
                     "arguments": {"status": "no_changes_needed", "reason": "fine"}}]}


class RunLoopCheck(unittest.TestCase):
    def setUp(self):
        self.dir = tempfile.TemporaryDirectory()
        self.path = os.path.join(self.dir.name, "profile.sqlite3")
        workspace = json.loads(self.store("open"))["workspaceId"]
        block = {"kind": "paragraph", "content": "alpha", "properties": {}}
        self.hash = devtool_batch.run([DEVTOOL, "hash-block"], input=json.dumps(block).encode(),
                                      capture_output=True, check=True).stdout.decode().strip()
        document = {"id": "d1", "workspaceId": workspace, "title": "T", "revision": 1, "status": "active",
                    "isFavorite": False, "blocks": [dict(block, id="b1", version=1, contentHash=self.hash)],
                    "createdAt": "2026-01-01T00:00:00Z", "updatedAt": "2026-01-01T00:00:00Z"}
        self.store("write-document", data=json.dumps(document).encode())
        stored = json.loads(self.store("get-document", "d1"))
        frozen = devtool_batch.run([DEVTOOL, "scope-freeze", "agent-insert"], capture_output=True,
                                   input=json.dumps({"taskId": "t1", "instruction": "Add a line",
                                                     "document": stored, "anchorBlockId": "b1"}).encode())
        self.assertEqual(frozen.returncode, 0, frozen.stderr.decode())
        self.store("insert-task", data=json.dumps({"scope": json.loads(frozen.stdout), "executionMode":
                                                   "documentLoopV1", "purpose": "edit",
                                                   "primaryDocumentId": "d1"}).encode())

    def tearDown(self):
        self.dir.cleanup()

    def store(self, *args, data=b""):
        answer = devtool_batch.run([DEVTOOL, "store", args[0], self.path, *args[1:]], input=data,
                                   capture_output=True)
        self.assertEqual(answer.returncode, 0, answer.stderr.decode())
        return answer.stdout.decode()

    def sql(self, query):
        return subprocess.run(["sqlite3", self.path, query], capture_output=True, check=True,
                              text=True).stdout.strip()

    def script(self, *lines):
        path = os.path.join(self.dir.name, f"script-{len(os.listdir(self.dir.name))}.jsonl")
        with open(path, "w", encoding="utf-8") as out:
            for line in lines:
                out.write(json.dumps(line) + "\n")
        return path

    def run_tool(self, *lines, target=("--task", "t1"), extra=()):
        answer = subprocess.run([AGENT_TOOL, "run", "--db", self.path, *target, "--script", self.script(*lines),
                                 *extra], capture_output=True, text=True, timeout=120, check=False)
        self.assertEqual(answer.returncode, 0, answer.stderr)
        out = answer.stdout.splitlines()
        self.assertTrue(out[0].startswith("run "), out)
        self.assertEqual(self.sql("PRAGMA integrity_check"), "ok")
        self.assertEqual(self.sql("SELECT count(*) FROM task_run_events WHERE NOT json_valid(payload_json)"), "0")
        return out[0][4:], out

    def events(self, run_id, kind):
        return int(self.sql(f"SELECT count(*) FROM task_run_events WHERE run_id = '{run_id}' "
                            f"AND event_type = '{kind}'"))

    def payload(self, run_id, path):
        return self.sql(f"SELECT json_extract(checkpoint_json, '$.payload{path}') FROM task_run_checkpoints "
                        f"WHERE run_id = '{run_id}'")

    def test_a_proposal_run_drafts_and_submits(self):
        insert = {"draftRevision": 0, "operations": [{"operation": "insert_block", "afterBlockId": "b1",
                                                      "expectedAfterHash": self.hash, "kind": "paragraph",
                                                      "markdown": "beta"}]}
        run_id, out = self.run_tool(
            {"calls": [INSPECT, {"id": "c2", "name": "read_blocks", "arguments": {"blockIds": ["b1"]}}]},
            {"calls": [{"id": "c3", "name": "apply_draft_patch", "arguments": insert}]},
            {"calls": [{"id": "c4", "name": "submit_proposal", "arguments": {"summary": "s", "citationIds": []}}]})
        self.assertIn("outcome proposalReady", out)
        self.assertEqual(self.payload(run_id, ".toolState.draft.revision"), "1")
        self.assertEqual(self.payload(run_id, ".pendingExchange.terminal.kind"), "submitProposal")
        operations = self.sql("SELECT json_array_length(checkpoint_json, '$.payload.pendingExchange.terminal."
                              f"operations') FROM task_run_checkpoints WHERE run_id = '{run_id}'")
        self.assertGreater(int(operations), 0)
        self.assertEqual(self.events(run_id, "tool_call_completed"), 4)
        self.assertEqual(self.events(run_id, "model_call_dispatched"),
                         int(self.sql(f"SELECT model_turns FROM task_runs WHERE run_id = '{run_id}'")))
        # An ended run writes nothing.
        before = self.sql(f"SELECT count(*) FROM task_run_events WHERE run_id = '{run_id}'")
        _, again = self.run_tool(target=("--run", run_id))
        self.assertIn("outcome proposalReady", again)
        self.assertEqual(self.sql(f"SELECT count(*) FROM task_run_events WHERE run_id = '{run_id}'"), before)

    def test_a_retried_call_keeps_its_identity(self):
        run_id, out = self.run_tool({"failure": 9}, FINISH, extra=("--then", "retry"))
        self.assertEqual(out[1], "outcome interrupted modelCallUncertain")
        self.assertIn("outcome completedNoChanges", out)
        calls = [line.split() for line in out if line.startswith("model ")]
        self.assertEqual(len(calls), 2)
        self.assertEqual(calls[0][1:3], calls[1][1:3])
        self.assertEqual(self.events(run_id, "model_call_dispatched"), 1)

    def test_an_abandoned_call_gets_a_new_identity(self):
        run_id, out = self.run_tool({"failure": 9}, FINISH, extra=("--then", "abandon"))
        self.assertIn("outcome completedNoChanges", out)
        calls = [line.split() for line in out if line.startswith("model ")]
        self.assertNotEqual(calls[0][1], calls[1][1])
        sequences = self.sql(f"SELECT group_concat(json_extract(payload_json, '$.modelCallSequence')) FROM "
                             f"task_run_events WHERE run_id = '{run_id}' AND event_type = 'model_call_dispatched'")
        self.assertEqual(sequences, "1,2")

    def test_model_failures_reach_the_task(self):
        _, out = self.run_tool({"failure": 3})
        self.assertIn("outcome failed", out)
        self.assertEqual(self.sql("SELECT last_error FROM tasks WHERE task_id = 't1'"), "BYOK_RATE_LIMITED")

    def test_blank_guidance_is_refused_and_the_run_stays_interrupted(self):
        pause = {"calls": [{"id": "p1", "name": "finish_without_changes",
                            "arguments": {"status": "insufficient_context", "reason": "?"}}]}
        run_id, out = self.run_tool(pause, extra=("--then", "guidance: "))
        self.assertIn("then guidance:  error InvalidSetup", out)
        self.assertEqual(self.sql(f"SELECT state FROM task_runs WHERE run_id = '{run_id}'"), "interrupted")
        _, resumed = self.run_tool(FINISH, target=("--run", run_id), extra=("--then", "guidance:Go on."))
        self.assertIn("outcome completedNoChanges", resumed)

    def test_a_failed_write_is_finished_by_the_next_process(self):
        for n in (1, 4, 9):
            with self.subTest(write=n):
                self.tearDown()
                self.setUp()
                run_id, out = self.run_tool({"calls": [INSPECT]}, FINISH, extra=("--fail-write", str(n)))
                if "outcome completedNoChanges" in out:
                    continue
                self.assertTrue(out[1].startswith("error Storage") or out[1].startswith("outcome interrupted"), out)
                then = ("--then", "retry") if out[1].startswith("outcome interrupted") else ()
                _, rest = self.run_tool({"calls": [INSPECT]}, FINISH, target=("--run", run_id), extra=then)
                self.assertIn("outcome completedNoChanges", rest)

    def test_a_killed_process_leaves_an_uncertain_call(self):
        script = self.script({"calls": [INSPECT], "hold": True})
        child = subprocess.Popen([AGENT_TOOL, "run", "--db", self.path, "--task", "t1", "--script", script],
                                 stdout=subprocess.PIPE, stderr=subprocess.PIPE)
        try:
            self.assertEqual(child.stderr.readline().decode().strip(), "holding")
        finally:
            child.send_signal(signal.SIGKILL)
            child.wait(timeout=60)
            child.stdout.close()
            child.stderr.close()
        self.assertEqual(self.sql("PRAGMA integrity_check"), "ok")
        run_id = self.sql("SELECT run_id FROM task_runs")
        _, out = self.run_tool(target=("--run", run_id))
        self.assertIn("outcome interrupted modelCallUncertain", out)
        self.assertIn("requests 0", out)


if __name__ == "__main__":
    unittest.main()
