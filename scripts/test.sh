#!/usr/bin/env bash
# Sets up, builds and runs every test: the unit and integration tests, the checks
# against independent references, the crash test, the layering and formatting
# rules, the page's lint and each fuzz target over its corpus; builds (without
# running) the libFuzzer targets; then builds again with AddressSanitizer and
# UndefinedBehaviorSanitizer and runs the native test programs and the fuzz
# corpora under them. Prints each pass's time at the end.
# Exits non-zero on any failure.
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
cd "$root"
jobs="$(nproc)"

# Each pass's wall time and the CPU time (user + system) of what it ran.
times=()
times_file="$(mktemp)"
# Sets cpu to the CPU seconds of this shell's finished children so far: the
# second line of `times`, "XmY.YYYs XmY.YYYs", which must run in this shell
# itself (a pipeline or $(...) would ask a fresh subshell).
read_cpu() {
  times >"$times_file"
  cpu="$(tail -n 1 "$times_file" | awk '{ t = 0; for (i = 1; i <= 2; i++) { split($i, p, "m"); t += p[1] * 60 + p[2] } printf "%d", t }')"
}
# The compile cache's hits and misses so far. ccache's counters are
# cumulative (and shared with whatever else compiles on the machine), so a
# pass's or the run's share is the difference.
cache_counts() {
  command -v ccache >/dev/null || { echo "0 0"; return; }
  ccache --print-stats 2>/dev/null | awk '
    $1 == "direct_cache_hit" || $1 == "preprocessed_cache_hit" { hit += $2 }
    $1 == "cache_miss" { miss += $2 }
    END { printf "%d %d", hit, miss }'
}
# "N hits, M misses (P %)" since the counts HITS MISSES were read; nothing when
# nothing was compiled since.
cache_since() {
  local hits misses
  read -r hits misses <<<"$(cache_counts)"
  hits=$((hits - $1))
  misses=$((misses - $2))
  if [ $((hits + misses)) -gt 0 ]; then
    echo "$hits hits, $misses misses ($((100 * hits / (hits + misses))) % hits)"
  fi
}
read -r cache_hits_before cache_misses_before <<<"$(cache_counts)"
# Each pass's line says its wall and CPU time and, for a pass that compiled,
# how much of it the cache served.
begin() {
  echo "== $1"
  pass_name="$1"
  pass_start="$(date +%s)"
  read_cpu
  pass_cpu="$cpu"
  read -r pass_hits pass_misses <<<"$(cache_counts)"
}
end() {
  local cache
  read_cpu
  cache="$(cache_since "$pass_hits" "$pass_misses")"
  times+=("$pass_name: $(($(date +%s) - pass_start)) s, CPU $((cpu - pass_cpu)) s${cache:+, compile cache $cache}")
}
cache_summary() {
  local cache
  cache="$(cache_since "$cache_hits_before" "$cache_misses_before")"
  if [ -n "$cache" ]; then echo "== compile cache: $cache"; fi
}
trap 'echo "== pass times (wall, CPU)"; printf "  %s\n" "${times[@]}"; cache_summary; rm -f "$times_file"' EXIT

# How much slower than a quiet machine this one may run the tests: the factor
# on every test deadline (the scenarios' own waits and ctest's timeouts). A
# deadline only bounds how long a failure takes to show, so it errs long: 2,
# one more for each whole core's worth of load already running (other work
# beside the suite), and one more below four cores, where the suite's own
# processes queue for the CPU. Set ORVO_TEST_TIME_SCALE yourself to override.
if [ -z "${ORVO_TEST_TIME_SCALE:-}" ]; then
  ORVO_TEST_TIME_SCALE="$(awk -v cores="$jobs" '{ printf "%d", 2 + int($1 / cores) + (cores < 4 ? 1 : 0) }' /proc/loadavg)"
fi
export ORVO_TEST_TIME_SCALE
echo "== test deadlines scaled by $ORVO_TEST_TIME_SCALE ($jobs cores, load $(cut -d ' ' -f 1 /proc/loadavg))"

begin setup
"$root/scripts/setup.sh"
end

