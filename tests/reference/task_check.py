#!/usr/bin/env python3
"""Checks the task model of the real orvo-devtool against references nobody
here wrote: Python's len() counts the code points of every limit fixture and
must agree with which rows the devtool accepts and refuses; every JSON text it
writes must read under json.loads with a hook that refuses a repeated key; and
jq -c keys_unsorted must list each record's keys in their table order.
Usage: task_check.py DEVTOOL"""

import json
import subprocess
import sys
import unittest

import devtool_batch

DEVTOOL = sys.argv.pop(1) if len(sys.argv) > 1 else "build/tools/orvo-devtool"

FROZEN_AT = "2026-05-01T10:00:00Z"


def devtool(args, value):
    data = value if isinstance(value, str) else json.dumps(value, ensure_ascii=False)
    return devtool_batch.run([DEVTOOL, *args], input=data.encode("utf-8"), capture_output=True)


def no_repeats(pairs):
    keys = [k for k, _ in pairs]
    if len(keys) != len(set(keys)):
        raise ValueError("repeated key in %r" % keys)
    return dict(pairs)


def strict(text):
    return json.loads(text, object_pairs_hook=no_repeats)


def jq_keys(text, path="."):
    out = subprocess.run(["jq", "-c", path + " | keys_unsorted"], input=text.encode("utf-8"), capture_output=True, check=True)
    return json.loads(out.stdout)


def scope(level="document", write=False, mode=None):
    s = {"taskId": "t1", "instruction": "Summarise 总结", "level": level,
         "discoveryScope": {"collectionIds": []},
         "readScope": {"noteIds": ["d1"], "blockIds": ["b1"], "sourceFileIds": [],
                       "frozenDocuments": [{"documentId": "d1", "revision": 3}],
                       "frozenBlocks": [{"blockId": "b1", "version": 1, "contentHash": "a" * 64}],
                       "mode": "relevant", "frozenAt": FROZEN_AT},
         "writeScope": {"noteIds": ["d1"] if write else [], "blockIds": ["b1"] if write else [],
                        "allowCreateDraft": False, "allowInsertAdjacent": False},
         "actionScope": {"allowRename": False, "allowMove": False, "allowArchive": False, "allowDelete": False}}
    if mode:
        s["documentWriteMode"] = mode
    return s


TASK_KEYS = ["id", "workspaceId", "primaryDocumentId", "scope", "scopeHash", "entryPoint", "executionMode",
             "taskPurpose", "origin", "status", "attempt", "currentProposalId", "pauseReason", "lastError",
             "createdAt", "updatedAt", "completedAt"]


class TaskNew(unittest.TestCase):
    def new(self, body, *ops):
        args = ["task-new"] + (["--then", *ops] if ops else [])
        return devtool(args, body)

    def test_keys_in_table_order_and_no_repeats(self):
        cases = [
            ({"workspaceId": "w1", "primaryDocumentId": "d1", "scope": scope(), "executionMode": "fastEdit",
              "purpose": "edit"}, ()),
            ({"workspaceId": "w1", "scope": scope(), "executionMode": "fastEdit", "purpose": "conversation"},
             ("begin", "pause:waiting_for_user", "finish-conversation")),
            ({"workspaceId": "w1", "primaryDocumentId": "d1", "scope": scope("blocks", True, "editBlocks"),
              "executionMode": "documentLoopV1", "purpose": "edit"},
             ("begin", "pause:client_restarted", "resume", "fail:boom")),
            ({"workspaceId": "w1", "primaryDocumentId": "d1", "scope": scope("blocks", True),
              "executionMode": "fastEdit", "purpose": "edit",
              "origin": {"label": "Agent 語", "kind": "externalAgent", "integrationId": "i1", "x": 1}},
             ("begin", "await:p1")),
        ]
        for body, ops in cases:
            with self.subTest(ops=ops):
                answer = self.new(body, *ops)
                self.assertEqual(answer.returncode, 0, answer.stderr)
                text = answer.stdout.decode("utf-8")
                task = strict(text)
                keys = jq_keys(text)
                self.assertEqual(keys, [k for k in TASK_KEYS if k in task])
                self.assertEqual(jq_keys(text, ".origin")[0], "kind")
                for key in ("id", "workspaceId", "scope", "scopeHash", "entryPoint", "executionMode", "taskPurpose",
                            "origin", "status", "attempt", "createdAt", "updatedAt"):
                    self.assertIn(key, keys)

    def test_refused_transition_names_both_states(self):
        body = {"workspaceId": "w1", "scope": scope(), "executionMode": "fastEdit", "purpose": "edit"}
        answer = self.new(body, "complete")
        self.assertEqual(answer.returncode, 1)
        self.assertIn(b"invalid task transition from Queued to Completed", answer.stderr)

    def test_origin_label_limit_by_len(self):
        for label in ["語" * 80, "語" * 81, "😀" * 80, "a" * 81]:
            with self.subTest(n=len(label)):
                body = {"workspaceId": "w1", "scope": scope(), "executionMode": "fastEdit", "purpose": "edit",
                        "origin": {"kind": "externalAgent", "integrationId": "i1", "label": label}}
                answer = self.new(body)
                accepted = len(label) <= 80
                self.assertEqual(answer.returncode == 0, accepted, answer.stderr)
                if not accepted:
                    self.assertIn(b"external Agent task origin is invalid", answer.stderr)
                else:
                    self.assertEqual(strict(answer.stdout)["origin"]["label"], label)


