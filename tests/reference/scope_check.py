#!/usr/bin/env python3
"""Checks task scopes written by the real orvo-devtool against references
nobody here wrote: Python's json writes the same compact text back byte for
byte (keys in the order read, ensure_ascii off), hashlib and sha256sum give
the scope hash, datetime converts the offsets. Scopes are generated from a
fixed seed: texts with control characters, quotes, CJK, "/" and U+007F;
optional parts present or absent; ready and failed sources; 0 to 9 fraction
digits in frozenAt under several offsets.
Usage: scope_check.py DEVTOOL"""

import datetime
import hashlib
import json
import random
import subprocess
import sys
import unittest

import devtool_batch

DEVTOOL = sys.argv.pop(1) if len(sys.argv) > 1 else "build/tools/orvo-devtool"

GOLDEN_HASH = "c2893b56027130639f6141dff2fa2d07e12e60a2065824424aaeb999a7ed9cf7"


def devtool(verb, data):
    return devtool_batch.run([DEVTOOL, verb], input=data, capture_output=True)


def compact(value):
    return json.dumps(value, separators=(",", ":"), ensure_ascii=False).encode("utf-8")


def golden():
    return {
        "taskId": "t1", "instruction": "总结\n\"x\"\x1f", "level": "document",
        "discoveryScope": {"collectionIds": []},
        "readScope": {"noteIds": ["d1"], "blockIds": ["b1"], "sourceFileIds": [],
                      "frozenDocuments": [{"documentId": "d1", "revision": 3}],
                      "frozenBlocks": [{"blockId": "b1", "version": 1, "contentHash": "0" * 63 + "a"}],
                      "mode": "full-coverage", "frozenAt": "2025-01-02T03:04:05.120Z"},
        "writeScope": {"noteIds": [], "blockIds": [], "allowCreateDraft": False, "allowInsertAdjacent": False},
        "actionScope": {"allowRename": False, "allowMove": False, "allowArchive": False, "allowDelete": False},
    }


class Generator:
    """One random scope: the input text the devtool reads (keys shuffled,
    nulls and unknown keys added, ASCII escapes or not) and the compact text
    the writer must produce, built here from the field tables."""

    PIECES = ["a", "Z", "7", " ", "\"", "\\", "/", "\x7f", "总结", "文档", "é", "😀", "\n", "\t", "\b", "\f",
              "\r", "\x00", "\x01", "\x1f", "\u2028"]

    def __init__(self, seed):
        self.r = random.Random(seed)

    def text(self, longest=8):
        return "".join(self.r.choice(self.PIECES) for _ in range(self.r.randint(0, longest)))

    def texts(self, longest=3):
        return [self.text(4) for _ in range(self.r.randint(0, longest))]

    def hexes(self):
        return "".join(self.r.choice("0123456789abcdef") for _ in range(64))

    def maybe(self):
        return self.r.random() < 0.5

    def frozen_at(self):
        """(input text, expected UTC text)."""
        base = datetime.datetime(2000, 1, 1, tzinfo=datetime.timezone.utc) + datetime.timedelta(
            seconds=self.r.randint(0, 900_000_000))
        digits = self.r.randint(0, 9)
        fraction = "".join(self.r.choice("0123456789") for _ in range(digits))
        if self.maybe():  # fractions of whole milli- and microseconds too
            fraction = fraction[:self.r.choice([1, 3, 6])].ljust(digits, "0")
        offset_minutes = self.r.choice([0, 0, 60, -300, 480, 345, -(23 * 60 + 59)])
        local = base + datetime.timedelta(minutes=offset_minutes)
        if offset_minutes == 0:
            zone = self.r.choice(["Z", "+00:00"])
        else:
            sign = "+" if offset_minutes > 0 else "-"
            zone = f"{sign}{abs(offset_minutes) // 60:02d}:{abs(offset_minutes) % 60:02d}"
        given = local.strftime("%Y-%m-%dT%H:%M:%S") + ("." + fraction if digits else "") + zone
        nanos = int(fraction.ljust(9, "0")) if digits else 0
        if nanos == 0:
            shown = ""
        elif nanos % 1_000_000 == 0:
            shown = f".{nanos // 1_000_000:03d}"
        elif nanos % 1_000 == 0:
            shown = f".{nanos // 1_000:06d}"
        else:
            shown = f".{nanos:09d}"
        return given, base.strftime("%Y-%m-%dT%H:%M:%S") + shown + "Z"

    def scope(self):
        """(value to send, expected value in writer order)."""
        r = self.r
        discovery = {"collectionIds": self.texts(1)}
        if self.maybe():
            discovery["query"] = self.text()
        if self.maybe():
            discovery["maxResults"] = r.choice([0, 16, 2 ** 64 - 1])
        for key in ["additionalQueries", "candidateNoteIds", "initialCandidateNoteIds", "pinnedNoteIds",
                    "approvedExpansionNoteIds"]:
            values = self.texts()
            if values:
                discovery[key] = values
        sources = []
        for _ in range(r.randint(0, 2)):
            source = {"sourceFileId": self.text(), "contentHash": self.hexes()}
            if self.maybe():
                source.update(chunkCount=r.randint(1, 2 ** 63 - 1), chunkSetHash=self.hexes(), parseStatus="ready")
            else:
                source.update(chunkCount=0, parseStatus="failed")
            sources.append(source)
        given_at, expected_at = self.frozen_at()
        read = {"noteIds": self.texts(), "blockIds": self.texts(), "sourceFileIds": self.texts(),
                "frozenDocuments": [{"documentId": self.text(), "revision": r.randint(-2 ** 63, 2 ** 63 - 1)}
                                    for _ in range(r.randint(0, 2))],
                "frozenBlocks": [{"blockId": self.text(), "version": r.randint(1, 99), "contentHash": self.hexes()}
                                 for _ in range(r.randint(0, 2))]}
        if sources:
            read["frozenSourceFiles"] = sources
        read["mode"] = r.choice(["relevant", "full-coverage"])
        read["frozenAt"] = expected_at
        write = {"noteIds": self.texts(), "blockIds": self.texts(), "allowCreateDraft": self.maybe(),
                 "allowInsertAdjacent": self.maybe()}
        if self.maybe():
            write["insertAfterBlockId"] = self.text()
        action = {key: self.maybe() for key in ["allowRename", "allowMove", "allowArchive", "allowDelete"]}
        if self.maybe():
            action["allowLargeDelete"] = True
        scope = {"taskId": self.text(), "instruction": self.text(24),
                 "level": r.choice(["blocks", "document", "collection", "workspace"]),
                 "discoveryScope": discovery, "readScope": read, "writeScope": write, "actionScope": action}
        if self.maybe():
            scope["documentWriteMode"] = r.choice(["replaceSelection", "editBlocks", "insertAfterAnchor"])
        if self.maybe():
            scope["selectionSnapshot"] = {
                "documentId": self.text(), "documentRevision": r.randint(0, 99),
                "blocks": [{"blockId": self.text(), "contentHash": self.hexes(), "sourceHash": self.hexes(),
                            "sourceLength": r.randint(0, 2 ** 64 - 1), "start": r.randint(0, 9),
                            "end": r.randint(0, 2 ** 64 - 1)} for _ in range(r.randint(0, 2))]}
        if self.maybe():
            scope["conversationSeed"] = {"taskId": self.text(), "messageId": self.text(),
                                         "contentHash": self.hexes()}
        given = json.loads(json.dumps(scope))
        given["readScope"]["frozenAt"] = given_at
        return self.disguise(given), scope

    def disguise(self, value, depth=0):
        """The same record as another writer might send it: keys shuffled,
        unknown keys and nulls for absent optional members added."""
        if isinstance(value, list):
            return [self.disguise(v, depth + 1) for v in value]
        if not isinstance(value, dict):
            return value
        items = [(k, self.disguise(v, depth + 1)) for k, v in value.items()]
        if self.maybe():
            items.append(("unknownKey", {"nested": [1, None, "x"]}))
        if depth == 0 and self.maybe():
            items += [(k, None) for k in ["documentWriteMode", "selectionSnapshot", "conversationSeed"]
                      if k not in value]
        self.r.shuffle(items)
        return dict(items)


