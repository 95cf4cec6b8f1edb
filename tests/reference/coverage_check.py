#!/usr/bin/env python3
"""Checks coverage ledgers, the scheduler and the question hash of the real
orvo-devtool against Python's json and hashlib: every ledger hash and the
question hash are recomputed as "sha256:" + SHA-256 of json.dumps({"domain":
tag, "payload": payload}, sort_keys=True, separators=(",", ":"),
ensure_ascii=False); jq counts the keys of every entry. A simulated reading
over a workspace of three required resources (units of one to four
fragments, ASCII, Chinese and emoji text) asks coverage-next for each step,
applies the action's transitions with digests hashed here, and checks every
intermediate ledger (validated by coverage-step on the way in) until the
answer, within the estimate's worst case.
Usage: coverage_check.py DEVTOOL"""

import hashlib
import json
import subprocess
import sys
import unittest

import devtool_batch

DEVTOOL = sys.argv.pop(1) if len(sys.argv) > 1 else "build/tools/orvo-devtool"
LIMITS = {"maxWireBytes": 10240, "maxFragmentsPerBatch": 4, "maxUnitsPerFinalize": 4, "version": 1}


def devtool(verb, value):
    data = value if isinstance(value, bytes) else json.dumps(value, ensure_ascii=False).encode("utf-8")
    return devtool_batch.run([DEVTOOL, verb], input=data, capture_output=True)


def domain_hash(tag, payload):
    text = json.dumps({"domain": tag, "payload": payload}, sort_keys=True, separators=(",", ":"),
                      ensure_ascii=False)
    return "sha256:" + hashlib.sha256(text.encode("utf-8")).hexdigest()


def text_of(size, seed):
    pieces = ["a", "Z", " ", "总结", "文档", "😀", "é", "7"]
    out, i = "", seed
    while len(out.encode("utf-8")) < size:
        out += pieces[i % len(pieces)]
        i = i * 31 + 7
    return out


def block(block_id, text):
    return {"id": block_id, "kind": "paragraph", "content": text, "version": 1,
            "contentHash": hashlib.sha256(block_id.encode()).hexdigest()}


def document(doc_id, texts):
    return {"id": doc_id, "workspaceId": "w", "title": doc_id.upper(), "revision": 1, "status": "active",
            "blocks": [block(f"{doc_id}-b{i}", t) for i, t in enumerate(texts)],
            "createdAt": "2025-01-01T00:00:00Z", "updatedAt": "2025-01-01T00:00:00Z"}


def source(file_id, texts):
    return {"file": {"id": file_id, "fileName": file_id + ".txt", "format": "text", "parseStatus": "ready",
                     "chunkCount": len(texts), "contentHash": "a" * 64, "chunkSetHash": "b" * 64},
            "chunks": [{"id": f"{file_id}-c{i}", "sourceFileId": file_id, "ordinal": i, "text": t}
                       for i, t in enumerate(texts)]}


class World:
    """Target "d" and a required document "e" and source "s" (units of one to
    four fragments), and an optional source "o" that adds no entries."""

    def __init__(self):
        self.documents = [document("d", [text_of(100, 1), text_of(5000, 2), text_of(9000, 3), text_of(13000, 4)]),
                          document("e", [text_of(300, 5), text_of(4500, 6)])]
        self.sources = [source("s", [text_of(200, 7), text_of(8200, 8), text_of(12500, 9)]),
                        source("o", [text_of(50, 10)])]
        blocks = [b for d in self.documents for b in d["blocks"]]
        self.scope = {
            "taskId": "t", "instruction": "i", "level": "document", "discoveryScope": {"collectionIds": []},
            "readScope": {"noteIds": ["d", "e"], "blockIds": [b["id"] for b in blocks], "sourceFileIds": ["s", "o"],
                          "frozenDocuments": [{"documentId": d["id"], "revision": 1} for d in self.documents],
                          "frozenBlocks": [{"blockId": b["id"], "version": 1, "contentHash": b["contentHash"]}
                                           for b in blocks],
                          "frozenSourceFiles": [{"sourceFileId": s["file"]["id"], "contentHash": "a" * 64,
                                                 "chunkCount": len(s["chunks"]), "chunkSetHash": "b" * 64,
                                                 "parseStatus": "ready"} for s in self.sources],
                          "mode": "full-coverage", "frozenAt": "2025-01-02T03:04:05Z"},
            "writeScope": {"noteIds": [], "blockIds": [], "allowCreateDraft": False, "allowInsertAdjacent": False},
            "actionScope": {"allowRename": False, "allowMove": False, "allowArchive": False, "allowDelete": False}}

    def build(self, test):
        result = devtool("resource-selection", {
            "scope": self.scope, "targetNoteId": "d", "retrievalPolicy": "coverageFirst",
            "coverageSchema": {"id": "document-qa-v1", "version": 1},
            "references": [{"object": {"kind": "document", "noteId": "e"}, "requirement": "required"},
                           {"object": {"kind": "source-file", "sourceFileId": "o"}, "requirement": "optional"},
                           {"object": {"kind": "source-file", "sourceFileId": "s"}, "requirement": "required"}]})
        test.assertEqual(result.returncode, 0, result.stderr)
        self.selection = json.loads(result.stdout)
        result = devtool("resource-workspace", {"scope": self.scope, "selection": self.selection,
                                                "documents": self.documents, "sources": self.sources,
                                                "parser": "document-blocks-v1"})
        test.assertEqual(result.returncode, 0, result.stderr)
        self.workspace = json.loads(result.stdout)
        return self


