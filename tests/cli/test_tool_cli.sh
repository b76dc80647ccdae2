#!/usr/bin/env bash
# halvena-tool as scripts see it: results on stdout, errors on stderr, log lines
# only when asked for, --help everywhere, and exit statuses 0 / 1 / 2.
set -u
tool="$1" version="$2"
home=$(mktemp -d); trap 'rm -rf "$home"' EXIT
export HOME="$home" XDG_CONFIG_HOME="$home/.config" XDG_DATA_HOME="$home/.local/share"
fail=0
out="$home/out" err="$home/err"
# expected-status  stdout(empty|text)  stderr(empty|text)  args...
check() {
  local want=$1 wantOut=$2 wantErr=$3; shift 3
  "$tool" "$@" >"$out" 2>"$err"; local status=$?
  local gotOut=empty gotErr=empty
  [ -s "$out" ] && gotOut=text
  [ -s "$err" ] && gotErr=text
  if [ "$status/$gotOut/$gotErr" != "$want/$wantOut/$wantErr" ]; then
    echo "FAIL: halvena-tool $*: status/stdout/stderr $status/$gotOut/$gotErr, want $want/$wantOut/$wantErr"
    sed 's/^/  err: /' "$err" | head -5
    fail=1
  fi
}
check 0 text empty --version
check 0 text empty --help
check 0 text empty help
check 2 empty text
check 2 empty text --frobnicate paths
check 2 empty text nosuchcommand
check 2 empty text paths extra
check 2 empty text db
check 2 empty text serve --port 70000
check 2 empty text mediainfo --frobnicate "$home"
check 1 empty text db show "$home/missing.halvena"
# Quiet by default: the settings start-up logs, but only where asked to.
check 0 text empty paths
check 0 text text -v paths
check 0 text text paths --verbose
check 0 text empty --log-file "$home/tool.log" paths
grep -q "halvena-tool\[[0-9]*:[0-9]*\] initializeUserDefaults: Starting" "$home/tool.log" ||
  { echo "FAIL: --log-file got: $(head -3 "$home/tool.log")"; fail=1; }
"$tool" -v paths 2>&1 >/dev/null | grep -q "initializeUserDefaults: Starting" || { echo "FAIL: -v shows no log"; fail=1; }

[ "$("$tool" --version)" = "halvena-tool $version" ] || { echo "FAIL: --version: $("$tool" --version)"; fail=1; }
"$tool" --help | grep -q "^  package build FOLDER" || { echo "FAIL: package build not in the overview"; fail=1; }
# Every command in the overview answers --help, does nothing else, and has its entry in the manual.
manual=$(dirname "$0")/../../data/halvena-tool.1
commands=$("$tool" --help | sed -n 's/^  \([a-z][a-z-]*\)\( .*\)\{0,1\}$/\1/p' | sort -u)
[ -n "$commands" ] || { echo "FAIL: no commands in the overview"; fail=1; }
for c in $commands; do
  check 0 text empty "$c" --help
  grep -q "^usage: halvena-tool $c" "$out" || { echo "FAIL: $c --help: $(head -1 "$out")"; fail=1; }
  grep -q "^\.B $c\b" "$manual" || { echo "FAIL: $c has no entry in $manual"; fail=1; }
done
[ ! -e "$home/Halvena" ] || { echo "FAIL: --help did work"; fail=1; }
[ $fail = 0 ] && echo ok
exit $fail
