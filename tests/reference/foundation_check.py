#!/usr/bin/env python3
"""Checks the core value toolkit against Python's own json, hashlib, uuid and
datetime modules, through the real orvo-devtool. Usage: foundation_check.py DEVTOOL"""

import datetime
import hashlib
import json
import random
import subprocess
import sys
import unittest
import uuid

import devtool_batch

DEVTOOL = sys.argv.pop(1) if len(sys.argv) > 1 else "build/tools/orvo-devtool"


def devtool(*args, stdin=b""):
    result = devtool_batch.run([DEVTOOL, *args], input=stdin, capture_output=True, check=False)
    if result.returncode != 0:
        raise AssertionError(f"orvo-devtool {' '.join(args)} failed: {result.stderr.decode()}")
    return result.stdout


# Characters for generated texts: ASCII (no control characters), quotes,
# backslashes, the solidus, DEL, U+2028, accents, CJK and astral characters.
ALPHABET = [chr(c) for c in range(0x20, 0x7F)] + ["\x7f", "\u2028", "\u2029", "é", "中", "文", "😀", "\U0010fffd", "\ufeff"]


def random_text(rng, max_len=12):
    return "".join(rng.choice(ALPHABET) for _ in range(rng.randint(0, max_len)))


def random_value(rng, depth=0):
    kinds = ["null", "bool", "int", "text"] + (["array", "object"] if depth < 5 else [])
    kind = rng.choice(kinds)
    if kind == "null":
        return None
    if kind == "bool":
        return rng.random() < 0.5
    if kind == "int":
        return rng.choice([0, 1, -1, 2**63 - 1, -(2**63), rng.randint(-(2**63), 2**63 - 1), rng.randint(-1000, 1000)])
    if kind == "text":
        return random_text(rng)
    if kind == "array":
        return [random_value(rng, depth + 1) for _ in range(rng.randint(0, 4))]
    return {random_text(rng, 6): random_value(rng, depth + 1) for _ in range(rng.randint(0, 5))}


def python_canonical(value):
    return json.dumps(value, sort_keys=True, separators=(",", ":"), ensure_ascii=False)


class Foundation(unittest.TestCase):
    def test_canonical_matches_python_sorted_compact_dumps(self):
        rng = random.Random(20261213)
        for _ in range(300):
            value = random_value(rng)
            # Feed an unsorted, spaced text so that the order and layout come from us.
            text = json.dumps(value, ensure_ascii=rng.random() < 0.5, indent=rng.choice([None, 2]))
            ours = devtool("canonical", stdin=text.encode()).decode("utf-8")
            self.assertEqual(ours, python_canonical(value), text)

    def test_domain_hash_is_sha256_of_the_canonical_wrapper(self):
        ours = devtool("domain-hash", "test-v1", stdin=b'{"b":1,"a":"x"}').decode().strip()
        canonical = python_canonical({"domain": "test-v1", "payload": {"b": 1, "a": "x"}})
        self.assertEqual(ours, "sha256:" + hashlib.sha256(canonical.encode()).hexdigest())
        rng = random.Random(7)
        for _ in range(50):
            value = random_value(rng)
            tag = random_text(rng, 8)
            ours = devtool("domain-hash", tag, stdin=json.dumps(value).encode()).decode().strip()
            expected = hashlib.sha256(python_canonical({"domain": tag, "payload": value}).encode()).hexdigest()
            self.assertEqual(ours, "sha256:" + expected)

    def test_content_hash_is_sha256_of_lf_text(self):
        for text in [b"", b"abc", b"a\r\nb", b"a\rb\r\r\n", "中文\r\n".encode()]:
            ours = devtool("content-hash", stdin=text).decode().strip()
            normalised = text.replace(b"\r\n", b"\n").replace(b"\r", b"\n")
            self.assertEqual(ours, hashlib.sha256(normalised).hexdigest())

    def test_a_count_beyond_the_limit_is_an_error_not_an_abort(self):
        for count in ["10000001", "18446744073709551615"]:
            result = subprocess.run([DEVTOOL, "new-id", count], capture_output=True, check=False)
            self.assertEqual(result.returncode, 1, result.stderr)
            self.assertEqual(result.stderr.decode().strip(), "N must be at most 10000000")
            self.assertEqual(result.stdout, b"")

    def test_ids_from_eight_threads_are_distinct_sorted_version_7(self):
        out = devtool("new-id", "100000", "8").decode()
        groups = [g.split("\n") for g in out.strip("\n").split("\n\n")]
        self.assertEqual(len(groups), 8)
        every = [i for g in groups for i in g]
        self.assertEqual(len(every), 100000)
        self.assertEqual(len(set(every)), 100000)
        for group in groups:
            self.assertEqual(group, sorted(group))
        for text in every:
            parsed = uuid.UUID(text)
            self.assertEqual(parsed.version, 7, text)
            self.assertEqual(parsed.variant, uuid.RFC_4122, text)
            self.assertEqual(str(parsed), text)

    def test_instants_round_trip_through_python_datetime(self):
        rng = random.Random(99)
        lines, instants = [], []
        for _ in range(1000):
            seconds = rng.randint(-62135596800 + 86400, 253402300799 - 86400)
            micros = rng.choice([0, rng.randint(0, 999) * 1000, rng.randint(0, 999999)])
            instant = datetime.datetime(1970, 1, 1, tzinfo=datetime.timezone.utc) + datetime.timedelta(
                seconds=seconds, microseconds=micros)
            offset = datetime.timedelta(minutes=rng.randint(-23 * 60 - 59, 23 * 60 + 59))
            text = instant.astimezone(datetime.timezone(offset)).isoformat()
            lines.append(text)
            instants.append(instant)
        out = devtool("timestamp", stdin=("\n".join(lines) + "\n").encode()).decode().splitlines()
        self.assertEqual(len(out), 1000)
        for written, instant, given in zip(out, instants, lines):
            self.assertTrue(written.endswith("Z"), written)
            self.assertEqual(datetime.datetime.fromisoformat(written), instant, given)
            fraction = written[20:-1] if "." in written else ""
            self.assertIn(len(fraction), (0, 3, 6), written)
        # Our own output reads back unchanged.
        again = devtool("timestamp", stdin=("\n".join(out) + "\n").encode()).decode().splitlines()
        self.assertEqual(again, out)


if __name__ == "__main__":
    unittest.main(verbosity=1)
