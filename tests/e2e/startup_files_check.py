"""Odd things under the crash files' names, through the real orvo-plen under
the Xvfb display this process runs in: a directory or a FIFO named
"last-client-crash.json" or like a pending crash file neither ends nor hangs
start-up. The main window shows, each odd entry is then moved aside whole (the
crash recovery runs after the window's first content), and a
diagnostic in "diagnostics.jsonl" names which of the two files it stood for.

Usage: python3 startup_files_check.py PATH_TO_ORVO_PLEN
"""
import json
import os
import shutil
import stat
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from profiles_check import run_once  # noqa: E402  (one way to start and stop the app)
from private_environment import private_environment

CRASH = "last-client-crash.json"
PENDING = "last-client-crash.pending"
OTHER_PENDING = "last-client-crash.12-34.pending"


def logged_codes(data_dir):
    path = os.path.join(data_dir, "diagnostics.jsonl")
    if not os.path.exists(path):
        return []
    with open(path, "rb") as log:
        events = [json.loads(line) for line in log.read().splitlines() if line]
    return [e["eventCode"] for e in events if e["category"] == "startup_diagnostics"]


def set_aside(data_dir, name):
    return [n for n in os.listdir(data_dir) if n.startswith(name + ".unusable-")]


def main():
    executable = sys.argv[1]
    root, config_home, runtime, data_dir, env = private_environment("orvo-startup-files-")
    os.mkdir(data_dir, 0o700)
    try:
        # One launch per pairing: a directory under one name and a FIFO under the other.
        scenarios = [((CRASH, "directory"), (PENDING, "fifo")),
                     ((CRASH, "fifo"), (OTHER_PENDING, "directory"))]
        for scenario in scenarios:
            before = logged_codes(data_dir)
            for name, kind in scenario:
                path = os.path.join(data_dir, name)
                if kind == "directory":
                    os.mkdir(path)
                    with open(os.path.join(path, "inside"), "w") as f:
                        f.write("kept")
                else:
                    os.mkfifo(path, 0o600)
            # Crash recovery runs once the window shows its content: stop
            # the application once it has reported both entries.
            expected = ["crash_file_not_regular" if name == CRASH else "pending_crash_file_not_regular"
                        for name, _ in scenario]
            run_once(executable, env,
                     until=lambda: all(code in logged_codes(data_dir)[len(before):] for code in expected))
            new_codes = logged_codes(data_dir)[len(before):]
            for name, kind in scenario:
                assert not os.path.lexists(os.path.join(data_dir, name)), (name, os.listdir(data_dir))
                aside = set_aside(data_dir, name)
                assert len(aside) == 1, (name, os.listdir(data_dir))
                moved = os.path.join(data_dir, aside[0])
                if kind == "directory":
                    assert open(os.path.join(moved, "inside")).read() == "kept"
                else:
                    assert stat.S_ISFIFO(os.lstat(moved).st_mode)
                code = "crash_file_not_regular" if name == CRASH else "pending_crash_file_not_regular"
                assert code in new_codes, (code, new_codes)
                # Out of the way for the next scenario.
                if kind == "directory":
                    shutil.rmtree(moved)
                else:
                    os.unlink(moved)
            print("startup files:", scenario, "->", new_codes)
    finally:
        shutil.rmtree(root, ignore_errors=True)
    print("startup files: ok")


if __name__ == "__main__":
    main()
