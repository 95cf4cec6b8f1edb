#!/usr/bin/env bash
# Runs a command inside a private session bus with a private gnome-keyring
# (secrets only, unlocked with a throw-away password), a fresh HOME and
# private XDG folders, and without a display (unless --keep-display), so
# that nothing of the person's session is touched.
#
# --user-runtime (root only; skipped otherwise): the bus listens where a
# desktop session's does, at /run/user/<uid>/bus, on a tmpfs mounted over
# /run in a mount namespace of its own, so a process started with a
# stripped environment (no DBUS_SESSION_BUS_ADDRESS) can still find it.
#
# Usage: keyring_session.sh [--keep-display] [--user-runtime] COMMAND [ARG...]
set -euo pipefail
keep_display=0
user_runtime=0
while [ $# -gt 0 ]; do
  case "$1" in
    --keep-display) keep_display=1; shift ;;
    --user-runtime) user_runtime=1; shift ;;
    *) break ;;
  esac
done
home="$(mktemp -d /tmp/orvo-mcp-XXXXXX)"
trap 'rm -rf "$home"' EXIT
export HOME="$home" XDG_DATA_HOME="$home/.local/share" XDG_CONFIG_HOME="$home/.config" XDG_RUNTIME_DIR="$home/run"
mkdir -p "$XDG_RUNTIME_DIR" "$XDG_CONFIG_HOME" && chmod 700 "$XDG_RUNTIME_DIR"
unset DBUS_SESSION_BUS_ADDRESS
[ "$keep_display" = 1 ] || unset DISPLAY WAYLAND_DISPLAY
session='
  printf "orvo-test-keyring" | gnome-keyring-daemon --unlock --components=secrets >/dev/null
  exec "$@"
'
if [ "$user_runtime" = 1 ] && [ "$(id -u)" = 0 ]; then
  uid="$(id -u)"
  sed "s|<listen>.*</listen>|<listen>unix:path=/run/user/$uid/bus</listen>|" /usr/share/dbus-1/session.conf \
    >"$home/session.conf"
  status=0
  unshare --mount --propagation private bash -c '
    mount -t tmpfs -o mode=755 none /run
    mkdir -p /run/user && mkdir -m 700 "/run/user/$(id -u)"
    exec dbus-run-session --config-file="$0" -- bash -c "$1" "${@:2}"
  ' "$home/session.conf" "$session" keyring-session "$@" || status=$?
  exit "$status"
fi
# Not exec: the trap removes the private HOME once the command has ended.
status=0
dbus-run-session -- bash -c "$session" keyring-session "$@" || status=$?
exit "$status"
