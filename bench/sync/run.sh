#!/usr/bin/env bash
# Network sync over loopback: halvena-tool sync from halvena-tool serve against an
# rsync daemon's copy of the same tree (rsync -a rsync://...), interleaved runs, both
# timed as whole processes, cold and warm page cache. Two trees, every file distinct:
#   lesson library  1,000 files, ~594 MB: 996 of 100 KB-2 MB (log-distributed) and
#                   four lectures of 50-100 MB
#   small-file tree 2,000 files, ~1.2 GB, log-uniform 1 KiB-4 MiB (half under 64 KiB)
# For each: the first copy, then the rerun with nothing to fetch against rsync's own
# no-change run, and the sync's peak memory. Then: a 1 GiB file whose first sync is
# killed at 90 %, the second run against an uninterrupted download (target <= 0.15),
# and, over an up-to-date copy of the small-file tree, halvena-tool verify against
# sha256sum FILES... (target >= 4x) and sync --verify against verify alone (target <= 1.2). Needs about 4 GB free in $TMPDIR (or /tmp)
# and root for the cold runs (without it they are warm and say so).
# Usage: bench/sync/run.sh [build dir] [options of bench_sync.py: --runs N --trees library,small,resume,verify
#        --resume-mib MIB
#        --files N --megabytes MB --lectures N --lecture-mb LO-HI --small-files N
#        --small-megabytes MB --caches cold,warm]
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
build=$(realpath -m "${1:-$here/../../build}")
[ $# -gt 0 ] && shift
tool=$build/tools/halvena-tool
[ -x "$tool" ] || { echo "$tool is missing: build it first (scripts/build.sh)" >&2; exit 1; }
. "$here/../common/checkbuild.sh"
check_build_type "$build"
# bench_sync.py removes its scratch folder itself, on failure and Ctrl-C too.
python3 "$here/bench_sync.py" "$tool" "$@"
