#!/usr/bin/env bash
# Refuses includes that point up the layers (core -> storage -> desktop) or pull
# a heavy platform library into a layer that must not know it.
set -euo pipefail
root="${1:-$(cd "$(dirname "$0")/.." && pwd)}"
cd "$root"
status=0
check() {
  local dir="$1" pattern="$2" why="$3"
  local hits
  hits=$(grep -rnE "^[[:space:]]*#[[:space:]]*include[[:space:]]*[<\"]($pattern)" "$dir" --include='*.h' --include='*.cpp' || true)
  if [ -n "$hits" ]; then
    echo "$why:"
    echo "$hits"
    status=1
  fi
}
check core 'storage/|desktop/|sqlite3\.h|curl/curl\.h|gtk/gtk\.h|webkit2/' "core/ must stay free of the store, the application and platform libraries"
check storage 'desktop/|curl/curl\.h|gtk/gtk\.h|webkit2/' "storage/ must not include the application"
# SQLite is the store's business: outside storage/ nothing includes it or
# calls its C API; callers go through storage's functions and error kinds.
hits=$( (grep -rnE '^[[:space:]]*#[[:space:]]*include[[:space:]]*[<"]sqlite3\.h|sqlite3_' core desktop \
  --include='*.h' --include='*.cpp' || true) )
if [ -n "$hits" ]; then
  echo "SQLite belongs to storage/ (use its Database wrapper and StorageFailureKind):"
  echo "$hits"
  status=1
fi
# Heavy headers stay out of headers.
hits=$(grep -rnE '^[[:space:]]*#[[:space:]]*include[[:space:]]*[<"](nlohmann/json\.hpp|sqlite3\.h|curl/curl\.h|gtk/gtk\.h|webkit2/webkit2\.h)' core storage desktop --include='*.h' || true)
if [ -n "$hits" ]; then
  echo "heavy headers belong in .cpp files (use nlohmann/json_fwd.hpp or an opaque type):"
  echo "$hits"
  status=1
fi
[ "$status" -eq 0 ] && echo "include direction: ok"
exit "$status"
