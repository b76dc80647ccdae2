# Sourced by each run.sh: figures from any build but the one that ships say nothing
# about what users run.
check_build_type() {  # build dir
  local type
  type=$(sed -n 's/^CMAKE_BUILD_TYPE:[A-Z]*=//p' "$1/CMakeCache.txt" 2>/dev/null || true)
  if [ "$type" != RelWithDebInfo ]; then
    echo "$1 is a '${type:-unknown}' build; the benchmarks measure RelWithDebInfo, the build that ships" \
      "(scripts/build.sh). BENCH_ANY_BUILD=1 measures it anyway." >&2
    [ -n "${BENCH_ANY_BUILD:-}" ] || exit 1
  fi
}
