#!/usr/bin/env python3
"""Bytes a command writes to the disk for what it stores, through
`orvo-devtool invoke` on a fresh store file, as the application runs it: a
Markdown import ("import_markdown") of dense notes and of short paragraphs,
and a Markdown file added to the library ("create_source_file", then
"parse_source_file" and "promote_source_file", which indexes its chunks for
search), at each size in megabytes.

For each command it reports, per megabyte of input, either
- the process's write_bytes from /proc/<pid>/io (what it sent towards the
  disk; a page written twice before it reached the disk counts once), read
  once the process has ended but before it is reaped, or
- with --strace, the bytes of every write and pwrite the process made, summed
  by the file they went to: the database, its WAL, SQLite's temporary files
  (statement journals, sorts, temporary tables) and the rest, with the number
  of writes and the largest offset reached (times are then strace's).
The store's final size (database plus WAL) is reported beside them.

Usage: bench/store_writes_bench.py [--build BUILD_DIR] [--strace] [--devtool PATH]
                                   [--sizes MB ...] [--shapes dense short library]
Results: docs/benchmarks.md."""
import argparse
import json
import os
import re
import subprocess
import sys
import tempfile
import time

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
sys.path.insert(0, os.path.join(ROOT, "bench"))
import markdown_corpus  # noqa: E402


def run_measured(argv, stdin_path, strace_log=None):
    """Runs argv with stdin from stdin_path and stdout discarded; returns
    (seconds, write_bytes of the process and its threads, or None under strace)."""
    if strace_log:
        argv = ["strace", "-f", "-qq", "-y", "-s", "0", "-e", "trace=write,pwrite64,pwritev,writev",
                "-e", "status=successful", "-o", strace_log] + argv
    with open(stdin_path, "rb") as stdin, open(os.devnull, "wb") as devnull:
        start = time.monotonic()
        process = subprocess.Popen(argv, stdin=stdin, stdout=devnull, stderr=subprocess.PIPE)
        # Waits without reaping, so /proc/<pid>/io still holds the totals.
        os.waitid(os.P_PID, process.pid, os.WEXITED | os.WNOWAIT)
        seconds = time.monotonic() - start
        write_bytes = None
        # Under strace the process is strace itself, whose count is its log.
        if not strace_log:
            with open("/proc/%d/io" % process.pid) as io:
                for line in io:
                    key, value = line.split(":")
                    if key == "write_bytes":
                        write_bytes = int(value)
        stderr = process.stderr.read().decode(errors="replace")
        status = process.wait()
    if status != 0:
        raise SystemExit("%s failed (%d): %s" % (" ".join(argv[:4]), status, stderr[:400]))
    return seconds, write_bytes


WRITE = re.compile(r"^\d+\s+(p?writev?|pwrite64)\((\d+)<([^>]*)>(\(deleted\))?, .*?(?:, (\d+))?\) = (\d+)$")


def classify(path, deleted, store):
    if deleted and os.path.dirname(path) == os.path.dirname(store):
        return "temporary files"
    if path == store:
        return "database"
    if path == store + "-wal":
        return "WAL"
    if path == store + "-shm":
        return "shared memory index"
    if path == store + "-journal":
        return "rollback journal"
    return None  # the answer on standard output, pipes and the like


def strace_totals(log, store):
    totals = {}
    with open(log) as lines:
        for line in lines:
            match = WRITE.match(line.strip())
            if not match:
                continue
            kind = classify(match.group(3), match.group(4), store)
            if kind is None:
                continue
            written = int(match.group(6))
            offset = int(match.group(5)) if match.group(1) == "pwrite64" and match.group(5) else 0
            entry = totals.setdefault(kind, {"bytes": 0, "writes": 0, "extent": 0})
            entry["bytes"] += written
            entry["writes"] += 1
            entry["extent"] = max(entry["extent"], offset + written)
    return totals


def mib(n):
    return n / (1024 * 1024)


