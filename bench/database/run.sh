#!/usr/bin/env bash
# Database generation against metadata reading on 1,000 short movies.
#   bench/database/run.sh [BUILD_DIR]
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
build=${1:-$root/build}
cmake --build "$build" --target bench_database halvena-tool >/dev/null
home=$(mktemp -d); trap 'rm -rf "$home"' EXIT
export HOME="$home" XDG_CONFIG_HOME="$home/.config" XDG_DATA_HOME="$home/.local/share"
mkdir -p "$home/.config/Halvena" "$home/Halvena/Media/Library" "$home/Halvena/Packages" "$home/Halvena/Databases"
cat >"$home/.config/Halvena/preferences.plist" <<'PL'
<?xml version="1.0" encoding="UTF-8"?>
<plist version="1.0"><dict><key>addiOSDatabaseToPackage</key><false/></dict></plist>
PL
meta="$home/meta.ffmeta"
printf ';FFMETADATA1\ntitle=Benchmark Title\ndate=2012\n\n[CHAPTER]\nTIMEBASE=1/1000\nSTART=0\nEND=500\ntitle=A\n[CHAPTER]\nTIMEBASE=1/1000\nSTART=500\nEND=1000\ntitle=B\n' >"$meta"
for i in $(seq 0 9); do
  ffmpeg -nostdin -v error -y -f lavfi -i "testsrc=size=32x24:rate=10:duration=1" -f lavfi -i "sine=duration=1" \
    -i "$meta" -map 0 -map 1 -map_metadata 2 -map_chapters 2 -c:v libx264 -preset ultrafast -c:a aac -shortest \
    -metadata title="Title $i" "$home/seed$i.m4v"
done
{
  echo '<?xml version="1.0" encoding="UTF-8"?><plist version="1.0"><dict><key>files</key><array>'
  for i in $(seq -w 0 999); do
    cp "$home/seed${i: -1}.m4v" "$home/Halvena/Media/Library/t$i.m4v"
    echo "<dict><key>fileName</key><string>Library/t$i.m4v</string></dict>"
  done
  echo '</array></dict></plist>'
} >"$home/Halvena/Packages/Library.sharingpackage"
${BENCH_WRAPPER:-} "$build/bench/database/bench_database" "$home/Halvena/Media" Library
