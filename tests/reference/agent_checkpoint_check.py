#!/usr/bin/env python3
"""Checks the document agent's runtime checkpoint through the real
orvo-agent-tool (`checkpoint decode|validate`) against references nobody here
wrote:
- the golden checkpoint and every accepted case of the decoding table
  re-encode to the text Python's `json.dumps(value, sort_keys=True,
  separators=(",", ":"), ensure_ascii=False)` writes for the expected value,
  and no object in it repeats a key; refused cases print InvalidCheckpoint;
- the stored argumentHash of a call with ASCII arguments is what
  `printf %s "$(jq -cS .arguments call.json)" | sha256sum` prints;
- a run begun with the golden as its checkpoint (orvo-devtool `store
  agent-run begin`) decodes to the same bytes from the store file, and is
  refused by validation (another task, another contract hash).
Usage: agent_checkpoint_check.py DEVTOOL (orvo-agent-tool beside it, or
ORVO_AGENT_TOOL)"""

import copy
import json
import os
import subprocess
import sys
import tempfile
import unittest

import devtool_batch

DEVTOOL = sys.argv.pop(1) if len(sys.argv) > 1 else "build/tools/orvo-devtool"
AGENT_TOOL = os.environ.get("ORVO_AGENT_TOOL") or os.path.join(os.path.dirname(DEVTOOL), "orvo-agent-tool")
SOURCE = os.environ.get("ORVO_SOURCE_DIR") or os.path.join(os.path.dirname(__file__), "..", "..")
GOLDEN = os.path.join(SOURCE, "tests", "reference", "golden", "document_agent", "checkpoints")


def no_repeated_keys(pairs):
    keys = [k for k, _ in pairs]
    if len(keys) != len(set(keys)):
        raise AssertionError("repeated key in %r" % keys)
    return dict(pairs)


def dumps(value):
    return json.dumps(value, sort_keys=True, separators=(",", ":"), ensure_ascii=False)


def pointer(document, path):
    """The parent container and the last token of an RFC 6901 pointer."""
    tokens = [t.replace("~1", "/").replace("~0", "~") for t in path.split("/")[1:]]
    parent = document
    for token in tokens[:-1]:
        parent = parent[int(token)] if isinstance(parent, list) else parent[token]
    last = tokens[-1]
    return parent, (int(last) if isinstance(parent, list) else last)


def patched(document, operations):
    """RFC 6902 add, remove and replace, enough for the table."""
    out = copy.deepcopy(document)
    for op in operations:
        parent, key = pointer(out, op["path"])
        if op["op"] == "remove":
            del parent[key]
        elif op["op"] == "add" and isinstance(parent, list):
            parent.insert(key, op["value"])
        elif op["op"] in ("add", "replace"):
            if op["op"] == "replace" and key not in (range(len(parent)) if isinstance(parent, list) else parent):
                raise AssertionError("replace of a missing member " + op["path"])
            parent[key] = op["value"]
        else:
            raise AssertionError("unsupported op " + op["op"])
    return out


def agent_tool(*args, data=b""):
    answer = subprocess.run([AGENT_TOOL, "checkpoint", *args], input=data, capture_output=True)
    if answer.returncode != 0:
        raise AssertionError(answer.stderr.decode())
    return answer.stdout.decode().rstrip("\n")


