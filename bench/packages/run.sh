#!/usr/bin/env bash
# Package entries, every side a whole process, interleaved runs, cold and warm:
#   mixed   2,000 files (1 KiB - 4 MiB, about 1.2 GB) plus one 1 GiB file: entries with 1
#           and 2 workers against sha256sum over the same files, the package editor's build
#           and rebuild, openssl speed as the ceiling, the rebuild from cached digests
#   scale   2,000, 8,000 and 32,000 files of 1 KiB: the editor's build and rebuild against
#           sha256sum and against listing and stat'ing the files, time per file as they grow
#   beside  a database generation alone and beside 12.7 MB of other packages
# Needs about 2.5 GB free in $TMPDIR (or /tmp).
# Usage: bench/packages/run.sh [build dir] [options of bench_packages.py: --runs N
#        --only mixed,scale,beside --files N --megabytes MB --big-mib N --scale N,N,N
#        --others-mb MB --caches cold,warm]
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
build=$(realpath -m "${1:-$here/../../build}")
[ $# -gt 0 ] && shift
bench=$build/bench/packages/bench_packages
[ -x "$bench" ] || {
  echo "$bench is missing: build it first (scripts/build.sh, or cmake --build $build --target bench_packages)" >&2; exit 1; }
. "$here/../common/checkbuild.sh"
check_build_type "$build"
# bench_packages.py removes its scratch folder itself, on failure and Ctrl-C too.
python3 "$here/bench_packages.py" "$bench" "$@"
