#!/usr/bin/env bash
# Sets up, builds and runs every test: the unit and integration tests, the checks
# against independent references, the layering and formatting rules, and the
# same tests again under AddressSanitizer and UndefinedBehaviorSanitizer.
# Exits non-zero on any failure.
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
cd "$root"
jobs="$(nproc)"

"$root/scripts/setup.sh"

echo "== formatting"
"$root/scripts/check-format.sh"

echo "== build"
"$root/scripts/build.sh" "$root/build"

echo "== tests"
ctest --test-dir "$root/build" --output-on-failure --parallel "$jobs" --timeout 900

if [ "${ORVO_SKIP_SANITIZERS:-0}" != "1" ]; then
  echo "== sanitizer build and tests"
  # The front-end the release pass built is embedded as is.
  "$root/scripts/build.sh" "$root/build-asan" -DORVO_SANITIZE=ON -DORVO_BUILD_BENCH=OFF \
    -DORVO_FRONTEND_DIST="$root/build/desktop/frontend-dist"
  # The end-to-end tests drive GTK and WebKit, which are not leak-clean at exit,
  # and the front-end's suite has no native code: both run in the release pass.
  ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1 \
    ctest --test-dir "$root/build-asan" --output-on-failure --parallel "$jobs" --timeout 1800 \
      --exclude-regex '^(e2e|frontend)\.'
fi