class CheckpointCheck(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        with open(os.path.join(GOLDEN, "base.json"), encoding="utf-8") as f:
            cls.golden_text = f.read().rstrip("\n")
        cls.golden = json.loads(cls.golden_text, object_pairs_hook=no_repeated_keys)
        with open(os.path.join(GOLDEN, "decode_cases.json"), encoding="utf-8") as f:
            cls.cases = json.load(f)

    def test_the_golden_is_pythons_text_and_decodes_to_itself(self):
        self.assertEqual(dumps(self.golden), self.golden_text)
        self.assertEqual(agent_tool("decode", data=self.golden_text.encode()), self.golden_text)
        # The six records of the format are all present in the golden.
        coverage = self.golden["coverageRuntime"]
        for record in (coverage, coverage["scheduled"], coverage["fragmentDigests"][0],
                       coverage["unitDigests"][0], self.golden["pendingExchange"]):
            self.assertIsInstance(record, dict)

    def test_the_decoding_table(self):
        for case in self.cases:
            with self.subTest(case["case"]):
                payload = dumps(patched(self.golden, case["patch"]))
                answer = agent_tool("decode", data=payload.encode())
                if case["encodes"] is None:
                    self.assertEqual(answer, "InvalidCheckpoint")
                else:
                    self.assertEqual(answer, dumps(patched(self.golden, case["encodes"])))
                    json.loads(answer, object_pairs_hook=no_repeated_keys)

    def test_the_argument_hash_is_the_sha256_of_jqs_sorted_compact_arguments(self):
        with tempfile.TemporaryDirectory() as directory:
            for call in self.golden["pendingExchange"]["calls"]:
                self.assertTrue(json.dumps(call["arguments"]).isascii())
                path = os.path.join(directory, "call.json")
                with open(path, "w", encoding="utf-8") as f:
                    json.dump(call, f, indent=2)
                digest = subprocess.run(
                    ["sh", "-c", 'printf %s "$(jq -cS .arguments "$1")" | sha256sum', "sh", path],
                    capture_output=True, text=True, check=True).stdout.split()[0]
                self.assertEqual(digest, call["argumentHash"])

    def test_a_stored_run_decodes_from_the_store_file(self):
        with tempfile.TemporaryDirectory() as directory:
            path = os.path.join(directory, "workspace.sqlite3")

            def store(*args, data=b""):
                answer = devtool_batch.run([DEVTOOL, "store", args[0], path, *args[1:]], input=data,
                                           capture_output=True)
                self.assertEqual(answer.returncode, 0, answer.stderr.decode())
                return answer.stdout.decode()

            workspace = json.loads(store("open"))["workspaceId"]
            block = {"kind": "paragraph", "content": "alpha", "properties": {}}
            content_hash = devtool_batch.run([DEVTOOL, "hash-block"], input=json.dumps(block).encode(),
                                             capture_output=True, check=True).stdout.decode().strip()
            document = {"id": "d1", "workspaceId": workspace, "title": "T", "revision": 1, "status": "active",
                        "isFavorite": False,
                        "blocks": [dict(block, id="b1", version=1, contentHash=content_hash)],
                        "createdAt": "2026-01-01T00:00:00Z", "updatedAt": "2026-01-01T00:00:00Z"}
            store("write-document", data=json.dumps(document).encode())
            stored = json.loads(store("get-document", "d1"))
            frozen = devtool_batch.run([DEVTOOL, "scope-freeze", "agent-insert"], capture_output=True,
                                       input=json.dumps({"taskId": "t1", "instruction": "Add", "document": stored,
                                                         "anchorBlockId": "b1"}).encode())
            self.assertEqual(frozen.returncode, 0, frozen.stderr.decode())
            store("insert-task", data=json.dumps({"scope": json.loads(frozen.stdout), "executionMode":
                                                  "documentLoopV1", "purpose": "edit",
                                                  "primaryDocumentId": "d1"}).encode())
            store("agent-run", "begin", data=json.dumps(
                {"taskId": "t1", "runId": "r1", "tools": ["read_document"], "checkpoint": self.golden}).encode())
            stored_payload = subprocess.run(
                ["sqlite3", path, "SELECT json_extract(checkpoint_json, '$.payload') FROM task_run_checkpoints WHERE run_id = 'r1'"],
                capture_output=True, text=True, check=True).stdout.rstrip("\n")
            self.assertEqual(dumps(json.loads(stored_payload)), self.golden_text)
            self.assertEqual(agent_tool("decode", "--db", path, "--run", "r1"), self.golden_text)
            self.assertEqual(agent_tool("validate", "--db", path, "--run", "r1"), "InvalidCheckpoint")


if __name__ == "__main__":
    unittest.main()
