#!/usr/bin/env python3
"""Drives the block-editing commands through `orvo-devtool invoke STORE_PATH
COMMAND JSON` and checks what they stored with tools nobody here wrote: the
sqlite3 CLI reads the rows, Python's uuid reads the change ids, and Debian's
cmark counts the headings, code blocks and list items of a pasted document.
Usage: block_editing_check.py DEVTOOL"""

import json
import os
import subprocess
import sys
import tempfile
import unittest
import uuid

import devtool_batch

DEVTOOL = sys.argv.pop(1) if len(sys.argv) > 1 else "build/tools/orvo-devtool"

MERMAID = 'flowchart LR\n    A["主题"]\n    B["分支一"]\n    C["分支二"]\n\n    A --> B\n    A --> C\n'

FLAT_MARKDOWN = """# Title

A paragraph of text
over two lines.

## Second heading

- one
- two
- three

```python
print("fenced")
```

1. first
2. second

### Third heading

Closing paragraph.

````
a fence of four holds ``` inside
````

- [ ] not a task here, a plain bullet for cmark
"""


def has_invoke():
    usage = subprocess.run([DEVTOOL], capture_output=True, text=True, check=False)
    return any(line.strip().startswith("invoke ") for line in (usage.stdout + usage.stderr).splitlines())


def devtool(*args, stdin=""):
    return devtool_batch.checked(DEVTOOL, list(args), stdin=stdin)


def invoke(path, command, arguments):
    result = devtool_batch.run([DEVTOOL, "invoke", path, command, json.dumps(arguments)], capture_output=True,
                               text=True, check=False)
    # The answer on stdout, or the error value as the last line of stderr.
    text = result.stdout.strip() or result.stderr.strip().splitlines()[-1]
    return json.loads(text)


def cli_json(path, sql):
    result = subprocess.run(["sqlite3", "-bail", "-json", path, sql], capture_output=True, text=True, check=False)
    if result.returncode != 0:
        raise AssertionError(f"sqlite3 {sql} failed: {result.stderr}")
    return json.loads(result.stdout) if result.stdout.strip() else []


def quoted_uuid(text):
    uuid.UUID(text)  # refuses anything but a UUID before it goes into SQL text
    return f"'{text}'"


