#!/usr/bin/env python3
"""Opens one store file from several real orvo-devtool processes at once, and
reads a store while Python's sqlite3 holds its write lock; checks the files
with Python's sqlite3 module.
Usage: store_open_concurrency_check.py DEVTOOL"""

import glob
import json
import os
import shutil
import sqlite3
import subprocess
import sys
import tempfile
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "e2e"))
from waiting import scaled  # noqa: E402

DEVTOOL = sys.argv.pop(1) if len(sys.argv) > 1 else "build/tools/orvo-devtool"
OPENERS = 8
ROUNDS = 40
OLDER_ROUNDS_PER_VERSION = 5
# Only a guard against a hang: a store that waited for the write lock would
# fail with "database is locked" after its 5 s busy timeout, well before this
# (multiplied by the machine's factor).
HANG_GUARD_SECONDS = 60


def devtool(*args, check=True):
    result = subprocess.run([DEVTOOL, *args], capture_output=True, text=True, check=False,
                            timeout=scaled(HANG_GUARD_SECONDS))
    if check and result.returncode != 0:
        raise AssertionError(f"orvo-devtool {' '.join(args)} failed: {result.stderr}")
    return result


def open_all_at_once(path):
    """Starts every opener before waiting for any; answers (exit code, stdout, stderr) of each."""
    processes = [subprocess.Popen([DEVTOOL, "store", "open", path], stdout=subprocess.PIPE,
                                  stderr=subprocess.PIPE, text=True) for _ in range(OPENERS)]
    outcomes = []
    for process in processes:
        out, err = process.communicate(timeout=scaled(HANG_GUARD_SECONDS))
        outcomes.append((process.returncode, out, err))
    return outcomes


def backups(directory):
    return sorted(glob.glob(os.path.join(directory, "*.bak")))


def check_file(path):
    db = sqlite3.connect(path)
    try:
        return (db.execute("PRAGMA user_version").fetchone()[0], db.execute("PRAGMA integrity_check").fetchone()[0])
    finally:
        db.close()


class ConcurrentOpen(unittest.TestCase):
    def setUp(self):
        self.dir = tempfile.TemporaryDirectory()

    def tearDown(self):
        self.dir.cleanup()

    def round_directory(self):
        directory = tempfile.mkdtemp(dir=self.dir.name)
        return directory, os.path.join(directory, "workspace.sqlite3")

    def assert_every_open_succeeded_alike(self, outcomes):
        answers = []
        for code, out, err in outcomes:
            self.assertEqual(code, 0, err)
            answers.append(json.loads(out))
        settled = {(a["workspaceId"], a["deviceId"], a["inboxDocumentId"]) for a in answers}
        self.assertEqual(len(settled), 1, answers)
        self.assertTrue(all(a["schemaVersion"] == 28 for a in answers))
        return answers

    def test_new_file_opened_by_eight_processes_at_once(self):
        for round_number in range(ROUNDS):
            with self.subTest(round=round_number):
                directory, path = self.round_directory()
                answers = self.assert_every_open_succeeded_alike(open_all_at_once(path))
                self.assertFalse(any("migrationBackupPath" in a for a in answers))
                self.assertEqual(backups(directory), [])
                self.assertEqual(check_file(path), (28, "ok"))

    def test_older_file_opened_by_eight_processes_at_once_is_copied_once(self):
        for version in (12, 20, 25):
            fixture = os.path.join(self.dir.name, f"fixture-v{version}.sqlite3")
            devtool("store-migrate", fixture, str(version))
            for round_number in range(OLDER_ROUNDS_PER_VERSION):
                with self.subTest(version=version, round=round_number):
                    directory, path = self.round_directory()
                    shutil.copyfile(fixture, path)
                    answers = self.assert_every_open_succeeded_alike(open_all_at_once(path))
                    found = backups(directory)
                    self.assertEqual(len(found), 1)
                    self.assertEqual([a["migrationBackupPath"] for a in answers if "migrationBackupPath" in a],
                                     found)
                    self.assertTrue(
                        os.path.basename(found[0]).startswith(f"workspace.sqlite3.pre-migration-v{version}-"))
                    self.assertEqual(check_file(path), (28, "ok"))
                    self.assertEqual(check_file(found[0]), (version, "ok"))

    def test_failing_migration_keeps_one_backup_however_often_and_by_however_many_it_is_opened(self):
        directory, path = self.round_directory()
        devtool("store-migrate", path, "12")
        # Step 13 creates this table unconditionally, so every migration fails there.
        db = sqlite3.connect(path)
        db.executescript("CREATE TABLE task_scope_requests (x INTEGER); INSERT INTO task_scope_requests VALUES (1);")
        db.close()
        for _ in range(3):
            result = devtool("store", "open", path, check=False)
            self.assertEqual(result.returncode, 1)
            self.assertIn("table task_scope_requests already exists", result.stderr)
        self.assertEqual(len(backups(directory)), 1)
        for code, _, err in open_all_at_once(path):
            self.assertEqual(code, 1)
            self.assertIn("table task_scope_requests already exists", err)
        found = backups(directory)
        self.assertEqual(len(found), 1)
        self.assertEqual(check_file(path), (12, "ok"))
        self.assertEqual(check_file(found[0]), (12, "ok"))


class ReadWhileAnotherWrites(unittest.TestCase):
    def test_reading_a_store_does_not_wait_for_its_write_lock(self):
        with tempfile.TemporaryDirectory() as directory:
            path = os.path.join(directory, "workspace.sqlite3")
            opened = json.loads(devtool("store", "open", path).stdout)
            inbox = opened["inboxDocumentId"]
            writer = sqlite3.connect(path, isolation_level=None)
            try:
                writer.execute("BEGIN IMMEDIATE")
                writer.execute("UPDATE documents SET title = 'Uncommitted' WHERE id = ?", (inbox,))
                for verb in (["get-document", inbox], ["list-documents"], ["open"]):
                    with self.subTest(verb=verb[0]):
                        result = devtool("store", verb[0], path, *verb[1:], check=False)
                        self.assertEqual(result.returncode, 0, result.stderr)
                        self.assertIn(inbox, result.stdout)
                        self.assertNotIn("Uncommitted", result.stdout)
                got = json.loads(devtool("store", "get-document", path, inbox).stdout)
                self.assertEqual(got["title"], "快速记录")
                writer.execute("COMMIT")
            finally:
                writer.close()
            self.assertEqual(json.loads(devtool("store", "get-document", path, inbox).stdout)["title"], "Uncommitted")


if __name__ == "__main__":
    unittest.main(verbosity=2)
