#!/usr/bin/env python3
"""Checks the document agent's tool catalogue printed by the real
orvo-devtool against references nobody here wrote: every input schema equals
its checked-in golden file byte for byte and is the text Python's json writes
for its own reading with sorted keys; the descriptions have their fixed UTF-8
lengths; every schema passes check_schema of Draft 2020-12 and Draft 7 in
Debian's python3-jsonschema and compiles without a warning under ajv 8's
Draft 2020-12 and draft-07 validators in strict mode.

The case table (agent_tools_cases.jsonl) runs through the real parser
(`agent-tools parse TOOL`), Python's jsonschema and ajv: each row's expected
invocation or code must come out, the validators must agree with each other,
and where the parser and the schema disagree the row must name why, from a
fixed list; a row that names a reason without a disagreement fails too.
Usage: agent_tools_check.py DEVTOOL"""

import json
import os
import subprocess
import sys
import tempfile
import unittest

import jsonschema

import devtool_batch

DEVTOOL = sys.argv.pop(1) if len(sys.argv) > 1 else "build/tools/orvo-devtool"
ROOT = os.environ.get("ORVO_SOURCE_DIR", os.path.join(os.path.dirname(__file__), "..", ".."))
GOLDEN = os.path.join(ROOT, "tests", "reference", "golden", "agent_tools")
CASES = os.path.join(ROOT, "tests", "reference", "agent_tools_cases.jsonl")

# The parser accepts what the schema refuses: forms the schema does not
# describe, members it requires that the reader defaults, the parser's
# trimming of surrounding blanks before measuring, and digest identifiers
# in upper case, which are compared with the stored ones later.
PARSER_WIDER = {"defaulted member left out", "null for an optional member", "positional record",
                "value-null enumeration", "upper-case digest", "trimming"}
# The schema accepts what the parser refuses: rules a schema cannot state
# or that the parser states more strictly.
SCHEMA_WIDER = {"bytes against characters", "trimming", "repeats", "cursor bound", "insertion count",
                "in_progress count", "range order", "relevant without evidence", "digest content size",
                "control characters", "integer written with a fraction", "NUL in a text"}

NAMES = ["inspect_document", "read_blocks", "search_document", "search_sources", "read_source_chunks", "read_draft",
         "apply_draft_patch", "update_plan", "submit_proposal", "finish_without_changes", "inspect_resources",
         "inspect_resource", "search_resources", "read_resource_fragments", "submit_answer", "submit_fragment_maps",
         "finalize_coverage_units"]
DESCRIPTION_BYTES = [86, 79, 53, 51, 68, 68, 85, 66, 84, 93, 77, 95, 94, 80, 125, 100, 90]


def catalogue_text():
    result = devtool_batch.run([DEVTOOL, "agent-tools", "catalogue"], input=b"", capture_output=True)
    if result.returncode != 0:
        raise AssertionError(result.stderr.decode())
    return result.stdout.decode("utf-8")


def schema_texts(text):
    """The raw text of each inputSchema, cut out of the printed array by the
    decoder's own positions, so that no re-encoding hides a byte."""
    decoder = json.JSONDecoder()
    out = {}
    for tool in json.loads(text):
        marker = '"name":' + json.dumps(tool["name"], ensure_ascii=False)
        start = text.index('"inputSchema":', text.index(marker)) + len('"inputSchema":')
        _, end = decoder.raw_decode(text, start)
        out[tool["name"]] = text[start:end]
    return out


