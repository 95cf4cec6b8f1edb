#!/usr/bin/env python3
"""Checks the quick-task request fixtures that tests/core/quick_task compares
our requests with, against references nobody here wrote: every golden JSON
text must equal Python's json.dumps(sort_keys=True, compact, ensure_ascii=False)
and jq -cS of itself; the saved prompts must have their byte counts and the
SHA-256 that sha256sum reports; the intent tools' input schemas must compile in
ajv, which must judge every argument row of intent_argument_rows.json as the
row says (tests/core/quick_task holds our reader to the same rows).
Usage: quick_task_check.py [DEVTOOL] (the argument is ignored)"""

import glob
import json
import os
import subprocess
import sys
import unittest

sys.argv = sys.argv[:1]
ROOT = os.environ.get("ORVO_SOURCE_DIR", os.path.join(os.path.dirname(__file__), "..", ".."))
GOLDEN = os.path.join(ROOT, "tests", "reference", "golden", "quick_task")

PROMPTS = {
    "conversation_prompt.txt": (814, "f1e08ac6f74fa5038e8b181b393b613b41110f16b3b17e488e80023c42aef041"),
    "intent_prompt.txt": (1659, "f74e46f5280c7570a81ce2dbcf575ff32e891793e457c8d2bc92a2235fd15830"),
}


def no_repeats(pairs):
    keys = [k for k, _ in pairs]
    if len(keys) != len(set(keys)):
        raise ValueError("repeated key in %r" % keys)
    return dict(pairs)


class QuickTaskFixtures(unittest.TestCase):
    def test_goldens_are_sorted_compact_json(self):
        files = sorted(glob.glob(os.path.join(GOLDEN, "*.json")))
        self.assertGreaterEqual(len(files), 4)
        for path in files:
            with open(path, encoding="utf-8") as f:
                text = f.read().rstrip("\n")
            value = json.loads(text, object_pairs_hook=no_repeats)
            self.assertEqual(json.dumps(value, sort_keys=True, separators=(",", ":"), ensure_ascii=False), text, path)
            jq = subprocess.run(["jq", "-cS", "."], input=text.encode("utf-8"), capture_output=True, check=True)
            self.assertEqual(jq.stdout.decode("utf-8").rstrip("\n"), text, path)

    def test_intent_payload_has_real_tabs(self):
        with open(os.path.join(GOLDEN, "intent_payload_one_paragraph.json"), encoding="utf-8") as f:
            payload = json.load(f)
        self.assertEqual(payload["blockIndex"], "1\tb1\tparagraph\n")

    def test_prompts_have_their_size_and_digest(self):
        for name, (size, digest) in PROMPTS.items():
            path = os.path.join(GOLDEN, name)
            with open(path, "rb") as f:
                self.assertEqual(len(f.read()), size, name)
            out = subprocess.run(["sha256sum", path], capture_output=True, check=True)
            self.assertEqual(out.stdout.split()[0].decode(), digest, name)
        with open(os.path.join(GOLDEN, "intent_prompt.txt"), encoding="utf-8") as f:
            intent = f.read()
        self.assertIn("<TAB>", intent)
        self.assertNotIn("\t", intent)

    def test_ajv_agrees_with_the_argument_rows(self):
        script = os.path.join(ROOT, "tests", "reference", "js", "quick_task_ajv.mjs")
        out = subprocess.run(["node", script, os.path.join(GOLDEN, "intent_tools.json"),
                              os.path.join(GOLDEN, "intent_argument_rows.json")],
                             capture_output=True, check=True)
        judged = [json.loads(line) for line in out.stdout.decode("utf-8").splitlines()]
        with open(os.path.join(GOLDEN, "intent_argument_rows.json"), encoding="utf-8") as f:
            rows = json.load(f)
        self.assertEqual(len(judged), len(rows))
        for row, verdict in zip(rows, judged):
            self.assertEqual(verdict, {"name": row["name"], "valid": row["valid"]})


if __name__ == "__main__":
    unittest.main(verbosity=1)
