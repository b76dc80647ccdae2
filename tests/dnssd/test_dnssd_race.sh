#!/usr/bin/env bash
# Builds the DNS-SD probe with clang's thread sanitizer and runs the namespace
# cases that publish, browse and resolve with it: every report crosses from
# Avahi's thread to the main queue.
#   test_dnssd_race.sh BUILD_DIR TOOL
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
build=${1:?build dir}
tool=${2:?halvena-tool}
out="$build/threads"
mkdir -p "$out"
sources=("$root"/src/net/dnssd/*.cpp)
sources+=("$root"/src/core/{HVLog,HVText,HVError,MainQueue,RunLoop,Clock}.cpp)
# shellcheck disable=SC2046
clang++ -std=c++20 -O1 -g -fsanitize=thread -I"$root/src/net/dnssd" -I"$root/src/core" \
    "$root/tests/dnssd/dnssd_probe.cpp" "${sources[@]}" -o "$out/dnssd_probe_tsan" \
    -lfmt $(pkg-config --cflags --libs avahi-client)
export TSAN_OPTIONS="halt_on_error=1 exitcode=66 suppressions=$root/tests/dnssd/tsan.supp"
for case_name in roundtrip collision; do
    "$root/tests/dnssd/test_dnssd.sh" "$case_name" "$out/dnssd_probe_tsan" "$tool"
done
