#!/usr/bin/env bash
# Announcing, browsing and resolving between two private network namespaces,
# each with its own avahi-daemon.
#   test_dnssd.sh CASE PROBE TOOL
# CASE: roundtrip | collision | serve
set -u
here=$(cd "$(dirname "$0")" && pwd)
. "$here/netns_sandbox.sh"

case_name=${1:?case} probe=${2:?dnssd_probe} tool=${3:?halvena-tool}
TAB=$'\t'

fail() {
    echo "FAIL: $*" >&2
    # A program that died of a sanitizer report left it in its error output.
    grep -l -s "Sanitizer" "${SANDBOX_DIR:-/nonexistent}"/*.err | while read -r file; do
        echo "--- $file" >&2
        cat "$file" >&2
    done
    exit 1
}

# Starts a program in a namespace in the background; its output goes to FILE and
# FILE.err, its pid to LAST_PID, and it is stopped at the end.
start_in() {
    local side=$1 out=$2
    shift 2
    # Not through in_ns: the pid must be the program's own (ip and env exec it).
    ip netns exec "$(sandbox_ns "$side")" env DBUS_SYSTEM_BUS_ADDRESS="$(sandbox_bus "$side")" "$@" \
        >"$out" 2>"$out.err" &
    LAST_PID=$!
    sandbox_track "$LAST_PID"
}

# The last line of FILE that starts with the given tab-separated fields.
last_line() {
    local file=$1 prefix=$2
    grep -F -- "$prefix" "$file" | grep "^$prefix" | tail -n 1
}

field() { cut -f "$2" <<<"$1"; }

# What avahi-browse in a namespace resolves for our type, one service per line:
# NAME HOST PORT (tab-separated, the name unescaped). The address it shows may be
# either family, so it is left out.
oracle_services() {
    in_ns "$1" timeout 20 avahi-browse -rpt _halvena._tcp 2>/dev/null |
        awk -F';' -v OFS='\t' '$1 == "=" { print $4, $7, $9 }' |
        perl -pe 's/\\(\d{3})/chr($1)/ge; s/\\(.)/$1/g' | sort -u
}

# FILE holds at least N lines containing TEXT.
lines_at_least() { [ "$(grep -cF -- "$2" "$1")" -ge "$3" ]; }

# Publisher in a, our browser in b: the right name, host, port and addresses;
# stopping withdraws it and b sees that; a name nobody has fails at its time limit.
case_roundtrip() {
    local work=$SANDBOX_DIR
    start_in a "$work/pub" "$probe" publish --name "Halvena Test" --port 4711
    local publisher=$LAST_PID
    wait_for_line "$work/pub" "^published${TAB}Halvena Test${TAB}Halvena Test\$" || fail "not published in a"

    start_in b "$work/browse" "$probe" browse --resolve
    wait_for_line "$work/browse" "^resolved${TAB}Halvena Test${TAB}" || fail "b did not resolve the service"
    local line
    line=$(last_line "$work/browse" "resolved${TAB}Halvena Test${TAB}")
    [ "$(field "$line" 3)" = "hv-sandbox-a.local" ] || fail "host: $line"
    [ "$(field "$line" 4)" = "4711" ] || fail "port: $line"
    [ "$(field "$line" 5)" = "$SANDBOX_IP_A" ] || fail "IPv4 address: $line"
    local addresses
    addresses=$(field "$line" 6 | tr ',' '\n')
    [ "$(sort <<<"$addresses" | uniq -d)" = "" ] || fail "an address twice: $line"
    # Every address the host announces, its IPv6 link-local one too where it has one.
    local v6
    v6=$(ip -n "$SANDBOX_NS_A" -6 -o addr show dev "$SANDBOX_IF" scope link | awk '{print $4}' | cut -d/ -f1)
    if [ -n "$v6" ]; then
        grep -qx -- "$v6" <<<"$addresses" || fail "the IPv6 address $v6 is missing: $line"
    fi
    # The tool lists it the same way.
    in_ns b "$tool" servers --timeout 1 >"$work/servers" 2>"$work/servers.err" || fail "servers failed"
    grep -qx "Halvena Test${TAB}hv-sandbox-a.local${TAB}4711${TAB}$SANDBOX_IP_A" "$work/servers" ||
        fail "servers in b: $(cat "$work/servers" "$work/servers.err")"
    grep -q "^found${TAB}Halvena Test\$" "$work/browse" || fail "no found line"
    [ "$(grep -c "^found${TAB}Halvena Test\$" "$work/browse")" = 1 ] || fail "found twice"

    kill -TERM "$publisher"
    wait_for_line "$work/pub" '^stopped$' || fail "the publisher did not stop"
    wait_for_line "$work/browse" "^removed${TAB}Halvena Test\$" || fail "b did not see the removal"

    in_ns b "$probe" resolve "Nobody Here" --time-limit 0.5 >"$work/nobody" 2>"$work/nobody.err" ||
        fail "resolve did not end"
    grep -q "^unresolved${TAB}Nobody Here${TAB}-15${TAB}" "$work/nobody" || fail "no time-out: $(cat "$work/nobody")"
}

# The same name from a and from b, and twice within a: each ends up announced
# under its own name, and each publisher reports the name it really has.
case_collision() {
    local work=$SANDBOX_DIR
    start_in a "$work/pub-a" "$probe" publish --name "Halvena Twin" --port 4711
    wait_for_line "$work/pub-a" "^published${TAB}Halvena Twin${TAB}Halvena Twin\$" || fail "a did not publish"
    start_in b "$work/pub-b" "$probe" publish --name "Halvena Twin" --port 4712
    start_in a "$work/pub-a2" "$probe" publish --name "Halvena Twin" --port 4713
    wait_for_line "$work/pub-b" "^published${TAB}" || fail "b did not publish"
    wait_for_line "$work/pub-a2" "^published${TAB}" || fail "the second publisher in a did not publish"

    local name_b name_a2 line
    line=$(last_line "$work/pub-b" "published${TAB}")
    name_b=$(field "$line" 2)
    [ "$(field "$line" 3)" = "$name_b" ] || fail "b's manager reports another name: $line"
    line=$(last_line "$work/pub-a2" "published${TAB}")
    name_a2=$(field "$line" 2)
    [ "$(field "$line" 3)" = "$name_a2" ] || fail "a's second manager reports another name: $line"
    [ "$name_b" != "Halvena Twin" ] || fail "b kept the taken name"
    [ "$name_a2" != "Halvena Twin" ] && [ "$name_a2" != "$name_b" ] || fail "a's second service kept a taken name"
    grep -q "^published${TAB}Halvena Twin${TAB}" "$work/pub-b" && fail "b reported the taken name as its own"
    [ "$(grep -c "^published" "$work/pub-a")" = 1 ] || fail "a's first service was renamed: $(cat "$work/pub-a")"

    # Seen from b by avahi-browse: b's own service and a's two.
    oracle_services b >"$work/oracle"
    local expected
    expected=$(printf '%s\n' "Halvena Twin${TAB}hv-sandbox-a.local${TAB}4711" \
        "$name_b${TAB}hv-sandbox-b.local${TAB}4712" "$name_a2${TAB}hv-sandbox-a.local${TAB}4713" | sort)
    [ "$(cat "$work/oracle")" = "$expected" ] || fail "avahi-browse in b lists: $(cat "$work/oracle")"
}

# halvena-tool serve in a: without a daemon it still serves and says the announcement
# failed; once the daemon runs it is announced and avahi-browse in b lists it; the
# daemon going away and coming back repeats that.
case_serve() {
    local work=$SANDBOX_DIR
    mkdir -p "$work/home" "$work/root/Packages"
    echo "hello from a" >"$work/root/Packages/hello.txt"
    sandbox_stop_avahi a || fail "cannot stop a's daemon"

    start_in a "$work/serve" env HOME="$work/home" XDG_CONFIG_HOME="$work/home/.config" \
        XDG_DATA_HOME="$work/home/.local/share" "$tool" --verbose serve --port 0 --root "$work/root"
    local server=$LAST_PID
    wait_for_line "$work/serve" '^serving .* on port [0-9]+$' || fail "serve did not start: $(cat "$work/serve.err")"
    local port
    port=$(sed -n 's/^serving .* on port \([0-9]*\)$/\1/p' "$work/serve")
    local failed="HVBonjourManager: netServiceDidNotPublish: Error: "
    local published="HVBonjourManager: netServiceDidPublish: Published NSNetService: "
    wait_for_line "$work/serve.err" "$failed" || fail "no failure reported without a daemon"
    [ "$(in_ns a curl -sf "http://127.0.0.1:$port/Packages/hello.txt")" = "hello from a" ] ||
        fail "not serving without a daemon"

    grep -q "^halvena-tool: not announced on the network: " "$work/serve.err" || fail "the user was not told"

    sandbox_start_avahi a || fail "cannot start a's daemon"
    wait_for_line "$work/serve.err" "$published" || fail "not announced once the daemon runs"
    wait_for_line "$work/serve" '^announced as "hv-sandbox-a"$' || fail "the user was not told of the announcement"
    oracle_services b >"$work/oracle"
    [ "$(cat "$work/oracle")" = "hv-sandbox-a${TAB}hv-sandbox-a.local${TAB}$port" ] ||
        fail "avahi-browse in b does not list serve in a: $(cat "$work/oracle")"

    sandbox_stop_avahi a || fail "cannot stop a's daemon"
    sandbox_wait 20 lines_at_least "$work/serve.err" "$failed" 2 ||
        fail "the daemon going away was not reported"
    [ "$(in_ns a curl -sf "http://127.0.0.1:$port/Packages/hello.txt")" = "hello from a" ] ||
        fail "not serving after the daemon went away"
    sandbox_start_avahi a || fail "cannot start a's daemon"
    sandbox_wait 20 lines_at_least "$work/serve.err" "$published" 2 ||
        fail "not announced again when the daemon came back"

    kill -TERM "$server"
    wait "$server" || fail "serve did not stop cleanly"
    grep -q "HVBonjourManager: stop:" "$work/serve.err" || fail "the announcement was not withdrawn"
}

# No system bus at all (no namespaces needed): serve says the announcement failed
# and serves all the same; servers finds nothing and says so.
case_no_bus() {
    local work server=
    work=$(mktemp -d "${TMPDIR:-/tmp}/hv-dnssd.XXXXXX")
    NO_BUS_DIR=$work
    trap '[ -n "${server:-}" ] && kill -TERM "$server" 2>/dev/null; rm -rf "$NO_BUS_DIR"' EXIT
    mkdir -p "$work/home" "$work/root/Packages"
    echo "hello" >"$work/root/Packages/hello.txt"
    export DBUS_SYSTEM_BUS_ADDRESS="unix:path=$work/no-bus" HOME="$work/home"
    export XDG_CONFIG_HOME="$work/home/.config" XDG_DATA_HOME="$work/home/.local/share"
    "$tool" --verbose serve --port 0 --root "$work/root" >"$work/serve" 2>"$work/serve.err" &
    server=$!
    wait_for_line "$work/serve" '^serving .* on port [0-9]+$' || fail "serve did not start: $(cat "$work/serve.err")"
    wait_for_line "$work/serve.err" "HVBonjourManager: netServiceDidNotPublish: Error: " ||
        fail "no failure reported without a bus"
    local port
    port=$(sed -n 's/^serving .* on port \([0-9]*\)$/\1/p' "$work/serve")
    [ "$(curl -sf "http://127.0.0.1:$port/Packages/hello.txt")" = "hello" ] || fail "not serving"
    kill -TERM "$server"
    wait "$server" || fail "serve did not stop cleanly"
    server=

    "$tool" servers --timeout 0.2 >"$work/servers" 2>"$work/servers.err" || fail "servers failed"
    [ ! -s "$work/servers" ] || fail "servers found something: $(cat "$work/servers")"
    grep -q "no sharing servers found" "$work/servers.err" || fail "servers did not say it found nothing"
}

case $case_name in
    no_bus)
        case_no_bus
        ;;
    roundtrip | collision | serve)
        sandbox_up
        "case_$case_name"
        if grep -l -s "WARNING: .*Sanitizer" "$SANDBOX_DIR"/*.err >/dev/null; then fail "a sanitizer report"; fi
        ;;
    *)
        echo "unknown case $case_name" >&2
        exit 2
        ;;
esac
echo "PASS: $case_name"
