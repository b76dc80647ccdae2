#!/usr/bin/env bash
# Download client against its anchors, all fetching from one private nginx on
# 127.0.0.1 (access log buffered, as users run it), interleaved runs, every side
# timed as a whole process, cold and warm page cache:
#   - 1 GiB to a file against `curl -o`                        (target >= 1.0x; peak RSS < 64 MiB)
#   - 2,000 files of 4 KiB, one queue, one at a time, against `wget -i`   (target >= 1.0x)
#   - a 1 MB/s limit: the whole transfer's rate against the limit (0.9-1.1)
# Needs about 2.2 GB free in $TMPDIR (or /tmp).
# Usage: bench/client/run.sh [build dir] [options of bench_client.py: --runs N --only file,queue,limit
#        --big-mib N --files N --limit-seconds N --caches cold,warm]
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
build=$(realpath -m "${1:-$here/../../build}")
[ $# -gt 0 ] && shift
client=$build/bench/client/bench_client
[ -x "$client" ] || {
  echo "$client is missing: build it first (scripts/build.sh, or cmake --build $build --target bench_client)" >&2; exit 1; }
. "$here/../common/checkbuild.sh"
check_build_type "$build"
# bench_client.py stops nginx and removes its scratch folder itself, on failure and Ctrl-C too.
python3 "$here/bench_client.py" "$client" "$@"