begin formatting
"$root/scripts/check-format.sh"
end

begin lint
"$root/scripts/check-lint.sh"
end

begin build
# The same tree and options as scripts/run.sh (the project's defaults), so
# that either command after the other compiles nothing again; only the test
# deadlines' factor is added, which changes no compiled file.
"$root/scripts/build.sh" "$root/build" -DORVO_TEST_TIME_SCALE="$ORVO_TEST_TIME_SCALE"
end

begin tests
ctest --test-dir "$root/build" --output-on-failure --parallel "$jobs" --timeout $((900 * ORVO_TEST_TIME_SCALE))
end

# The libFuzzer targets are built so that they cannot break unseen; fuzzing
# itself is run by hand (fuzz/CMakeLists.txt says how), in a tree of its own
# built optimised. Nothing runs these, so: no optimiser, no debug info.
begin "fuzz targets build"
CC=clang-16 CXX=clang++-16 "$root/scripts/build.sh" "$root/build-fuzz" -DORVO_FUZZ=ON \
  -DCMAKE_CXX_FLAGS_RELWITHDEBINFO="-O0 -g0 -DNDEBUG"
end

# Below four cores the whole sanitizer pass would take the run past CI's time
# limit: there it covers the pure layers (core and storage, whose test
# programs hold most of the parsing and storage code) and the fuzz corpora,
# and leaves the desktop tests to the release pass. ORVO_FULL_SANITIZERS=1
# asks for the whole pass anyway.
sanitizer_targets=""
sanitizer_tests="."
if [ "$jobs" -lt 4 ] && [ "${ORVO_FULL_SANITIZERS:-0}" != "1" ]; then
  sanitizer_targets="core_tests storage_tests fuzz/all"
  sanitizer_tests='^(core_tests|storage_tests)/|^fuzz\.'
  echo "== sanitizers: $jobs cores, so core, storage and the fuzz corpora only (ORVO_FULL_SANITIZERS=1 for all)"
fi

if [ "${ORVO_SKIP_SANITIZERS:-0}" != "1" ]; then
  begin "sanitizer build"
  # The front-end the release pass built is embedded as is; that every header
  # compiles on its own the release pass has shown. Built by clang 16, which
  # compiles this tree unoptimised and instrumented in half the time g++ 12
  # takes (GCC's own warnings are the release pass's). Unoptimised with line
  # tables only: the sanitizers' reports need no more, and it halves the
  # compile time, which dominates this pass (the tests run a minute or two).
  # Up to 16 tests of a suite share a process: a sanitized process's start
  # and exit cost about as much CPU as most tests.
  CC=clang-16 CXX=clang++-16 ORVO_BUILD_TARGETS="$sanitizer_targets" \
  "$root/scripts/build.sh" "$root/build-asan" -DORVO_SANITIZE=ON -DORVO_BUILD_BENCH=OFF -DORVO_HEADER_CHECK=OFF \
    -DORVO_TEST_TIME_SCALE="$ORVO_TEST_TIME_SCALE" \
    -DCMAKE_CXX_FLAGS_RELWITHDEBINFO="-O0 -g1 -DNDEBUG" -DORVO_TEST_PCH=ON -DORVO_TEST_GROUP_SIZE=16 \
    -DORVO_FRONTEND_DIST="$root/build/desktop/frontend-dist"
  end

  begin "sanitizer tests"
  # The native test programs and the fuzz corpora. The Python checks (reference
  # and crash) test answers, not memory, and run in the release pass; so do
  # the end-to-end tests, which drive GTK and WebKit (not leak-clean at exit),
  # and the front-end's suite, which has no native code.
  # tests/lsan.supp names the one library whose own allocations are left out.
  ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1 \
    LSAN_OPTIONS="suppressions=$root/tests/lsan.supp:print_suppressions=0" \
    ctest --test-dir "$root/build-asan" --output-on-failure --parallel "$jobs" --timeout $((1800 * ORVO_TEST_TIME_SCALE)) \
      --tests-regex "$sanitizer_tests" --exclude-regex '^(e2e|frontend|reference|crash)\.'
  end
fi
