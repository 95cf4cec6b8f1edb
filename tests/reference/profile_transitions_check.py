#!/usr/bin/env python3
"""Checks the profile transitions of `orvo-devtool profiles-*` with tools
nobody here wrote: find, jq, sha256sum, truncate, the sqlite3 CLI and
Python's hashlib (legacy_fingerprint_reference.py), on data directories the
real orvo-devtool made. Crashes are SIGKILLs at named steps
(ORVO_PLEN_TEST_KILL_AFTER_PROFILE_STEP), each followed by a real start.
Usage: profile_transitions_check.py DEVTOOL"""

import hashlib
import os
import shutil
import subprocess
import sys
import tempfile
import unittest
import uuid

import devtool_batch

DEVTOOL = sys.argv.pop(1) if len(sys.argv) > 1 else "build/tools/orvo-devtool"
HERE = os.path.dirname(os.path.abspath(__file__))
SUBJECT = "user-1"
SUBJECT_HASH = hashlib.sha256(SUBJECT.encode()).hexdigest()
CLAIM = "claim-1"
CLAIM_KEY = hashlib.sha256(CLAIM.encode()).hexdigest()
STEP_VARIABLE = "ORVO_PLEN_TEST_KILL_AFTER_PROFILE_STEP"


def run_devtool(*args, kill_after=None):
    """A separate process (a crash must not end the shared batch)."""
    env = dict(os.environ)
    env.pop(STEP_VARIABLE, None)
    if kill_after:
        env[STEP_VARIABLE] = kill_after
    return subprocess.run([DEVTOOL, *args], capture_output=True, text=True, env=env, check=False)


def shell(*command):
    return subprocess.run(list(command), capture_output=True, text=True, check=True).stdout


def sha256sums(paths):
    return shell("sha256sum", *paths) if paths else ""


