#!/usr/bin/env python3
"""Checks the task-local draft of the real orvo-devtool against Python's
hashlib and json: random valid patch sequences are applied one call at a
time; every printed draft hash must be SHA-256 of the compact {documentId,
baseRevision, revision, blocks} text as json.dumps writes it, the journal
must chain its hashes, tampered drafts must be refused with the expected
code, and the proposal applied to the frozen document by the project's patch
engine (`orvo-devtool apply`) must give the draft's order and content hashes.
Usage: agent_draft_check.py DEVTOOL"""

import copy
import hashlib
import json
import random
import sys
import unittest

import devtool_batch

DEVTOOL = sys.argv.pop(1) if len(sys.argv) > 1 else "build/tools/orvo-devtool"

TEXTS = ["alpha", "beta", "gamma", "h\u00e9llo", "\u603b\u7ed3 \U0001f642", 'quote " and \\ slash', "tab\there",
         "line\nbreak", "x" * 300, "delta", "epsilon"]


def devtool(args, data):
    text = data if isinstance(data, str) else json.dumps(data, ensure_ascii=False)
    return devtool_batch.run([DEVTOOL, *args], input=text.encode(), capture_output=True)


def ok(result):
    if result.returncode != 0:
        raise AssertionError(result.stderr.decode())
    return result.stdout.decode()


def content(text):
    return {"kind": "paragraph", "content": text, "properties": {}}


def block(block_id, text):
    digest = ok(devtool(["hash-block"], content(text))).strip()
    return {"id": block_id, "kind": "paragraph", "content": text, "properties": {}, "version": 1,
            "contentHash": digest}


def compact(value):
    return json.dumps(value, separators=(",", ":"), ensure_ascii=False)


def draft_hash(draft):
    head = {"documentId": draft["documentId"], "baseRevision": draft["baseRevision"], "revision": draft["revision"],
            "blocks": draft["blocks"]}
    return hashlib.sha256(compact(head).encode("utf-8")).hexdigest()


class Fixture:
    def __init__(self, mode):
        self.document = {"id": "d", "workspaceId": "w", "title": "T", "revision": 5, "status": "active",
                         "isFavorite": False,
                         "blocks": [block("A", "alpha"), block("B", "beta"), block("C", "gamma"),
                                    block("D", "delta")],
                         "createdAt": "2026-01-01T00:00:00Z", "updatedAt": "2026-01-01T00:00:00Z"}
        ids = [b["id"] for b in self.document["blocks"]]
        if mode == "edit":
            scope = json.loads(ok(devtool(["scope-freeze", "blocks"], {"taskId": "t", "instruction": "i",
                                                                       "document": self.document,
                                                                       "blockIds": ids})))
            scope["writeScope"]["blockIds"] = ["A", "C", "D"]
            scope["writeScope"]["allowInsertAdjacent"] = True
            scope["documentWriteMode"] = "editBlocks"
            self.writable = ["A", "C", "D"]
        else:
            scope = json.loads(ok(devtool(["scope-freeze", "agent-insert"], {"taskId": "t", "instruction": "i",
                                                                             "document": self.document,
                                                                             "anchorBlockId": "B"})))
            self.writable = []
        self.mode = mode
        self.scope = scope
        self.draft = json.loads(ok(devtool(["agent-draft", "new"], {"scope": scope, "document": self.document})))
        self.fresh = copy.deepcopy(self.draft)
        self.calls = 0

    def apply(self, operations, tool_call_id=None, argument_hash=None):
        self.calls += 1
        call = {"toolCallId": tool_call_id or f"call-{self.calls}",
                "argumentHash": argument_hash or hashlib.sha256(compact(operations).encode()).hexdigest(),
                "patch": {"draftRevision": self.draft["revision"], "operations": operations}}
        text = compact({"draft": self.draft, "scope": self.scope}) + "\n" + compact(call) + "\n"
        lines = ok(devtool(["agent-draft", "apply"], text)).splitlines()
        outcome = json.loads(lines[0])
        self.draft = json.loads(lines[1])
        return outcome

    def random_patch(self, rng):
        blocks = {b["block"]["id"]: b for b in self.draft["blocks"]}
        inserted = [i for i, b in blocks.items() if b["origin"]["kind"] == "inserted"]
        operations = []
        if self.mode == "edit":
            targets = self.writable + inserted
            for target in rng.sample(targets, rng.randint(1, min(3, len(targets)))):
                current = blocks[target]["block"]["content"]
                text = rng.choice([t for t in TEXTS + [f"v{rng.randint(0, 999)}"] if t != current])
                if target in self.writable and rng.random() < 0.2:
                    original = next(b for b in self.fresh["blocks"] if b["block"]["id"] == target)["block"]["content"]
                    if original != current:
                        text = original
                operations.append({"operation": "replace_block", "blockId": target,
                                   "expectedHash": blocks[target]["block"]["contentHash"], "content": content(text)})
            replaced = {op["blockId"] for op in operations}
            anchors = [t for t in targets if t not in replaced]
            if anchors and rng.random() < 0.5:
                anchor = rng.choice(anchors)
                operations.insert(rng.randint(0, len(operations)),
                                  {"operation": "insert_block", "afterBlockId": anchor,
                                   "expectedAfterHash": blocks[anchor]["block"]["contentHash"],
                                   "content": content(rng.choice(TEXTS))})
        else:
            order = [b["block"]["id"] for b in self.draft["blocks"]]
            end = order.index("B")
            while end + 1 < len(order) and blocks[order[end + 1]]["origin"]["kind"] == "inserted":
                end += 1
            anchor = order[end]
            operations.append({"operation": "insert_block", "afterBlockId": anchor,
                               "expectedAfterHash": blocks[anchor]["block"]["contentHash"],
                               "content": content(rng.choice(TEXTS))})
        return operations

    def validate(self, draft):
        result = devtool(["agent-draft", "validate"], {"draft": draft, "scope": self.scope})
        return result.stdout.decode().strip() if result.returncode == 0 else result.stderr.decode().strip()

    def proposal(self):
        return json.loads(ok(devtool(["agent-draft", "proposal"], {"draft": self.draft, "scope": self.scope})))


