#!/usr/bin/env python3
"""Checks the document agent's readers through the real orvo-agent-tool
against references nobody here wrote:
- prompt items: for generated fragments holding quotes, line feeds, tabs and
  CJK text, the item equals Python's `json.dumps(item, sort_keys=True,
  separators=(",", ":"), ensure_ascii=False)` and the wire bytes are its UTF-8
  length plus 1; the name matches inside come from a Python transcription of
  the matching rules, which `name-matches` must also agree with;
- lower-casing: for 5,000 random strings of code points assigned in
  Python's Unicode version (İ, ß and Σ at word ends among them), `lower`
  equals `str.lower()`, and the source search's match offset equals
  `s.lower().encode().find(q.lower().encode())`;
- `compact-text` equals a join of the pieces split at White_Space, cut with
  an ellipsis;
- the resource provider over a real store file (made by `orvo-devtool store
  agent-run PATH drive`): an ASCII search equals a find in the fragment's
  bytes lowered by `bytes.lower()`, in workspace order, with the excerpt
  recomputed here; after a selected block is edited with the sqlite3 CLI,
  describe, inspect, search and read fail ContentChanged while manifest still
  answers the frozen manifest, which equals the stored one; a missing store
  file is refused, not created.
Usage: agent_readers_check.py DEVTOOL (orvo-agent-tool beside it, or
ORVO_AGENT_TOOL)"""

import json
import os
import random
import subprocess
import sys
import tempfile
import unicodedata
import unittest

import devtool_batch

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "e2e"))
from waiting import scaled  # noqa: E402

DEVTOOL = sys.argv.pop(1) if len(sys.argv) > 1 else "build/tools/orvo-devtool"
AGENT_TOOL = os.environ.get("ORVO_AGENT_TOOL") or os.path.join(os.path.dirname(DEVTOOL), "orvo-agent-tool")

WHITE_SPACE = "".join(chr(c) for c in [*range(0x09, 0x0E), 0x20, 0x85, 0xA0, 0x1680, *range(0x2000, 0x200B),
                                        0x2028, 0x2029, 0x202F, 0x205F, 0x3000])

TRIGGERS = ["姓名", "名字", "人名", "名为", "叫"]
QUOTES = [("\u201C", "\u201D"), ("\u300C", "\u300D"), ("\u300E", "\u300F"), ('"', '"')]
PREFIXES = ["姓名为", "名字为", "名为", "叫"]
SKIPPED = set(WHITE_SPACE) | {'"', ":", "\u201C", "\uFF1A"}
ENDING = set(WHITE_SPACE) | set('!",;?') | {"\u201D", "\uFF01", "\uFF0C", "\uFF1B", "\uFF1F", "\u3002"}


def compact(value):
    return json.dumps(value, sort_keys=True, separators=(",", ":"), ensure_ascii=False)


def reference_name_matches(question, text):
    """The matches as a list of dicts, or "LimitExceeded"."""
    if not any(word in question for word in TRIGGERS):
        return []
    candidates = []
    for opening, closing in QUOTES:
        at = 0
        while True:
            start = question.find(opening, at)
            if start < 0:
                break
            end = question.find(closing, start + 1)
            if end < 0:
                break
            candidates.append(question[start + 1:end].strip(WHITE_SPACE))
            at = end + 1
    for prefix in PREFIXES:
        found = question.find(prefix)
        while found >= 0:
            start = found + len(prefix)
            while start < len(question) and question[start] in SKIPPED:
                start += 1
            end = start
            while end < len(question) and question[end] not in ENDING:
                end += 1
            candidates.append(question[start:end])
            found = question.find(prefix, found + len(prefix))
    terms = sorted({t for t in candidates if 2 <= len(t) <= 32 and "\0" not in t}, key=lambda t: t.encode())
    data = text.encode()
    matches = []
    for term in terms:
        needle = term.encode()
        at = data.find(needle)
        while at >= 0:
            if len(matches) == 64:
                return "LimitExceeded"
            matches.append({"term": term, "byteStart": at, "byteEnd": at + len(needle)})
            at = data.find(needle, at + len(needle))
    matches.sort(key=lambda m: (m["byteStart"], m["byteEnd"]))
    if len(json.dumps(matches, separators=(",", ":"), ensure_ascii=False).encode()) > 4096:
        return "LimitExceeded"
    return matches


