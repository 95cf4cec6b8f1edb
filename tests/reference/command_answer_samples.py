#!/usr/bin/env python3
"""Collects real answers of the application's commands for the page's
contract test: a scenario of workspace, notebook, block-editing, search,
Markdown, export and source commands run through `orvo-devtool invoke` against
a fresh store (the application's command table on an in-process shell; the
export's save dialog answers from ORVO_PLEN_TEST_DIALOG_ANSWERS), and the task
details the task commands answer, a queued one and one awaiting review of a
proposal, written by the same serialiser through the store verbs
(`insert-task`, `save-proposal`, `get-task`, `list-tasks`; the task commands
themselves need a signed-in account).

With DESKTOP_TESTS, the answers of the commands that need more than a store
(an account double, a keyring, a window, the updater, the task runtime's
model double, the cloud library's service double) are added: the native
command tests of those commands run with ORVO_COMMAND_ANSWER_SINK, and every
answer a registered command gave them is a sample (its arguments are the tests'
own; a failure is not an answer and is not kept).

Usage: command_answer_samples.py DEVTOOL OUTPUT.json [DESKTOP_TESTS]
OUTPUT.json: {"samples": [{"command": NAME, "answer": VALUE}, ...]} in the
order the commands ran. A command that fails fails the collection."""

import json
import os
import sqlite3
import struct
import subprocess
import sys
import tempfile

import devtool_batch

DEVTOOL, OUTPUT = sys.argv[1], sys.argv[2]
DESKTOP_TESTS = sys.argv[3] if len(sys.argv) > 3 else None

# The native command tests whose answers are sampled.
NATIVE_SUITES = [
    "AccountCommandsTest.*",
    "ByokCommandsTest.*",
    "LirraCommandsTest.*",
    "LocalAgentIntegrationCommandsTest.*",
    "UpdaterCommands.*",
    "WindowCommands.*",
    "ProcessCommands.*",
    "Handlers.*",
    "PerformanceSamplerCommands.*",
    "DocumentAgentCommandsTest.*",
    "AgentTaskCommandsTest.*",
    "ConversationCommandsTest.*",
    "TaskReviewCommandsTest.*",
    "TaskEventsThroughTheShell.*",
    "BlockEditingCommands.*",
    "QuickCaptureCommands.*",
    "QuickCaptureInitialize.*",
    "CloudCommands.*",
    "CloudCommandsSignedOut.*",
    "DroppedFileCommand.*",
]


class Scenario:
    def __init__(self, directory):
        self.directory = directory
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
    s.invoke("undo_change", {"documentId": doc, "changeId": change})
    s.invoke("rename_document", {"documentId": doc, "title": "Plan B"})
    s.invoke("set_document_favorite", {"documentId": doc, "favorite": True})
    s.invoke("move_documents_to_notebook", {"documentIds": [doc]})
    s.invoke("move_documents_to_notebook", {"documentIds": [doc], "notebookId": notebook})
    imported = s.invoke("import_markdown", {"title": "Imported", "markdown": "# Title\n\nsome hello text\n\n- [ ] item\n\n```js\nx\n```\n\n| a | b |\n| --- | :-: |\n| 1 | **2** |\n\n$$\nx^2\n$$\n\n<div>raw</div>\n"})
    s.invoke("search_workspace", {"query": "hello", "limit": 5})
    s.invoke("archive_document", {"documentId": imported["id"]})
    s.invoke("restore_document", {"documentId": imported["id"]})
    s.invoke("archive_documents", {"documentIds": [imported["id"], inbox]})
    s.invoke("restore_documents", {"documentIds": [imported["id"], inbox]})
    s.invoke("delete_document", {"documentId": imported["id"]})
    s.invoke("restore_document", {"documentId": imported["id"]})
    s.invoke("delete_documents", {"documentIds": [imported["id"]]})
    s.invoke("purge_documents", {"documentIds": [imported["id"]]})
    s.invoke("acknowledge_kept_copies", {"copyIds": [imported["id"]]})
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

    editing_session(s)
    window_states(s)
    export = os.path.join(s.directory, "export.docx")
    s.invoke("export_document", {"documentId": doc, "expectedRevision": s.invoke("get_document", {"documentId": doc})["revision"],
                                 "format": "docx"})
    if not os.path.exists(export):
        raise SystemExit("export_document wrote no file")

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
    proposal_detail(s)


def window_states(s):
    """The main window's own states before any change: a guest session, the sampler, the appearance."""
    s.invoke("get_account_session")
    s.invoke("refresh_account_session")
    s.invoke("performance_sampler_status")
    s.invoke("initialize_appearance_session_snapshot", {"snapshot": {"preference": "dark", "persisted": True}})
    s.invoke("set_appearance_session_snapshot", {"snapshot": {"preference": "light", "persisted": False}})
    s.invoke("take_last_crash_diagnostic")
    s.invoke("notify_diagnostics_network_available")
    s.invoke("list_local_agent_integrations")


def native_test_samples(directory):
    """The answers the native command tests got, in the order they got them."""
    sink = os.path.join(directory, "native-answers.jsonl")
    environment = dict(os.environ, ORVO_COMMAND_ANSWER_SINK=sink)
    result = subprocess.run([DESKTOP_TESTS, "--gtest_filter=" + ":".join(NATIVE_SUITES)], env=environment,
                            capture_output=True, text=True)
    if result.returncode != 0:
        raise SystemExit(f"the native command tests failed:\n{result.stdout[-3000:]}{result.stderr[-2000:]}")
    with open(sink, encoding="utf-8") as lines:
        return [json.loads(line) for line in lines if line.strip()]


