#!/usr/bin/env bash
# Builds the activity monitor's list with the thread sanitizer and runs its
# race driver (records from several threads while the main thread clears).
#   test_activity_race.sh
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
tree=$("$root/scripts/sanitizer-tree.sh" thread activity_race)
TSAN_OPTIONS="halt_on_error=1 exitcode=66" "$tree/tests/activity_race"