def store_size(store):
    return sum(os.path.getsize(store + suffix) for suffix in ("", "-wal") if os.path.exists(store + suffix))


def report(label, input_bytes, seconds, write_bytes, store, totals):
    megabytes = input_bytes / 1_000_000
    line = "%s (%.1f MB): %.1f s, store %.0f MiB" % (label, megabytes, seconds, mib(store_size(store)))
    if write_bytes is not None:
        line += ", written %.0f MiB = %.1f MiB per MB" % (mib(write_bytes), mib(write_bytes) / megabytes)
    print(line, flush=True)
    for kind in ("database", "WAL", "temporary files", "rollback journal", "shared memory index"):
        if kind in totals:
            entry = totals[kind]
            print("  %-20s %8.0f MiB in %9d writes (%.1f MiB per MB; largest offset %.2f MiB)" % (
                kind, mib(entry["bytes"]), entry["writes"], mib(entry["bytes"]) / megabytes,
                mib(entry["extent"])), flush=True)


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--build", default=os.path.join(ROOT, "build"))
    parser.add_argument("--devtool")
    parser.add_argument("--strace", action="store_true")
    parser.add_argument("--sizes", type=int, nargs="+", default=[10, 50])
    parser.add_argument("--shapes", nargs="+", default=["dense", "short", "library"])
    args = parser.parse_args()
    devtool = args.devtool or os.path.join(args.build, "tools", "orvo-devtool")

    print("%d cores, load %s" % (os.cpu_count(), open("/proc/loadavg").read().split()[0]))
    with tempfile.TemporaryDirectory() as work:
        for size in args.sizes:
            for shape in args.shapes:
                store = os.path.join(work, "store-%s-%d" % (shape, size), "workspace.sqlite3")
                os.makedirs(os.path.dirname(store))
                log = os.path.join(work, "strace.log") if args.strace else None
                if shape == "library":
                    # A Markdown file added to the library: created, parsed
                    # into chunks (measured), then made workspace knowledge,
                    # which indexes every chunk for search (measured apart).
                    text = markdown_corpus.dense(size * 1_000_000)
                    data = text.encode()
                    metadata = json.dumps({"fileName": "library.md", "mediaType": "text/markdown"}).encode()
                    raw = os.path.join(work, "source.body")
                    # The raw body "create_source_file" reads: a 4-byte
                    # length, the metadata, then the file.
                    with open(raw, "wb") as out:
                        out.write(len(metadata).to_bytes(4, "big") + metadata + data)
                    with open(raw, "rb") as body:
                        created = subprocess.run([devtool, "invoke", store, "create_source_file"], stdin=body,
                                                 capture_output=True, check=True)
                    arguments = json.dumps({"sourceFileId": json.loads(created.stdout)["id"]})
                    seconds, write_bytes = run_measured([devtool, "invoke", store, "parse_source_file", arguments],
                                                        os.devnull, log)
                    totals = strace_totals(log, store) if log else {}
                    report("parse_source_file, Markdown %d MB" % size, len(data), seconds, write_bytes, store,
                           totals)
                    seconds, write_bytes = run_measured(
                        [devtool, "invoke", store, "promote_source_file", arguments], os.devnull, log)
                    input_bytes = len(data)
                    label = "promote_source_file, the same file"
                else:
                    text = getattr(markdown_corpus, shape)(size * 1_000_000)
                    body = os.path.join(work, "import.json")
                    with open(body, "w") as out:
                        json.dump({"title": "Imported %s" % shape, "markdown": text}, out)
                    seconds, write_bytes = run_measured([devtool, "invoke", store, "import_markdown"], body, log)
                    input_bytes = len(text.encode())
                    label = "import_markdown, %s %d MB" % (shape, size)
                totals = strace_totals(log, store) if log else {}
                report(label, input_bytes, seconds, write_bytes, store, totals)
                if log:
                    os.remove(log)
                for suffix in ("", "-wal", "-shm"):
                    if os.path.exists(store + suffix):
                        os.remove(store + suffix)


if __name__ == "__main__":
    main()
