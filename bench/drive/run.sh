#!/usr/bin/env bash
# Export of a 2,000-file package (mixed sizes, about 1.2 GB) to an empty folder on
# the same disk with halvena-tool drive export, against rsync -a of the same files
# in the same run; then the re-export with nothing changed against rsync's
# no-change run; and the export's peak memory.
# Needs about 4 GB free in $TMPDIR (or /tmp). Usage: bench/drive/run.sh [build dir] [rounds]
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
build=${1:-$root/build}
rounds=${2:-3}
[ -f "$build/CMakeCache.txt" ] || cmake -S "$root" -B "$build" -G Ninja -DHALVENA_BUILD_GUI=OFF >/dev/null
cmake --build "$build" -j2 --target halvena-tool >/dev/null
command -v rsync >/dev/null || { echo "rsync is missing (scripts/install-deps.sh)" >&2; exit 1; }
work=$(mktemp -d "${TMPDIR:-/tmp}/halvena-bench-drive.XXXXXX")
trap 'rm -rf "$work"' EXIT
exec python3 "$(dirname "$0")/bench_drive.py" "$build/tools/halvena-tool" "$work" "$rounds"
