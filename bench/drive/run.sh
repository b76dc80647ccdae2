#!/usr/bin/env bash
# Drive export: halvena-tool drive export of a package to an empty folder on the same
# disk, against `cp -a` followed by `sync -f` on the target (the fastest tool doing the
# same job: the copy is on the drive only once it is written back) and beside
# `rsync -a` (+ `sync -f`); the export includes its own write-back. Then the re-export
# with nothing changed against rsync's no-change run, and the export's peak memory.
# Interleaved runs, every side timed as whole processes, cold and warm page cache.
# The tree is the lesson library of bench/sync (1,000 distinct files, ~594 MB).
# Needs about 2.5 GB free in $TMPDIR (or /tmp).
# Usage: bench/drive/run.sh [build dir] [options of bench_drive.py: --runs N --files N
#        --megabytes MB --lectures N --lecture-mb LO-HI --caches cold,warm]
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
build=$(realpath -m "${1:-$here/../../build}")
[ $# -gt 0 ] && shift
tool=$build/tools/halvena-tool
[ -x "$tool" ] || { echo "$tool is missing: build it first (scripts/build.sh)" >&2; exit 1; }
. "$here/../common/checkbuild.sh"
check_build_type "$build"
# bench_drive.py removes its scratch folder itself, on failure and Ctrl-C too.
python3 "$here/bench_drive.py" "$tool" "$@"