class ScopeCheck(unittest.TestCase):
    def test_golden_vector(self):
        given = golden()
        given["readScope"]["frozenAt"] = "2025-01-02T11:04:05.120+08:00"
        result = devtool("scope", json.dumps(given, ensure_ascii=False))
        self.assertEqual(result.returncode, 0, result.stderr)
        text = result.stdout
        self.assertEqual(len(text), 607)
        self.assertEqual(text, compact(golden()))
        cli = subprocess.run(["sha256sum"], input=text, capture_output=True, check=True).stdout
        self.assertEqual(cli.split()[0].decode(), GOLDEN_HASH)
        self.assertEqual(hashlib.sha256(text).hexdigest(), GOLDEN_HASH)
        hashed = devtool("scope-hash", text)
        self.assertEqual(hashed.returncode, 0, hashed.stderr)
        self.assertEqual(hashed.stdout, GOLDEN_HASH.encode() + b"\n")

    def test_offsets_convert_as_date_does(self):
        given = golden()
        moment = "2025-01-02T11:04:05.120+08:00"
        given["readScope"]["frozenAt"] = moment
        date = subprocess.run(["date", "-u", "-d", moment, "+%FT%T.%3NZ"], capture_output=True, text=True,
                              check=True).stdout.strip()
        text = devtool("scope", json.dumps(given)).stdout
        self.assertEqual(json.loads(text)["readScope"]["frozenAt"], date)

    def test_generated_scopes_match_python(self):
        generator = Generator(20250102)
        for case in range(300):
            given, expected = generator.scope()
            source = json.dumps(given, ensure_ascii=generator.maybe(), indent=generator.r.choice([None, 1]))
            with self.subTest(case=case):
                result = devtool("scope", source)
                self.assertEqual(result.returncode, 0, result.stderr)
                text = result.stdout
                self.assertEqual(compact(json.loads(text)), text)
                self.assertEqual(text, compact(expected))
                hashed = devtool("scope-hash", source)
                self.assertEqual(hashed.stdout, hashlib.sha256(text).hexdigest().encode() + b"\n")
                again = devtool("scope", text)
                self.assertEqual(again.stdout, text)

    def test_refusals_name_the_fault(self):
        base = compact(golden()).decode()
        cases = [
            (base.replace('{"taskId":"t1",', '{"taskId":"t1","taskId":"t1",'), "duplicate field `taskId`"),
            (base.replace('"revision":3', '"revision":1e2'), "invalid type: floating point `1e2`, expected i64"),
            (base.replace('"level":"document"', '"level":"Blocks"'), "unknown variant `Blocks`"),
            (base.replace('"mode":"full-coverage"', '"mode":"full_coverage"'), "unknown variant `full_coverage`"),
            (base + "{}", None),
        ]
        for text, message in cases:
            with self.subTest(text=text):
                for verb in ["scope", "scope-hash"]:
                    result = devtool(verb, text)
                    self.assertEqual(result.returncode, 1)
                    self.assertEqual(result.stdout, b"")
                    if message is not None:
                        self.assertIn(message.encode(), result.stderr)


if __name__ == "__main__":
    unittest.main()
