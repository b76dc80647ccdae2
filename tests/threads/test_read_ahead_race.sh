#!/usr/bin/env bash
# Builds the read-ahead with clang's thread sanitizer and runs its race driver
# over real movies (the media test fixtures, made here if needed).
#   test_read_ahead_race.sh BUILD_DIR
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
build=${1:?build dir}
out="$build/threads"
mkdir -p "$out"
fixtures="$build/media-fixtures"
flock "$fixtures.lock" "$root/tests/media/make_fixtures.sh" "$fixtures" >/dev/null
sources=(media/MovieReadAhead.cpp media/HVQTMetaData.cpp media/MovieFile.cpp media/FileByteSource.cpp
         media/MemoryByteSource.cpp media/MovieText.cpp media/MovieTime.cpp
         core/HVLog.cpp core/HVText.cpp core/HVError.cpp core/KDUtility.cpp core/Regex.cpp)
clang++ -std=c++20 -O1 -g -fsanitize=thread -I"$root/src/media" -I"$root/src/core" \
  "$root/tests/threads/read_ahead_race.cpp" "${sources[@]/#/$root/src/}" -o "$out/read_ahead_race" \
  -lfmt $(pkg-config --libs icu-uc icu-i18n)
TSAN_OPTIONS="halt_on_error=1 exitcode=66" "$out/read_ahead_race" \
  "$fixtures/chapters.m4v" "$fixtures/itunes.m4v" "$fixtures/notes.txt" "$fixtures/truncated.m4v"