class CoverageCheck(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.world = World()

    def world_built(self):
        return self.world.build(self)

    def ledger(self, w, **extra):
        result = devtool("coverage-ledger", {"workspace": w.workspace, "selection": w.selection, **extra})
        self.assertEqual(result.returncode, 0, result.stderr)
        return json.loads(result.stdout)

    def check_hash(self, ledger):
        payload = ledger["payload"]
        tag = {1: "orvo-coverage-ledger-v1", 2: "orvo-coverage-ledger-v2"}[payload["ledgerVersion"]]
        self.assertEqual(ledger["hash"], domain_hash(tag, payload))

    def step(self, w, ledger, transitions):
        return devtool("coverage-step", {"workspace": w.workspace, "selection": w.selection, "ledger": ledger,
                                         "transitions": transitions})

    def test_question_hash(self):
        for raw, normalized in (("  What changed?\r\n", "What changed?"),
                                ("\u3000\u3000这次改了什么？\u3000", "这次改了什么？")):
            result = devtool("question-hash", raw.encode("utf-8"))
            self.assertEqual(result.returncode, 0, result.stderr)
            self.assertEqual(result.stdout.decode().strip(),
                             domain_hash("orvo-document-question-v1", {"question": normalized}))
        result = devtool("question-hash", b" \r\n\t")
        self.assertEqual(result.returncode, 1)
        self.assertIn(b"Coverage question is invalid", result.stderr)

    def test_ledger_versions_and_keys(self):
        w = self.world_built()
        v2 = self.ledger(w, question="What changed?")
        self.check_hash(v2)
        self.assertEqual(v2["payload"]["questionHash"],
                         domain_hash("orvo-document-question-v1", {"question": "What changed?"}))
        v1 = self.ledger(w, ledgerVersion=1)
        self.check_hash(v1)
        self.assertNotIn("questionHash", v1["payload"])
        self.assertNotEqual(v1["hash"], v2["hash"])
        for ledger in (v1, v2):
            jq = subprocess.run(["jq", "-c", "[.entries[]|keys|length]|unique"],
                                input=json.dumps(ledger["payload"]).encode(), capture_output=True, check=True)
            self.assertEqual(jq.stdout.strip(), b"[8]")
        entries = v2["payload"]["entries"]
        units = [e for e in entries if e["kind"] == "unit"]
        fragments = [e for e in entries if e["kind"] == "fragment"]
        self.assertEqual((len(units), len(fragments)), (9, 21))
        self.assertEqual(sorted({e["resourceId"] for e in entries}), ["r:000", "r:001", "r:003"])

    def test_stored_ledgers_are_refused(self):
        w = self.world_built()
        ledger = self.ledger(w, question="q")
        changed = dict(ledger, hash=ledger["hash"][:-1] + ("0" if ledger["hash"][-1] != "0" else "1"))
        result = self.step(w, changed, [])
        self.assertIn(b"Coverage Ledger identity is invalid", result.stderr)
        entries = ledger["payload"]["entries"]
        reordered_payload = dict(ledger["payload"], entries=[entries[1], entries[0]] + entries[2:])
        result = self.step(w, dict(ledger, payload=reordered_payload), [])
        self.assertIn(b"Coverage Ledger identity is invalid", result.stderr)
        rehashed = {"hash": domain_hash("orvo-coverage-ledger-v2", reordered_payload), "payload": reordered_payload}
        result = self.step(w, rehashed, [])
        self.assertIn(b"Coverage Ledger entry order or identity is invalid", result.stderr)
        extra_key = dict(ledger["payload"], extra=1)
        self.assertEqual(self.step(w, dict(ledger, payload=extra_key), []).returncode, 1)
        wrong_case = json.loads(json.dumps(ledger["payload"]).replace('"unvisited"', '"In_progress"', 1))
        result = self.step(w, dict(ledger, payload=wrong_case), [])
        self.assertEqual(result.returncode, 1)
        self.assertIn(b"In_progress", result.stderr)

    def test_simulated_reading(self):
        w = self.world_built()
        ledger = self.ledger(w, question="What changed?")
        required = {item["resourceId"] for item in w.workspace["manifest"]["resources"]
                    if item["requirement"] == "required"}
        work = [{"resourceId": item["resourceId"], "unitId": unit["unitId"], "fragmentId": f["fragmentId"],
                 "fragmentHash": f["fragmentHash"], "wireBytes": len(f["text"].encode("utf-8")) + 300}
                for item in w.workspace["items"] if item["resourceId"] in required
                for unit in item["units"] for f in unit["fragments"]]
        result = devtool("coverage-estimate", {"manifest": w.workspace["manifest"], "work": work,
                                               "limits": dict(LIMITS, remainingModelCalls=4294967295)})
        self.assertEqual(result.returncode, 0, result.stderr)
        estimate = json.loads(result.stdout)
        self.assertEqual(estimate["worstCaseCalls"], 21 + 9 + 4)
        self.assertEqual(estimate["answerCalls"], 1)
        calls, kinds = 0, []
        while True:
            result = devtool("coverage-next", {"ledger": ledger, "work": work,
                                               "limits": dict(LIMITS, remainingModelCalls=100 - calls)})
            self.assertEqual(result.returncode, 0, result.stderr)
            action = json.loads(result.stdout)
            calls += 1
            kinds.append(action["kind"])
            if action["kind"] == "submit_answer":
                break
            transitions = []
            if action["kind"] == "map_batch":
                self.assertLessEqual(len(action["fragments"]), 4)
                self.assertLessEqual(sum(f["wireBytes"] for f in action["fragments"]), 10240)
                for f in action["fragments"]:
                    ids = {"resourceId": f["resourceId"], "unitId": f["unitId"], "fragmentId": f["fragmentId"]}
                    digest = domain_hash("fragment-map-test", {"fragment": f["fragmentId"], "map": "read"})
                    transitions += [dict(ids, op="start_fragment"), dict(ids, op="observe_fragment"),
                                    dict(ids, op="cover_fragment", digestId="fd_" + digest[7:],
                                         digestPayloadHash=digest)]
            elif action["kind"] == "finalize_units":
                self.assertLessEqual(len(action["units"]), 4)
                for u in action["units"]:
                    digest = domain_hash("unit-finalization-test", {"unit": u["unitId"]})
                    transitions.append({"op": "cover_unit", "resourceId": u["resourceId"], "unitId": u["unitId"],
                                        "digestId": "ud_" + digest[7:], "digestPayloadHash": digest})
            else:
                self.fail(f"unexpected action {action}")
            result = self.step(w, ledger, transitions)
            self.assertEqual(result.returncode, 0, result.stderr)
            ledger = json.loads(result.stdout)
            self.check_hash(ledger)
            self.assertLessEqual(calls, estimate["worstCaseCalls"])
        self.assertTrue(all(e["state"] == "covered" for e in ledger["payload"]["entries"]))
        self.assertEqual(ledger["payload"]["resourceFailures"], [])
        # The final ledger still validates as stored.
        self.assertEqual(self.step(w, ledger, []).returncode, 0)
        self.assertLessEqual(calls, estimate["worstCaseCalls"])
        self.assertIn("finalize_units", kinds)


if __name__ == "__main__":
    unittest.main()
