#!/usr/bin/env bash
# Fails when clang-format (Debian's version 14) would change any C++ file, or
# Prettier (the version frontend/package.json pins) any file of the page.
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
cd "$root"
mapfile -t files < <(git ls-files -co --exclude-standard -- '*.h' '*.cpp' | grep -v '^frontend/' || true)
[ "${#files[@]}" -eq 0 ] && exit 0
if ! clang-format --dry-run -Werror "${files[@]}" 2>/tmp/orvo-format.$$; then
  head -40 /tmp/orvo-format.$$
  rm -f /tmp/orvo-format.$$
  echo "formatting: run 'clang-format -i' on the files above"
  exit 1
fi
rm -f /tmp/orvo-format.$$
if ! (cd frontend && node_modules/.bin/prettier --check --log-level warn .); then
  echo "formatting: run 'npx prettier --write .' in frontend/"
  exit 1
fi
echo "formatting: ok"
