"""Source deletions cut off by a crash, settled by the real orvo-plen's next
start under the Xvfb display this process runs in. After a first start, the
guest profile gets sources through the real command table (orvo-devtool
invoke on its store), then each is left as a crash would leave it with `mv`
to ".deleting-<id>.source", `mkdir`, `ln -s` and `sqlite3`; a start settles
them: `ls` and `sqlite3` show each as the recovery table says. A directory
under a quarantine name and a row whose stored path is not an application
path end start-up with the recorded diagnostic "startup_source_recovery"; a
link under a quarantine name ends it too, at the profile tree's own check
before recovery; a removed "sources" directory does not. A
tombstone whose cloud upload is "failed" is kept by the clean-up until that
upload is "completed".

Usage: python3 source_recovery_check.py PATH_TO_ORVO_PLEN PATH_TO_ORVO_DEVTOOL
"""
import json
import os
import shutil
import struct
import subprocess
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from profiles_check import run_once, wait_for  # noqa: E402
from private_environment import private_environment  # noqa: E402
from waiting import scaled  # noqa: E402
from x_windows import visible_windows  # noqa: E402


def sql(database, statement):
    return subprocess.run(["sqlite3", database, statement], capture_output=True, text=True, check=True).stdout.strip()


class Guest:
    def __init__(self, devtool, data_dir):
        self.devtool = devtool
        self.directory = os.path.join(data_dir, "profiles", "guest")
        self.database = os.path.join(self.directory, "workspace.sqlite3")
        self.sources = os.path.join(self.directory, "sources")

    def invoke(self, command, arguments=None, stdin=b""):
        argv = [self.devtool, "invoke", self.database, command]
        if arguments is not None:
            argv.append(json.dumps(arguments))
        done = subprocess.run(argv, input=stdin, capture_output=True)
        assert done.returncode == 0, (command, done.stderr.decode())
        return json.loads(done.stdout)

    def source(self, name, library=False):
        metadata = json.dumps({"fileName": name, "mediaType": ""}).encode()
        body = struct.pack(">I", len(metadata)) + metadata + ("# " + name + "\n\ntext of " + name + "\n").encode()
        created = self.invoke("create_source_file", stdin=body)
        parsed = self.invoke("parse_source_file", {"sourceFileId": created["id"]})
        assert parsed["parseStatus"] == "ready", parsed
        if library:
            parsed = self.invoke("promote_source_file", {"sourceFileId": created["id"]})
        return parsed

    def bind(self, source, task_id):
        # A bare task row that binds the source; paused, so that the start-up
        # recovery of interrupted tasks leaves it alone.
        workspace = sql(self.database, "SELECT workspace_id FROM source_files LIMIT 1")
        sql(self.database,
            "INSERT OR IGNORE INTO tasks (task_id, workspace_id, scope_json, scope_hash, entry_point, status, "
            f"created_at, updated_at) VALUES ('{task_id}', '{workspace}', '{{}}', '{'0' * 64}', 'workspace', "
            "'paused', 'now', 'now');"
            "INSERT INTO task_source_files (task_id, source_file_id, ordinal, frozen_content_hash, "
            "frozen_chunk_count, frozen_chunk_set_hash, frozen_parse_status, usage_status, created_at) SELECT "
            f"'{task_id}', source_file_id, 0, content_hash, chunk_count, chunk_set_hash, parse_status, 'available', "
            f"'now' FROM source_files WHERE source_file_id = '{source['id']}'")

    def stored(self, source):
        return os.path.join(self.sources, source["localPath"])

    def quarantine(self, source):
        return os.path.join(self.sources, ".deleting-" + source["id"] + ".source")

    def row(self, source):
        return sql(self.database,
                   "SELECT lifecycle || ',' || (removed_from_library_at IS NOT NULL) FROM source_files "
                   f"WHERE source_file_id = '{source['id']}'")

    def listing(self):
        return sorted(os.listdir(self.sources)) if os.path.isdir(self.sources) else []


def recorded(data_dir, category):
    path = os.path.join(data_dir, "diagnostics.jsonl")
    if not os.path.exists(path):
        return []
    with open(path, "rb") as log:
        events = [json.loads(line) for line in log.read().splitlines() if line]
    if category is None:
        return [(e["category"], e["eventCode"]) for e in events]
    return [e["eventCode"] for e in events if e["category"] == category]


def failed_start(executable, env):
    """A start that must end during set-up: answers its exit status."""
    app = subprocess.run([executable], env=env, capture_output=True, timeout=scaled(60))
    assert not visible_windows("Orvo Plen")
    print("failed start:", app.returncode, app.stderr.decode().strip()[-300:])
    return app.returncode


