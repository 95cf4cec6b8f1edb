#!/usr/bin/env bash
# Time and peak memory of a Markdown import through the application's real
# command path ("import_markdown" run by `orvo-devtool invoke` on a fresh
# store file: the JSON body decoded, the Markdown parsed, the document
# stored), beside Debian's cmark rendering the same file and beside the
# store's writes of the same blocks alone (md_import_store_bench: the blocks
# parsed beforehand, untimed). The last line of each file reads the import's
# time against cmark's plus those writes. Two shapes: dense notes (headings,
# emphasis, links, lists, quotes, code, tables) and short paragraphs, at each
# size given in megabytes (default: 10 and 44).
# Peak memory is the maximum resident set size that /usr/bin/time reports.
#
# Usage: bench/md_import_bench.sh [BUILD_DIR] [SIZE_MB...]
# ORVO_BENCH_MEMORY_LIMIT_MB caps the import's address space (prlimit), so
# a run on a shared machine fails instead of exhausting its memory; the
# line then says so.
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
build="${1:-$root/build}"
shift || true
sizes=("$@")
[ "${#sizes[@]}" -eq 0 ] && sizes=(10 44)
devtool="$build/tools/orvo-devtool"
store_bench="$build/bench/md_import_store_bench"
work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT

make_documents() {  # SIZE_MB: writes dense-SIZE.md and short-SIZE.md, and each one's JSON body
  python3 - "$work" "$1" "$root/bench" <<'PY'
import json, sys
work, megabytes = sys.argv[1], int(sys.argv[2])
sys.path.insert(0, sys.argv[3])
import markdown_corpus
for name in ("dense", "short"):
    text = getattr(markdown_corpus, name)(megabytes * 1_000_000)
    with open("%s/%s-%d.md" % (work, name, megabytes), "w") as out:
        out.write(text)
    with open("%s/%s-%d.json" % (work, name, megabytes), "w") as out:
        json.dump({"title": "Imported %s" % name, "markdown": text}, out)
PY
}

measure() {  # INPUT COMMAND...: "<seconds> s, <MiB> MiB peak" or the failure; seconds also in $work/seconds
  local input="$1" status=0
  shift
  /usr/bin/time -f '%e %M' -o "$work/time" "$@" <"$input" >/dev/null 2>"$work/err" || status=$?
  local seconds kib
  read -r seconds kib < <(tail -n 1 "$work/time")
  echo "$seconds" >"$work/seconds"
  if [ "$status" -ne 0 ]; then
    printf 'failed (exit %s) after %s s at %.0f MiB: %s' "$status" "$seconds" "$((kib / 1024))" \
      "$(head -c 160 "$work/err" | tr '\n' ' ')"
  else
    printf '%s s, %.0f MiB peak' "$seconds" "$((kib / 1024))"
  fi
}

limit=()
if [ -n "${ORVO_BENCH_MEMORY_LIMIT_MB:-}" ]; then
  limit=(prlimit --as=$((ORVO_BENCH_MEMORY_LIMIT_MB * 1024 * 1024)))
fi

echo "cmark $(cmark --version | head -n 1 | awk '{print $2}'), $(nproc) cores, load $(cut -d' ' -f1 /proc/loadavg)"
for size in "${sizes[@]}"; do
  make_documents "$size"
  for shape in dense short; do
    md="$work/$shape-$size.md"
    rm -f "$work/store.sqlite3"*
    echo "$shape $size MB ($(stat -c %s "$md") bytes)"
    echo "  import_markdown: $(measure "$work/$shape-$size.json" "${limit[@]}" "$devtool" invoke \
      "$work/store.sqlite3" import_markdown)"
    import_seconds="$(cat "$work/seconds")"
    echo "  cmark:           $(measure "$md" cmark)"
    cmark_seconds="$(cat "$work/seconds")"
    # The store bench's own timing (the writes only), in seconds.
    writes_seconds="$(ORVO_BENCH_MARKDOWN="$md" "$store_bench" --benchmark_format=json 2>/dev/null |
      python3 -c 'import json, sys; print("%.2f" % json.load(sys.stdin)["benchmarks"][0]["real_time"])')"
    echo "  store's writes:  $writes_seconds s (the same blocks, parsed beforehand)"
    python3 -c 'import sys; i, c, w = map(float, sys.argv[1:]); print(
      "  import = %.2f x (cmark + store writes); beyond the writes %.2f s = %.1f x cmark" % (
      i / (c + w), i - w, (i - w) / c))' "$import_seconds" "$cmark_seconds" "$writes_seconds"
  done
  rm -f "$work"/*-"$size".md "$work"/*-"$size".json
done
