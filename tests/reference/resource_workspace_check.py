#!/usr/bin/env python3
"""Checks resource selections and workspaces built by the real orvo-devtool
against references nobody here wrote: Python's json and hashlib recompute
every selection, manifest, content, unit and fragment hash as "sha256:" +
SHA-256 of json.dumps({"domain": tag, "payload": payload}, sort_keys=True,
separators=(",", ":"), ensure_ascii=False); Python decodes every fragment
text as strict UTF-8 and checks that the fragments tile their unit and the
batches tile their Blocks; the fragment cut points and batch boundaries are
recomputed here by the attempt-by-attempt rule (shrink one character while
the canonical payload exceeds 5120 bytes; close a batch whose budget payload
would exceed 12288 bytes). Fixtures come from a fixed seed: ASCII, Chinese
and emoji texts without control characters, quotes and backslashes; the only
control characters are the batch separators, which canonical JSON writes as
\\u000a where json.dumps writes \\n (the one rewrite below).
Usage: resource_workspace_check.py DEVTOOL"""

import hashlib
import json
import os
import random
import re
import subprocess
import sys
import tempfile
import unittest

import devtool_batch

DEVTOOL = sys.argv.pop(1) if len(sys.argv) > 1 else "build/tools/orvo-devtool"
BATCHES = "document-block-batches-v2"
BLOCKS = "document-blocks-v1"


def devtool(verb, value):
    data = json.dumps(value, ensure_ascii=False).encode("utf-8")
    return devtool_batch.run([DEVTOOL, verb], input=data, capture_output=True)


def canonical(value):
    """Canonical JSON v1 bytes. json.dumps writes \\n, \\r, \\t, \\b and \\f
    short where canonical JSON writes six bytes; nothing else differs for
    ASCII keys."""
    text = json.dumps(value, sort_keys=True, separators=(",", ":"), ensure_ascii=False)
    short = {"n": "\n", "r": "\r", "t": "\t", "b": "\b", "f": "\f"}
    text = re.sub(r"\\\\|\\([nrtbf])",
                  lambda m: m.group(0) if m.group(1) is None else "\\u%04x" % ord(short[m.group(1)]), text)
    return text.encode("utf-8")


def domain_hash(tag, payload):
    return "sha256:" + hashlib.sha256(canonical({"domain": tag, "payload": payload})).hexdigest()


def plain_domain_hash(tag, payload):
    """The same with json.dumps alone, for payloads without control characters."""
    text = json.dumps({"domain": tag, "payload": payload}, sort_keys=True, separators=(",", ":"),
                      ensure_ascii=False)
    return "sha256:" + hashlib.sha256(text.encode("utf-8")).hexdigest()


