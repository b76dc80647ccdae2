#!/usr/bin/env bash
# Two private network namespaces, "a" and "b", joined by a veth pair with
# link-local IPv4 addresses. Each has its own D-Bus system bus and its own
# avahi-daemon, so DNS-SD tests never touch the host's network or its daemons.
#
# Run a command with the sandbox up (the helpers below are exported to bash scripts):
#   netns_sandbox.sh COMMAND [ARGS...]
# or source it from a test script:
#   . netns_sandbox.sh; sandbox_up; in_ns a some-program ...; (cleanup runs on exit)
#
# Helpers:
#   in_ns a|b CMD...         runs CMD in the namespace, talking to that namespace's daemon
#   sandbox_bus a|b          the D-Bus address of that namespace's system bus
#   sandbox_stop_avahi a|b   stops that namespace's avahi-daemon (waits until it is gone)
#   sandbox_start_avahi a|b  starts it again (waits until it runs)
#   sandbox_track PID        stops PID at the end as well
#   wait_for_line FILE REGEX [SECONDS]   waits until FILE has a matching line
#
# Exit status 77 (a skip for ctest) only where the machine refuses network namespaces.

SANDBOX_SKIP=77
SANDBOX_IP_A=169.254.77.1
SANDBOX_IP_B=169.254.77.2
SANDBOX_IF=hv0

sandbox_log() { echo "netns_sandbox: $*" >&2; }

# Bounded wait for an event: polls until the command succeeds or SECONDS pass.
sandbox_wait() {
    local seconds=$1
    shift
    local deadline=$((SECONDS + seconds))
    until "$@" >/dev/null 2>&1; do
        [ "$SECONDS" -ge "$deadline" ] && return 1
        sleep 0.05
    done
}

wait_for_line() {
    local file=$1 regex=$2 seconds=${3:-20}
    if ! sandbox_wait "$seconds" grep -Eq -- "$regex" "$file"; then
        sandbox_log "no line matching '$regex' in $file within ${seconds}s; it holds:"
        sed 's/^/    /' "$file" >&2 2>/dev/null
        return 1
    fi
}

sandbox_ns() {
    case $1 in
        a) echo "$SANDBOX_NS_A" ;;
        b) echo "$SANDBOX_NS_B" ;;
        *) sandbox_log "no namespace '$1'"; return 1 ;;
    esac
}

sandbox_bus() { echo "unix:path=$SANDBOX_DIR/$1/bus.sock"; }

in_ns() {
    local side=$1
    shift
    ip netns exec "$(sandbox_ns "$side")" env DBUS_SYSTEM_BUS_ADDRESS="$(sandbox_bus "$side")" "$@"
}

sandbox_track() { SANDBOX_PIDS+=("$1"); }

# Stops one process by pid and waits for it; a process that ignores TERM is killed.
sandbox_kill() {
    local pid=$1
    kill -TERM "$pid" 2>/dev/null || return 0
    local i
    for i in $(seq 100); do
        kill -0 "$pid" 2>/dev/null || break
        sleep 0.05
    done
    kill -KILL "$pid" 2>/dev/null
    wait "$pid" 2>/dev/null
    return 0
}

sandbox_write_configs() {
    local side=$1 dir=$SANDBOX_DIR/$1
    mkdir -p "$dir"
    cat >"$dir/bus.conf" <<EOF
<!DOCTYPE busconfig PUBLIC "-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN"
 "http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd">
<busconfig>
  <type>system</type>
  <listen>unix:path=$dir/bus.sock</listen>
  <auth>EXTERNAL</auth>
  <policy context="default">
    <allow user="*"/>
    <allow own="*"/>
    <allow send_destination="*"/>
    <allow receive_sender="*"/>
  </policy>
</busconfig>
EOF
    cat >"$dir/avahi-daemon.conf" <<EOF
[server]
host-name=hv-sandbox-$side
domain-name=local
use-ipv4=yes
use-ipv6=no
allow-interfaces=$SANDBOX_IF
enable-dbus=yes
ratelimit-interval-usec=1000000
ratelimit-burst=1000

[wide-area]
enable-wide-area=no

[publish]
publish-hinfo=no
publish-workstation=no

[reflector]
[rlimits]
EOF
}

