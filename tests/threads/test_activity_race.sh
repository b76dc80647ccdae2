#!/usr/bin/env bash
# Builds the activity monitor's list with clang's thread sanitizer and runs its
# race driver (records from several threads while the main thread clears).
#   test_activity_race.sh BUILD_DIR
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
build=${1:?build dir}
out="$build/threads"
mkdir -p "$out"
sources=(sharing/HVActivityMonitorEngine.cpp net/server/HVActivityRecord.cpp
         core/NotificationCenter.cpp core/Plist.cpp core/HVFileIO.cpp core/MainQueue.cpp core/RunLoop.cpp
         core/Clock.cpp core/HVLog.cpp core/HVText.cpp core/PlistXMLReader.cpp core/HVError.cpp)
clang++ -std=c++20 -O1 -g -fsanitize=thread -I"$root/src/core" -I"$root/src/sharing" -I"$root/src/net/server" \
  "$root/tests/threads/activity_race.cpp" "${sources[@]/#/$root/src/}" -o "$out/activity_race" \
  -lfmt -lexpat $(pkg-config --cflags --libs libplist-2.0 icu-uc icu-i18n)
TSAN_OPTIONS="halt_on_error=1 exitcode=66" "$out/activity_race"
