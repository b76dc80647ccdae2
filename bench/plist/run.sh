#!/usr/bin/env bash
# Reading one dictionary of N and 4N keys, and a package of N and 4N entries: the
# 4N/N ratio stays near 4 when reading is linear. Python's plistlib reads the same
# files, each parse in a process of its own and timed in-process on both sides,
# in interleaved runs (medians, min and max).
# Usage: bench/plist/run.sh [build dir] [options of bench_plist.py: --runs N --keys N --entries N]
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
build=$(realpath -m "${1:-$here/../../build}")
[ $# -gt 0 ] && shift
bench=$build/bench/plist/bench_plist
[ -x "$bench" ] || { echo "$bench is missing: build it first (scripts/build.sh, or cmake --build $build --target bench_plist)" >&2; exit 1; }
. "$here/../common/checkbuild.sh"
check_build_type "$build"
python3 "$here/bench_plist.py" "$bench" "$@"
