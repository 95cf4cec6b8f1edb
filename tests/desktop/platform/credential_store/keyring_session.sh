#!/usr/bin/env bash
# Runs the keyring integration tests of a test program inside a private
# session bus with a private gnome-keyring (secrets only, unlocked with a
# throw-away password) and a fresh HOME. Usage: keyring_session.sh PROGRAM [FILTER]
# (the GoogleTest filter; "KeyringIntegration*" by default)
set -euo pipefail
program="$1"
filter="${2:-KeyringIntegration*}"
home="$(mktemp -d "${TMPDIR:-/tmp}/orvo-keyring-XXXXXX")"
trap 'rm -rf "$home"' EXIT
export HOME="$home" XDG_DATA_HOME="$home/.local/share" XDG_CONFIG_HOME="$home/.config" XDG_RUNTIME_DIR="$home/run"
mkdir -p "$XDG_RUNTIME_DIR" && chmod 700 "$XDG_RUNTIME_DIR"
export ORVO_TEST_KEYRING=1
# Not exec: the trap above removes the throw-away HOME when the session ends.
dbus-run-session -- bash -c '
  printf "orvo-test-keyring" | gnome-keyring-daemon --unlock --components=secrets >/dev/null
  if [ "$1" = "KeyringIntegration*" ]; then
    # The KeyringIntegration suite ends by locking the keyring; the other
    # keyring suites (KeyringIntegration<Subject>) run before it.
    "$0" --gtest_filter="KeyringIntegration*:-KeyringIntegration.*" || exit $?
    exec "$0" --gtest_filter="KeyringIntegration.*"
  fi
  exec "$0" --gtest_filter="$1"
' "$program" "$filter"
