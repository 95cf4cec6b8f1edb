#!/usr/bin/env python3
"""Checks the document agent's executor through the real orvo-agent-tool
(`tool-state`, `execute --db F`) against references nobody here wrote:
- every result text, every terminal action and every state it prints is the
  text Python's `json.dumps(json.loads(t), sort_keys=True, separators=(",",
  ":"), ensure_ascii=False)` writes, and no object in it repeats a key
  (`object_pairs_hook`);
- a proposal's id is a UUID of version 7 for Python's `uuid` and its time
  parses with `datetime.fromisoformat` as a UTC instant;
- search_document lists the Blocks whose lower-cased text holds the
  lower-cased query, ordered by the byte offset of the first occurrence as
  Python's `str.lower()` finds it (İ, ß and a final Σ among the texts), ties
  in document order;
- a failed call answers its code and prints the state unchanged, byte for
  byte.
Usage: agent_executor_check.py DEVTOOL (orvo-agent-tool beside it, or
ORVO_AGENT_TOOL)"""

import datetime
import json
import os
import random
import sys
import tempfile
import unittest
import uuid

import devtool_batch

DEVTOOL = sys.argv.pop(1) if len(sys.argv) > 1 else "build/tools/orvo-devtool"
AGENT_TOOL = os.environ.get("ORVO_AGENT_TOOL") or os.path.join(os.path.dirname(DEVTOOL), "orvo-agent-tool")

EVERY_TOOL = ["inspect_document", "read_blocks", "search_document", "search_sources", "read_source_chunks",
              "inspect_resources", "inspect_resource", "search_resources", "read_resource_fragments", "read_draft",
              "apply_draft_patch", "update_plan", "submit_proposal", "submit_answer", "submit_fragment_maps",
              "finalize_coverage_units", "finish_without_changes"]

TEXTS = ["İstanbul and ISTANBUL", "Straße STRASSE strasse", "ΟΔΟΣ ΣΑΣ οδος", "plain ascii text",
         "mixed İß Σ end", "ß at the start", "nothing cased 1234", "ΣΑ Σ. final", "istanbul lower", "a İ b"]


def no_repeated_keys(pairs):
    keys = [k for k, _ in pairs]
    if len(keys) != len(set(keys)):
        raise AssertionError("repeated key in %r" % keys)
    return dict(pairs)


def canonical(text):
    """The text as Python writes the value it holds, refusing repeated keys."""
    value = json.loads(text, object_pairs_hook=no_repeated_keys)
    return json.dumps(value, sort_keys=True, separators=(",", ":"), ensure_ascii=False), value


def ok(result):
    if result.returncode != 0:
        raise AssertionError(result.stderr.decode())
    return result.stdout.decode()


def devtool(args, value):
    return ok(devtool_batch.run([DEVTOOL, *args], input=json.dumps(value, ensure_ascii=False).encode(),
                                capture_output=True))


def block(block_id, text):
    content = {"kind": "paragraph", "content": text, "properties": {}}
    digest = devtool(["hash-block"], content).strip()
    return {"id": block_id, "kind": "paragraph", "content": text, "properties": {}, "version": 1,
            "contentHash": digest}


