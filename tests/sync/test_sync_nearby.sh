#!/usr/bin/env bash
# Nearby servers between two private network namespaces with their own
# avahi-daemons: halvena-tool serve announces in a and in b; the sync engine in b
# lists a's server under "Nearby Servers", its own as " (this computer)",
# disabled, and fetches a's package index over the link.
#   test_sync_nearby.sh SYNC_TESTS TOOL
set -u
here=$(cd "$(dirname "$0")/../dnssd" && pwd)
. "$here/netns_sandbox.sh"
tests=${1:?sync_tests} tool=${2:?halvena-tool}

fail() { echo "FAIL: $*" >&2; exit 1; }

sandbox_up
work=$SANDBOX_DIR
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
echo "PASS: nearby"
