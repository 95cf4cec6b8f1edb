#!/usr/bin/env bash
# Peak memory of `orvo-devtool md-import` against Debian's cmark on one 50 MB
# Markdown file of ordinary dense content: paragraphs with emphasis, links and
# code spans, headings, bullet, ordered and to-do items, quotes, fenced code
# and tables. Peak memory is the maximum resident set size of /usr/bin/time.
# Usage: bench-md-import-memory.sh [BUILD_DIR]   (the build tree must hold orvo-devtool)
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
build="${1:-$root/build}"
doc="$(mktemp --suffix=.md)"
trap 'rm -f "$doc"' EXIT

python3 "$root/bench/markdown_corpus.py" dense 50000000 "$doc"

peak() {  # prints the peak resident set size in MiB of the command given
  /usr/bin/time -f '%M' -o /dev/stderr "$@" <"$doc" 2>&1 >/dev/null | tail -n 1 |
    awk '{ printf "%.0f MiB", $1 / 1024 }'
}
echo "document: $(stat -c %s "$doc") bytes"
echo "orvo-devtool md-import: $(peak "$build/tools/orvo-devtool" md-import)"
echo "cmark $(cmark --version | head -n 1 | awk '{print $2}'): $(peak cmark)"
