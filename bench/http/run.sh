#!/usr/bin/env bash
# HTTP server: halvena-tool serve against a private nginx as its users run it (a worker
# per processor, as Debian's worker_processes auto; sendfile on; access log buffered with
# buffer=64k flush=1s, as our server buffers its log) on 127.0.0.1, same files, same
# clients, interleaved runs, medians:
#   - aggregate throughput, 4 curl clients on a 256 MiB file, cold and warm (target >= 0.9x)
#   - 4 KiB file over keep-alive, wrk -t2 -c32, requests per second          (target >= 1.0x)
#   - the same with 256 connections                                           (target >= 0.85x)
#   - the web page of a 2000-title package, wrk -t2 -c32, against nginx serving that page
#     as a file (target >= 0.5x); its size (< 400 KB) and time to first byte (< 20 ms)
#   - the throughput download with Digest accounts on, against without        (target >= 0.9x)
#   - 1000 connections opened at once, each sending one request          (within 2x nginx's time)
#   - a classroom: 32 clients each downloading the 256 MiB file at once: aggregate
#     throughput (target >= 0.9x), small requests meanwhile (each within 50 ms),
#     server peak memory (< 64 MiB)
#   - peak memory while 8 clients download a 4 GiB (sparse) file              (< 64 MiB)
# Needs about 300 MB free in $TMPDIR (or /tmp).
# Usage: bench/http/run.sh [build dir] [options of bench_http.py: --runs N --seconds N (each wrk run)
#        --rounds N (downloads per client) --only throughput,small,library,digest,concurrent,classroom,memory
#        --big-mib N --library-titles N --classroom N --connections N --huge-gib N --caches cold,warm --nginx-workers N|auto]
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
build=$(realpath -m "${1:-$here/../../build}")
[ $# -gt 0 ] && shift
tool=$build/tools/halvena-tool
[ -x "$tool" ] || { echo "$tool is missing: build it first (scripts/build.sh)" >&2; exit 1; }
. "$here/../common/checkbuild.sh"
check_build_type "$build"
# bench_http.py stops both servers and removes its scratch folder itself, on failure and Ctrl-C too.
python3 "$here/bench_http.py" "$tool" "$@"
