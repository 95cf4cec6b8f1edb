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
import shutil
import signal
import subprocess
import sys
import tempfile
import unittest

import devtool_batch

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "e2e"))
from waiting import scaled  # noqa: E402

DEVTOOL = sys.argv.pop(1) if len(sys.argv) > 1 else "build/tools/orvo-devtool"
AGENT_TOOL = os.environ.get("ORVO_AGENT_TOOL") or os.path.join(os.path.dirname(DEVTOOL), "orvo-agent-tool")

INSPECT = {"id": "c1", "name": "inspect_document", "arguments": {"cursor": 0, "limit": 16}}
FINISH = {"calls": [{"id": "f1", "name": "finish_without_changes",
                     "arguments": {"status": "no_changes_needed", "reason": "fine"}}]}


class RunLoopCheck(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        # One profile with the tasks every scenario starts from, copied per scenario.
        cls.base = tempfile.TemporaryDirectory()
        cls.base_path = os.path.join(cls.base.name, "base.sqlite3")
        store = lambda *args, data=b"": cls.store_at(cls.base_path, *args, data=data)
        workspace = json.loads(store("open"))["workspaceId"]
        block = {"kind": "paragraph", "content": "alpha", "properties": {}}
        cls.hash = devtool_batch.run([DEVTOOL, "hash-block"], input=json.dumps(block).encode(),
                                     capture_output=True, check=True).stdout.decode().strip()
        big = {"kind": "paragraph", "content": "x" * 100000, "properties": {}}
        big_hash = devtool_batch.run([DEVTOOL, "hash-block"], input=json.dumps(big).encode(),
                                     capture_output=True, check=True).stdout.decode().strip()
        for document_id, blocks in (("d1", [dict(block, id="b1", version=1, contentHash=cls.hash)]),
                                    ("d2", [dict(big, id="g1", version=1, contentHash=big_hash)])):
            document = {"id": document_id, "workspaceId": workspace, "title": "T", "revision": 1,
                        "status": "active", "isFavorite": False, "blocks": blocks,
                        "createdAt": "2026-01-01T00:00:00Z", "updatedAt": "2026-01-01T00:00:00Z"}
            store("write-document", data=json.dumps(document).encode())
        for task_id, document_id, mode in (("t1", "d1", "documentLoopV1"), ("big", "d2", "documentLoopV1")):
            stored = json.loads(store("get-document", document_id))
            anchor = stored["blocks"][0]["id"]
            frozen = devtool_batch.run([DEVTOOL, "scope-freeze", "agent-insert"], capture_output=True,
                                       input=json.dumps({"taskId": task_id, "instruction": "Add a line",
                                                         "document": stored, "anchorBlockId": anchor}).encode())
            assert frozen.returncode == 0, frozen.stderr.decode()
            store("insert-task", data=json.dumps({"scope": json.loads(frozen.stdout), "executionMode": mode,
                                                  "purpose": "edit", "primaryDocumentId": document_id}).encode())

    @classmethod
    def tearDownClass(cls):
        cls.base.cleanup()

    def setUp(self):
        self.dir = tempfile.TemporaryDirectory()
        self.path = os.path.join(self.dir.name, "profile.sqlite3")
        shutil.copyfile(self.base_path, self.path)

    def tearDown(self):
        self.dir.cleanup()

    @staticmethod
    def store_at(path, *args, data=b""):
        answer = devtool_batch.run([DEVTOOL, "store", args[0], path, *args[1:]], input=data, capture_output=True)
        assert answer.returncode == 0, answer.stderr.decode()
        return answer.stdout.decode()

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
                                 *extra], capture_output=True, text=True, timeout=scaled(120), check=False)
        self.assertEqual(answer.returncode, 0, answer.stderr)
        out = answer.stdout.splitlines()
        self.assertTrue(out[0].startswith("run "), out)
        run_id = out[0][4:]
        # What SQLite says of the file after every scenario, in one sqlite3 process: integrity, payloads
        # that are not JSON, and the run's counters against its journal.
        checks = self.sql(
            "PRAGMA integrity_check;"
            "SELECT count(*) FROM task_run_events WHERE NOT json_valid(payload_json);"
            f"SELECT (SELECT count(*) FROM task_run_events WHERE run_id = '{run_id}' AND "
            f"event_type = 'model_call_dispatched') = model_turns AND (SELECT count(*) FROM task_run_events "
            f"WHERE run_id = '{run_id}' AND event_type = 'tool_call_completed') = tool_calls FROM task_runs "
            f"WHERE run_id = '{run_id}';"
            "SELECT count(*) FROM (SELECT run_id, json_extract(payload_json, '$.toolCallId') AS id "
            "FROM task_run_events WHERE event_type = 'tool_call_completed' GROUP BY run_id, id HAVING count(*) > 1);"
            f"SELECT max(sequence) + 1 = count(*) FROM task_run_events WHERE run_id = '{run_id}'").splitlines()
        self.assertEqual(checks, ["ok", "0", "1", "0", "1"], out)
        return run_id, out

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

    def codes(self, run_id):
        return self.sql("SELECT group_concat(json_extract(payload_json, '$.resultCode'), ',') FROM task_run_events "
                        f"WHERE run_id = '{run_id}' AND event_type = 'tool_call_completed'")

    def test_three_calls_of_one_reply_close_one_batch(self):
        run_id, out = self.run_tool({"calls": [INSPECT, dict(INSPECT, id="c2"), dict(INSPECT, id="c3")]}, FINISH)
        self.assertIn("outcome completedNoChanges", out)
        kinds = [line.split()[1] for line in out if line[:1].isdigit()]
        first = kinds.index("tool_call_completed")
        self.assertEqual(kinds[first:first + 4], ["tool_call_completed"] * 3 + ["state_changed"])
        self.assertEqual(self.sql(f"SELECT tool_calls FROM task_runs WHERE run_id = '{run_id}'"), "4")

    def test_failures_in_a_row(self):
        missing = {"name": "read_blocks", "arguments": {"blockIds": ["nope"]}}
        run_id, out = self.run_tool({"calls": [dict(missing, id="c1"), dict(missing, id="c2"), dict(INSPECT, id="c3"),
                                               dict(missing, id="c4")]}, {"prepareFails": True})
        self.assertIn("outcome interrupted manualPause", out)
        self.assertEqual(self.payload(run_id, ".consecutiveToolFailures"), "1")
        self.setUp()
        run_id, out = self.run_tool({"calls": [dict(missing, id="c1"), dict(missing, id="c2"), dict(missing, id="c3"),
                                               dict(INSPECT, id="c4")]})
        self.assertIn("outcome failed", out)
        self.assertEqual(len(self.codes(run_id).split(",")), 3)

    def test_refused_arguments_are_journaled_and_the_run_goes_on(self):
        run_id, out = self.run_tool({"calls": [{"id": "c1", "name": "inspect_document",
                                                "arguments": {"cursor": 0, "limit": 0}},
                                               {"id": "c2", "name": "inspect_document",
                                                "arguments": {"cursor": 0, "limit": 4, "x": 1}}]}, FINISH)
        self.assertIn("outcome completedNoChanges", out)
        self.assertEqual(self.codes(run_id), "TOOL_ARGUMENT_LIMIT_EXCEEDED,TOOL_ARGUMENTS_INVALID,ok")

    def test_unreadable_replies_leave_an_uncertain_call(self):
        for lines, budget in ((({"body": "{\"requestId\":"},), "{}"),
                              (({"bodyBytes": 1048577},), "{}"),
                              (({"calls": [INSPECT, dict(INSPECT, id="c2"), dict(INSPECT, id="c3")]},
                                {"calls": [dict(INSPECT, id="c4"), dict(INSPECT, id="c5")]}), '{"maxToolCalls": 4}')):
            with self.subTest(budget=budget, lines=str(lines)[:40]):
                self.setUp()
                run_id, out = self.run_tool(*lines, extra=("--budget", budget))
                self.assertIn("outcome interrupted modelCallUncertain", out)
                self.assertEqual(self.events(run_id, "model_call_uncertain"), 1)

    def test_model_failures_end_the_run(self):
        over = {"calls": [INSPECT], "inputTokens": 32769}  # the hard limit, 32,768, plus one
        for line, outcome, reason in ((over, "contextExhausted", "model_usage_limit_exceeded"),
                                      ({"failure": 255}, "failed", "model_response_rejected"),
                                      ({"failure": 3}, "failed", "byok_rate_limited")):
            with self.subTest(reason=reason):
                self.setUp()
                run_id, out = self.run_tool(line)
                self.assertIn("outcome " + outcome, out)
                self.assertIn(reason, "\n".join(out))

    def test_pauses_resume(self):
        run_id, out = self.run_tool({"failure": 8}, FINISH, extra=("--then", "pause"))
        self.assertIn("outcome interrupted quotaInsufficient", out)
        self.assertIn("outcome completedNoChanges", out)
        self.setUp()
        run_id, out = self.run_tool({"prepareFails": True}, FINISH, extra=("--then", "pause"))
        self.assertIn("outcome interrupted manualPause", out)
        self.assertIn("outcome completedNoChanges", out)
        self.assertEqual(self.events(run_id, "model_call_prepared"), 1)
        key = self.sql("SELECT json_extract(payload_json, '$.idempotencyKey') FROM task_run_events "
                       f"WHERE run_id = '{run_id}' AND event_type = 'model_call_prepared'")
        self.assertEqual([line.split()[1] for line in out if line.startswith("model ")], [key])

    def test_the_last_turn(self):
        _, out = self.run_tool({"failure": 9}, extra=("--budget", '{"maxModelTurns": 1}', "--then", "abandon"))
        self.assertEqual(self.sql("SELECT state FROM task_runs"), "budget_exhausted")
        self.setUp()
        run_id, out = self.run_tool({"failure": 9}, FINISH, extra=("--budget", '{"maxModelTurns": 1}',
                                                                   "--then", "retry"))
        self.assertIn("outcome completedNoChanges", out)
        self.assertEqual(self.sql(f"SELECT model_turns FROM task_runs WHERE run_id = '{run_id}'"), "1")

    def test_budgets_end_runs(self):
        reads = [{"calls": [dict(INSPECT, id=f"r{i}")]} for i in range(6)]
        run_id, out = self.run_tool(*reads, extra=("--budget", '{"maxToolCalls": 5}'))
        self.assertIn("outcome budgetExhausted", out)
        self.assertEqual(len([line for line in out if line.startswith("model ")]), 5)
        # Uncertain answers and their retries fill the journal to just below its cap.
        self.setUp()
        run_id, out = self.run_tool(*([{"failure": 9}] * 251), {"calls": [INSPECT, dict(INSPECT, id="c2")]},
                                    extra=("--then", "retry") * 251)
        self.assertIn("outcome budgetExhausted", out)
        self.assertEqual(self.sql(f"SELECT state FROM task_runs WHERE run_id = '{run_id}'"), "budget_exhausted")
        # A retry once the journal has no room for another active step abandons the call and ends the run.
        self.setUp()
        run_id, out = self.run_tool(*([{"failure": 9}] * 260), extra=("--then", "retry") * 260)
        self.assertIn("then retry error InvalidState", out)  # the retries after the end
        self.assertEqual(self.sql(f"SELECT state FROM task_runs WHERE run_id = '{run_id}'"), "budget_exhausted")
        self.assertEqual(self.sql(f"SELECT event_type FROM task_run_events WHERE run_id = '{run_id}' "
                                  "ORDER BY sequence DESC LIMIT 1"), "uncertain_response_abandoned")

    def test_guidance_ends_the_next_request(self):
        pause = {"calls": [{"id": "p1", "name": "finish_without_changes",
                            "arguments": {"status": "insufficient_context", "reason": "?"}}]}
        _, out = self.run_tool(pause, FINISH, extra=("--then", "guidance:Use the first one."))
        self.assertIn("outcome completedNoChanges", out)
        self.assertTrue([line for line in out if line.startswith("last request")][0].endswith("assistant tool user"))

    def test_a_result_too_large_for_the_exchange(self):
        read = {"name": "read_blocks", "arguments": {"blockIds": ["g1"]}}
        run_id, out = self.run_tool({"calls": [dict(read, id="c1"), dict(read, id="c2")]},
                                    target=("--task", "big"), extra=("--budget", '{"maxToolExchangeBytes": 131072}'))
        self.assertEqual(self.codes(run_id), "ok,TOOL_RESULT_TOO_LARGE")
        self.assertIn("outcome contextExhausted", out)  # the next turn ran, over the token limit

    def test_a_proposal_run_cannot_continue_after_a_budget(self):
        _, out = self.run_tool(FINISH, extra=("--then", "continue"))
        self.assertIn("then continue error InvalidState", out)

    def test_a_killed_process_leaves_an_uncertain_call(self):
        script = self.script({"calls": [INSPECT], "hold": True})
        child = subprocess.Popen([AGENT_TOOL, "run", "--db", self.path, "--task", "t1", "--script", script],
                                 stdout=subprocess.PIPE, stderr=subprocess.PIPE)
        try:
            self.assertEqual(child.stderr.readline().decode().strip(), "holding")
        finally:
            child.send_signal(signal.SIGKILL)
            child.wait(timeout=scaled(60))
            child.stdout.close()
            child.stderr.close()
        self.assertEqual(self.sql("PRAGMA integrity_check"), "ok")
        run_id = self.sql("SELECT run_id FROM task_runs")
        _, out = self.run_tool(target=("--run", run_id))
        self.assertIn("outcome interrupted modelCallUncertain", out)
        self.assertIn("requests 0", out)


if __name__ == "__main__":
    unittest.main()
