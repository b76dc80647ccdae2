#!/usr/bin/env bash
# Golden test of HalvenaCLI: exit statuses and the usage line on standard error.
set -u
cli="$1"
fail=0
check() { # expected-status expect-usage args...
  local want=$1 usage=$2; shift 2
  local err out status
  err=$(mktemp); out=$(mktemp)
  "$cli" "$@" >"$out" 2>"$err"; status=$?
  if [ "$status" -ne "$want" ]; then echo "FAIL: args($#) status $status, want $want"; fail=1; fi
  if [ -s "$out" ]; then echo "FAIL: args($#) wrote to stdout"; fail=1; fi
  if [ "$usage" = yes ]; then
    if ! grep -qE "^[0-9]{4}-[0-9]{2}-[0-9]{2} [0-9:.]+ HalvenaCLI\[[0-9]+:[0-9]+\] Usage: ${cli//\//\\/} \.\.\.$" "$err"; then
      echo "FAIL: args($#) usage line: $(cat "$err")"; fail=1
    fi
    [ "$(wc -l <"$err")" -eq 1 ] || { echo "FAIL: args($#) more than one line"; fail=1; }
  elif [ -s "$err" ]; then echo "FAIL: args($#) wrote to stderr"; fail=1; fi
  rm -f "$err" "$out"
}
check 255 yes
check 255 yes one
check 0 no one two
check 0 no "" ""
check 255 yes a b c
check 255 yes a b c d
check 255 yes --help
check 255 yes --version a b
# The one exception: --version alone answers on standard output.
[ "$("$cli" --version 2>&1)" = "HalvenaCLI $2" ] || { echo "FAIL: --version: $("$cli" --version 2>&1)"; fail=1; }
exit $fail