MESSAGE_KEYS = ["id", "taskId", "sequence", "role", "content", "createdAt"]


class Messages(unittest.TestCase):
    def test_limits_agree_with_len(self):
        rows = [("user", "a" * 4000), ("user", "a" * 4001), ("user", "😀" * 4000), ("assistant", "a" * 4001),
                ("tool", "😀" * 16000), ("tool", "😀" * 16000 + "a"), ("assistant", "語" * 16000),
                ("system", "a" * 20000), ("system", "é" * 16000)]
        for role, content in rows:
            with self.subTest(role=role, n=len(content)):
                limit = 4000 if role == "user" else 16000
                accepted = len(content) <= limit and len(content.encode("utf-8")) <= 64000
                answer = devtool(["task-message"], {"taskId": "t1", "sequence": 0, "role": role,
                                                     "content": content, "createdAt": FROZEN_AT})
                self.assertEqual(answer.returncode == 0, accepted, answer.stderr[:200])
                if accepted:
                    text = answer.stdout.decode("utf-8")
                    self.assertEqual(strict(text)["content"], content)
                    self.assertEqual(jq_keys(text), MESSAGE_KEYS)
                else:
                    self.assertIn(("message content must not exceed %d characters or 64000 UTF-8 bytes" % limit)
                                  .encode(), answer.stderr)


REQUEST_KEYS = ["id", "taskId", "kind", "documentId", "blockIds", "anchorBlockId", "reason", "status",
                "childTaskId", "createdAt", "resolvedAt"]


class ScopeRequests(unittest.TestCase):
    def test_reason_limit_agrees_with_len(self):
        for reason in ["語" * 1000, "語" * 1001, "😀" * 1000, "x" * 1001]:
            with self.subTest(n=len(reason)):
                answer = devtool(["scope-request"], {"taskId": "t1", "kind": "editDocument", "documentId": "d1",
                                                      "reason": reason})
                self.assertEqual(answer.returncode == 0, len(reason) <= 1000, answer.stderr[:200])

    def test_keys_in_table_order(self):
        rows = [
            {"taskId": "t1", "kind": "editBlocks", "documentId": "d1", "blockIds": ["b1", "b2"], "reason": "r"},
            {"taskId": "t1", "kind": "insertAfterAnchor", "documentId": "d1", "anchorBlockId": "b1", "reason": "r",
             "status": "approved", "childTaskId": "t2", "resolvedAt": "2026-05-01T12:00:00+02:00"},
        ]
        for body in rows:
            answer = devtool(["scope-request"], body)
            self.assertEqual(answer.returncode, 0, answer.stderr)
            text = answer.stdout.decode("utf-8")
            value = strict(text)
            self.assertEqual(jq_keys(text), [k for k in REQUEST_KEYS if k in value])
            self.assertIn("blockIds", value)


class AnswerRecords(unittest.TestCase):
    CITATION = {"resourceId": "r", "unitId": "u", "fragmentId": "f", "expectedFragmentHash": "sha256:" + "0" * 64,
                "byteStart": 18446744073709551615, "byteEnd": 0}
    COVERAGE = {"manifestHash": "m", "selectionHash": "s", "coveredUnits": 1, "totalUnits": 2,
                "coveredFragments": 3, "totalFragments": 4, "failedEntries": 5, "skippedEntries": 6}

    def test_rewrite_keys_and_values(self):
        record = {"actualModelCalls": 1, "plannedModelCalls": 4294967295,
                  "coverage": dict(reversed(list(self.COVERAGE.items()))),
                  "citations": [dict(reversed(list(self.CITATION.items())))]}
        answer = devtool(["answer-record"], record)
        self.assertEqual(answer.returncode, 0, answer.stderr)
        text = answer.stdout.decode("utf-8")
        self.assertEqual(strict(text), record)
        self.assertEqual(jq_keys(text), ["citations", "coverage", "plannedModelCalls", "actualModelCalls"])
        self.assertEqual(jq_keys(text, ".citations[0]"), list(self.CITATION))
        self.assertEqual(jq_keys(text, ".coverage"), list(self.COVERAGE))

    def test_refusals(self):
        base = {"citations": [], "plannedModelCalls": 0, "actualModelCalls": 0}
        for planned, accepted in [(4294967295, True), (4294967296, False), (-1, False)]:
            answer = devtool(["answer-record"], dict(base, plannedModelCalls=planned))
            self.assertEqual(answer.returncode == 0, accepted, answer.stderr)
        answer = devtool(["answer-record"], json.dumps(base) + " " + json.dumps(base))
        self.assertEqual(answer.returncode, 1)
        answer = devtool(["answer-record"], dict(base, coverage=None))
        self.assertEqual(answer.stdout, b'{"citations":[],"plannedModelCalls":0,"actualModelCalls":0}\n')


if __name__ == "__main__":
    unittest.main()
