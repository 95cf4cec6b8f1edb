#!/usr/bin/env bash
# Installs what the project needs to build, test and run on Debian 12.
# Idempotent: packages already present are skipped, so a second run is quick.
set -euo pipefail
here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
root="$(dirname "$here")"

want=()
while IFS= read -r line; do
  line="${line%%#*}"
  line="$(echo "$line" | tr -d '[:space:]')"
  [ -n "$line" ] && want+=("$line")
done < "$here/debian-packages.txt"

missing=()
for pkg in "${want[@]}"; do
  status="$(dpkg-query -W -f='${Status}' "$pkg" 2>/dev/null || true)"
  [ "$status" = "install ok installed" ] || missing+=("$pkg")
done

if [ "${#missing[@]}" -gt 0 ]; then
  echo "setup: installing ${missing[*]}"
  sudo_cmd=()
  [ "$(id -u)" -eq 0 ] || sudo_cmd=(sudo)
  export DEBIAN_FRONTEND=noninteractive
  "${sudo_cmd[@]}" apt-get update -qq
  "${sudo_cmd[@]}" apt-get install -y -qq --no-install-recommends "${missing[@]}"
else
  echo "setup: Debian packages present"
fi

# npm projects (the front-end, the JavaScript references the tests compare
# against, and the MCP clients the MCP server mode is checked with), each
# installed from its lock file and skipped while the lock is unchanged.
for dir in "$root/frontend" "$root/tests/reference/js" "$root/tests/e2e/mcp_clients"; do
  [ -f "$dir/package-lock.json" ] || continue
  stamp="$dir/node_modules/.orvo-lock-stamp"
  if [ ! -f "$stamp" ] || ! cmp -s "$dir/package-lock.json" "$stamp"; then
    echo "setup: npm ci in ${dir#"$root"/}"
    (cd "$dir" && npm ci --no-audit --no-fund)
    cp "$dir/package-lock.json" "$stamp"
  fi
done
