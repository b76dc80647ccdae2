#!/usr/bin/env bash
# Builds the test suites with sanitizers, each in its own build folder (build-asan,
# build-tsan; the compiler cache is shared with the main build), and runs them.
# What runs where follows the risk:
#   address + undefined behaviour: the suites over code that parses hostile input or
#     manages memory by hand: core, store, database, packages, media and net (server,
#     download client, DNS-SD); sharing and sync as well, they drive all of those;
#   thread: the suites whose code runs on several threads: core (main queue, run
#     loop, notifications, log, pattern cache), net (the server; the
#     download client's request, queue and bandwidth tests already run under this
#     sanitizer in the main suite, as http_client_race), packages (the entry
#     builder's workers), sharing and sync.
# The read-ahead, activity list, download client and DNS-SD race drivers are part of
# the main suite (ctest), so they are not repeated here.
# Every report fails the run, also one from a program a test starts (halvena-tool):
# the address and thread sanitizers write theirs into <build>/sanitizer-reports, which
# must stay empty; undefined behaviour stops the program (and so its test).
#   scripts/sanitize.sh [address|thread]...     (both when none is named)
set -euo pipefail
cd "$(dirname "$0")/.."
export CCACHE_BASEDIR=${CCACHE_BASEDIR:-$PWD} CCACHE_NOHASHDIR=${CCACHE_NOHASHDIR:-1}

# Suites by name of their tests/ folder, a gtest filter after a colon; a folder
# without tests yet is left out.
declare -A suites=(
  [address]="core store database packages media net sharing sync"
  [thread]="core net:-HTTPRequestTest.*:HTTPRequestQueueTest.*:HTTPBandwidthTest.* packages sharing sync"
)
kinds=("$@")
[ ${#kinds[@]} -gt 0 ] || kinds=(address thread)

status=0 failed=()
for kind in "${kinds[@]}"; do
  [ -n "${suites[$kind]:-}" ] || { echo "sanitize.sh: no such sanitizer \"$kind\"" >&2; exit 2; }
  dir=build-${kind/address/asan}; dir=${dir/thread/tsan}
  targets=() filters=()
  for s in ${suites[$kind]}; do
    name=${s%%:*} filter=
    [ "$name" = "$s" ] || filter=${s#*:}
    if [ -n "$(find "tests/$name" -name '*.cpp' -print -quit 2>/dev/null)" ]; then
      targets+=("${name}_tests"); filters+=("$filter")
    fi
  done
  reports="$PWD/$dir/sanitizer-reports"
  rm -rf "$reports"; mkdir -p "$reports"
  export ASAN_OPTIONS="log_path=$reports/asan:detect_leaks=1:strict_string_checks=1:detect_stack_use_after_return=1"
  export UBSAN_OPTIONS="halt_on_error=1:print_stacktrace=1:suppressions=$PWD/tests/sanitizers/ubsan.supp"
  export TSAN_OPTIONS="log_path=$reports/tsan:halt_on_error=1:second_deadlock_stack=1"
  # The tool too: the server and sync tests start it; the demo database is made by it.
  scripts/sanitizer-tree.sh "$kind" "${targets[@]}" halvena-tool demo_database >/dev/null || exit 1

  # Two suites at a time, one per core; each keeps its own log.
  for i in "${!targets[@]}"; do
    t=${targets[$i]} filter=${filters[$i]}
    (
      rc=0
      "$dir/tests/$t" --gtest_brief=1 ${filter:+"--gtest_filter=$filter"} >"$dir/$t.log" 2>&1 || rc=$?
      echo $rc >"$dir/$t.rc"
    ) &
    while [ "$(jobs -rp | wc -l)" -ge 2 ]; do wait -n || true; done
  done
  wait
  for t in "${targets[@]}"; do
    # Undefined behaviour is told on standard error whatever log_path says.
    if [ "$(cat "$dir/$t.rc")" = 0 ] && ! grep -q -E "runtime error:|^(==[0-9]+==ERROR|WARNING: ThreadSanitizer)" "$dir/$t.log"; then
      echo "== $kind: $t: $(grep -E '^\[  PASSED  \]' "$dir/$t.log" || tail -n 1 "$dir/$t.log")"
    else
      echo "FAIL: $t under the $kind sanitizer, exit $(cat "$dir/$t.rc") (log: $dir/$t.log)"
      grep -E -A 30 "runtime error:|^(==[0-9]+==ERROR|WARNING: ThreadSanitizer)|\[  FAILED  \]" "$dir/$t.log" | head -n 60 || true
      # A crash or a hang leaves no FAILED line: the end of the log tells where it was.
      grep -q -E "^\[  FAILED  \]" "$dir/$t.log" || tail -n 15 "$dir/$t.log"
      failed+=("$t ($kind)")
      status=1
    fi
  done
  for report in "$reports"/*; do
    [ -e "$report" ] || continue
    echo "FAIL: the $kind sanitizer reported ($report):"
    head -n 60 "$report"
    failed+=("report $(basename "$report") ($kind)")
    status=1
  done
done
[ $status = 0 ] || echo "sanitize.sh: failed: ${failed[*]}"
exit $status
