#!/usr/bin/env bash
# Runs the desktop application on a private Xvfb server with a window manager
# (openbox): first the in-process checks that grab the screen, then the halvena
# program itself: --help and --version, a first start, a second start that raises
# the first window and exits, and Ctrl+Q running the quit sequence once.
# Usage: run_x11_tests.sh <app_x11_tests> <halvena>
set -euo pipefail
tests=$1
halvena=$2
work=$(mktemp -d)
pids=()
cleanup() {
  for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done
  for pid in "${pids[@]}"; do wait "$pid" 2>/dev/null || true; done
  rm -rf "$work"
}
trap cleanup EXIT
fail() { echo "FAIL: $*" >&2; exit 1; }

# Waits, bounded, until a command succeeds.
wait_for() {
  local seconds=$1; shift
  local deadline=$((SECONDS + seconds))
  until "$@" >/dev/null 2>&1; do
    [ $SECONDS -lt $deadline ] || return 1
    sleep 0.1
  done
}

# --help and --version answer on the terminal, without any display.
out=$(env -u DISPLAY -u WAYLAND_DISPLAY -u QT_QPA_PLATFORM "$halvena" --version) || fail "--version exited $?"
[[ $out == "halvena "[0-9]* ]] || fail "--version printed: $out"
out=$(env -u DISPLAY -u WAYLAND_DISPLAY -u QT_QPA_PLATFORM "$halvena" --help) || fail "--help exited $?"
[[ $out == *"Usage:"*"--version"* ]] || fail "--help printed: $out"

# A display of our own: Xvfb tells the number it took.
exec 3>"$work/display"
Xvfb -displayfd 3 -screen 0 1280x800x24 -nolisten tcp -noreset >"$work/xvfb.log" 2>&1 &
pids+=($!)
exec 3>&-
wait_for 30 test -s "$work/display" || fail "Xvfb did not start: $(cat "$work/xvfb.log")"
export DISPLAY=":$(head -n1 "$work/display")"
unset WAYLAND_DISPLAY QT_QPA_PLATFORM
openbox --sm-disable >"$work/openbox.log" 2>&1 &
pids+=($!)
# The window manager is up once it names itself on the root window.
wait_for 30 sh -c 'xprop -root _NET_SUPPORTING_WM_CHECK | grep -q "window id"' || fail "openbox did not start"

echo "== in-process checks on $DISPLAY"
QT_QPA_PLATFORM=xcb "$tests" || fail "app_x11_tests"

echo "== the halvena program"
home="$work/home"
mkdir -p "$home/run"
chmod 700 "$home/run"
export HOME="$home" XDG_CONFIG_HOME="$home/.config" XDG_DATA_HOME="$home/.local/share" \
  XDG_STATE_HOME="$home/.local/state" XDG_RUNTIME_DIR="$home/run"
# The running instance's own files: its crash marker and its log files, wherever they are kept.
own_files() { find "$home" \( -name .running -o -name '*.log' \) -printf '%p %s\n' | sort; }

"$halvena" >"$work/first.out" 2>"$work/first.err" &
first=$!
pids+=($first)
window_of_first() { xdotool search --onlyvisible --pid "$first" --name '^Halvena$' | head -n1; }
first_window_shown() { test -n "$(window_of_first)"; }
first_window_active() { test "$(xdotool getactivewindow 2>/dev/null)" = "$wid"; }
wait_for 60 first_window_shown || fail "no window from the first start: $(tail -n 20 "$work/first.err")"
wid=$(window_of_first)
own_files | grep -q '\.running ' || fail "the first start left no crash marker"

# Hidden away, then a second start: it raises the first window and ends.
before=$(own_files | grep -v '\.log ' || true)
logs_before=$(own_files | grep '\.log ' | cut -d' ' -f1)
xdotool windowminimize --sync "$wid"
wait_for 20 sh -c "! xdotool search --onlyvisible --pid $first --name '^Halvena\$' | grep -q ." || fail "could not minimise"
! first_window_active || fail "the minimised window is still the active one"
status=0
timeout 60 "$halvena" >"$work/second.out" 2>"$work/second.err" || status=$?
[ $status -eq 0 ] || fail "second start exited $status: $(cat "$work/second.err")"
grep -q "already running" "$work/second.err" || fail "second start said: $(cat "$work/second.err")"
wait_for 20 first_window_active || fail "the first window was not raised"
kill -0 "$first" || fail "the first instance ended"
# The running instance's files are untouched: its crash marker stays, its log is not renamed away,
# and the second start did not start up at all.
[ "$(own_files | grep -v '\.log ' || true)" = "$before" ] || fail "the second start changed the crash marker"
[ "$(own_files | grep '\.log ' | cut -d' ' -f1)" = "$logs_before" ] || fail "the second start moved the logs"
! grep -q "init: Starting" "$work/second.err" || fail "the second start started up"
grep -q "a second start asked for the window" "$work/first.err" || fail "the first instance did not hear the second"

# Ctrl+Q quits, running the quit sequence once.
xdotool windowactivate --sync "$wid" key --clearmodifiers ctrl+q
timeout 30 tail --pid="$first" -f /dev/null || fail "Ctrl+Q did not quit"
count=$(grep -c "applicationShouldTerminate:" "$work/first.err" || true)
[ "$count" -eq 1 ] || fail "the quit sequence ran $count times"
! own_files | grep -q '\.running ' || fail "a clean quit left the crash marker"
# A logout or shutdown (SIGTERM) quits the same way.
"$halvena" >"$work/third.out" 2>"$work/third.err" &
third=$!
pids+=($third)
wait_for 60 sh -c "xdotool search --onlyvisible --pid $third --name '^Halvena\$' | grep -q ." ||
  fail "no window after the restart: $(tail -n 20 "$work/third.err")"
own_files | grep -q '\.running ' || fail "the restart left no crash marker"
kill -TERM "$third"
status=0
timeout 30 tail --pid="$third" -f /dev/null || fail "SIGTERM did not quit"
wait "$third" || status=$?
[ $status -eq 0 ] || fail "SIGTERM: exited $status"
count=$(grep -c "applicationShouldTerminate:" "$work/third.err" || true)
[ "$count" -eq 1 ] || fail "SIGTERM: the quit sequence ran $count times"
! own_files | grep -q '\.running ' || fail "SIGTERM left the crash marker"
echo "desktop x11 checks passed"