sandbox_start_bus() {
    local side=$1 dir=$SANDBOX_DIR/$1
    dbus-daemon --config-file="$dir/bus.conf" --nofork --nopidfile --nosyslog >"$dir/bus.log" 2>&1 &
    SANDBOX_BUS_PID[$side]=$!
    if ! sandbox_wait 10 test -S "$dir/bus.sock"; then
        sandbox_log "the D-Bus daemon of $side did not start:"
        cat "$dir/bus.log" >&2
        return 1
    fi
}

# The daemon's state over D-Bus: 2 is "running" (its host name is established).
sandbox_avahi_running() {
    in_ns "$1" dbus-send --system --print-reply --dest=org.freedesktop.Avahi / \
        org.freedesktop.Avahi.Server.GetState 2>/dev/null | grep -q 'int32 2'
}

sandbox_avahi_gone() {
    ! in_ns "$1" dbus-send --system --print-reply --dest=org.freedesktop.DBus /org/freedesktop/DBus \
        org.freedesktop.DBus.NameHasOwner string:org.freedesktop.Avahi 2>/dev/null | grep -q 'boolean true'
}

sandbox_start_avahi() {
    local side=$1 dir=$SANDBOX_DIR/$1
    # A private /run/avahi-daemon in its own mount namespace, so the two daemons
    # (and a host's own daemon) never share a pid file or socket.
    mkdir -p /run/avahi-daemon
    ip netns exec "$(sandbox_ns "$side")" unshare -m sh -c '
        mount -t tmpfs -o size=1m tmpfs /run/avahi-daemon || exit 1
        exec env DBUS_SYSTEM_BUS_ADDRESS="$1" avahi-daemon -f "$2" --no-chroot --no-drop-root --no-rlimits --no-proc-title
    ' sh "$(sandbox_bus "$side")" "$dir/avahi-daemon.conf" >>"$dir/avahi.log" 2>&1 &
    SANDBOX_AVAHI_PID[$side]=$!
    if ! sandbox_wait 20 sandbox_avahi_running "$side"; then
        sandbox_log "the avahi-daemon of $side did not come up:"
        cat "$dir/avahi.log" >&2
        return 1
    fi
}

sandbox_stop_avahi() {
    local side=$1
    [ -n "${SANDBOX_AVAHI_PID[$side]:-}" ] || return 0
    sandbox_kill "${SANDBOX_AVAHI_PID[$side]}"
    SANDBOX_AVAHI_PID[$side]=
    # The bus notices the daemon's name going away on its own; wait for that too.
    sandbox_wait 10 sandbox_avahi_gone "$side"
}

sandbox_down() {
    local status=$?
    trap - EXIT INT TERM
    local pid side
    for pid in "${SANDBOX_PIDS[@]}"; do sandbox_kill "$pid"; done
    for side in a b; do
        [ -n "${SANDBOX_AVAHI_PID[$side]:-}" ] && sandbox_kill "${SANDBOX_AVAHI_PID[$side]}"
        [ -n "${SANDBOX_BUS_PID[$side]:-}" ] && sandbox_kill "${SANDBOX_BUS_PID[$side]}"
    done
    # Whatever a test left running inside the namespaces.
    local ns
    for ns in "${SANDBOX_NS_A:-}" "${SANDBOX_NS_B:-}"; do
        [ -n "$ns" ] || continue
        for pid in $(ip netns pids "$ns" 2>/dev/null); do sandbox_kill "$pid"; done
    done
    [ -n "${SANDBOX_NS_A:-}" ] && ip netns del "$SANDBOX_NS_A" 2>/dev/null
    [ -n "${SANDBOX_NS_B:-}" ] && ip netns del "$SANDBOX_NS_B" 2>/dev/null
    if [ "$status" -ne 0 ] && [ "$status" -ne "$SANDBOX_SKIP" ] && [ -d "${SANDBOX_DIR:-}" ]; then
        for side in a b; do
            if [ -s "$SANDBOX_DIR/$side/avahi.log" ]; then
                sandbox_log "avahi-daemon log of $side:"
                sed 's/^/    /' "$SANDBOX_DIR/$side/avahi.log" >&2
            fi
        done
    fi
    [ -n "${SANDBOX_DIR:-}" ] && rm -rf "$SANDBOX_DIR"
    exit "$status"
}