class Generator:
    PIECES = ["a", "Z", "7", " ", ".", "总结", "文档", "é", "😀", "/", "\u2028", "\x7f", "\"", "\\"]

    def __init__(self, seed):
        self.r = random.Random(seed)

    def text(self, longest):
        n = self.r.choice([0, 1, 5, 40, self.r.randint(0, longest), longest, longest])
        # Long runs of one piece reach the window and the batch budget quickly.
        if self.r.random() < 0.3:
            piece = self.r.choice(self.PIECES)
            return piece * (n // len(piece.encode()) + 1)
        return "".join(self.r.choice(self.PIECES) for _ in range(n))

    def hexes(self):
        return "".join(self.r.choice("0123456789abcdef") for _ in range(64))


def block(block_id, text, hexes):
    return {"id": block_id, "kind": "paragraph", "content": text, "version": 1, "contentHash": hexes}


def document(doc_id, blocks, title="Title"):
    return {"id": doc_id, "workspaceId": "w", "title": title, "revision": 2, "status": "active", "blocks": blocks,
            "createdAt": "2025-01-01T00:00:00Z", "updatedAt": "2025-01-01T00:00:00Z"}


def source(file_id, chunks, status="ready", heading=False):
    f = {"id": file_id, "fileName": file_id + ".md", "format": "markdown", "parseStatus": status,
         "chunkCount": len(chunks), "contentHash": "a" * 64}
    if status == "ready":
        f["chunkSetHash"] = "b" * 64
    else:
        f["parseError"] = "broken"
    return {"file": f, "chunks": [dict({"id": f"{file_id}-c{i}", "sourceFileId": file_id, "ordinal": i, "text": t},
                                       **({"heading": "H"} if heading and i == 0 else {}))
                                  for i, t in enumerate(chunks)]}


def scope_over(documents, sources, readable=None):
    """A read-only scope over the documents' Blocks (those in `readable`
    when given) and the source files."""
    blocks = [b for d in documents for b in d["blocks"] if readable is None or b["id"] in readable]
    frozen = []
    for s in sources:
        f = s["file"]
        snapshot = {"sourceFileId": f["id"], "contentHash": f["contentHash"], "chunkCount": f["chunkCount"],
                    "parseStatus": f["parseStatus"]}
        if "chunkSetHash" in f:
            snapshot["chunkSetHash"] = f["chunkSetHash"]
        frozen.append(snapshot)
    return {"taskId": "t", "instruction": "i", "level": "document", "discoveryScope": {"collectionIds": []},
            "readScope": {"noteIds": [d["id"] for d in documents], "blockIds": [b["id"] for b in blocks],
                          "sourceFileIds": [s["file"]["id"] for s in sources],
                          "frozenDocuments": [{"documentId": d["id"], "revision": d["revision"]} for d in documents],
                          "frozenBlocks": [{"blockId": b["id"], "version": 1, "contentHash": b["contentHash"]}
                                           for b in blocks],
                          "frozenSourceFiles": frozen, "mode": "full-coverage",
                          "frozenAt": "2025-01-02T03:04:05Z"},
            "writeScope": {"noteIds": [], "blockIds": [], "allowCreateDraft": False, "allowInsertAdjacent": False},
            "actionScope": {"allowRename": False, "allowMove": False, "allowArchive": False, "allowDelete": False}}


def expected_cuts(resource_id, unit_id, text_bytes, r, k):
    """Fragment ranges by the attempt-by-attempt rule."""
    if not text_bytes:
        return [(0, 0)]
    cuts, start, seq = [], 0, 0
    while start < len(text_bytes):
        end = min(start + 4096, len(text_bytes))
        while end < len(text_bytes) and end > start and 0x80 <= text_bytes[end] <= 0xBF:
            end -= 1
        while True:
            payload = {"resourceId": resource_id, "unitId": unit_id, "fragmentId": f"f:{r:03}:{k:03}:{seq:03}",
                       "sequence": seq, "byteStart": start, "byteEnd": end,
                       "text": text_bytes[start:end].decode("utf-8")}
            if len(canonical(payload)) <= 5120:
                break
            end -= 1
            while end > start and 0x80 <= text_bytes[end] <= 0xBF:
                end -= 1
            assert end > start
        cuts.append((start, end))
        start, seq = end, seq + 1
    return cuts


def budget(note_id, texts, ordinals, hashes):
    spans, text, position = [], b"", 0
    for i, (t, o, h) in enumerate(zip(texts, ordinals, hashes)):
        start = 0 if i == 0 else len(text) + 2
        text = t if i == 0 else text + b"\n\n" + t
        spans.append({"blockId": None, "blockOrdinal": o, "contentHash": h, "unitByteStart": start,
                      "unitByteEnd": start + len(t), "blockByteStart": 0, "blockByteEnd": len(t)})
    return spans, text


class Fixture:
    def __init__(self, seed, parser):
        g = Generator(seed)
        self.parser = parser
        n_blocks = g.r.choice([0, 1, 3, 6, 9])
        self.target = document("d", [block(f"d-b{i}", g.text(g.r.choice([60, 3000, 9000])), g.hexes())
                                     for i in range(n_blocks)])
        hidden = {b["id"] for b in self.target["blocks"] if g.r.random() < 0.2}
        self.documents = [self.target, document("e", [block("e-b0", g.text(5000), g.hexes())], "参考 😀")]
        self.sources = [source("s", ["x" + g.text(9000) for _ in range(g.r.randint(1, 3))], heading=g.r.random() < 0.5),
                        source("f", [], status="failed")]
        self.references = [{"object": {"kind": "source-file", "sourceFileId": "f"}, "requirement": "optional"},
                           {"object": {"kind": "document", "noteId": "e"}, "requirement": "required"},
                           {"object": {"kind": "source-file", "sourceFileId": "s"}, "requirement": "optional"}]
        g.r.shuffle(self.references)
        readable = {b["id"] for d in self.documents for b in d["blocks"]} - hidden
        self.scope = scope_over(self.documents, self.sources, readable)
        self.readable = readable


class ResourceWorkspaceCheck(unittest.TestCase):
    def selection(self, fixture, policy="searchFirst", schema=None):
        args = {"scope": fixture.scope, "targetNoteId": "d", "retrievalPolicy": policy,
                "references": fixture.references}
        if schema is not None:
            args["coverageSchema"] = schema
        result = devtool("resource-selection", args)
        self.assertEqual(result.returncode, 0, result.stderr)
        text = result.stdout.decode("utf-8")
        value = json.loads(text)
        self.assertEqual(json.dumps(value, separators=(",", ":"), ensure_ascii=False), text)
        payload = {k: v for k, v in value.items() if k != "selectionHash"}
        self.assertEqual(value["selectionHash"], plain_domain_hash("orvo-resource-selection-v1", payload))
        return value

    def build(self, fixture, selection, **extra):
        args = {"scope": fixture.scope, "selection": selection, "documents": fixture.documents,
                "sources": fixture.sources, **extra}
        result = devtool("resource-workspace", args)
        self.assertEqual(result.returncode, 0, result.stderr)
        return result.stdout

    def check_dump(self, fixture, selection, raw):
        dump = json.loads(raw.decode("utf-8", errors="strict"))
        manifest = dump["manifest"]
        self.assertEqual(manifest["selectionHash"], selection["selectionHash"])
        payload = {k: v for k, v in manifest.items() if k != "manifestHash"}
        self.assertEqual(manifest["manifestHash"], plain_domain_hash("orvo-resource-manifest-v1", payload))
        objects = [selection["target"]["object"]] + [r["object"] for r in selection["references"]]
        self.assertEqual([item["scopeObjectRef"] for item in manifest["resources"]], objects)
        for r, (item, entry) in enumerate(zip(manifest["resources"], dump["items"])):
            self.assertEqual(item["resourceId"], f"r:{r:03}")
            self.assertEqual(entry["resourceId"], item["resourceId"])
            units = []
            for k, unit in enumerate(entry["units"]):
                self.assertEqual(unit["unitId"], f"u:{r:03}:{k:03}")
                text = b""
                for j, f in enumerate(unit["fragments"]):
                    fragment_text = f["text"].encode("utf-8")
                    self.assertEqual((f["byteStart"], f["byteEnd"]), (len(text), len(text) + len(fragment_text)))
                    text += fragment_text
                    fragment_payload = {"resourceId": item["resourceId"], "unitId": unit["unitId"],
                                        "fragmentId": f["fragmentId"], "sequence": j, "byteStart": f["byteStart"],
                                        "byteEnd": f["byteEnd"], "text": f["text"]}
                    self.assertEqual(f["fragmentHash"], domain_hash("orvo-fragment-v1", fragment_payload))
                    self.assertLessEqual(len(fragment_text), 4096)
                    self.assertLessEqual(len(canonical(fragment_payload)), 5120)
                self.assertEqual([(f["byteStart"], f["byteEnd"]) for f in unit["fragments"]],
                                 expected_cuts(item["resourceId"], unit["unitId"], text, r, k))
                unit_payload = {"resourceId": item["resourceId"], "unitId": unit["unitId"],
                                "fragments": [{"fragmentId": f["fragmentId"], "sequence": f["sequence"],
                                               "byteStart": f["byteStart"], "byteEnd": f["byteEnd"],
                                               "fragmentHash": f["fragmentHash"]} for f in unit["fragments"]]}
                self.assertEqual(unit["unitHash"], domain_hash("orvo-unit-v1", unit_payload))
                units.append({"unitId": unit["unitId"], "ordinal": k, "text": text.decode("utf-8")})
                self.check_locator(fixture, item, unit["locator"], text)
            content = {"provider": item["provider"], "providerVersion": "1", "parserVersion": item["parserVersion"],
                       "mediaType": item["mediaType"], "units": units}
            self.assertEqual(item["contentHash"], domain_hash("orvo-resource-content-v1", content))
            self.assertEqual(item["structure"]["unitCount"], len(units))
            self.check_units(fixture, item, entry["units"], units)
        return dump

    def check_locator(self, fixture, item, locator, text):
        if locator["kind"] != "documentBlockBatch":
            return
        spans = locator["spans"]
        for i, span in enumerate(spans):
            self.assertEqual(span["unitByteStart"], 0 if i == 0 else spans[i - 1]["unitByteEnd"] + 2)
            if i:
                self.assertEqual(text[span["unitByteStart"] - 2:span["unitByteStart"]], b"\n\n")
        self.assertEqual(spans[-1]["unitByteEnd"], len(text))
        if len(spans) >= 2:
            budget_payload = {"parserVersion": BATCHES, "noteId": locator["noteId"], "text": text.decode("utf-8"),
                              "spans": spans}
            self.assertLessEqual(len(canonical(budget_payload)), 12288)

    def check_units(self, fixture, item, raw_units, units):
        """The units hold the readable Blocks (or chunks) in order, batched by
        the budget rule."""
        ref = item["scopeObjectRef"]
        if ref["kind"] == "source-file":
            loaded = next(s for s in fixture.sources if s["file"]["id"] == ref["sourceFileId"])
            self.assertEqual([u["text"] for u in units], [c["text"] for c in loaded["chunks"]])
            return
        doc = next(d for d in fixture.documents if d["id"] == ref["noteId"])
        kept = [(o, b) for o, b in enumerate(doc["blocks"]) if b["id"] in fixture.readable]
        if not kept:
            self.assertEqual([u["locator"] for u in raw_units], [{"kind": "syntheticEmpty"}])
            return
        if item["parserVersion"] == BLOCKS:
            self.assertEqual([u["text"] for u in units], [b["content"] for _, b in kept])
            return
        # Expected batches, from the budget payload written out per candidate.
        batches, open_batch = [], []
        for o, b in kept:
            candidate = open_batch + [(o, b)]
            texts = [x["content"].encode("utf-8") for _, x in candidate]
            spans, text = budget(doc["id"], texts, [x for x, _ in candidate], [x["contentHash"] for _, x in candidate])
            for span, (_, x) in zip(spans, candidate):
                span["blockId"] = x["id"]
            size = len(canonical({"parserVersion": BATCHES, "noteId": doc["id"], "text": text.decode("utf-8"),
                                  "spans": spans}))
            if open_batch and size > 12288:
                batches.append(open_batch)
                open_batch = [(o, b)]
            else:
                open_batch = candidate
        batches.append(open_batch)
        self.assertEqual([[s["blockId"] for s in u["locator"]["spans"]] for u in raw_units],
                         [[b["id"] for _, b in batch] for batch in batches])
        self.assertEqual([[s["blockOrdinal"] for s in u["locator"]["spans"]] for u in raw_units],
                         [[o for o, _ in batch] for batch in batches])

    def test_generated_fixtures(self):
        for seed in range(12):
            for parser in (BATCHES, BLOCKS):
                with self.subTest(seed=seed, parser=parser):
                    fixture = Fixture(seed, parser)
                    selection = self.selection(fixture)
                    first = self.build(fixture, selection, parser=parser)
                    dump = self.check_dump(fixture, selection, first)
                    # Byte-for-byte deterministic, also when rebuilt for the frozen manifest.
                    self.assertEqual(self.build(fixture, selection, parser=parser), first)
                    self.assertEqual(self.build(fixture, selection, manifest=dump["manifest"]), first)
                    result = devtool("resource-validate",
                                     {"scope": fixture.scope, "selection": selection, "workspace": dump})
                    self.assertEqual((result.returncode, result.stdout), (0, b"ok\n"), result.stderr)

    def test_hashes_without_control_characters_are_plain_json_dumps(self):
        fixture = Fixture(3, BLOCKS)
        dump = json.loads(self.build(fixture, self.selection(fixture), parser=BLOCKS))
        for item, entry in zip(dump["manifest"]["resources"], dump["items"]):
            for unit in entry["units"]:
                for f in unit["fragments"]:
                    payload = {"resourceId": item["resourceId"], "unitId": unit["unitId"],
                               "fragmentId": f["fragmentId"], "sequence": f["sequence"],
                               "byteStart": f["byteStart"], "byteEnd": f["byteEnd"], "text": f["text"]}
                    self.assertEqual(f["fragmentHash"], plain_domain_hash("orvo-fragment-v1", payload))

    def test_cmp_of_two_runs(self):
        fixture = Fixture(5, BATCHES)
        selection = self.selection(fixture)
        with tempfile.TemporaryDirectory() as directory:
            paths = []
            for name in ("first", "second"):
                path = os.path.join(directory, name)
                with open(path, "wb") as out:
                    out.write(self.build(fixture, selection))
                paths.append(path)
            self.assertEqual(subprocess.run(["cmp", *paths]).returncode, 0)

    def test_tampered_fragment_is_refused(self):
        fixture = Fixture(1, BATCHES)
        fixture.target["blocks"] = [block("d-b0", "hello world", "c" * 64)]
        fixture.scope = scope_over(fixture.documents, fixture.sources)
        fixture.readable = {b["id"] for d in fixture.documents for b in d["blocks"]}
        selection = self.selection(fixture)
        dump = json.loads(self.build(fixture, selection))
        dump["items"][0]["units"][0]["fragments"][0]["text"] = "jello world"
        result = devtool("resource-validate", {"scope": fixture.scope, "selection": selection, "workspace": dump})
        self.assertEqual(result.returncode, 1)
        self.assertIn(b"Resource Workspace is invalid: Resource Fragment is invalid", result.stderr)

    def test_long_titles_are_cut_on_a_character_boundary(self):
        for title, expected in (("文" * 100, "文" * 85), ("文" * 85 + "a", "文" * 85 + "a")):
            fixture = Fixture(2, BATCHES)
            fixture.target["title"] = title
            dump = json.loads(self.build(fixture, self.selection(fixture)))
            self.assertEqual(dump["manifest"]["resources"][0]["title"], expected)

    def test_selection_errors(self):
        fixture = Fixture(0, BATCHES)
        args = {"scope": fixture.scope, "targetNoteId": "d", "retrievalPolicy": "searchFirst",
                "references": [{"object": {"kind": "document", "noteId": "x\u0000"}, "requirement": "optional"}]}
        result = devtool("resource-selection", args)
        self.assertEqual(result.returncode, 1)
        self.assertIn(b"Resource Selection cannot be canonicalized", result.stderr)
        schema = self.selection(fixture, "coverageFirst", {"id": "document-qa-v1", "version": 1})
        self.assertEqual(schema["coverageSchema"], {"id": "document-qa-v1", "version": 1})


if __name__ == "__main__":
    unittest.main()
