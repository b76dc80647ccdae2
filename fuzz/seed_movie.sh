#!/usr/bin/env bash
# Adds seeds for fuzz_movie to CORPUSDIR: the media fixtures of the tests, made with
# ffmpeg and AtomicParsley, cut down to their box structure so that each seed stays a
# few kilobytes: every box is kept but the media data, of which only the first bytes
# stay (ffmpeg writes the chapter text samples there).
#   usage: seed_movie.sh CORPUSDIR
set -euo pipefail
corpus=${1:?usage: seed_movie.sh CORPUSDIR}
root=$(cd "$(dirname "$0")/.." && pwd)
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
"$root/tests/media/make_fixtures.sh" "$work/fixtures"
python3 - "$work/fixtures" "$corpus" <<'PY'
import os, struct, sys
src, dst = sys.argv[1], sys.argv[2]
for name in sorted(os.listdir(src)):
    if not name.endswith(('.m4v', '.mp4', '.mov')) or name == 'big.m4v':
        continue
    data = open(os.path.join(src, name), 'rb').read()
    out, off = bytearray(), 0
    while off + 8 <= len(data):
        size, kind = struct.unpack('>I4s', data[off:off + 8])
        if size == 1:
            size = struct.unpack('>Q', data[off + 8:off + 16])[0]
        if size < 8 or off + size > len(data):
            out += data[off:off + 4096]
            break
        if kind == b'mdat' and size > 8 + 512:
            out += struct.pack('>I4s', 8 + 512, kind) + data[off + 8:off + 8 + 512]
        else:
            out += data[off:off + size]
        off += size
    open(os.path.join(dst, 'fixture-' + name), 'wb').write(bytes(out[:65536]))
PY