sandbox_up() {
    declare -gA SANDBOX_AVAHI_PID=() SANDBOX_BUS_PID=()
    SANDBOX_PIDS=()
    local missing tool
    for tool in ip unshare dbus-daemon dbus-send avahi-daemon; do
        command -v "$tool" >/dev/null || missing+=" $tool"
    done
    if [ -n "${missing:-}" ]; then
        sandbox_log "missing:$missing (scripts/install-deps.sh installs them)"
        exit 1
    fi
    # Names unique per run, so parallel runs never meet.
    local id
    id=$$-$RANDOM
    SANDBOX_NS_A=hvdnssd-$id-a
    SANDBOX_NS_B=hvdnssd-$id-b
    SANDBOX_DIR=$(mktemp -d "${TMPDIR:-/tmp}/hv-dnssd.XXXXXX")
    trap sandbox_down EXIT
    trap 'exit 130' INT
    trap 'exit 143' TERM

    local err
    if ! err=$(ip netns add "$SANDBOX_NS_A" 2>&1); then
        SANDBOX_NS_A=
        echo "SKIP: network namespaces are refused here (ip netns add: $err)" >&2
        exit "$SANDBOX_SKIP"
    fi
    ip netns add "$SANDBOX_NS_B" || exit 1
    ip -n "$SANDBOX_NS_A" link add "$SANDBOX_IF" type veth peer name "$SANDBOX_IF" netns "$SANDBOX_NS_B" || exit 1
    ip -n "$SANDBOX_NS_A" addr add "$SANDBOX_IP_A/24" dev "$SANDBOX_IF" || exit 1
    ip -n "$SANDBOX_NS_B" addr add "$SANDBOX_IP_B/24" dev "$SANDBOX_IF" || exit 1
    local side
    for side in a b; do
        # The IPv6 link-local address is usable at once (no duplicate detection to wait for).
        ip netns exec "$(sandbox_ns $side)" sysctl -qw "net.ipv6.conf.$SANDBOX_IF.accept_dad=0" 2>/dev/null
        ip -n "$(sandbox_ns $side)" link set lo up || exit 1
        ip -n "$(sandbox_ns $side)" link set "$SANDBOX_IF" up || exit 1
        # mDNS goes to 224.0.0.251 through the veth end.
        ip -n "$(sandbox_ns $side)" route add 224.0.0.0/4 dev "$SANDBOX_IF" 2>/dev/null
        sandbox_write_configs "$side"
        sandbox_start_bus "$side" || exit 1
    done
    for side in a b; do sandbox_start_avahi "$side" || exit 1; done
    export SANDBOX_NS_A SANDBOX_NS_B SANDBOX_DIR SANDBOX_IP_A SANDBOX_IP_B
}

if [ "${BASH_SOURCE[0]}" = "$0" ]; then
    set -u
    if [ $# -eq 0 ]; then
        echo "usage: $0 COMMAND [ARGS...]" >&2
        exit 2
    fi
    sandbox_up
    export -f in_ns sandbox_ns sandbox_bus sandbox_wait wait_for_line sandbox_log
    "$@"
    exit $?
fi