def agent_tool(args, data=b""):
    return devtool_batch.run([AGENT_TOOL, *args], input=data, capture_output=True)


NAMES = ["张三", "李四", "王五", "张三丰", "Anna", "O\"Neil", "哈哈"]
QUESTION_FORMS = [
    "名字为{0}，他在哪些地方出现？", "名字为{0}的人在哪里？", "名字为：“{0}”", "姓名为「{0}」", "他叫{0}吗？",
    "人名『{0}』和“{1}”", "What about {0}?", "名为 {0}\t与 \"{1}\"", "叫{0}", "名字“{0}”",
]
TEXT_PIECES = ["\"", "\n", "\t", "\x1f", "\x7f", "\r", "\\", "，", "。", " ", "说：", "和", "abc", "\u3000", "é", "😀", "\u2028"]


class PromptItemCheck(unittest.TestCase):
    def test_wire_bytes_and_name_matches_equal_pythons(self):
        rng = random.Random(70)
        for n in range(300):
            names = rng.sample(NAMES, 2)
            question = rng.choice(QUESTION_FORMS).format(*names)
            text = "".join(rng.choice(TEXT_PIECES + names) for _ in range(rng.randint(0, 40)))
            fragment = {"fragmentId": "f:%03d:000:000" % n, "sequence": n, "byteStart": 0,
                        "byteEnd": len(text.encode()), "text": text,
                        "fragmentHash": "sha256:" + "%064x" % rng.getrandbits(256)}
            resource_id, unit_id = "r:%03d" % rng.randint(0, 16), "u:000:%03d" % n
            expected_matches = reference_name_matches(question, text)
            with self.subTest(question=question, text=text):
                matches = agent_tool(["name-matches", question], text.encode())
                item = agent_tool(["prompt-item"], json.dumps(
                    {"question": question, "resourceId": resource_id, "unitId": unit_id,
                     "fragment": fragment}).encode())
                if expected_matches == "LimitExceeded":
                    self.assertEqual((matches.returncode, matches.stderr), (1, b"LimitExceeded\n"))
                    self.assertEqual((item.returncode, item.stderr), (1, b"LimitExceeded\n"))
                    continue
                self.assertEqual(matches.returncode, 0, matches.stderr)
                self.assertEqual(matches.stdout.decode(), json.dumps(
                    expected_matches, separators=(",", ":"), ensure_ascii=False) + "\n")
                self.assertEqual(item.returncode, 0, item.stderr)
                text_line, bytes_line = item.stdout.decode().split("\n")[:2]
                expected = compact({"resourceId": resource_id, "unitId": unit_id,
                                    "fragmentId": fragment["fragmentId"],
                                    "expectedFragmentHash": fragment["fragmentHash"], "text": text,
                                    "deterministicNameMatches": expected_matches})
                self.assertEqual(text_line, expected)
                self.assertEqual(int(bytes_line), len(expected.encode()) + 1)

    def test_name_match_limits(self):
        term_question = "名字“ab”"
        for count, code in [(64, 0), (65, 1)]:
            result = agent_tool(["name-matches", term_question], ("ab" * count).encode())
            self.assertEqual(result.returncode, code, result.stderr)
        long_term = "abcdefghijklmnopqrstuvwxyz012345"
        result = agent_tool(["name-matches", "名字“%s”" % long_term], (long_term * 64).encode())
        self.assertEqual((result.returncode, result.stderr), (1, b"LimitExceeded\n"))
        for question in ["", "who\0?", "q" * 2049]:
            result = agent_tool(["prompt-item"], json.dumps(
                {"question": question, "resourceId": "r", "unitId": "u",
                 "fragment": {"fragmentId": "f", "sequence": 0, "byteStart": 0, "byteEnd": 1, "text": "x",
                              "fragmentHash": "h"}}).encode())
            self.assertEqual((result.returncode, result.stderr), (1, b"LimitExceeded\n"))


