#!/usr/bin/env bash
# Configures and builds one build tree. Usage: build.sh [BUILD_DIR] [cmake -D options...]
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
build="${1:-$root/build}"
shift || true
export CCACHE_MAXSIZE="${CCACHE_MAXSIZE:-5G}"
# orvo_core (and, in the sanitizer pass, the test programs) use precompiled
# headers (included with -include, which ccache can
# hash); without this sloppiness ccache refuses to cache any unit that uses one.
# No source uses __DATE__ or __TIME__.
export CCACHE_SLOPPINESS="${CCACHE_SLOPPINESS:-pch_defines,time_macros}"
# Paths under the checkout are hashed relative to it and the working directory
# is left out of the hash, so a clone in another folder (CI always builds in a
# fresh one) is served from the cache that an earlier clone filled. The paths
# in the debug line tables are then relative too, which nothing here reads.
export CCACHE_BASEDIR="${CCACHE_BASEDIR:-$root}"
export CCACHE_NOHASHDIR="${CCACHE_NOHASHDIR:-true}"
cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DORVO_WERROR=ON "$@" >/dev/null
# ORVO_BUILD_TARGETS (space-separated) builds only those targets.
# shellcheck disable=SC2086
cmake --build "$build" --parallel "$(nproc)" ${ORVO_BUILD_TARGETS:+--target $ORVO_BUILD_TARGETS}
