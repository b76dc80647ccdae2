#!/usr/bin/env bash
# Builds the read-ahead with the thread sanitizer and runs its race driver
# over real movies (the media test fixtures, made here if needed).
#   test_read_ahead_race.sh BUILD_DIR
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
build=${1:?build dir}
fixtures="$build/media-fixtures"
flock "$fixtures.lock" "$root/tests/media/make_fixtures.sh" "$fixtures" >/dev/null
tree=$("$root/scripts/sanitizer-tree.sh" thread read_ahead_race)
TSAN_OPTIONS="halt_on_error=1 exitcode=66" "$tree/tests/read_ahead_race" \
  "$fixtures/chapters.m4v" "$fixtures/itunes.m4v" "$fixtures/notes.txt" "$fixtures/truncated.m4v"
