#!/usr/bin/env bash
# Builds bench_media, makes 200 small movies with ffmpeg (20 distinct ones, each copied
# ten times) plus the test fixtures (among them a sparse movie over 4 GiB), then
# measures our reader against libavformat on the same files: time per file and the
# ratio, and peak memory on a small and on the big file.
#   usage: bench/media/run.sh [BUILDDIR]     (default: $HALVENA_BUILD_DIR or build/)
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
build=${1:-${HALVENA_BUILD_DIR:-$root/build}}
work=${HALVENA_BENCH_DIR:-${TMPDIR:-/tmp}/halvena-bench-media}

if [ ! -f "$build/build.ninja" ]; then
  cmake -S "$root" -B "$build" -G Ninja -DHALVENA_BUILD_GUI=OFF >/dev/null
fi
cmake --build "$build" -j2 --target bench_media >/dev/null
bench="$build/bench/media/bench_media"

mkdir -p "$work/movies"
"$root/tests/media/make_fixtures.sh" "$work/fixtures"
if [ "$(ls "$work/movies" | wc -l)" -ne 200 ]; then
  rm -f "$work/movies"/*
  for i in $(seq 0 19); do
    meta="$work/movies/meta.txt"
    {
      echo ";FFMETADATA1"; echo "title=Movie $i"; echo "date=20$((10 + i % 10))"; echo "comment=Bench $i"
      for c in 0 1 2 3; do
        printf '[CHAPTER]\nTIMEBASE=1/1000\nSTART=%d\nEND=%d\ntitle=Chapter %d of movie %d\n' $((c * 500)) $((c * 500 + 500)) "$c" "$i"
      done
    } > "$meta"
    ext=(m4v mp4 mov); e=${ext[$((i % 3))]}
    ffmpeg -nostdin -v error -y -f lavfi -i "testsrc=size=64x48:rate=25:duration=2" -f lavfi -i "sine=duration=2" \
      -i "$meta" -map 0 -map 1 -map_metadata 2 -map_chapters 2 -c:v libx264 -preset ultrafast -c:a aac -shortest \
      "$work/movies/base$i.$e"
    for k in $(seq 0 9); do cp "$work/movies/base$i.$e" "$work/movies/movie$((i * 10 + k)).$e"; done
    rm -f "$work/movies/base$i.$e" "$meta"
  done
fi

echo "== time: 200 movies, duration + chapters + metadata"
"$bench" --rounds 5 "$work"/movies/movie*
echo
echo "== peak memory (KiB), one fresh process per reader and file"
"$bench" --memory "$work/fixtures/chapters.m4v" "$work/fixtures/big.m4v"
