#!/usr/bin/env python3
"""Collects real answers of the application's commands for the page's
contract test: a scenario of workspace, notebook, block, search, Markdown
and source commands run through `orvo-devtool invoke` against a fresh store
(the application's command table on an in-process shell), and the task
detail the task commands answer, written by the same serialiser through
`orvo-devtool store insert-task|get-task|list-tasks` (the task commands
themselves need a signed-in account).

Usage: command_answer_samples.py DEVTOOL OUTPUT.json
OUTPUT.json: {"samples": [{"command": NAME, "answer": VALUE}, ...]} in the
order the commands ran. A command that fails fails the collection."""

import json
import os
import struct
import sys
import tempfile

import devtool_batch

DEVTOOL, OUTPUT = sys.argv[1], sys.argv[2]


class Scenario:
    def __init__(self, directory):
        self.store = os.path.join(directory, "workspace.sqlite3")
        os.mkdir(os.path.join(directory, "sources"))
        self.samples = []
        self.devtool("store", "open", self.store)

    def devtool(self, *args, stdin=b""):
        result = devtool_batch.run([DEVTOOL, *args], input=stdin, capture_output=True)
        if result.returncode != 0:
            raise SystemExit(f"orvo-devtool {' '.join(args[:3])} failed: {result.stderr.decode()}")
        return json.loads(result.stdout)

    def invoke(self, command, arguments=None, raw=None):
        if raw is not None:
            answer = self.devtool("invoke", self.store, command, stdin=raw)
        else:
            answer = self.devtool("invoke", self.store, command, json.dumps(arguments or {}))
        self.samples.append({"command": command, "answer": answer})
        return answer

    def sample(self, command, answer):
        self.samples.append({"command": command, "answer": answer})
        return answer


def first_block(document):
    block = document["blocks"][0]
    return block["id"], block["contentHash"]


def source_body(name, media_type, data):
    metadata = json.dumps({"fileName": name, "mediaType": media_type, "modifiedAtMillis": 1700000000000}).encode()
    return struct.pack(">I", len(metadata)) + metadata + data


def run(s):
    boot = s.invoke("bootstrap_workspace")
    inbox = boot["activeDocument"]["id"]
    notebook = s.invoke("create_notebook", {"name": "Notes"})["id"]
    s.invoke("rename_notebook", {"notebookId": notebook, "name": "Notes 2"})
    document = s.invoke("create_document", {"title": "Plan", "notebookId": notebook})
    doc = document["id"]
    s.invoke("get_document", {"documentId": doc})
    s.invoke("open_document", {"documentId": doc})
    block, hash_ = first_block(document)
    result = s.invoke("update_block", {"documentId": doc, "blockId": block, "content": "hello **world**", "expectedHash": hash_})
    revision = result["document"]["revision"]
    block, hash_ = first_block(result["document"])
    result = s.invoke(
        "insert_block",
        {"documentId": doc, "afterBlockId": block, "expectedAfterHash": hash_, "expectedRevision": revision, "kind": "todo"},
    )
    revision = result["document"]["revision"]
    result = s.invoke(
        "split_block",
        {"documentId": doc, "blockId": block, "beforeContent": "hello ", "afterContent": "**world**",
         "expectedHash": hash_, "expectedRevision": revision},
    )
    change = result["changeId"]
    s.invoke("get_latest_undoable_change", {"documentId": doc})
    s.invoke("undo_change", {"documentId": doc, "changeId": change})
    s.invoke("rename_document", {"documentId": doc, "title": "Plan B"})
    s.invoke("set_document_favorite", {"documentId": doc, "favorite": True})
    s.invoke("move_documents_to_notebook", {"documentIds": [doc]})
    s.invoke("move_documents_to_notebook", {"documentIds": [doc], "notebookId": notebook})
    imported = s.invoke("import_markdown", {"title": "Imported", "markdown": "# Title\n\nsome hello text\n\n- [ ] item\n\n```js\nx\n```\n"})
    s.invoke("search_workspace", {"query": "hello", "limit": 5})
    s.invoke("archive_document", {"documentId": imported["id"]})
    s.invoke("restore_document", {"documentId": imported["id"]})
    s.invoke("archive_documents", {"documentIds": [imported["id"], inbox]})
    s.invoke("restore_documents", {"documentIds": [imported["id"], inbox]})
    s.invoke("delete_document", {"documentId": imported["id"]})
    s.invoke("restore_document", {"documentId": imported["id"]})
    s.invoke("delete_documents", {"documentIds": [imported["id"]]})
    s.invoke("purge_documents", {"documentIds": [imported["id"]]})
    s.invoke("delete_notebook", {"notebookId": notebook})
    s.invoke("get_document_share", {"documentId": doc})
    s.invoke("import_pending_markdown_files", {"expectedWorkspaceId": boot["workspace"]["id"]})

    text = "Chapter one\n\nThe hello source speaks of plans.\n".encode()
    created = s.invoke("create_source_file", raw=source_body("notes.txt", "text/plain", text))
    parsed = s.invoke("parse_source_file", {"sourceFileId": created["id"]})
    s.invoke("list_unbound_source_files")
    s.invoke("promote_source_file", {"sourceFileId": parsed["id"]})
    s.invoke("list_workspace_knowledge_sources")
    s.invoke("get_source_locator", {"sourceFileId": parsed["id"]})
    s.invoke("search_workspace", {"query": "plans"})
    s.invoke("list_document_source_files", {"documentId": doc})
    s.invoke("remove_workspace_knowledge_source", {"sourceFileId": parsed["id"]})
    second = s.invoke("create_source_file", raw=source_body("empty.md", "text/markdown", b""))
    s.invoke("delete_source_file", {"sourceFileId": second["id"]})

    task = {
        "scope": {
            "taskId": "0199a000-0000-7000-8000-000000000001", "instruction": "Summarise 总结", "level": "document",
            "discoveryScope": {"collectionIds": []},
            "readScope": {"noteIds": [doc], "blockIds": [], "sourceFileIds": [],
                          "frozenDocuments": [{"documentId": doc, "revision": 1}], "frozenBlocks": [],
                          "mode": "relevant", "frozenAt": "2026-01-01T00:00:00Z"},
            "writeScope": {"noteIds": [], "blockIds": [], "allowCreateDraft": False, "allowInsertAdjacent": False},
            "actionScope": {"allowRename": False, "allowMove": False, "allowArchive": False, "allowDelete": False},
        },
        "executionMode": "documentLoopV1", "purpose": "conversation", "primaryDocumentId": doc,
    }
    detail = s.devtool("store", "insert-task", s.store, stdin=json.dumps(task).encode())
    s.sample("get_task", s.devtool("store", "get-task", s.store, detail["task"]["id"]))
    s.sample("list_tasks", s.devtool("store", "list-tasks", s.store))


def main():
    with tempfile.TemporaryDirectory() as directory:
        scenario = Scenario(directory)
        run(scenario)
    with open(OUTPUT, "w", encoding="utf-8") as out:
        json.dump({"samples": scenario.samples}, out, ensure_ascii=False, indent=1)
        out.write("\n")


if __name__ == "__main__":
    main()
