#!/usr/bin/env bash
# First sync of a 2,000-file package (mixed sizes, about 1.2 GB) between two data
# roots over loopback with halvena-tool sync against halvena-tool serve, next to an
# rsync daemon's first copy of the same tree in the same run; then a second sync
# with nothing to fetch, and the sync's peak memory.
# Needs about 4 GB free in $TMPDIR (or /tmp).
# Usage: bench/sync/run.sh [build dir] [rounds] [files] [gigabytes]
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
build=${1:-$root/build}
rounds=${2:-3}
files=${3:-2000}
gigabytes=${4:-1.2}
[ -f "$build/CMakeCache.txt" ] || cmake -S "$root" -B "$build" -G Ninja -DHALVENA_BUILD_GUI=OFF >/dev/null
cmake --build "$build" -j2 --target halvena-tool >/dev/null
command -v rsync >/dev/null || { echo "rsync is missing (scripts/install-deps.sh)" >&2; exit 1; }
work=$(mktemp -d "${TMPDIR:-/tmp}/halvena-bench-sync.XXXXXX")
trap 'rm -rf "$work"' EXIT
exec python3 "$(dirname "$0")/bench_sync.py" "$build/tools/halvena-tool" "$work" "$rounds" "$files" "$gigabytes"
