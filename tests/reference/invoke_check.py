#!/usr/bin/env python3
"""Runs application commands against real store files through
`orvo-devtool invoke` and checks the result with tools nobody here wrote:
the sqlite3 CLI and Python's sqlite3 for the rows, Python's uuid for the
attachment names a purge accepts, Python's pathlib for file URLs.
Usage: invoke_check.py DEVTOOL"""

import json
import os
import pathlib
import sqlite3
import subprocess
import sys
import tempfile
import unittest
import uuid

import devtool_batch

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "e2e"))
from waiting import scaled  # noqa: E402

DEVTOOL = sys.argv.pop(1) if len(sys.argv) > 1 else "build/tools/orvo-devtool"


def devtool(*args, stdin="", check=True):
    return devtool_batch.checked(DEVTOOL, list(args), stdin=stdin, check=check)


class InvokeCheck(unittest.TestCase):
    def setUp(self):
        self.dir = tempfile.TemporaryDirectory()
        self.store = os.path.join(self.dir.name, "workspace.sqlite3")
        self.sources = os.path.join(self.dir.name, "sources")
        os.mkdir(self.sources)
        devtool("store", "open", self.store)

    def tearDown(self):
        self.dir.cleanup()

    def invoke(self, command, arguments):
        result = devtool("invoke", self.store, command, json.dumps(arguments), check=False)
        if result.returncode != 0:
            raise AssertionError(f"{command} failed: {result.stderr}")
        return json.loads(result.stdout)

    def invoke_error(self, command, arguments):
        result = devtool("invoke", self.store, command, json.dumps(arguments), check=False)
        self.assertEqual(result.returncode, 1, result.stdout)
        self.assertEqual(result.stdout, "")
        return json.loads(result.stderr.strip().splitlines()[-1])

    def sql(self, statement):
        return devtool_batch.sqlite3_cli(self.store, statement).strip()

    def new_document(self, title="Doc"):
        return self.invoke("create_document", {"title": title})["id"]

    def attach_image(self, document_id):
        image = os.path.join(self.dir.name, "picture.png")
        with open(image, "wb") as file:
            file.write(b"\x89PNG\r\n\x1a\n" + b"\x00" * 32)
        record = json.loads(devtool("store", "attach-image", self.store, document_id, image).stdout)
        path = os.path.join(self.sources, record["localPath"])
        with open(path, "wb") as file:
            file.write(b"image")
        return record, path

    def test_the_answer_keys_of_a_rename(self):
        document_id = self.new_document()
        result = devtool("invoke", self.store, "rename_document", json.dumps({"documentId": document_id, "title": "A"}))
        jq = subprocess.run(["jq", "-c", "keys"], input=result.stdout, capture_output=True, text=True, check=True)
        self.assertEqual(jq.stdout.strip(), '["changeId","document"]')

    def test_purged_image_files_are_gone_and_sync_learns_of_each_purge(self):
        first, second = self.new_document("First"), self.new_document("Second")
        _, first_path = self.attach_image(first)
        _, second_path = self.attach_image(second)
        self.invoke("delete_documents", {"documentIds": [first, second]})
        purged = self.invoke("purge_documents", {"documentIds": [first, second]})
        self.assertEqual([entry["documentId"] for entry in purged], [first, second])
        self.assertFalse(os.path.exists(first_path))
        self.assertFalse(os.path.exists(second_path))
        for entry in purged:
            self.assertEqual(self.sql(f"SELECT purge_id FROM purged_documents WHERE document_id = "
                                      f"'{entry['documentId']}'"), entry["purgeId"])
            self.assertEqual(self.sql(f"SELECT count(*) FROM sync_outbox WHERE object_kind = 'tombstone' "
                                      f"AND object_id = '{entry['purgeId']}'"), "1")
            self.assertEqual(self.invoke_error("get_document", {"documentId": entry["documentId"]})["code"],
                             "NOT_FOUND")

    def test_a_file_a_live_document_still_names_stays(self):
        purged_id = self.new_document("Purged")
        live_id = self.new_document("Live")
        record, path = self.attach_image(purged_id)
        workspace = self.sql("SELECT workspace_id FROM documents WHERE id = '" + live_id + "'")
        self.sql("INSERT INTO attachments (id, workspace_id, document_id, local_path, content_hash, byte_size, "
                 f"media_type, created_at, updated_at) VALUES ('{uuid.uuid4()}', '{workspace}', '{live_id}', "
                 f"'{record['localPath']}', '{'a' * 64}', 5, 'image/png', '2026-01-01T00:00:00Z', "
                 "'2026-01-01T00:00:00Z')")
        self.invoke("delete_document", {"documentId": purged_id})
        self.invoke("purge_documents", {"documentIds": [purged_id]})
        self.assertTrue(os.path.exists(path))

    def test_attachment_names_in_the_uuid_forms_python_writes(self):
        document_id = self.new_document()
        workspace = self.sql("SELECT workspace_id FROM documents WHERE id = '" + document_id + "'")
        value = uuid.uuid4()
        accepted = [str(value), value.hex, "{" + str(value) + "}", value.urn]
        refused = [str(value)[:-1], value.hex + "0", "(" + str(value) + ")", "urn:" + value.hex, "not-a-uuid"]
        for stem in accepted + refused:
            with open(os.path.join(self.sources, stem + ".attachment"), "wb") as file:
                file.write(b"x")
            self.sql("INSERT INTO attachments (id, workspace_id, document_id, local_path, content_hash, byte_size, "
                     f"media_type, created_at, updated_at) VALUES ('{uuid.uuid4()}', '{workspace}', "
                     f"'{document_id}', '{stem}.attachment', '{'a' * 64}', 1, 'image/png', "
                     "'2026-01-01T00:00:00Z', '2026-01-01T00:00:00Z')")
        self.invoke("delete_document", {"documentId": document_id})
        self.invoke("purge_documents", {"documentIds": [document_id]})
        for stem in accepted:
            self.assertFalse(os.path.exists(os.path.join(self.sources, stem + ".attachment")), stem)
        for stem in refused:
            self.assertTrue(os.path.exists(os.path.join(self.sources, stem + ".attachment")), stem)

    def test_a_store_locked_by_another_process_answers_a_diagnosed_storage_error(self):
        devtool("invoke", self.store, "bootstrap_workspace")  # the store exists and is current
        holder = sqlite3.connect(self.store, isolation_level=None)
        try:
            holder.execute("BEGIN EXCLUSIVE")
            # Its own process, so that the diagnostic lines of this call are its own.
            result = subprocess.run([DEVTOOL, "invoke", self.store, "create_document", '{"title":"Locked"}'],
                                    capture_output=True, text=True, stdin=subprocess.DEVNULL, timeout=scaled(60))
        finally:
            holder.execute("ROLLBACK")
            holder.close()
        self.assertEqual(result.returncode, 1, result.stdout)
        lines = result.stderr.strip().splitlines()
        error = json.loads(lines[-1])
        self.assertEqual(error["code"], "LOCAL_STORAGE_ERROR")
        self.assertEqual(error["message"], f"本地数据操作未完成，请重试。（诊断编号：{error['diagnosticId']}）")
        diagnostic = [line for line in lines[:-1] if error["diagnosticId"] in line]
        self.assertEqual(len(diagnostic), 1, result.stderr)
        self.assertIn("storage/sqlite_locking_failure", diagnostic[0])
        self.assertEqual(self.sql("SELECT count(*) FROM documents WHERE title = 'Locked'"), "0")

    def test_file_urls_python_writes_map_back_to_the_files(self):
        names = ["two words.md", "笔记 草稿.md", "50% done.md", "plain.markdown", "skip.txt"]
        paths = [pathlib.Path(self.dir.name, name) for name in names]
        urls = "".join(path.as_uri() + "\n" for path in paths)
        mapped = devtool("markdown-paths-from-urls", stdin=urls).stdout.splitlines()
        self.assertEqual(mapped, [str(path) for path in paths if path.suffix != ".txt"])

    def test_usage_and_a_command_no_window_may_call(self):
        self.assertEqual(devtool("invoke", self.store, check=False).returncode, 1)
        result = devtool("invoke", self.store, "no_such_command", check=False)
        self.assertEqual((result.returncode, result.stdout), (1, ""))
        self.assertEqual(json.loads(result.stderr.strip().splitlines()[-1]), "Command no_such_command not allowed by ACL")

    def test_status_favorite_and_rename_verbs(self):
        document_id = self.new_document()
        self.invoke("rename_document", {"documentId": document_id, "title": "Renamed"})
        self.invoke("set_document_favorite", {"documentId": document_id, "favorite": True})
        self.invoke("archive_document", {"documentId": document_id})
        self.assertEqual(self.sql(f"SELECT title, json_extract(status_json, '$'), is_favorite FROM documents WHERE id = '{document_id}'"),
                         "Renamed|archived|1")
        error = self.invoke_error("archive_document", {"documentId": document_id})
        self.assertEqual(error, {"code": "INVALID_CHANGE", "message": "文档内容已发生变化或数据无效，请刷新后重试。"})
        argument = self.invoke_error("search_workspace", {"query": "x", "limit": -1})
        self.assertEqual(argument, "invalid args `limit` for command `search_workspace`: invalid value: integer "
                                   "`-1`, expected usize")


if __name__ == "__main__":
    unittest.main()
