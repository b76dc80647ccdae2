#!/usr/bin/env bash
# Makes the media fixtures into OUTDIR with ffmpeg and AtomicParsley: small movies
# (tiny pictures, 1-3 seconds) with and without chapters and metadata, in the .m4v,
# .mp4 and .mov forms, a picture of each kind, files that only pretend to be movies,
# damaged movies, and one movie over 4 GiB (sparse, so it costs no disk space).
# Nothing is made again while OUTDIR/.stamp matches this script.
#   usage: make_fixtures.sh OUTDIR
set -euo pipefail
out=${1:?usage: make_fixtures.sh OUTDIR}
stamp=$(sha256sum "$0" | cut -d' ' -f1)
if [ -f "$out/.stamp" ] && [ "$(cat "$out/.stamp")" = "$stamp" ]; then exit 0; fi

work="$out.tmp.$$"
rm -rf "$work"; mkdir -p "$work"
trap 'rm -rf "$work"' EXIT
cd "$work"

ff() { ffmpeg -nostdin -v error -y "$@"; }
video=(-f lavfi -i "testsrc=size=32x24:rate=10:duration=3")
audio=(-f lavfi -i "sine=frequency=440:duration=3")
codecs=(-c:v libx264 -preset ultrafast -c:a aac -shortest -fflags +bitexact)

cat > chapters.ffmeta <<'META'
;FFMETADATA1
title=Chapter Film
comment=Filed under Books
date=2012

[CHAPTER]
TIMEBASE=1/1000
START=0
END=1000
title=Introduction

[CHAPTER]
TIMEBASE=1/1000
START=1000
END=2250
title=Caf\u00e9 – Ωmega
[CHAPTER]
TIMEBASE=1/1000
START=2250
END=3000
title=Closing words
META
# ffmetadata has no escape for non-ASCII; write the UTF-8 bytes themselves.
sed -i 's/Caf\\u00e9/Café/' chapters.ffmeta

cat > one.ffmeta <<'META'
;FFMETADATA1

[CHAPTER]
TIMEBASE=1/1000
START=0
END=2000
title=The only chapter
META

# Chapters as a text track (and a Nero list) with iTunes-style metadata.
ff "${video[@]}" "${audio[@]}" -i chapters.ffmeta -map 0 -map 1 -map_metadata 2 -map_chapters 2 "${codecs[@]}" chapters.m4v
# QuickTime form: metadata as user-data texts.
ff "${video[@]}" "${audio[@]}" -i chapters.ffmeta -map 0 -map 1 -map_metadata 2 -map_chapters 2 "${codecs[@]}" chapters.mov
# Plain MP4: chapters only as a Nero list.
ff "${video[@]}" "${audio[@]}" -i chapters.ffmeta -map 0 -map 1 -map_metadata 2 -map_chapters 2 "${codecs[@]}" chapters.mp4
# Movie box in front of the media data.
ff -i chapters.m4v -map 0:v -map 0:a -c copy -movflags +faststart -fflags +bitexact faststart.m4v
ff -f lavfi -i "testsrc=size=32x24:rate=10:duration=2" -i one.ffmeta -map 0 -map_metadata 1 -map_chapters 1 \
   -c:v libx264 -preset ultrafast -fflags +bitexact onechapter.mp4
ff -f lavfi -i "testsrc=size=32x24:rate=10:duration=1" -map_metadata -1 -c:v libx264 -preset ultrafast \
   -fflags +bitexact plain.mp4

# iTunes items AtomicParsley writes in binary and integer form.
cp plain.mp4 itunes.m4v
AtomicParsley itunes.m4v --overWrite --title "Tagged Title" --album "An Album" --year 2011 --genre "Teaching" \
    --comment "Tagged comment" --tracknum 3/12 --disk 1/2 --stik "TV Show" --TVShowName "A Show" \
    --TVEpisode "E7" --TVEpisodeNum 7 --compilation true --copyright "Makers" --lyrics "Line one" >/dev/null

ff -f lavfi -i "testsrc=size=32x24:rate=1:duration=1" -frames:v 1 picture.png
ff -f lavfi -i "testsrc=size=32x24:rate=1:duration=1" -frames:v 1 picture.jpg
printf 'Just some notes, not a movie.\n' > notes.txt
cp notes.txt text.mov
cp picture.png picture-named.mp4

# Damaged: the movie box cut off (it sits at the end), and cut in its middle.
size=$(stat -c %s chapters.m4v)
head -c $((size / 2)) chapters.m4v > truncated.m4v
head -c 600 faststart.m4v > truncated-moov.m4v

# Chapters only as a Nero list: chapters.mp4 with its chapter text track blanked
# into a "free" box (the reference to it stays, as in files whose track was dropped).
python3 - chapters.mp4 nero.mp4 <<'PY'
import struct, sys
data = bytearray(open(sys.argv[1], 'rb').read())
def boxes(start, end):
    while start + 8 <= end:
        size, kind = struct.unpack('>I4s', data[start:start + 8])
        yield kind, start, size
        start += size
moov = next((o, s) for k, o, s in boxes(0, len(data)) if k == b'moov')
blanked = 0
for kind, off, size in boxes(moov[0] + 8, moov[0] + moov[1]):
    if kind == b'trak' and b'hdlr\0\0\0\0\0\0\0\0text' in data[off:off + size]:
        data[off + 4:off + 8] = b'free'; blanked += 1
assert blanked == 1, blanked
open(sys.argv[2], 'wb').write(data)
PY

# Over 4 GiB: chapters.m4v with its media data box grown to a 64-bit size by a
# sparse gap of 5 GiB after the media bytes; the movie box then lies past 4 GiB and
# every chunk offset stays valid (ffmpeg leaves an 8-byte "free" box for this).
python3 - chapters.m4v big.m4v <<'PY'
import struct, sys
src, dst = sys.argv[1], sys.argv[2]
data = open(src, 'rb').read()
off, boxes = 0, []
while off < len(data):
    size, kind = struct.unpack('>I4s', data[off:off + 8])
    boxes.append((kind, off, size)); off += size
kinds = [b[0] for b in boxes]
assert kinds == [b'ftyp', b'free', b'mdat', b'moov'], kinds
(_, free_off, _), (_, mdat_off, mdat_size), (_, moov_off, moov_size) = boxes[1], boxes[2], boxes[3]
assert mdat_off == free_off + 8
gap = 5 << 30
with open(dst, 'wb') as f:
    f.write(data[:free_off])
    f.write(struct.pack('>I4sQ', 1, b'mdat', 16 + mdat_size - 8 + gap))
    f.write(data[mdat_off + 8:mdat_off + mdat_size])
    f.seek(gap, 1)
    f.write(data[moov_off:moov_off + moov_size])
PY

rm -f ./*.ffmeta
echo "$stamp" > .stamp
cd /
rm -rf "$out"
mv "$work" "$out"
trap - EXIT
