#!/usr/bin/env bash
# Database generation against reading the same files' metadata and chapters alone
# on 1,000 short movies (ten encodes, remuxed with a title of their own each, so no
# two files are alike), each pass in a process of its own and timed in-process,
# interleaved runs, cold and warm page cache (target: generation <= 1.3x the reading).
# Usage: bench/database/run.sh [build dir] [movies] [options of bench_database.py: --runs N --caches cold,warm]
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
build=$(realpath -m "${1:-$root/build}")
count=${2:-1000}
[ $# -gt 0 ] && shift
[ $# -gt 0 ] && shift
bench=$build/bench/database/bench_database
[ -x "$bench" ] || {
  echo "$bench is missing: build it first (scripts/build.sh, or cmake --build $build --target bench_database)" >&2; exit 1; }
. "$root/bench/common/checkbuild.sh"
check_build_type "$build"
home=$(mktemp -d "${TMPDIR:-/tmp}/halvena-bench-database.XXXXXX"); trap 'rm -rf "$home"' EXIT
export HOME="$home" XDG_CONFIG_HOME="$home/.config" XDG_DATA_HOME="$home/.local/share" XDG_STATE_HOME="$home/.local/state"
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
  for n in $(seq 0 $((count - 1))); do
    i=$(printf '%04d' "$n")
    ffmpeg -nostdin -v error -y -i "$home/seed$((n % 10)).m4v" -map 0:v -map 0:a -c copy -metadata title="Title $i" \
      "$home/Halvena/Media/Library/t$i.m4v"
    echo "<dict><key>fileName</key><string>Library/t$i.m4v</string></dict>"
  done
  echo '</array></dict></plist>'
} >"$home/Halvena/Packages/Library.sharingpackage"
rm -f "$home"/seed*.m4v
${BENCH_WRAPPER:-} python3 "$(dirname "$0")/bench_database.py" "$bench" "$home/Halvena/Media" Library "$@"
