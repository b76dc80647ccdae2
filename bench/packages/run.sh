#!/usr/bin/env bash
# Package entries over 2,000 mixed files (1 KiB - 4 MiB, about 1.2 GB) plus one
# 1 GiB file, against sha256sum and openssl speed in the same run; then the
# scaling table (2,000, 8,000 and 32,000 files of 1 KiB, against sha256sum over
# the same files) and a database generation beside large other packages.
# Needs about 2.5 GB free in $TMPDIR (or /tmp).
# Usage: bench/packages/run.sh [build dir] [all|mixed|scale]
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
build=${1:-$root/build}
what=${2:-all}
[ -f "$build/CMakeCache.txt" ] || cmake -S "$root" -B "$build" -G Ninja -DHALVENA_BUILD_GUI=OFF >/dev/null
cmake --build "$build" -j2 --target bench_packages
tree=$(mktemp -d "${TMPDIR:-/tmp}/halvena-bench-packages.XXXXXX")
trap 'rm -rf "$tree"' EXIT
if [ "$what" = all ] || [ "$what" = mixed ]; then
  echo "generating the tree in $tree ..."
  "$build/bench/packages/bench_packages" generate "$tree/mixed"
  "$build/bench/packages/bench_packages" measure "$tree/mixed"
  rm -rf "$tree/mixed"
  echo
fi
if [ "$what" = all ] || [ "$what" = scale ]; then
  "$build/bench/packages/bench_packages" scale "$tree/scale"
fi
