#!/usr/bin/env bash
# Sets up, builds and starts the application. Without a display (no DISPLAY
# and no WAYLAND_DISPLAY) it starts under Xvfb and says so.
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
"$root/scripts/setup.sh"
"$root/scripts/build.sh" "$root/build"
if [ -z "${DISPLAY:-}" ] && [ -z "${WAYLAND_DISPLAY:-}" ]; then
  echo "run.sh: no display found; starting Orvo Plen under Xvfb (xvfb-run)" >&2
  exec xvfb-run -a -s "-screen 0 1920x1080x24" "$root/build/desktop/orvo-plen" "$@"
fi
exec "$root/build/desktop/orvo-plen" "$@"
