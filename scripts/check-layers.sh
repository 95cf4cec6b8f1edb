#!/usr/bin/env bash
# Refuses includes that point up the layers (core -> storage -> desktop) or
# across the desktop targets against desktop/targets.txt, cycles between
# desktop targets, and platform libraries (SQLite, GTK/WebKit, curl) outside
# the one place each belongs. Usage: check-layers.sh [ROOT]
set -euo pipefail
here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
exec python3 "$here/check_layers.py" "${1:-$here/..}"
