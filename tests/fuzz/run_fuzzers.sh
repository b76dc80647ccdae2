#!/usr/bin/env bash
# Builds the libFuzzer targets with clang and runs each for a short, bounded time
# from its seed corpus (fuzz/corpus/<name without fuzz_>/, copied so the sources
# stay clean). Any crash, leak or sanitizer report fails the test.
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
out=${1:-$root/build/fuzz}
seconds=${HALVENA_FUZZ_SECONDS:-20}
export CCACHE_BASEDIR=${CCACHE_BASEDIR:-$root}
# Undefined behaviour only prints and carries on unless told to stop; stopping makes it
# a crash the fuzzer keeps an input for.
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-halt_on_error=1:print_stacktrace=1}
CC=clang CXX=clang++ cmake -S "$root/fuzz" -B "$out" -G Ninja -DCMAKE_BUILD_TYPE=Debug >/dev/null
cmake --build "$out" -j2
shopt -s nullglob
status=0
for src in "$root"/fuzz/fuzz_*.cpp; do
  name=$(basename "$src" .cpp)
  corpus="$out/corpus/$name"
  rm -rf "$corpus"; mkdir -p "$corpus"
  seeds="$root/fuzz/corpus/${name#fuzz_}"
  [ -d "$seeds" ] && cp -r "$seeds"/. "$corpus"/
  # Generated seeds (fixtures made at test time) may be dropped in by the target's own script.
  gen="$root/fuzz/seed_${name#fuzz_}.sh"
  [ -x "$gen" ] && "$gen" "$corpus"
  echo "== $name for ${seconds}s"
  rm -f "$out"/crash-* "$out"/leak-* "$out"/timeout-* "$out"/oom-*
  if ! (cd "$out" && "./$name" -max_total_time="$seconds" -rss_limit_mb=2048 -timeout=10 -print_final_stats=1 \
        "$corpus" 2>&1 | tail -n 25); then
    status=1
  fi
  # A reproducer joins the seed corpus, so every later run tries it first until it is fixed.
  for found in "$out"/crash-* "$out"/leak-* "$out"/timeout-* "$out"/oom-*; do
    mkdir -p "$seeds"
    cp "$found" "$seeds/regression-$(basename "$found")"
    echo "FAIL: $name: reproducer kept as $seeds/regression-$(basename "$found") (commit it with the fix)"
    status=1
  done
done
exit $status
