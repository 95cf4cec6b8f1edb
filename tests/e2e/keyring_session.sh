#!/usr/bin/env bash
# Runs a command inside a private session bus with a private gnome-keyring
# (secrets only, unlocked with a throw-away password), a fresh HOME and
# private XDG folders, and without a display (unless --keep-display comes
# first), so that nothing of the person's session is touched.
# Usage: keyring_session.sh [--keep-display] COMMAND [ARG...]
set -euo pipefail
keep_display=0
if [ "${1:-}" = "--keep-display" ]; then
  keep_display=1
  shift
fi
home="$(mktemp -d /tmp/orvo-mcp-XXXXXX)"
trap 'rm -rf "$home"' EXIT
export HOME="$home" XDG_DATA_HOME="$home/.local/share" XDG_CONFIG_HOME="$home/.config" XDG_RUNTIME_DIR="$home/run"
mkdir -p "$XDG_RUNTIME_DIR" "$XDG_CONFIG_HOME" && chmod 700 "$XDG_RUNTIME_DIR"
unset DBUS_SESSION_BUS_ADDRESS
[ "$keep_display" = 1 ] || unset DISPLAY WAYLAND_DISPLAY
exec dbus-run-session -- bash -c '
  printf "orvo-test-keyring" | gnome-keyring-daemon --unlock --components=secrets >/dev/null
  exec "$@"
' keyring-session "$@"