def editing_session(s):
    """Every block-editing command once, each on the document the last one answered."""
    state = {"document": s.invoke("import_markdown", {"title": "Edits", "markdown": "alpha beta\n\ngamma\n\ndelta\n"})}
    doc_id = state["document"]["id"]

    def blocks():
        return state["document"]["blocks"]

    def revision():
        return state["document"]["revision"]

    steps = [
        lambda: ("merge_block_backward", {"documentId": doc_id, "blockId": blocks()[1]["id"],
                                          "previousBlockId": blocks()[0]["id"], "currentContent": "gamma",
                                          "expectedHash": blocks()[1]["contentHash"],
                                          "previousExpectedHash": blocks()[0]["contentHash"],
                                          "expectedRevision": revision()}),
        lambda: ("insert_block", {"documentId": doc_id, "afterBlockId": blocks()[0]["id"],
                                  "expectedAfterHash": blocks()[0]["contentHash"],
                                  "expectedRevision": revision(), "kind": "todo"}),
        lambda: ("set_todo_checked", {"documentId": doc_id, "blockId": blocks()[1]["id"], "content": "done",
                                      "checked": True, "expectedHash": blocks()[1]["contentHash"],
                                      "expectedRevision": revision()}),
        lambda: ("move_block", {"documentId": doc_id, "blockId": blocks()[2]["id"],
                                "expectedHash": blocks()[2]["contentHash"], "targetIndex": 0,
                                "expectedRevision": revision()}),
        lambda: ("apply_editor_command", {"documentId": doc_id, "selection": [
            {"blockId": blocks()[0]["id"], "expectedHash": blocks()[0]["contentHash"],
             "markdownSource": "delta"}], "editorCommand": {"command": "setBlockKind", "blockKind": "heading2"},
            "expectedRevision": revision()}),
        lambda: ("paste_markdown", {"documentId": doc_id, "blockId": blocks()[2]["id"], "beforeContent": "",
                                    "markdown": "- x\n- y\n\n| a | b |\n| --- | :-: |\n| 1 | 2 |\n", "afterContent": "",
                                    "expectedHash": blocks()[2]["contentHash"], "expectedRevision": revision()}),
        lambda: ("insert_mermaid_block", {"documentId": doc_id, "afterBlockId": blocks()[0]["id"],
                                          "expectedAfterHash": blocks()[0]["contentHash"],
                                          "expectedRevision": revision()}),
        lambda: ("cut_blocks", {"documentId": doc_id, "selectedBlockIds": [b["id"] for b in blocks()[2:4]],
                                "selectedExpectedHashes": [b["contentHash"] for b in blocks()[2:4]],
                                "beforeContent": "", "afterContent": "", "replacement": None,
                                "expectedRevision": revision()}),
        lambda: ("delete_block", {"documentId": doc_id, "blockId": blocks()[1]["id"],
                                  "expectedHash": blocks()[1]["contentHash"], "expectedRevision": revision()}),
    ]
    for step in steps:
        command, arguments = step()
        state["document"] = s.invoke(command, arguments)["document"]


def proposal_detail(s):
    """A task awaiting review of a proposal, read back as the task commands answer it."""
    document = s.invoke("import_markdown", {"title": "Review", "markdown": "first\n\nsecond\n"})
    args = {"taskId": "0199a000-0000-7000-8000-0000000000aa", "instruction": "Tighten", "document": document,
            "blockIds": [document["blocks"][1]["id"]]}
    scope = s.devtool("scope-freeze", "blocks", stdin=json.dumps(args).encode())
    task = {"scope": scope, "executionMode": "fastEdit", "purpose": "edit", "primaryDocumentId": document["id"]}
    s.devtool("store", "insert-task", s.store, stdin=json.dumps(task).encode())
    # The runtime begins the attempt; here the store is told so directly.
    with sqlite3.connect(s.store) as connection:
        connection.execute("UPDATE tasks SET status = 'running', attempt = 1 WHERE task_id = ?", (args["taskId"],))
    connection.close()
    target = document["blocks"][1]
    operations = [{"operation": "replace_block", "block_id": target["id"], "expected_hash": target["contentHash"],
                   "replacement": {"kind": "paragraph", "content": "tightened", "properties": {}}}]
    preview = s.devtool("preview", stdin=json.dumps({"document": document, "scope": scope, "operations": operations}).encode())
    proposal = {"id": "0199a000-0000-7000-8000-0000000000ab", "documentId": document["id"], "taskScope": scope,
                "baseRevision": document["revision"], "operations": operations, "diff": preview["diff"],
                "createdAt": "2026-03-01T09:00:00Z"}
    s.devtool("store", "save-proposal", s.store, "Here it is.", stdin=json.dumps(proposal).encode())
    s.sample("get_task", s.devtool("store", "get-task", s.store, args["taskId"]))


def main():
    with tempfile.TemporaryDirectory() as directory:
        # The save dialog of "export_document" answers this path.
        answers = os.path.join(directory, "dialog-answers.txt")
        with open(answers, "w", encoding="utf-8") as out:
            out.write(os.path.join(directory, "export.docx") + "\n")
        os.environ["ORVO_PLEN_TEST_DIALOG_ANSWERS"] = answers
        scenario = Scenario(directory)
        run(scenario)
        if DESKTOP_TESTS:
            # First: the planted changes of the contract test take a command's last sample,
            # and the scenario's task detail with a proposal must stay the last "get_task".
            scenario.samples[:0] = native_test_samples(directory)
    with open(OUTPUT, "w", encoding="utf-8") as out:
        json.dump({"samples": scenario.samples}, out, ensure_ascii=False, indent=1)
        out.write("\n")


if __name__ == "__main__":
    main()
