#!/usr/bin/env python3
"""Crash test with real processes: `orvo-devtool store-edit-stream` applies a
stream of edits to one store file and is killed with SIGKILL at random
moments, again and again (while it opens or migrates the store, between
edits, inside a write). After each kill Python's sqlite3, not our code, reads
the file as the kill left it: `PRAGMA integrity_check` must answer "ok", and
every edit the writer acknowledged (a line it printed after the commit), in
this run or any before, must be there with its revision, with the document at
a revision no lower, one change-log row per revision and the block list that
revision implies. The next writer, and one more at the end, reopens the
store through the application's own open path.

Usage: store_crash_check.py DEVTOOL [--kills N] [--seconds S] [--seed N]
Prints kills, acknowledged edits, losses and integrity failures; exits 1
unless both of the last are 0."""

import argparse
import os
import random
import signal
import sqlite3
import subprocess
import sys
import tempfile
import time

KEPT_BLOCKS = 8  # as store-edit-stream keeps them


def expected_blocks(revision):
    """The block ids after `revision` edits; None stands for the inbox's own first block."""
    ids = [None] + [f"edit-{n}" for n in range(1, revision + 1)]
    return ids[-KEPT_BLOCKS:]


def check_store(path, inbox, acknowledged):
    """Problems found in the file at `path`: (integrity failures, losses, other faults)."""
    if not os.path.exists(path):
        return (0, len(acknowledged), [] if not acknowledged else ["the store file is gone"])
    con = sqlite3.connect(path, isolation_level=None)
    try:
        integrity = con.execute("PRAGMA integrity_check").fetchall()
        if integrity != [("ok",)]:
            return (1, 0, [f"integrity_check: {integrity}"])
        if inbox is None:
            return (0, 0, [])
        faults = []
        row = con.execute("SELECT revision FROM documents WHERE id = ?", (inbox,)).fetchone()
        if row is None:
            return (0, len(acknowledged), ["the inbox document is gone"])
        revision = row[0]
        logged = dict(con.execute("SELECT change_id, applied_revision FROM changesets WHERE document_id = ?",
                                  (inbox,)).fetchall())
        lost = [change for change, rev in acknowledged.items() if logged.get(change) != rev]
        if acknowledged and revision < max(acknowledged.values()):
            faults.append(f"document at revision {revision}, {max(acknowledged.values())} acknowledged")
        if len(logged) != revision or sorted(logged.values()) != list(range(1, revision + 1)):
            faults.append(f"document at revision {revision} with {len(logged)} change-log rows")
        blocks = con.execute("SELECT id, content FROM blocks WHERE document_id = ? ORDER BY position",
                             (inbox,)).fetchall()
        want = expected_blocks(revision)
        got_ids = [None if not block_id.startswith("edit-") else block_id for block_id, _ in blocks]
        if got_ids != want:
            faults.append(f"revision {revision}: blocks {got_ids}, expected {want}")
        for block_id, content in blocks:
            if block_id.startswith("edit-") and content != "edit " + block_id[len("edit-"):]:
                faults.append(f"block {block_id} holds {content!r}")
        return (0, len(lost), faults)
    finally:
        con.close()


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("devtool")
    parser.add_argument("--kills", type=int, default=300)
    parser.add_argument("--seconds", type=float, default=60.0)
    parser.add_argument("--seed", type=int, default=None)
    args = parser.parse_args()
    seed = args.seed if args.seed is not None else random.SystemRandom().randrange(1 << 32)
    rng = random.Random(seed)
    print(f"seed {seed}", flush=True)

    with tempfile.TemporaryDirectory() as folder:
        path = os.path.join(folder, "workspace.sqlite3")
        acknowledged = {}  # change id -> revision, over every run
        inbox = None
        kills = during_open = integrity_failures = losses = 0
        faults = []
        start = time.monotonic()
        while kills < args.kills and time.monotonic() - start < args.seconds:
            writer = subprocess.Popen([args.devtool, "store-edit-stream", path, "1000000"], stdout=subprocess.PIPE,
                                      stderr=subprocess.PIPE, bufsize=0)
            seen = b""
            if rng.random() < 0.3:
                # By the clock: often while the store opens (or, at first, is made).
                time.sleep(rng.uniform(0, 0.03))
            else:
                # Right after the k-th acknowledgement, so often inside the next write.
                wanted = rng.randint(1, 20)
                while seen.count(b"\n") < wanted + 1:
                    chunk = writer.stdout.read(4096)
                    if not chunk:
                        break
                    seen += chunk
                time.sleep(rng.uniform(0, 0.002))
            writer.send_signal(signal.SIGKILL)
            out, err = writer.communicate()
            seen += out
            if writer.returncode != -signal.SIGKILL:
                faults.append(f"the writer ended by itself ({writer.returncode}): {err.decode(errors='replace')}")
                break
            kills += 1
            lines = seen.split(b"\n")[:-1]  # a line cut by the kill was never acknowledged
            if not any(line.startswith(b"document ") for line in lines):
                during_open += 1
            for line in lines:
                words = line.decode().split()
                if words[0] == "document":
                    if inbox not in (None, words[1]):
                        faults.append(f"the inbox changed from {inbox} to {words[1]}")
                    inbox = words[1]
                elif words[0] == "edit":
                    acknowledged[words[2]] = int(words[1])
            failed, lost, found = check_store(path, inbox, acknowledged)
            integrity_failures += failed
            losses += lost
            faults.extend(f"after kill {kills}: {fault}" for fault in found)
            if failed or lost or found:
                break
        if not faults and kills:
            # The store as the last kill left it opens through the application's path too.
            reopened = subprocess.run([args.devtool, "store-edit-stream", path, "1"], capture_output=True, check=False)
            if reopened.returncode != 0:
                faults.append(f"the last reopen failed: {reopened.stderr.decode(errors='replace')}")
            else:
                last = reopened.stdout.decode().splitlines()[-1].split()
                acknowledged[last[2]] = int(last[1])
                failed, lost, found = check_store(path, inbox, acknowledged)
                integrity_failures += failed
                losses += lost
                faults.extend(f"after the last reopen: {fault}" for fault in found)
        elapsed = time.monotonic() - start

    print(f"kills: {kills} ({during_open} before the store was open), acknowledged edits: {len(acknowledged)}, "
          f"losses: {losses}, integrity failures: {integrity_failures}, {elapsed:.1f} s")
    for fault in faults:
        print(fault)
    ok = kills > 0 and losses == 0 and integrity_failures == 0 and not faults
    return 0 if ok else 1


if __name__ == "__main__":
    sys.exit(main())