@unittest.skipUnless(has_invoke(), "orvo-devtool has no invoke verb in this build")
class BlockEditingCheck(unittest.TestCase):
    def setUp(self):
        self.dir = tempfile.TemporaryDirectory()
        self.path = os.path.join(self.dir.name, "workspace.sqlite3")
        opened = json.loads(devtool("store", "open", self.path).stdout)
        self.workspace = opened["workspaceId"]

    def tearDown(self):
        self.dir.cleanup()

    def seed(self, texts):
        blocks = []
        for index, text in enumerate(texts):
            content = {"kind": "paragraph", "content": text, "properties": {}}
            blocks.append({"id": str(uuid.uuid4()), **content, "version": 1,
                           "contentHash": devtool("hash-block", stdin=json.dumps(content)).stdout.strip()})
        document = {"id": str(uuid.uuid4()), "workspaceId": self.workspace, "title": "Doc", "revision": 0,
                    "status": "active", "isFavorite": False, "blocks": blocks,
                    "createdAt": "2026-01-01T00:00:00Z", "updatedAt": "2026-01-01T00:00:00Z"}
        return json.loads(devtool("store", "write-document", self.path, stdin=json.dumps(document)).stdout)

    def changes(self, document_id):
        return cli_json(self.path, "SELECT json_extract(actor, '$') AS actor, base_revision, applied_revision "
                                   f"FROM changesets WHERE document_id = {quoted_uuid(document_id)} "
                                   "ORDER BY applied_revision")

    def test_mermaid_block_as_stored(self):
        document = self.seed(["anchor"])
        anchor = document["blocks"][0]
        answer = invoke(self.path, "insert_mermaid_block",
                        {"documentId": document["id"], "afterBlockId": anchor["id"],
                         "expectedAfterHash": anchor["contentHash"], "expectedRevision": document["revision"]})
        block_id = answer["focusBlockId"]
        rows = cli_json(self.path, "SELECT content, markdown_source, json_extract(body_json, '$.text') AS text, "
                                   "length(CAST(content AS BLOB)) AS bytes, "
                                   "json_extract(properties_json, '$.language') AS property, "
                                   "json_extract(body_json, '$.language') AS body_language, "
                                   "json_extract(kind_json, '$') AS kind, position "
                                   f"FROM blocks WHERE id = {quoted_uuid(block_id)}")
        self.assertEqual(len(rows), 1)
        row = rows[0]
        self.assertEqual(row["content"], MERMAID)
        self.assertEqual(row["markdown_source"], MERMAID)
        self.assertEqual(row["text"], MERMAID)
        self.assertEqual(row["bytes"], 92)
        self.assertEqual(row["property"], "mermaid")
        self.assertEqual(row["body_language"], "mermaid")
        self.assertEqual(row["kind"], "codeBlock")
        self.assertEqual(row["position"], 1)

    def test_flat_markdown_paste_matches_cmark(self):
        xml = subprocess.run(["cmark", "--to", "xml"], input=FLAT_MARKDOWN, capture_output=True, text=True,
                             check=True).stdout
        import xml.etree.ElementTree as ElementTree

        tree = ElementTree.fromstring(xml)
        namespace = "{http://commonmark.org/xml/1.0}"
        expected = {name: len(tree.findall(f".//{namespace}{name}")) for name in ("heading", "code_block", "item")}
        self.assertEqual(expected, {"heading": 3, "code_block": 2, "item": 6})
        document = self.seed([""])
        block = document["blocks"][0]
        answer = invoke(self.path, "paste_markdown",
                        {"documentId": document["id"], "blockId": block["id"], "beforeContent": "",
                         "markdown": FLAT_MARKDOWN, "afterContent": "", "expectedHash": block["contentHash"],
                         "expectedRevision": document["revision"]})
        kinds = [b["kind"] for b in answer["document"]["blocks"]]
        found = {"heading": sum(k.startswith("heading") for k in kinds),
                 "code_block": kinds.count("codeBlock"),
                 "item": sum(k in ("unorderedListItem", "orderedListItem", "todo") for k in kinds)}
        self.assertEqual(found, expected)
        self.assertEqual(answer["document"]["blocks"][0]["id"], block["id"])

    def test_scripted_session_records_one_human_change_per_command(self):
        document = self.seed(["alpha beta", "gamma", "delta"])
        doc_id = document["id"]
        state = {"document": document}

        def blocks():
            return state["document"]["blocks"]

        def revision():
            return state["document"]["revision"]

        steps = [
            lambda: ("split_block", {"documentId": doc_id, "blockId": blocks()[0]["id"], "beforeContent": "alpha",
                                     "afterContent": " beta", "expectedHash": blocks()[0]["contentHash"],
                                     "expectedRevision": revision()}),
            lambda: ("merge_block_backward", {"documentId": doc_id, "blockId": blocks()[1]["id"],
                                              "previousBlockId": blocks()[0]["id"], "currentContent": " beta",
                                              "expectedHash": blocks()[1]["contentHash"],
                                              "previousExpectedHash": blocks()[0]["contentHash"],
                                              "expectedRevision": revision()}),
            lambda: ("insert_block", {"documentId": doc_id, "afterBlockId": blocks()[0]["id"],
                                      "expectedAfterHash": blocks()[0]["contentHash"],
                                      "expectedRevision": revision(), "kind": "todo"}),
            lambda: ("set_todo_checked", {"documentId": doc_id, "blockId": blocks()[1]["id"], "content": "done",
                                          "checked": True, "expectedHash": blocks()[1]["contentHash"],
                                          "expectedRevision": revision()}),
            lambda: ("move_block", {"documentId": doc_id, "blockId": blocks()[3]["id"],
                                    "expectedHash": blocks()[3]["contentHash"], "targetIndex": 0,
                                    "expectedRevision": revision()}),
            lambda: ("apply_editor_command", {"documentId": doc_id, "selection": [
                {"blockId": blocks()[0]["id"], "expectedHash": blocks()[0]["contentHash"],
                 "markdownSource": "delta"}], "editorCommand": {"command": "setBlockKind", "blockKind": "heading2"},
                "expectedRevision": revision()}),
            lambda: ("paste_markdown", {"documentId": doc_id, "blockId": blocks()[3]["id"], "beforeContent": "gam",
                                        "markdown": "- x\n- y\n", "afterContent": "ma",
                                        "expectedHash": blocks()[3]["contentHash"], "expectedRevision": revision()}),
            lambda: ("cut_blocks", {"documentId": doc_id, "selectedBlockIds": [b["id"] for b in blocks()[1:3]],
                                    "selectedExpectedHashes": [b["contentHash"] for b in blocks()[1:3]],
                                    "beforeContent": "", "afterContent": "", "replacement": None,
                                    "expectedRevision": revision()}),
            lambda: ("insert_mermaid_block", {"documentId": doc_id, "afterBlockId": blocks()[0]["id"],
                                              "expectedAfterHash": blocks()[0]["contentHash"],
                                              "expectedRevision": revision()}),
            lambda: ("delete_block", {"documentId": doc_id, "blockId": blocks()[1]["id"],
                                      "expectedHash": blocks()[1]["contentHash"], "expectedRevision": revision()}),
        ]
        for index, step in enumerate(steps):
            command, arguments = step()
            with self.subTest(command=command):
                before = revision()
                answer = invoke(self.path, command, arguments)
                self.assertIn("document", answer, answer)
                self.assertEqual(list(answer)[:2], ["document", "changeId"])
                self.assertEqual(uuid.UUID(answer["changeId"]).version, 7)
                self.assertEqual(answer["document"]["revision"], before + 1)
                rows = self.changes(doc_id)
                self.assertEqual(len(rows), index + 1)
                self.assertEqual(rows[-1], {"actor": "human", "base_revision": before, "applied_revision": before + 1})
                state["document"] = answer["document"]
        # A refusal writes nothing: the stale revision names both numbers.
        refused = invoke(self.path, "delete_block", {"documentId": doc_id, "blockId": blocks()[0]["id"],
                                                     "expectedHash": blocks()[0]["contentHash"],
                                                     "expectedRevision": revision() - 1})
        self.assertEqual(refused, {"code": "REVISION_CONFLICT",
                                   "message": f"文档已变化：预期 revision {revision() - 1}，当前为 {revision()}"})
        self.assertEqual(len(self.changes(doc_id)), len(steps))


if __name__ == "__main__":
    unittest.main()