class RandomSequences(unittest.TestCase):
    def check_sequence(self, fixture, rng, patches):
        self.assertEqual([b["origin"]["authorized_order"] for b in fixture.fresh["blocks"]], [0, 1, 2, 3])
        self.assertEqual(fixture.fresh["revision"], 0)
        self.assertEqual(fixture.fresh["journal"], [])
        for _ in range(patches):
            outcome = fixture.apply(fixture.random_patch(rng))
            self.assertNotIn("error", outcome, outcome)
            draft = fixture.draft
            self.assertEqual(outcome["draftHash"], draft_hash(draft))
            self.assertEqual(draft["journal"][-1]["outputHash"], outcome["draftHash"])
            self.assertEqual(outcome["draftRevision"], draft["revision"])
        draft = fixture.draft
        previous = draft_hash(fixture.fresh)
        for k, entry in enumerate(draft["journal"]):
            self.assertEqual(entry["inputHash"], previous)
            self.assertEqual((entry["inputRevision"], entry["outputRevision"]), (k, k + 1))
            self.assertEqual(len(entry["forwardOperations"]), len(entry["inverseOperations"]))
            previous = entry["outputHash"]
        self.assertEqual(fixture.validate(draft), "ok")
        self.check_proposal(fixture)

    def check_proposal(self, fixture):
        operations = fixture.proposal()
        change = {"id": "c", "workspaceId": "w", "documentId": "d", "deviceId": "v", "baseRevision": 5,
                  "actor": "agent", "taskId": "t", "operations": operations, "createdAt": "2026-01-02T00:00:00Z"}
        draft_ids = [b["block"]["id"] for b in fixture.draft["blocks"]]
        if not operations:
            applied = fixture.document
        else:
            applied = json.loads(ok(devtool(["apply"], {"document": fixture.document, "changeSet": change})))["document"]
        got = [(b["id"], b["contentHash"]) for b in applied["blocks"] if b["id"] in draft_ids]
        want = [(b["block"]["id"], b["block"]["contentHash"]) for b in fixture.draft["blocks"]]
        self.assertEqual(got, want)

    def test_edit_blocks_sequences(self):
        for seed in range(10):
            with self.subTest(seed=seed):
                rng = random.Random(seed)
                self.check_sequence(Fixture("edit"), rng, rng.randint(1, 16))

    def test_insert_after_anchor_sequences(self):
        for seed in range(4):
            with self.subTest(seed=seed):
                rng = random.Random(100 + seed)
                self.check_sequence(Fixture("anchor"), rng, rng.randint(1, 6))


