#!/usr/bin/env bash
# Makes the first-run demo video resources/ATV Times.m4v: a few seconds of our own
# test pattern with a tone, title metadata and three chapters. The result is
# committed; run this again only to change it.
set -euo pipefail
cd "$(dirname "$0")/.."
meta=$(mktemp)
trap 'rm -f "$meta"' EXIT
cat >"$meta" <<'META'
;FFMETADATA1
title=ATV Times
comment=A short demonstration title
date=2012

[CHAPTER]
TIMEBASE=1/1000
START=0
END=2000
title=Welcome
[CHAPTER]
TIMEBASE=1/1000
START=2000
END=4000
title=Sections and Titles
[CHAPTER]
TIMEBASE=1/1000
START=4000
END=6000
title=Sharing
META
ffmpeg -nostdin -v error -y \
  -f lavfi -i "testsrc2=size=160x90:rate=15:duration=6" \
  -f lavfi -i "sine=frequency=330:duration=6" \
  -i "$meta" -map 0 -map 1 -map_metadata 2 -map_chapters 2 \
  -c:v libx264 -preset veryslow -crf 35 -pix_fmt yuv420p -c:a aac -b:a 24k -shortest \
  -fflags +bitexact "resources/ATV Times.m4v"
ls -l "resources/ATV Times.m4v"
