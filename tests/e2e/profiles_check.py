"""Workspace profiles on disk, through the real orvo-plen under the Xvfb
display this process runs in: a first start with an empty XDG_CONFIG_HOME
lays out the profiles directory privately (700 directories, 600 files) with a
guest store at schema version 28, and nothing in the data folder (the web
view's cache and storage included) is readable by group or others; a second start keeps both identities; a
damaged "installation.json" is moved aside as a quarantine copy and start-up
goes on with a new identity, the guest profile untouched.

Usage: python3 profiles_check.py PATH_TO_ORVO_PLEN
"""
import json
import os
import shutil
import signal
import sqlite3
import stat
import subprocess
import sys
import time
import uuid
from private_environment import private_environment
from waiting import scaled, wait_for
from x_windows import visible_windows


def run_once(executable, env, until=None):
    """Starts the application, waits until its main window shows (set-up has
    finished by then) and, when given, until `until()` holds, and stops it."""
    app = subprocess.Popen([executable], env=env, stderr=subprocess.PIPE)
    try:
        wait_for(lambda: app.poll() is not None or visible_windows("Orvo Plen"), "the main window", 30)
        assert app.poll() is None, app.stderr.read().decode()
        if until is not None:
            wait_for(lambda: app.poll() is not None or until(), "the application's work after its window shows")
            assert app.poll() is None, app.stderr.read().decode()
    finally:
        if app.poll() is None:
            app.send_signal(signal.SIGTERM)
        status = app.wait(timeout=scaled(20))
    assert status == 0, status
    wait_for(lambda: not visible_windows("Orvo Plen"), "the main window to close", 30)


def mode(path):
    return stat.S_IMODE(os.lstat(path).st_mode)


def check_private_tree(data_dir):
    for parent, directories, files in os.walk(os.path.join(data_dir, "profiles")):
        assert mode(parent) == 0o700, (parent, oct(mode(parent)))
        for name in files:
            path = os.path.join(parent, name)
            assert mode(path) == 0o600, (path, oct(mode(path)))
    for name in ("installation.json", ".workspace-profiles.lock"):
        assert mode(os.path.join(data_dir, name)) == 0o600, name
    assert mode(data_dir) == 0o700


def readable_by_others(data_dir):
    """What `find` lists in the data folder that group or others may read."""
    found = subprocess.run(["find", data_dir, "-perm", "/go=r"], capture_output=True, text=True, check=True)
    return found.stdout.split("\n")[:-1]


def read_json(path):
    with open(path, "rb") as f:
        return json.loads(f.read())


def user_version(database):
    cli = shutil.which("sqlite3")
    if cli:
        return int(subprocess.run([cli, database, "PRAGMA user_version"], capture_output=True, text=True,
                                  check=True).stdout.strip())
    with sqlite3.connect("file:" + database + "?mode=ro", uri=True) as db:
        return db.execute("PRAGMA user_version").fetchone()[0]


def main():
    executable = sys.argv[1]
    root, config_home, runtime, data_dir, env = private_environment("orvo-profiles-")
    guest = os.path.join(data_dir, "profiles", "guest")
    try:
        run_once(executable, env)
        assert sorted(os.listdir(os.path.join(data_dir, "profiles"))) == ["guest"]
        assert {"profile.json", "workspace.sqlite3", "sources"} <= set(os.listdir(guest))
        assert not [n for n in os.listdir(data_dir) if ".tmp-" in n]
        check_private_tree(data_dir)
        assert readable_by_others(data_dir) == [], readable_by_others(data_dir)
        assert user_version(os.path.join(guest, "workspace.sqlite3")) == 28

        installation = read_json(os.path.join(data_dir, "installation.json"))
        assert list(installation) == ["schema_version", "device_id"], installation
        assert installation["schema_version"] == 1
        assert uuid.UUID(installation["device_id"]).version == 7
        manifest_bytes = open(os.path.join(guest, "profile.json"), "rb").read()
        manifest = json.loads(manifest_bytes)
        assert manifest_bytes == json.dumps(manifest, separators=(",", ":")).encode()
        assert list(manifest) == ["schema_version", "profile_id", "kind"], manifest
        assert manifest["kind"] == "guest" and uuid.UUID(manifest["profile_id"]).version == 7

        run_once(executable, env)
        assert read_json(os.path.join(data_dir, "installation.json")) == installation
        assert read_json(os.path.join(guest, "profile.json")) == manifest

        damaged = b'{"schema_version":1,"device_id":'
        with open(os.path.join(data_dir, "installation.json"), "wb") as f:
            f.write(damaged)
        run_once(executable, env)
        aside = [n for n in os.listdir(data_dir) if n.startswith("installation.json.damaged-")]
        assert len(aside) == 1, os.listdir(data_dir)
        assert open(os.path.join(data_dir, aside[0]), "rb").read() == damaged
        fresh = read_json(os.path.join(data_dir, "installation.json"))
        assert fresh["device_id"] != installation["device_id"]
        assert read_json(os.path.join(guest, "profile.json")) == manifest
        check_private_tree(data_dir)
    finally:
        shutil.rmtree(root, ignore_errors=True)
    print("profiles: ok")


if __name__ == "__main__":
    main()