class Tampering(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.fixture = Fixture("edit")
        f = cls.fixture
        blocks = {b["block"]["id"]: b["block"] for b in f.draft["blocks"]}
        f.apply([{"operation": "replace_block", "blockId": "A", "expectedHash": blocks["A"]["contentHash"],
                  "content": content("new alpha")}])
        blocks = {b["block"]["id"]: b["block"] for b in f.draft["blocks"]}
        f.apply([{"operation": "insert_block", "afterBlockId": "C", "expectedAfterHash": blocks["C"]["contentHash"],
                  "content": content("inserted")}])

    def tampered(self, change):
        draft = copy.deepcopy(self.fixture.draft)
        change(draft)
        return self.fixture.validate(draft)

    def test_untouched_passes(self):
        self.assertEqual(self.fixture.validate(self.fixture.draft), "ok")

    def test_swapped_existing_blocks(self):
        def swap(d):
            d["blocks"][0], d["blocks"][1] = d["blocks"][1], d["blocks"][0]
        self.assertEqual(self.tampered(swap), "INVALID_DRAFT_PATCH")

    def test_changed_inverse_operation(self):
        def change(d):
            d["journal"][0]["inverseOperations"][0]["replacement"]["content"] = "other"
        self.assertEqual(self.tampered(change), "INVALID_DRAFT_PATCH")

    def test_dropped_writable_block(self):
        self.assertEqual(self.tampered(lambda d: d["blocks"].pop(2)), "INVALID_DRAFT_PATCH")

    def test_changed_base_hash(self):
        def change(d):
            d["blocks"][1]["origin"]["base_hash"] = "0" * 64
        self.assertEqual(self.tampered(change), "INVALID_DRAFT_PATCH")

    def test_seventeenth_entry(self):
        def grow(d):
            while len(d["journal"]) < 17:
                d["journal"].append(copy.deepcopy(d["journal"][-1]))
            d["revision"] = 17
        self.assertEqual(self.tampered(grow), "INVALID_DRAFT_PATCH")

    def test_insertion_the_scope_no_longer_allows(self):
        scope = copy.deepcopy(self.fixture.scope)
        scope["writeScope"]["allowInsertAdjacent"] = False
        result = devtool(["agent-draft", "validate"], {"draft": self.fixture.draft, "scope": scope})
        self.assertEqual(result.stderr.decode().strip(), "OBJECT_NOT_IN_SCOPE")

    def test_read_only_scope_refuses_every_patch(self):
        document = self.fixture.document
        scope = json.loads(ok(devtool(["scope-freeze", "read"], {"taskId": "t", "instruction": "i",
                                                                 "document": document})))
        draft = json.loads(ok(devtool(["agent-draft", "new"], {"scope": scope, "document": document})))
        a = draft["blocks"][0]["block"]
        calls = [{"operation": "replace_block", "blockId": "A", "expectedHash": a["contentHash"],
                  "content": content("x")},
                 {"operation": "insert_block", "afterBlockId": "A", "expectedAfterHash": a["contentHash"],
                  "content": content("x")}]
        lines = [compact({"draft": draft, "scope": scope})]
        for i, op in enumerate(calls):
            lines.append(compact({"toolCallId": f"c{i}", "argumentHash": "a" * 64,
                                  "patch": {"draftRevision": 0, "operations": [op]}}))
        out = ok(devtool(["agent-draft", "apply"], "\n".join(lines) + "\n")).splitlines()
        self.assertEqual([json.loads(line) for line in out[:2]], [{"error": "OBJECT_NOT_IN_SCOPE"}] * 2)
        self.assertEqual(json.loads(out[2]), draft)


if __name__ == "__main__":
    unittest.main(verbosity=1)