class Catalogue(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.text = catalogue_text()
        cls.tools = json.loads(cls.text)
        cls.schemas = schema_texts(cls.text)

    def test_names_and_description_lengths(self):
        self.assertEqual([t["name"] for t in self.tools], NAMES)
        self.assertEqual([len(t["description"].encode("utf-8")) for t in self.tools], DESCRIPTION_BYTES)
        for tool in self.tools:
            self.assertEqual(set(tool), {"name", "description", "inputSchema"})

    def test_schemas_equal_their_golden_files(self):
        for name, text in self.schemas.items():
            with self.subTest(tool=name):
                with open(os.path.join(GOLDEN, name + ".json"), encoding="utf-8") as golden:
                    self.assertEqual(text, golden.read().rstrip("\n"))

    def test_schemas_are_sorted_compact_json(self):
        for name, text in self.schemas.items():
            with self.subTest(tool=name):
                value = json.loads(text)
                self.assertEqual(json.dumps(value, sort_keys=True, separators=(",", ":"), ensure_ascii=False), text)
                self.assertEqual(value["type"], "object")
                self.assertIs(value["additionalProperties"], False)

    def test_fixed_schema_sizes(self):
        self.assertEqual(len(self.schemas["apply_draft_patch"].encode()), 1348)
        self.assertEqual(len(self.schemas["submit_fragment_maps"].encode()), 1622)
        fragment_map = json.loads(self.schemas["submit_fragment_maps"])["properties"]["results"]["items"]
        text = json.dumps(fragment_map, sort_keys=True, separators=(",", ":"), ensure_ascii=False)
        self.assertEqual(len(text.encode()), 1476)

    def test_python_jsonschema_check_schema(self):
        for name, text in self.schemas.items():
            for validator in (jsonschema.Draft202012Validator, jsonschema.Draft7Validator):
                with self.subTest(tool=name, validator=validator.__name__):
                    validator.check_schema(json.loads(text))

    def test_ajv_strict_compiles_without_warning(self):
        script = os.path.join(ROOT, "tests", "reference", "js", "agent_tools_ajv.mjs")
        with tempfile.NamedTemporaryFile("w", suffix=".json", encoding="utf-8") as catalogue:
            catalogue.write(self.text)
            catalogue.flush()
            result = subprocess.run(["node", script, catalogue.name], capture_output=True, text=True,
                                    cwd=os.path.join(ROOT, "tests", "reference", "js"))
        self.assertEqual(result.returncode, 0, result.stderr)
        lines = [json.loads(line) for line in result.stdout.splitlines()]
        self.assertEqual(len(lines), 2 * len(NAMES))
        for line in lines:
            with self.subTest(tool=line["tool"], draft=line["draft"]):
                self.assertTrue(line["ok"], line["messages"])

    def test_schemas_accept_and_refuse_as_documented(self):
        patch = jsonschema.Draft202012Validator(json.loads(self.schemas["apply_draft_patch"]))
        replace = {"operation": "replace_block", "blockId": "b", "expectedHash": "a" * 64, "kind": "paragraph",
                   "markdown": ""}
        rows = [
            ({"draftRevision": 0, "operations": [replace]}, True),
            ({"draftRevision": 0, "operations": [replace] * 16}, True),
            ({"draftRevision": 0, "operations": []}, False),
            ({"draftRevision": 0, "operations": [replace] * 17}, False),
            ({"draftRevision": -1, "operations": [replace]}, False),
            ({"draftRevision": 1.5, "operations": [replace]}, False),
            ({"draftRevision": 0, "operations": [dict(replace, afterBlockId="x")]}, False),
            ({"draftRevision": 0, "operations": [dict(replace, operation="delete_block")]}, False),
            ({"draftRevision": 0, "operations": [dict(replace, kind="image")]}, False),
            ({"draftRevision": 0, "operations": [dict(replace, expectedHash="A" * 64)]}, False),
            ({"draftRevision": 0, "operations": [dict(replace, expectedHash="sha256:" + "a" * 64)]}, False),
            ({"draftRevision": 0, "operations": [dict(replace, expectedHash="a" * 63)]}, False),
        ]
        for arguments, valid in rows:
            with self.subTest(arguments=arguments):
                self.assertEqual(patch.is_valid(arguments), valid)


    def test_case_table(self):
        with open(CASES, encoding="utf-8") as table:
            rows = [json.loads(line) for line in table if line.strip()]
        self.assertGreater(len(rows), 150)
        for row in rows:
            row["text"] = row.get("argumentsText") or json.dumps(row["arguments"], ensure_ascii=False)
            row["value"] = json.loads(row["text"])  # a repeated key keeps its last value, as ours does
        script = os.path.join(ROOT, "tests", "reference", "js", "agent_tools_cases_ajv.mjs")
        with tempfile.NamedTemporaryFile("w", suffix=".json", encoding="utf-8") as catalogue, \
                tempfile.NamedTemporaryFile("w", suffix=".json", encoding="utf-8") as cases:
            catalogue.write(self.text)
            catalogue.flush()
            json.dump([{"tool": r["tool"], "arguments": r["value"]} for r in rows], cases, ensure_ascii=False)
            cases.flush()
            result = subprocess.run(["node", script, catalogue.name, cases.name], capture_output=True, text=True,
                                    cwd=os.path.join(ROOT, "tests", "reference", "js"))
        self.assertEqual(result.returncode, 0, result.stderr)
        ajv = [json.loads(line) for line in result.stdout.splitlines()]
        self.assertEqual(len(ajv), len(rows))
        validators = {t["name"]: jsonschema.Draft202012Validator(t["inputSchema"]) for t in self.tools}
        for number, (row, judged) in enumerate(zip(rows, ajv), start=1):
            with self.subTest(row=number, tool=row["tool"], text=row["text"][:160]):
                parsed = devtool_batch.run([DEVTOOL, "agent-tools", "parse", row["tool"]],
                                           input=row["text"].encode("utf-8"), capture_output=True)
                accepted = parsed.returncode == 0
                if accepted:
                    invocation = json.loads(parsed.stdout.decode("utf-8"))
                    if isinstance(row["expect"], dict):
                        self.assertEqual(invocation, row["expect"])
                    else:
                        self.assertEqual(row["expect"], "ACCEPTED", invocation)
                else:
                    self.assertEqual(parsed.stderr.decode("utf-8").strip(), row["expect"])
                validator = validators.get(row["tool"])
                if validator is None:
                    self.assertEqual(row["expect"], "UNKNOWN_TOOL")
                    self.assertIsNone(judged["valid2020"])
                    continue
                schema_ok = validator.is_valid(row["value"])
                self.assertEqual(judged["valid2020"], schema_ok, "ajv 2020-12 against python-jsonschema")
                self.assertEqual(judged["valid07"], schema_ok, "ajv draft-07 against python-jsonschema")
                reason = row.get("reason")
                if accepted and not schema_ok:
                    self.assertIn(reason, PARSER_WIDER, "the parser accepts what the schema refuses")
                elif schema_ok and not accepted:
                    self.assertIn(reason, SCHEMA_WIDER, "the schema accepts what the parser refuses")
                else:
                    self.assertIsNone(reason, "a reason without a disagreement")


if __name__ == "__main__":
    unittest.main(verbosity=1)
