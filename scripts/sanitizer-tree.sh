#!/usr/bin/env bash
# Configures and builds targets in a sanitizer build folder beside build/
# (build-asan: address and undefined behaviour; build-tsan: thread). Used by
# scripts/sanitize.sh and by the main suite's race drivers, which may ask at the
# same time: one build at a time per folder. Prints the folder.
#   scripts/sanitizer-tree.sh address|thread TARGET...
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
kind=${1:?address or thread}
shift
case $kind in
  address) dir=$root/build-asan ;;
  thread) dir=$root/build-tsan ;;
  *) echo "sanitizer-tree.sh: no such sanitizer \"$kind\"" >&2; exit 2 ;;
esac
export CCACHE_BASEDIR=${CCACHE_BASEDIR:-$root} CCACHE_NOHASHDIR=${CCACHE_NOHASHDIR:-1}
mkdir -p "$dir"
exec 9>"$dir/.lock"
flock 9
# -O1 with line tables only: a third of the compile time of -O2 -g, and reports
# still name file and line.
cmake -S "$root" -B "$dir" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_CXX_FLAGS_RELWITHDEBINFO="-O1 -g1" \
  -DHALVENA_SANITIZE="$kind" -DHALVENA_BUILD_GUI=OFF >/dev/null
# The compiler's output goes to a log: it would bury the results in CI's report.
if ! cmake --build "$dir" -j2 --target "$@" >"$dir/build.log" 2>&1; then
  tail -n 40 "$dir/build.log" >&2
  echo "FAIL: the $kind build of $* (log: $dir/build.log)" >&2
  exit 1
fi
echo "$dir"
