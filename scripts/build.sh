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
# HALVENA_WERROR=ON (CI sets it) makes every compiler warning an error.
werror=()
[ -z "${HALVENA_WERROR:-}" ] || werror=(-DHALVENA_WERROR="$HALVENA_WERROR")
if [ ! -f "$build_dir/build.ninja" ]; then
  cmake -S . -B "$build_dir" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo "${werror[@]}" "$@"
elif [ ${#werror[@]} -gt 0 ]; then
  cmake -S . -B "$build_dir" "${werror[@]}" >/dev/null
fi
cmake --build "$build_dir" -j2
