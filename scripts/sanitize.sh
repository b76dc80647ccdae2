#!/usr/bin/env bash
# Builds the test suites with sanitizers, each in its own build folder (build-asan,
# build-tsan; the compiler cache is shared with the main build), and runs them:
#   address + undefined behaviour: the suites that parse hostile input and manage
#     memory by hand (core, store, packages, media, server and client);
#   thread: the suites whose code runs on several threads (server and client).
# The read-ahead and HTTP client race drivers already run under the thread sanitizer
# in the main suite. Any sanitizer report fails the run.
#   scripts/sanitize.sh [address|thread]...     (both when none is named)
set -euo pipefail
cd "$(dirname "$0")/.."
export CCACHE_BASEDIR=${CCACHE_BASEDIR:-$PWD} CCACHE_NOHASHDIR=${CCACHE_NOHASHDIR:-1}
export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1:strict_string_checks=1:detect_stack_use_after_return=1}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-halt_on_error=1:print_stacktrace=1}
export TSAN_OPTIONS=${TSAN_OPTIONS:-halt_on_error=1:second_deadlock_stack=1}

# Suites by name of their tests/ folder; a folder without tests yet is left out.
declare -A suites=(
  [address]="core store packages media net sync"
  [thread]="net sync"
)
kinds=("$@")
[ ${#kinds[@]} -gt 0 ] || kinds=(address thread)

status=0
for kind in "${kinds[@]}"; do
  [ -n "${suites[$kind]:-}" ] || { echo "sanitize.sh: no such sanitizer \"$kind\"" >&2; exit 2; }
  dir=build-${kind/address/asan}; dir=${dir/thread/tsan}
  targets=()
  for s in ${suites[$kind]}; do
    if [ -n "$(find "tests/$s" -name '*.cpp' -print -quit 2>/dev/null)" ]; then targets+=("${s}_tests"); fi
  done
  if [ ! -f "$dir/build.ninja" ]; then
    cmake -S . -B "$dir" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DHALVENA_SANITIZE="$kind" \
      -DHALVENA_BUILD_GUI=OFF >/dev/null
  fi
  # The tool too: the server tests start it.
  cmake --build "$dir" -j2 --target "${targets[@]}" halvena-tool demo_database
  for t in "${targets[@]}"; do
    echo "== $kind: $t"
    log="$dir/$t.log"
    if "$dir/tests/$t" --gtest_brief=1 >"$log" 2>&1; then
      tail -n 3 "$log"
    else
      echo "FAIL: $t under the $kind sanitizer (log: $log)"
      grep -E -A 30 "^(==[0-9]+==ERROR|WARNING: ThreadSanitizer|SUMMARY:|.*runtime error:)|\[  FAILED  \]" "$log" | head -n 80
      status=1
    fi
  done
done
exit $status