class ProfilesCheck(unittest.TestCase):
    def setUp(self):
        self.dir = tempfile.TemporaryDirectory()
        self.data = os.path.join(self.dir.name, "data")

    def tearDown(self):
        self.dir.cleanup()

    def start(self, data=None):
        result = run_devtool("profiles-initialize", data or self.data)
        self.assertEqual(result.returncode, 0, result.stderr)
        return result.stdout.split()[1]

    def seed_guest(self):
        """One stored source file named by its row in the guest database."""
        guest = os.path.join(self.data, "profiles", "guest")
        database = os.path.join(guest, "workspace.sqlite3")
        workspace = devtool_batch.sqlite3_cli(database, "SELECT id FROM workspaces LIMIT 1").strip()
        self.source_id = str(uuid.uuid4())
        path = os.path.join(guest, "sources", self.source_id + ".source")
        with open(path, "wb") as file:
            file.write(b"guest source bytes")
        digest = hashlib.sha256(b"guest source bytes").hexdigest()
        devtool_batch.sqlite3_cli(
            database,
            "INSERT INTO source_files (source_file_id, workspace_id, file_name, media_type, format, byte_size, "
            "content_hash, modified_at, lifecycle, parse_status, local_path, created_at, updated_at) VALUES "
            f"('{self.source_id}', '{workspace}', 'a.txt', 'text/plain', 'text', 18, '{digest}', "
            f"'2025-01-01T00:00:00Z', 'temporary', 'pending', '{path}', '2025-01-01T00:00:00Z', "
            "'2025-01-01T00:00:00Z')")

    def claim(self, claim=CLAIM, data=None, kill_after=None):
        return run_devtool("profiles-claim-guest", data or self.data, SUBJECT, claim, kill_after=kill_after)

    def stored_paths(self, database):
        return devtool_batch.sqlite3_cli(database, "SELECT local_path FROM source_files").split()

    def test_first_claim_layout_and_repetition(self):
        old_guest = self.start()
        self.seed_guest()
        claimed = self.claim()
        self.assertEqual(claimed.returncode, 0, claimed.stderr)
        listing = subprocess.run(["find", "profiles"], cwd=self.data, capture_output=True, text=True,
                                 check=True).stdout.split("\n")
        names = sorted(line.replace(SUBJECT_HASH, "<subject hash>").replace(CLAIM_KEY, "<claim key>")
                       .replace(self.source_id, "<source id>") for line in listing if line)
        with open(os.path.join(HERE, "golden", "profiles_first_claim.txt"), encoding="utf-8") as file:
            self.assertEqual(names, file.read().split("\n")[:-1])

        account = os.path.join(self.data, "profiles", "account-" + SUBJECT_HASH)
        for path in [os.path.join(account, "profile.json"),
                     os.path.join(account, ".claim-receipts", CLAIM_KEY + ".json")]:
            with open(path, encoding="utf-8") as file:
                self.assertEqual(file.read(), shell("jq", "-jc", ".", path))
        with open(os.path.join(account, "profile.json"), encoding="utf-8") as file:
            self.assertIn(old_guest, file.read())
        self.assertEqual(self.stored_paths(os.path.join(account, "workspace.sqlite3")),
                         [os.path.join(account, "sources", self.source_id + ".source")])

        stamp = os.path.join(self.dir.name, "stamp")
        with open(stamp, "w", encoding="utf-8"):
            pass
        again = self.claim()
        self.assertEqual(again.returncode, 0, again.stderr)
        self.assertEqual(subprocess.run(["find", "profiles", "-newer", stamp], cwd=self.data, capture_output=True,
                                        text=True, check=True).stdout, "")
        other = self.claim("claim-2")
        self.assertEqual(other.returncode, 1)
        self.assertIn("account_profile_merge_required", other.stderr)

    def test_crash_between_manifest_and_rebase_is_rebased(self):
        self.start()
        self.seed_guest()
        killed = self.claim(kill_after="claim.copy_manifest_written")
        self.assertEqual(killed.returncode, -9, killed.stderr)
        self.start()
        account = os.path.join(self.data, "profiles", "account-" + SUBJECT_HASH)
        self.assertEqual(self.stored_paths(os.path.join(account, "workspace.sqlite3")),
                         [os.path.join(account, "sources", self.source_id + ".source")])
        self.assertFalse(os.path.exists(os.path.join(self.data, "claim-transition.json")))

    def make_legacy(self):
        """A store made by orvo-devtool as "orvo-plen.sqlite3" with its "-wal"
        and a source row set with the sqlite3 CLI to a file in "sources"."""
        os.makedirs(os.path.join(self.data, "sources"))
        made = os.path.join(self.dir.name, "made.sqlite3")
        devtool_batch.checked(DEVTOOL, ["store", "open", made])
        workspace = devtool_batch.sqlite3_cli(made, "SELECT id FROM workspaces LIMIT 1").strip()
        self.source_id = str(uuid.uuid4())
        path = os.path.join(self.data, "sources", self.source_id + ".source")
        with open(path, "wb") as file:
            file.write(b"legacy bytes")
        digest = hashlib.sha256(b"legacy bytes").hexdigest()
        # A writer that keeps its log: the copy gets a "-wal" with the row.
        script = (
            "PRAGMA wal_autocheckpoint=0;"
            "INSERT INTO source_files (source_file_id, workspace_id, file_name, media_type, format, byte_size, "
            "content_hash, modified_at, lifecycle, parse_status, local_path, created_at, updated_at) VALUES "
            f"('{self.source_id}', '{workspace}', 'a.txt', 'text/plain', 'text', 12, '{digest}', "
            f"'2025-01-01T00:00:00Z', 'temporary', 'pending', '{path}', '2025-01-01T00:00:00Z', "
            "'2025-01-01T00:00:00Z');\n"
            f".shell cp {made} {self.data}/orvo-plen.sqlite3\n"
            f".shell cp {made}-wal {self.data}/orvo-plen.sqlite3-wal\n")
        subprocess.run(["sqlite3", made], input=script, text=True, check=True, capture_output=True)
        self.assertTrue(os.path.exists(os.path.join(self.data, "orvo-plen.sqlite3-wal")))

    def legacy_files(self):
        names = ["orvo-plen.sqlite3", "orvo-plen.sqlite3-wal"]
        paths = [os.path.join(self.data, name) for name in names]
        for root, _, files in os.walk(os.path.join(self.data, "sources")):
            paths += [os.path.join(root, name) for name in sorted(files)]
        return sha256sums(paths)

    def test_legacy_workspace(self):
        self.make_legacy()
        before = self.legacy_files()
        fingerprint = shell(sys.executable, os.path.join(HERE, "legacy_fingerprint_reference.py"), self.data).strip()
        self.start()
        guest = os.path.join(self.data, "profiles", "guest")
        self.assertEqual(shell("jq", "-r", ".legacy_database_hash", os.path.join(guest, "profile.json")).strip(),
                         fingerprint)
        self.assertEqual(self.stored_paths(os.path.join(guest, "workspace.sqlite3")),
                         [os.path.join(guest, "sources", self.source_id + ".source")])
        self.assertEqual(self.legacy_files(), before)

        with open(os.path.join(self.data, "sources", self.source_id + ".source"), "r+b") as file:
            file.write(b"L")
        self.start()
        recovered = os.path.join(self.data, "profiles", ".legacy-recovered")
        archives = os.listdir(recovered)
        self.assertEqual(len(archives), 1)
        changed = shell(sys.executable, os.path.join(HERE, "legacy_fingerprint_reference.py"), self.data).strip()
        self.assertTrue(archives[0].startswith(changed + "-"))
        receipt = os.path.join(recovered, archives[0], "legacy-recovery.json")
        self.assertEqual(shell("jq", "-r", ".legacy_workspace_fingerprint", receipt).strip(), changed)
        stamp = os.path.join(self.dir.name, "stamp")
        with open(stamp, "w", encoding="utf-8"):
            pass
        self.start()
        self.assertEqual(subprocess.run(["find", "profiles", "-newer", stamp], cwd=self.data, capture_output=True,
                                        text=True, check=True).stdout, "")

    def test_legacy_refusals_and_torn_stage(self):
        self.make_legacy()
        os.makedirs(os.path.join(self.data, "profiles", ".legacy-recovering"))
        conflict = run_devtool("profiles-initialize", self.data)
        self.assertEqual(conflict.returncode, 1)
        self.assertIn("legacy_profile_conflict", conflict.stderr)
        os.rmdir(os.path.join(self.data, "profiles", ".legacy-recovering"))

        killed = run_devtool("profiles-initialize", self.data, kill_after="legacy.stage_created")
        self.assertEqual(killed.returncode, -9, killed.stderr)
        stage = os.path.join(self.data, "profiles", ".guest-migrating")
        subprocess.run(["truncate", "-s", "100", os.path.join(stage, "workspace.sqlite3")], check=True)
        self.start()
        self.assertFalse(os.path.exists(stage))

        linked = os.path.join(self.dir.name, "linked")
        os.makedirs(linked)
        os.symlink(os.path.join(self.data, "orvo-plen.sqlite3"), os.path.join(linked, "orvo-plen.sqlite3"))
        refused = run_devtool("profiles-initialize", linked)
        self.assertEqual(refused.returncode, 1)
        self.assertIn("profile_filesystem_unsafe", refused.stderr)
        self.assertEqual(os.listdir(os.path.join(linked, "profiles")), [])


if __name__ == "__main__":
    unittest.main()