class ExecutorCheck(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.dir = tempfile.TemporaryDirectory()
        cls.db = os.path.join(cls.dir.name, "profile.sqlite3")
        ok(devtool_batch.run([DEVTOOL, "store", "open", cls.db], capture_output=True))
        cls.document = {"id": "d", "workspaceId": "w", "title": "T", "revision": 3, "status": "active",
                        "isFavorite": False, "blocks": [block("b%d" % i, t) for i, t in enumerate(TEXTS)],
                        "createdAt": "2026-01-01T00:00:00Z", "updatedAt": "2026-01-01T00:00:00Z"}
        ids = [b["id"] for b in cls.document["blocks"]]
        scope = json.loads(devtool(["scope-freeze", "blocks"], {"taskId": "t", "instruction": "edit",
                                                                "document": cls.document, "blockIds": ids}))
        scope["writeScope"]["blockIds"] = ids
        scope["writeScope"]["allowInsertAdjacent"] = True
        scope["documentWriteMode"] = "editBlocks"
        lines = ok(devtool_batch.run([AGENT_TOOL, "tool-state"], capture_output=True, input=json.dumps(
            {"taskId": "t", "scope": scope, "document": cls.document}, ensure_ascii=False).encode())).splitlines()
        cls.state_text = lines[0]
        cls.tools = json.loads(lines[1])

    @classmethod
    def tearDownClass(cls):
        cls.dir.cleanup()

    def execute(self, state_text, name, arguments, call_id="call-1", tools=None, **extra):
        request = ('{"toolState":%s,"tools":%s,"call":%s%s}' % (
            state_text, json.dumps(tools or self.tools),
            json.dumps({"id": call_id, "name": name, "arguments": arguments, "argumentHash": "a" * 64},
                       ensure_ascii=False),
            "".join(',"%s":%s' % (k, json.dumps(v)) for k, v in extra.items())))
        out = ok(devtool_batch.run([AGENT_TOOL, "execute", "--db", self.db], input=request.encode(),
                                   capture_output=True))
        result, action, state = out.split("\n")[:3]
        for text in (result, action, state):
            self.assertEqual(canonical(text)[0], text)
        return json.loads(result), json.loads(action), state

    def test_the_new_state_is_canonical(self):
        text, state = canonical(self.state_text)
        self.assertEqual(text, self.state_text)
        self.assertEqual(state["plan"], [])
        self.assertEqual(state["citationCandidates"], [])
        self.assertEqual(state["targetReadableBlockIds"], [b["id"] for b in self.document["blocks"]])
        self.assertIn("search_document", self.tools)

    def test_search_offsets_equal_pythons_lower(self):
        rng = random.Random(20705)
        queries = ["i̇", "İ", "ß", "SS", "σ", "Σ", "ς", "οδος", "ΟΔΟΣ", "istanbul", "STRASSE", "a", " ", "İß"]
        for _ in range(30):
            source = rng.choice(TEXTS)
            start = rng.randrange(len(source))
            piece = source[start:start + rng.randint(1, 5)]
            queries.append(rng.choice([piece, piece.upper(), piece.swapcase()]))
        for query in queries:
            if not query.strip():
                continue
            with self.subTest(query=query):
                result, action, state = self.execute(self.state_text, "search_document",
                                                     {"query": query, "limit": 20})
                self.assertIsNone(action)
                self.assertEqual(state, self.state_text)
                self.assertTrue(result["ok"], result)
                needle = query.strip().lower().encode()
                found = []
                for b in self.document["blocks"]:
                    at = b["content"].lower().encode().find(needle)
                    if at >= 0:
                        found.append((at, b["id"]))
                found.sort(key=lambda pair: pair[0])
                self.assertEqual([m["blockId"] for m in result["result"]["matches"]], [i for _, i in found][:20])
                self.assertEqual(result["result"]["query"], query.strip())

    def test_a_proposal_carries_a_version_7_id_and_an_iso_time(self):
        first = self.document["blocks"][0]
        operations = [{"operation": "replace_block", "blockId": first["id"], "expectedHash": first["contentHash"],
                       "kind": "paragraph", "markdown": "changed İ"}]
        result, action, state = self.execute(self.state_text, "apply_draft_patch",
                                             {"draftRevision": 0, "operations": operations})
        self.assertTrue(result["ok"], result)
        self.assertEqual(result["result"]["draftRevision"], 1)
        self.assertIsNone(action)
        self.assertNotEqual(state, self.state_text)

        read, _, after_read = self.execute(state, "read_draft", {"blockIds": [first["id"]]}, call_id="call-2")
        self.assertEqual(after_read, state)
        self.assertEqual(read["result"]["diffSummary"],
                         {"insertionCount": 0, "operationCount": 1, "replacementCount": 1})
        self.assertEqual(read["result"]["blocks"][0]["markdown"], "changed İ")

        ids = set()
        for n in range(3):
            result, action, after = self.execute(state, "submit_proposal", {"summary": "总结 one", "citationIds": []},
                                                 call_id="call-p%d" % n)
            self.assertEqual(result, {"ok": True, "result": {"citationCount": 0, "operationCount": 1,
                                                             "status": "proposal_ready"}})
            self.assertEqual(after, state)
            self.assertEqual(action["kind"], "submitProposal")
            self.assertEqual(uuid.UUID(action["proposal_id"]).version, 7)
            created = datetime.datetime.fromisoformat(action["proposal_created_at"])
            self.assertEqual(created.utcoffset(), datetime.timedelta(0))
            self.assertEqual(action["summary"], "总结 one")
            self.assertEqual(len(action["operations"]), 1)
            ids.add(action["proposal_id"])
        self.assertEqual(len(ids), 3)

    def test_failures_answer_a_code_and_keep_the_state(self):
        too_large = self.execute(self.state_text, "inspect_document", {"cursor": 0, "limit": 16},
                                 maxToolResultBytes=64)
        cases = [
            (self.execute(self.state_text, "inspect_document", {"cursor": len(TEXTS) + 1, "limit": 16}),
             "OBJECT_NOT_IN_SCOPE"),
            (self.execute(self.state_text, "read_blocks", {"blockIds": ["b0", "nope"]}), "OBJECT_NOT_IN_SCOPE"),
            (self.execute(self.state_text, "submit_proposal", {"summary": "s", "citationIds": ["nobody"]}),
             "OBJECT_NOT_IN_SCOPE"),
            (self.execute(self.state_text, "submit_proposal", {"summary": "s", "citationIds": []}),
             "TOOL_STATE_INVALID"),
            (self.execute(self.state_text, "read_source_chunks", {"chunkIds": ["c"]}, tools=EVERY_TOOL),
             "OBJECT_NOT_IN_SCOPE"),
            (self.execute(self.state_text, "inspect_resources", {"limit": 4}, tools=EVERY_TOOL),
             "SOURCE_READ_UNAVAILABLE"),
            (self.execute(self.state_text, "read_source_chunks", {"chunkIds": ["c"]}), "UNKNOWN_TOOL"),
            (self.execute(self.state_text, "search_document", {"query": " ", "limit": 4}), "TOOL_ARGUMENTS_INVALID"),
            (self.execute(self.state_text, "nope", {}), "UNKNOWN_TOOL"),
            (too_large, "TOOL_RESULT_TOO_LARGE"),
        ]
        for (result, action, state), code in cases:
            with self.subTest(code=code):
                self.assertEqual(result, {"error": {"code": code}, "ok": False})
                self.assertIsNone(action)
                self.assertEqual(state, self.state_text)

        page, _, _ = self.execute(self.state_text, "inspect_document", {"cursor": 8, "limit": 16})
        self.assertEqual([b["relativeIndex"] for b in page["result"]["blocks"]], [8, 9])
        self.assertIsNone(page["result"]["nextCursor"])


if __name__ == "__main__":
    unittest.main()
