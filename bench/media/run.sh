#!/usr/bin/env bash
# Our movie reader against libavformat on a library's mix: 200 short clips (20 encodes,
# each remuxed ten times with its own title and comment, so no two files are alike) and
# five 45-minute lectures with chapters (one encode at a tiny picture size, remuxed: a
# long movie's sample tables are what a reader must get through), plus the test fixtures
# (among them a sparse movie over 4 GiB). Time per file of each reader (one pass per
# process, timed in-process on both sides, interleaved runs, cold and warm page cache)
# and the ratio (target >= 5x), then peak memory on a small, a lecture and the big file.
# Usage: bench/media/run.sh [build dir] [options of bench_media.py: --runs N --caches cold,warm]
#   MEDIA_BENCH_LECTURES=5, MEDIA_BENCH_LECTURE_MINUTES=45 (0 lectures: clips only)
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
build=$(realpath -m "${1:-${HALVENA_BUILD_DIR:-$root/build}}")
[ $# -gt 0 ] && shift
bench=$build/bench/media/bench_media
[ -x "$bench" ] || {
  echo "$bench is missing: build it first (scripts/build.sh, or cmake --build $build --target bench_media; needs libavformat-dev)" >&2
  exit 1
}
. "$root/bench/common/checkbuild.sh"
check_build_type "$build"
work=$(mktemp -d "${TMPDIR:-/tmp}/halvena-bench-media.XXXXXX")
trap 'rm -rf "$work"' EXIT
mkdir -p "$work/movies"
"$root/tests/media/make_fixtures.sh" "$work/fixtures" >/dev/null
for i in $(seq 0 19); do
  meta="$work/meta.txt"
  {
    echo ";FFMETADATA1"; echo "title=Movie $i"; echo "date=20$((10 + i % 10))"; echo "comment=Bench $i"
    for c in 0 1 2 3; do
      printf '[CHAPTER]\nTIMEBASE=1/1000\nSTART=%d\nEND=%d\ntitle=Chapter %d of movie %d\n' $((c * 500)) $((c * 500 + 500)) "$c" "$i"
    done
  } >"$meta"
  ext=(m4v mp4 mov); e=${ext[$((i % 3))]}
  ffmpeg -nostdin -v error -y -f lavfi -i "testsrc=size=64x48:rate=25:duration=2" -f lavfi -i "sine=duration=2" \
    -i "$meta" -map 0 -map 1 -map_metadata 2 -map_chapters 2 -c:v libx264 -preset ultrafast -c:a aac -shortest \
    "$work/base$i.$e"
  for k in $(seq 0 9); do
    ffmpeg -nostdin -v error -y -i "$work/base$i.$e" -map 0:v -map 0:a -c copy -metadata title="Movie $i take $k" \
      -metadata comment="Bench $i/$k" "$work/movies/movie$((i * 10 + k)).$e"
  done
  rm -f "$work/base$i.$e" "$meta"
done
lectures=${MEDIA_BENCH_LECTURES:-5}
minutes=${MEDIA_BENCH_LECTURE_MINUTES:-45}
memory=("$work/fixtures/chapters.m4v" "$work/fixtures/big.m4v")
if [ "$lectures" -gt 0 ]; then
  seconds=$((minutes * 60))
  {
    echo ";FFMETADATA1"; echo "title=Lecture"; echo "date=2024"
    for c in $(seq 0 11); do
      printf '[CHAPTER]\nTIMEBASE=1/1000\nSTART=%d\nEND=%d\ntitle=Section %d\n' \
        $((c * seconds * 1000 / 12)) $(((c + 1) * seconds * 1000 / 12)) "$c"
    done
  } >"$work/lecture.txt"
  ffmpeg -nostdin -v error -y -f lavfi -i "testsrc=size=32x24:rate=25:duration=$seconds" \
    -f lavfi -i "sine=duration=$seconds" -i "$work/lecture.txt" -map 0 -map 1 -map_metadata 2 -map_chapters 2 \
    -c:v libx264 -preset ultrafast -c:a aac -b:a 32k -shortest "$work/lecture.m4v"
  for k in $(seq 1 "$lectures"); do
    ffmpeg -nostdin -v error -y -i "$work/lecture.m4v" -map 0:v -map 0:a -c copy -metadata title="Lecture $k" \
      "$work/movies/lecture$k.m4v"
  done
  rm -f "$work/lecture.m4v" "$work/lecture.txt"
  memory=("$work/fixtures/chapters.m4v" "$work/movies/lecture1.m4v" "$work/fixtures/big.m4v")
fi
python3 "$(dirname "$0")/bench_media.py" "$bench" "$work"/movies/* --memory "${memory[@]}" "$@"
