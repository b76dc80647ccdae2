#!/usr/bin/env bash
# Builds the DNS-SD probe with the thread sanitizer and runs the namespace
# cases that publish, browse and resolve with it: every report crosses from
# Avahi's thread to the main queue.
#   test_dnssd_race.sh BUILD_DIR TOOL
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
tool=${2:?halvena-tool}
tree=$("$root/scripts/sanitizer-tree.sh" thread dnssd_probe)
export TSAN_OPTIONS="halt_on_error=1 exitcode=66 suppressions=$root/tests/dnssd/tsan.supp"
for case_name in roundtrip collision; do
    "$root/tests/dnssd/test_dnssd.sh" "$case_name" "$tree/tests/dnssd_probe" "$tool"
done
