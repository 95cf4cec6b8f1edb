#!/usr/bin/env bash
# Fails when ESLint (the version frontend/package.json pins, the rules of
# frontend/eslint.config.js: the recommended sets, React's hooks rules and the
# floors of the page's folders) reports any problem in the page's files.
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
cd "$root/frontend"
# The cache (under node_modules/, which npm ci replaces) skips files unchanged since the last run.
if ! node_modules/.bin/eslint --max-warnings 0 --cache --cache-location node_modules/.cache/eslint/ .; then
  echo "lint: fix the problems above (a rule turned off for a line says why beside it)"
  exit 1
fi
echo "lint: ok"
