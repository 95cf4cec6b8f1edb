#!/usr/bin/env bash
# Sets up, builds and runs every test: the unit and integration tests, the checks
# against independent references, the crash test, the layering and formatting
# rules and each fuzz target over its corpus; builds (without running) the
# libFuzzer targets; then builds again with AddressSanitizer and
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
begin() {
  echo "== $1"
  pass_name="$1"
  pass_start="$(date +%s)"
  read_cpu
  pass_cpu="$cpu"
}
end() {
  read_cpu
  times+=("$pass_name: $(($(date +%s) - pass_start)) s, CPU $((cpu - pass_cpu)) s")
}
trap 'echo "== pass times (wall, CPU)"; printf "  %s\n" "${times[@]}"; rm -f "$times_file"' EXIT

begin setup
"$root/scripts/setup.sh"
end

begin formatting
"$root/scripts/check-format.sh"
end

begin build
# Line tables only (-g1) instead of full debug info: nothing here reads
# variables or types from the debug info (crash capture records source
# locations, not backtraces), and it takes a quarter off the compile time.
# The test programs' own code unoptimised, with the precompiled GoogleTest and
# common headers (ORVO_TEST_PCH; tests/CMakeLists.txt says why only unoptimised):
# the code under test is in the libraries, still at -O2, and the test units
# compile in less than half the time they take at -O2.
# Up to 16 tests of a suite share a process, as in the sanitizer pass: a
# desktop test program's start and exit cost more CPU than most of its tests.
"$root/scripts/build.sh" "$root/build" -DCMAKE_CXX_FLAGS_RELWITHDEBINFO="-O2 -g1 -DNDEBUG" \
  -DORVO_TEST_COMPILE_OPTIONS=-O0 -DORVO_TEST_PCH=ON -DORVO_TEST_GROUP_SIZE=16
end

begin tests
ctest --test-dir "$root/build" --output-on-failure --parallel "$jobs" --timeout 900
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
    ctest --test-dir "$root/build-asan" --output-on-failure --parallel "$jobs" --timeout 1800 \
      --tests-regex "$sanitizer_tests" --exclude-regex '^(e2e|frontend|reference|crash)\.'
  end
fi
