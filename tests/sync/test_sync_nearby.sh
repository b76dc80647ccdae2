#!/usr/bin/env bash
# Nearby servers between two private network namespaces with their own
# avahi-daemons: halvena-tool serve announces in a and in b; the sync engine in b
# lists a's server under "Nearby Servers", its own as " (this computer)",
# disabled, and fetches a's package index over the link; halvena-tool sync in b
# fetches a's package by the name a announces.
#   test_sync_nearby.sh SYNC_TESTS TOOL
set -u
here=$(cd "$(dirname "$0")/../dnssd" && pwd)
. "$here/netns_sandbox.sh"
tests=${1:?sync_tests} tool=${2:?halvena-tool}

fail() { echo "FAIL: $*" >&2; exit 1; }

sandbox_up
work=$SANDBOX_DIR
# Each side's own home and settings.
env_a=(env HOME="$work/home-a" XDG_CONFIG_HOME="$work/home-a/.config" XDG_DATA_HOME="$work/home-a/.local/share")
env_b=(env HOME="$work/home-b" XDG_CONFIG_HOME="$work/home-b/.config" XDG_DATA_HOME="$work/home-b/.local/share")
mkdir -p "$work/home-a/Halvena/Media/Near/sub"
printf 'first' >"$work/home-a/Halvena/Media/Near/one.m4v"
printf 'second file' >"$work/home-a/Halvena/Media/Near/sub/two.m4v"
"${env_a[@]}" "$tool" package build Near >"$work/build" 2>&1 || fail "package build: $(cat "$work/build")"
for side in a b; do
    home=$work/home-$side
    mkdir -p "$home/Halvena/Packages"
    printf '<?xml version="1.0" encoding="UTF-8"?>\n<plist version="1.0"><array><dict><key>packageName</key><string>Near</string><key>shouldShare</key><true/></dict><dict><key>packageName</key><string>Other</string><key>shouldShare</key><true/></dict></array></plist>\n' \
        >"$home/Halvena/Packages/PackageSharing.index"
    ip netns exec "$(sandbox_ns "$side")" env DBUS_SYSTEM_BUS_ADDRESS="$(sandbox_bus "$side")" HOME="$home" \
        XDG_CONFIG_HOME="$home/.config" XDG_DATA_HOME="$home/.local/share" \
        "$tool" serve --root "$home/Halvena" >"$work/serve-$side" 2>"$work/serve-$side.err" &
    sandbox_track $!
    wait_for_line "$work/serve-$side" '^announced as ' || fail "serve in $side not announced: $(cat "$work/serve-$side.err")"
done
name_a=$(sed -n 's/^announced as "\(.*\)"$/\1/p' "$work/serve-a")
name_b=$(sed -n 's/^announced as "\(.*\)"$/\1/p' "$work/serve-b")
in_ns b env HALVENA_NEARBY_EXPECT="$name_a" HALVENA_NEARBY_OWN="$name_b" \
    "$tests" --gtest_filter='NetworkSyncNearbyTest.*' >"$work/tests" 2>&1 || fail "$(tail -40 "$work/tests")"
grep -q "PASSED.*1 test" "$work/tests" || fail "the nearby case did not run: $(tail -5 "$work/tests")"

# By name from b; names compare without regard to case.
in_ns b "${env_b[@]}" "$tool" sync "$name_a" Near >"$work/sync" 2>"$work/sync.err" ||
    fail "sync by name: $(cat "$work/sync" "$work/sync.err")"
grep -qF "server \"$name_a\" at http://169.254.77.1:" "$work/sync" || fail "sync by name went elsewhere: $(cat "$work/sync")"
grep -qx "2 received, 0 failed" "$work/sync" || fail "sync by name: $(cat "$work/sync")"
for f in one.m4v sub/two.m4v; do
    cmp -s "$work/home-a/Halvena/Media/Near/$f" "$work/home-b/Halvena/Media/Near/$f" || fail "$f did not arrive intact"
done
in_ns b "${env_b[@]}" "$tool" sync "$(printf '%s' "$name_a" | tr '[:lower:][:upper:]' '[:upper:][:lower:]')" Near \
    >"$work/sync" 2>"$work/sync.err" || fail "sync by the name in other case: $(cat "$work/sync" "$work/sync.err")"
grep -qx "0 received, 0 failed" "$work/sync" || fail "second sync: $(cat "$work/sync")"

# A name nobody announces: a failure that says so, nothing fetched.
in_ns b "${env_b[@]}" "$tool" sync "No Such Server" Near --timeout 1 >"$work/sync" 2>"$work/sync.err"
status=$?
[ "$status" = 1 ] || fail "unknown name: status $status"
grep -qF 'no server named "No Such Server"' "$work/sync.err" || fail "unknown name said: $(cat "$work/sync.err")"
echo "PASS: nearby"