def assigned_code_points():
    """Every code point Python's unicodedata assigns (no surrogates)."""
    return [c for c in range(0x110000) if unicodedata.category(chr(c)) not in ("Cn", "Cs")]


def cased_code_points(assigned):
    return [c for c in assigned if chr(c).lower() != chr(c) or chr(c).upper() != chr(c)]


class LowerCaseCheck(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.assigned = assigned_code_points()
        cls.cased = cased_code_points(cls.assigned)

    def generated(self, rng):
        pieces = []
        for _ in range(rng.randint(0, 30)):
            roll = rng.random()
            if roll < 0.15:
                pieces.append(rng.choice(["İ", "ß", "ẞ", "Σ", "ΣΑΣ", "ΟΔΟΣ ", "ΣΑ Σ.", "aΣ", "Σ\u0301", " "]))
            elif roll < 0.55:
                pieces.append(chr(rng.choice(self.cased)))
            else:
                pieces.append(chr(rng.choice(self.assigned)))
        return "".join(pieces)

    def test_lower_and_search_offset_equal_pythons(self):
        self.assertEqual(unicodedata.unidata_version, "14.0.0")
        rng = random.Random(1214)
        for _ in range(5000):
            text = self.generated(rng)
            lowered = agent_tool(["lower"], text.encode())
            self.assertEqual(lowered.returncode, 0, lowered.stderr)
            self.assertEqual(lowered.stdout, text.lower().encode(), repr(text))
            # A query from the text in some letter case, or a random one.
            start = rng.randint(0, len(text))
            query = text[start:start + rng.randint(0, 6)]
            query = rng.choice([query, query.upper(), query.swapcase(), self.generated(rng)[:4]])
            found = agent_tool(["lower", "--find", query], text.encode())
            self.assertEqual(found.returncode, 0, found.stderr)
            expected = text.lower().encode().find(query.lower().encode())
            self.assertEqual(int(found.stdout), expected, repr((text, query)))


def reference_compact_text(text, limit):
    pieces = []
    piece = []
    for character in text:
        if character in WHITE_SPACE:
            if piece:
                pieces.append("".join(piece))
                piece = []
        else:
            piece.append(character)
    if piece:
        pieces.append("".join(piece))
    joined = " ".join(pieces)
    if len(joined) <= limit:
        return joined
    return "" if limit == 0 else joined[:limit - 1] + "\u2026"


class CompactTextCheck(unittest.TestCase):
    def test_compact_text_equals_the_split_and_join(self):
        rng = random.Random(240)
        alphabet = list(WHITE_SPACE) + list("ab张三é😀\x1c\x1f") + ["\u200b", "\u180e"]
        for _ in range(1000):
            text = "".join(rng.choice(alphabet) for _ in range(rng.randint(0, 40)))
            limit = rng.choice([0, 1, 2, 5, 10, 40, 240])
            result = agent_tool(["compact-text", str(limit)], text.encode())
            self.assertEqual(result.returncode, 0, result.stderr)
            self.assertEqual(result.stdout.decode(), reference_compact_text(text, limit), repr((text, limit)))


def excerpt(text, byte_start, byte_end):
    """Up to 240 characters around a match: the budget the match leaves,
    spent first before it and then after it; trimmed of White_Space."""
    data = text.encode()
    first = len(data[:byte_start].decode())
    last = len(data[:byte_end].decode())
    width = last - first
    if width >= 240:
        return text[first:first + 240].strip(WHITE_SPACE)
    budget = 240 - width
    begin = max(0, first - budget)
    budget -= first - begin
    end = min(len(text), last + budget)
    return text[begin:end].strip(WHITE_SPACE)


class ResourceSession:
    """One `orvo-agent-tool resources ... session` process: a call a line."""

    def __init__(self, args):
        self.process = subprocess.Popen([AGENT_TOOL, "resources", *args, "session"], stdin=subprocess.PIPE,
                                        stdout=subprocess.PIPE, stderr=subprocess.PIPE)

    def call(self, op, **args):
        self.process.stdin.write((json.dumps({"op": op, **args}) + "\n").encode())
        self.process.stdin.flush()
        line = self.process.stdout.readline()
        if not line:
            raise AssertionError("the session ended: " + self.process.stderr.read().decode())
        return json.loads(line)

    def close(self):
        self.process.stdin.close()
        code = self.process.wait(timeout=scaled(60))
        self.process.stdout.close()
        self.process.stderr.close()
        return code


class ResourceProviderCheck(unittest.TestCase):
    def setUp(self):
        self.dir = tempfile.TemporaryDirectory()
        self.path = os.path.join(self.dir.name, "workspace.sqlite3")
        drive = subprocess.run([DEVTOOL, "store", "agent-run", self.path, "drive",
                                os.path.join(self.dir.name, "sends.log")],
                               capture_output=True, timeout=scaled(120), check=False)
        self.assertEqual(drive.returncode, 0, drive.stderr.decode())
        self.args = ["--db", self.path, "--task", "drive-task", "--run", "drive-run"]

    def tearDown(self):
        self.dir.cleanup()

    def one(self, op, **args):
        return subprocess.run([AGENT_TOOL, "resources", *self.args, op], input=json.dumps(args).encode(),
                              capture_output=True, timeout=scaled(60), check=False)

    def test_an_edited_block_fails_every_call_but_the_manifest(self):
        stored = json.loads(devtool_batch.sqlite3_cli(
            self.path, "SELECT manifest_json FROM task_resource_manifests WHERE run_id = 'drive-run'"))
        session = ResourceSession(self.args)
        try:
            manifest = session.call("manifest")
            self.assertTrue(manifest["ok"], manifest)
            self.assertEqual(manifest["result"], stored)
            page = session.call("describe", limit=16)
            self.assertTrue(page["ok"], page)
            resource_id = page["result"]["resources"][0]["resourceId"]
            self.assertNotIn("nextCursor", page["result"])
            units = session.call("inspect", resourceId=resource_id, limit=16)
            self.assertTrue(units["ok"], units)
            self.assertGreater(len(units["result"]["units"][0]["fragmentIds"]), 0)
            hits = session.call("search", query="beta", limit=20)
            self.assertTrue(hits["ok"], hits)
            self.assertGreater(len(hits["result"]), 0)
            hit = hits["result"][0]
            request = {"resourceId": hit["resourceId"], "unitId": hit["unitId"], "fragmentId": hit["fragmentId"],
                       "expectedFragmentHash": hit["fragmentHash"]}
            views = session.call("read", requests=[request])
            self.assertTrue(views["ok"], views)
            text = views["result"][0]["text"]
            # The ASCII search is case-insensitive on the fragment's own bytes.
            self.assertEqual(hit["byteStart"], text.encode().lower().find(b"beta"))
            self.assertEqual(session.call("read", requests=[request, request])["error"], "InvalidRequest")

            # Another program edits a selected block on the file.
            devtool_batch.sqlite3_cli(self.path, "UPDATE blocks SET content = replace(content, 'Beta', 'Bet4'), "
                                                 "version = version + 1 WHERE id = 'drive-document-b1'")
            calls = [("describe", {"limit": 16}), ("inspect", {"resourceId": resource_id, "limit": 16}),
                     ("search", {"query": "alpha", "limit": 5}), ("read", {"requests": [request]})]
            for op, args in calls:
                with self.subTest(op=op):
                    self.assertEqual(session.call(op, **args), {"error": "ContentChanged", "ok": False})
            self.assertEqual(session.call("manifest"), manifest)
        finally:
            self.assertEqual(session.close(), 0)
        # A provider built afresh for the run refuses at once.
        fresh = self.one("describe", limit=16)
        self.assertEqual((fresh.returncode, fresh.stderr), (1, b"ContentChanged\n"))

    def test_search_is_an_ascii_folded_find_in_workspace_order(self):
        session = ResourceSession(self.args)
        try:
            # Every fragment in workspace order, from describe and inspect.
            order = []
            for resource in session.call("describe", limit=16)["result"]["resources"]:
                units = session.call("inspect", resourceId=resource["resourceId"], limit=16)["result"]["units"]
                order.extend((resource["resourceId"], u["unitId"], f) for u in units for f in u["fragmentIds"])
            # Their texts, read with the hashes the searches report.
            views = {}
            for query in ["alpha", "beta", "gamma"]:
                for hit in session.call("search", query=query, limit=20)["result"]:
                    key = (hit["resourceId"], hit["unitId"], hit["fragmentId"])
                    request = dict(zip(("resourceId", "unitId", "fragmentId"), key),
                                   expectedFragmentHash=hit["fragmentHash"])
                    views.setdefault(key, session.call("read", requests=[request])["result"][0])
            self.assertEqual(sorted(views), sorted(order))
            rng = random.Random(108)
            for _ in range(40):
                key = rng.choice(order)
                text = views[key]["text"]
                start = rng.randrange(len(text))
                query = text[start:start + rng.randint(1, 30)]
                query = rng.choice([query, query.upper(), query.swapcase()])
                limit = rng.randint(1, 20)
                needle = query.strip(WHITE_SPACE).encode().lower()
                if not needle:
                    continue
                expected = []
                for k in order:
                    data = views[k]["text"].encode()
                    at = data.lower().find(needle)
                    if at >= 0 and len(expected) < limit:
                        expected.append((*k, at, at + len(needle), excerpt(views[k]["text"], at, at + len(needle))))
                with self.subTest(query=query, limit=limit):
                    hits = session.call("search", query=query, limit=limit)
                    self.assertTrue(hits["ok"], hits)
                    self.assertEqual([(h["resourceId"], h["unitId"], h["fragmentId"], h["byteStart"], h["byteEnd"],
                                       h["excerpt"]) for h in hits["result"]], expected)
        finally:
            self.assertEqual(session.close(), 0)

    def test_a_missing_store_is_refused_and_not_created(self):
        missing = os.path.join(self.dir.name, "missing.sqlite3")
        result = subprocess.run([AGENT_TOOL, "resources", "--db", missing, "--task", "drive-task", "describe"],
                                input=b'{"limit":1}', capture_output=True, timeout=scaled(60), check=False)
        self.assertEqual(result.returncode, 1)
        self.assertIn(b"no store file", result.stderr)
        self.assertFalse(os.path.exists(missing))
        unknown = subprocess.run([AGENT_TOOL, "resources", "--db", self.path, "--task", "nope", "describe"],
                                 input=b'{"limit":1}', capture_output=True, timeout=scaled(60), check=False)
        self.assertEqual(unknown.returncode, 1)

    def test_limits_are_refused_as_invalid_requests(self):
        for op, args in [("describe", {"limit": 0}), ("describe", {"limit": 17}),
                         ("describe", {"limit": 16, "cursor": "c:-1"}), ("search", {"query": " \n", "limit": 5}),
                         ("search", {"query": "a", "limit": 21}), ("read", {"requests": []})]:
            with self.subTest(op=op, args=args):
                result = self.one(op, **args)
                self.assertEqual((result.returncode, result.stderr), (1, b"InvalidRequest\n"))
        counts = self.one("counts")
        self.assertEqual(counts.returncode, 0, counts.stderr)
        figures = json.loads(counts.stdout)
        entries = json.loads(devtool_batch.sqlite3_cli(
            self.path, "SELECT json_extract(ledger_json, '$.entries') FROM task_coverage_ledgers "
                       "WHERE run_id = 'drive-run'"))
        units = [e for e in entries if e["kind"] == "unit"]
        fragments = [e for e in entries if e["kind"] == "fragment"]
        self.assertEqual(figures["totalUnits"], len(units))
        self.assertEqual(figures["coveredUnits"], sum(e["state"] == "covered" for e in units))
        self.assertEqual(figures["totalFragments"], len(fragments))
        self.assertEqual(figures["coveredFragments"], sum(e["state"] == "covered" for e in fragments))


if __name__ == "__main__":
    unittest.main()
