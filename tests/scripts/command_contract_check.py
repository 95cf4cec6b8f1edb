#!/usr/bin/env python3
"""The command contract, end to end: the page's generated types and shapes are
what the schema (desktop/commands/commands.contract) generates, a changed
schema is seen, and the real native answers (collected by
tests/reference/command_answer_samples.py through orvo-devtool) have exactly
their declared shapes when the page's own decoder reads them, while answers
with one record field changed are refused (frontend/tests/contract/answerShapes.test.ts).
The answers of the commands that need an account double, a keyring or a
window come from the native command tests (DESKTOP_TESTS), which the sampler
runs.
Usage: command_contract_check.py DEVTOOL [DESKTOP_TESTS]"""

import os
import pathlib
import re
import shutil
import subprocess
import sys
import tempfile
import unittest

DEVTOOL = os.path.abspath(sys.argv.pop(1) if len(sys.argv) > 1 else "build/tools/orvo-devtool")
DESKTOP_TESTS = os.path.abspath(sys.argv.pop(1)) if len(sys.argv) > 1 and not sys.argv[1].startswith("-") else None
ROOT = pathlib.Path(__file__).resolve().parents[2]
SCHEMA = ROOT / "desktop/commands/commands.contract"
GENERATED = ROOT / "frontend/client/generated/commandContract.ts"
GENERATOR = ROOT / "tools/command_contract/generate_command_contract.py"
SAMPLER = ROOT / "tests/reference/command_answer_samples.py"


def generate(schema, output, check=True):
    args = [sys.executable, str(GENERATOR), str(schema), str(output)] + (["--check"] if check else [])
    return subprocess.run(args, capture_output=True, text=True)


class GeneratedContract(unittest.TestCase):
    def setUp(self):
        self.dir = tempfile.TemporaryDirectory()
        self.schema = pathlib.Path(self.dir.name) / "commands.contract"
        shutil.copyfile(SCHEMA, self.schema)

    def tearDown(self):
        self.dir.cleanup()

    def plant(self, old, new):
        text = self.schema.read_text(encoding="utf-8")
        self.assertIn(old, text)
        self.schema.write_text(text.replace(old, new, 1), encoding="utf-8")

    def test_the_page_holds_what_the_schema_generates(self):
        result = generate(SCHEMA, GENERATED)
        self.assertEqual(result.returncode, 0, result.stderr)

    def test_a_changed_record_field_is_seen(self):
        cases = [
            ("a field renamed", "  changeId: string\n  focusBlockId?: string", "  changeSetId: string\n  focusBlockId?: string"),
            ("a field made optional", "  contentHash: string\n  originalMarkdown?", "  contentHash?: string\n  originalMarkdown?"),
            ("a field's type changed", "  byteSize: integer", "  byteSize: string"),
        ]
        for name, old, new in cases:
            with self.subTest(name):
                shutil.copyfile(SCHEMA, self.schema)
                self.plant(old, new)
                result = generate(self.schema, GENERATED)
                self.assertEqual(result.returncode, 1)
                self.assertIn("is not what", result.stderr)

    def test_a_broken_schema_is_refused_with_its_line(self):
        cases = [
            ("an undeclared record", "  document: WorkspaceDocument\n  changeId", "  document: WorkspaceDoc\n  changeId", "names WorkspaceDoc"),
            ("a record declared twice", "record Notebook {", "record DocumentSummary {", "declared twice"),
            ("an unreadable type", "  byteSize: integer", "  byteSize: integer <", "line"),
        ]
        for name, old, new, message in cases:
            with self.subTest(name):
                shutil.copyfile(SCHEMA, self.schema)
                self.plant(old, new)
                result = generate(self.schema, pathlib.Path(self.dir.name) / "out.ts", check=False)
                self.assertEqual(result.returncode, 1)
                self.assertIn(message, result.stderr)


class NativeAnswers(unittest.TestCase):
    def test_the_native_answers_have_their_declared_shapes(self):
        with tempfile.TemporaryDirectory() as directory:
            samples = os.path.join(directory, "samples.json")
            collected = subprocess.run(
                [sys.executable, str(SAMPLER), DEVTOOL, samples] + ([DESKTOP_TESTS] if DESKTOP_TESTS else []),
                capture_output=True,
                text=True,
                cwd=SAMPLER.parent,
            )
            self.assertEqual(collected.returncode, 0, collected.stderr)
            environment = dict(os.environ, ORVO_ANSWER_SAMPLES=samples, NO_COLOR="1", FORCE_COLOR="0")
            run = subprocess.run(
                ["npx", "vitest", "run", "--reporter=verbose", "tests/contract/answerShapes.test.ts"],
                cwd=ROOT / "frontend",
                env=environment,
                capture_output=True,
                text=True,
            )
            output = re.sub(r"\x1b\[[0-9;]*m", "", run.stdout + run.stderr)
            self.assertEqual(run.returncode, 0, output[-4000:])
            # The sampled cases ran rather than being skipped.
            for name in ("have exactly their declared shapes", "refuse a task's scope hash renamed"):
                self.assertRegex(output, "✓ .*" + name)


if __name__ == "__main__":
    unittest.main()
