#!/usr/bin/env bash
# Configures and builds Halvena into build/ (or $HALVENA_BUILD_DIR).
set -euo pipefail
cd "$(dirname "$0")/.."
build_dir=${HALVENA_BUILD_DIR:-build}
# Paths relative to the checkout in ccache's keys, so another checkout reuses the cache.
export CCACHE_BASEDIR=${CCACHE_BASEDIR:-$PWD}
# Nor the build folder: debug information then names this checkout's paths in
# another checkout's objects, which only a debugger notices.
export CCACHE_NOHASHDIR=${CCACHE_NOHASHDIR:-1}
if [ ! -f "$build_dir/build.ninja" ]; then
  cmake -S . -B "$build_dir" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo "$@"
fi
cmake --build "$build_dir" -j2
