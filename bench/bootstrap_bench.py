#!/usr/bin/env python3
"""Time of "bootstrap_workspace", the window's start-up data, through
`orvo-devtool invoke STORE bootstrap_workspace '{}'`, on two stores of three
imported documents each: one of 40,000 paragraphs per document and one of two.
The answer is a few kilobytes either way, so its time should follow the
number of documents, not their length. Each store answers ROUNDS times; the
median is reported with the store's size and the answer's.

With --baseline OTHER_DEVTOOL the stores are written by that build, each is
copied, and both builds answer on their own copy (a newer build may migrate
its copy); the two answers are compared byte for byte and the times set side
by side.

Usage: bench/bootstrap_bench.py [--build BUILD_DIR] [--baseline DEVTOOL] [--rounds N]
Results: docs/benchmarks.md."""
import argparse
import json
import os
import shutil
import statistics
import subprocess
import tempfile
import time

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
SHAPES = (("three 40,000-paragraph documents", 40_000), ("three two-paragraph documents", 2))


def make_store(devtool, store, paragraphs):
    for index in range(3):
        text = "".join("Paragraph %d of document %d with a few plain words.\n\n" % (p, index)
                       for p in range(paragraphs))
        body = json.dumps({"title": "Document %d" % index, "markdown": text}).encode()
        subprocess.run([devtool, "invoke", store, "import_markdown"], input=body, stdout=subprocess.DEVNULL,
                       check=True)


def answer(devtool, store):
    start = time.monotonic()
    done = subprocess.run([devtool, "invoke", store, "bootstrap_workspace", "{}"], capture_output=True, check=True)
    return time.monotonic() - start, done.stdout


def measure(devtool, store, rounds):
    answer(devtool, store)  # the first open may migrate the copy
    times, text = [], b""
    for _ in range(rounds):
        seconds, text = answer(devtool, store)
        times.append(seconds)
    return statistics.median(times), text


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--build", default=os.path.join(ROOT, "build"))
    parser.add_argument("--baseline")
    parser.add_argument("--rounds", type=int, default=9)
    args = parser.parse_args()
    devtool = os.path.join(args.build, "tools", "orvo-devtool")
    writer = args.baseline or devtool
    print("%d cores, load %s" % (os.cpu_count(), open("/proc/loadavg").read().split()[0]))
    medians = {}
    with tempfile.TemporaryDirectory() as work:
        for label, paragraphs in SHAPES:
            folder = os.path.join(work, str(paragraphs))
            os.makedirs(os.path.join(folder, "this"))
            store = os.path.join(folder, "this", "workspace.sqlite3")
            make_store(writer, store, paragraphs)
            size = os.path.getsize(store) / (1024 * 1024)
            if args.baseline:
                os.makedirs(os.path.join(folder, "baseline"))
                copy = os.path.join(folder, "baseline", "workspace.sqlite3")
                shutil.copyfile(store, copy)
            seconds, text = measure(devtool, store, args.rounds)
            medians[paragraphs] = seconds
            line = "%s (store %.1f MiB): %.3f s, answer %d bytes" % (label, size, seconds, len(text))
            if args.baseline:
                base_seconds, base_text = measure(args.baseline, copy, args.rounds)
                line += "; baseline %.3f s, answers %s" % (
                    base_seconds, "identical" if base_text == text else "DIFFERENT")
            print(line, flush=True)
    print("ratio: %.2f" % (medians[40_000] / medians[2]))


if __name__ == "__main__":
    main()