def main():
    executable, devtool = sys.argv[1], sys.argv[2]
    root, _config, _runtime, data_dir, env = private_environment("orvo-source-recovery-")
    try:
        run_once(executable, env)
        guest = Guest(devtool, data_dir)

        # One source per row of the recovery table.
        row_gone = guest.source("gone.md")
        temporary = guest.source("temporary.md")
        library = guest.source("library.md", library=True)
        bound = guest.source("bound.md")
        guest.bind(bound, "task-bound")
        tombstone = guest.source("tombstone.md", library=True)
        guest.bind(tombstone, "task-tomb")
        removal = guest.invoke("remove_workspace_knowledge_source", {"sourceFileId": tombstone["id"]})
        assert removal["retainedForTaskHistory"] is True, removal
        both = guest.source("both.md")

        for source in (row_gone, temporary, library, bound, tombstone):
            subprocess.run(["mv", guest.stored(source), guest.quarantine(source)], check=True)
        shutil.copy(guest.stored(both), guest.quarantine(both))
        sql(guest.database, f"DELETE FROM source_files WHERE source_file_id = '{row_gone['id']}'")
        sql(guest.database, "DELETE FROM task_source_files WHERE task_id = 'task-tomb'")
        odd = os.path.join(guest.sources, ".deleting-not-a-uuid.source")
        open(odd, "w").write("left alone")

        run_once(executable, env)
        print("after recovery:", guest.listing())
        assert guest.row(temporary) == "" and guest.row(tombstone) == "", "deletable rows remain"
        assert guest.row(library) == "workspace_knowledge,0" and os.path.isfile(guest.stored(library))
        assert guest.row(bound) == "temporary,0" and os.path.isfile(guest.stored(bound))
        assert guest.row(both) == "temporary,0" and os.path.isfile(guest.stored(both))
        # Recovery leaves a name that is not a quarantine name alone; the orphan sweep after it removes
        # any ".source" file no row names.
        expected = sorted([library["localPath"], bound["localPath"], both["localPath"]])
        assert guest.listing() == expected, guest.listing()

        # A removed library source's search rows go with it.
        assert sql(guest.database, f"SELECT count(*) FROM workspace_search WHERE container_id = '{library['id']}'") != "0"
        guest.invoke("remove_workspace_knowledge_source", {"sourceFileId": library["id"]})
        assert sql(guest.database, f"SELECT count(*) FROM workspace_search WHERE container_id = '{library['id']}'") == "0"
        assert not os.path.exists(guest.stored(library))

        # The tombstone clean-up waits for a failed upload: the row stays until it completes.
        waiting = guest.source("waiting.md", library=True)
        guest.bind(waiting, "task-wait")
        guest.invoke("remove_workspace_knowledge_source", {"sourceFileId": waiting["id"]})
        sql(guest.database,
            "INSERT INTO cloud_mirror_outbox (outbox_id, source_file_id, workspace_id, operation, tenant_id, "
            "content_hash, status, attempt_count, created_at, updated_at) SELECT 'cmob_test', source_file_id, "
            "workspace_id, 'upload', 'org_1', content_hash, 'failed', 1, 'now', 'now' FROM source_files WHERE "
            f"source_file_id = '{waiting['id']}'")
        sql(guest.database, "DELETE FROM task_source_files WHERE task_id = 'task-wait'")
        run_once(executable, env)
        assert guest.row(waiting) == "temporary,1", "the tombstone went while its upload had failed"
        sql(guest.database, "UPDATE cloud_mirror_outbox SET status = 'completed' WHERE outbox_id = 'cmob_test'")
        run_once(executable, env)
        assert guest.row(waiting) == "" and not os.path.exists(guest.stored(waiting))
        print("clean-up: the tombstone went once its upload completed")

        # What stops start-up, each undone before the next.
        victim = guest.source("victim.md")
        # (A link is refused even earlier, by the profile tree's own check.)
        failures = [
            ("directory", lambda q: os.mkdir(q), lambda q: os.rmdir(q),
             ("startup_source_recovery", "source_recovery_io_failure")),
            ("link", lambda q: subprocess.run(["ln", "-s", guest.stored(victim), q], check=True), os.unlink,
             ("startup_profile", "profile_filesystem_unsafe")),
        ]
        for name, make, undo, event in failures:
            before = len(recorded(data_dir, None))
            make(guest.quarantine(victim))
            assert failed_start(executable, env) != 0, name
            events = recorded(data_dir, None)[before:]
            assert events == [event], (name, events)
            undo(guest.quarantine(victim))
            print("start-up stopped by a", name, "->", events)
        before = len(recorded(data_dir, "startup_source_recovery"))
        os.rename(guest.stored(victim), guest.quarantine(victim))
        sql(guest.database, f"UPDATE source_files SET local_path = '../x.source' WHERE source_file_id = '{victim['id']}'")
        assert failed_start(executable, env) != 0
        assert recorded(data_dir, "startup_source_recovery")[before:] == ["source_recovery_invalid_path"]
        assert os.path.exists(guest.quarantine(victim))
        sql(guest.database,
            f"UPDATE source_files SET local_path = '{victim['localPath']}' WHERE source_file_id = '{victim['id']}'")
        os.rename(guest.quarantine(victim), guest.stored(victim))

        # A "sources" directory removed by hand does not stop start-up.
        shutil.rmtree(guest.sources)
        before = len(recorded(data_dir, None))
        try:
            run_once(executable, env)
        except AssertionError:
            print("recorded:", recorded(data_dir, None)[before:])
            raise
        print("start-up with the sources directory removed: ok")
    finally:
        shutil.rmtree(root, ignore_errors=True)
    print("source recovery: ok")


if __name__ == "__main__":
    main()
