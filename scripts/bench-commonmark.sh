#!/usr/bin/env bash
# Measures the CommonMark parser against Debian's cmark on one 10 MiB document
# built from the conformance examples and the pathological inputs.
# Usage: bench-commonmark.sh [BUILD_DIR]   (the build tree must hold commonmark_bench)
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
build="${1:-$root/build}"
doc="$(mktemp --suffix=.md)"
trap 'rm -f "$doc"' EXIT

python3 - "$root" "$doc" <<'PY'
import sys
sys.path.insert(0, sys.argv[1] + "/tests/reference")
import commonmark_check

examples = [e["markdown"] for e in commonmark_check.load_examples()]
n = 1000
pathological = [
    "[" * n + "a" + "]" * n,
    "*a **a " * n + "b" + " a** a*" * n,
    "a_ " * n, "_a " * n, "a]" * n, "[a" * n, "*a_ " * n, "a**b" + "c* " * n,
    "[ a_" * n, "[ (](" * n, "e" + "`e" * n, "[a](<b" * n, "[a](b" * n,
    "</" + "<!--" * n, "<?" * n, "<!A " * n, "<![CDATA[" * n,
    "> " * 50 + "a", "".join(" " * i + "* a\n" for i in range(50)),
]
unit = "\n\n".join(examples) + "\n\n" + "\n\n".join(pathological) + "\n\n"
target = 10 * 1024 * 1024
text = (unit * (target // len(unit.encode()) + 1)).encode()[:target]
text = text[: text.rfind(b"\n") + 1]
open(sys.argv[2], "wb").write(text)
PY

size=$(stat -c %s "$doc")
echo "document: $size bytes"
ORVO_COMMONMARK_DOC="$doc" "$build/bench/commonmark_bench" --benchmark_repetitions=3 \
  --benchmark_report_aggregates_only=true
python3 - "$doc" "$size" <<'PY'
import resource, subprocess, sys, time
doc, size = sys.argv[1], int(sys.argv[2])
best_wall = best_cpu = None
for _ in range(3):
    before = resource.getrusage(resource.RUSAGE_CHILDREN)
    start = time.perf_counter()
    subprocess.run(["cmark", "--unsafe", doc], stdout=subprocess.DEVNULL, check=True)
    wall = time.perf_counter() - start
    after = resource.getrusage(resource.RUSAGE_CHILDREN)
    cpu = (after.ru_utime - before.ru_utime) + (after.ru_stime - before.ru_stime)
    best_wall = wall if best_wall is None else min(best_wall, wall)
    best_cpu = cpu if best_cpu is None else min(best_cpu, cpu)
version = subprocess.run(["cmark", "--version"], capture_output=True, text=True).stdout.split("\n")[0]
print(f"{version} (parse + render): best of 3 wall {best_wall * 1000:.0f} ms, "
      f"CPU {best_cpu * 1000:.0f} ms = {size / best_cpu / 1048576:.2f} MiB/s of CPU time")
PY
