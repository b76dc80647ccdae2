#!/usr/bin/env bash
# Download client against its anchors, all from one private nginx on 127.0.0.1
# in the same run, printing each measurement and its ratio:
#   - 1 GiB to a file: throughput against `curl -o`          (target >= 0.95x; peak RSS < 64 MiB)
#   - 2,000 files of 4 KiB, one queue, one at a time, against `wget -i` (target >= 0.9x)
#   - a 1 MB/s limit: measured average against the limit     (within 10%); the first second's
#     allowance arrives at once, so a transfer of N seconds reads about N/(N-1) of the limit
# usage: bench/client/run.sh [build-dir]
#   CLIENT_BENCH_BIG_MIB=1024, CLIENT_BENCH_FILES=2000, CLIENT_BENCH_LIMIT_SECONDS=20,
#   CLIENT_BENCH_PARTS="file queue limit"
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
build=${1:-$root/build}
big_mib=${CLIENT_BENCH_BIG_MIB:-1024}
files=${CLIENT_BENCH_FILES:-2000}
limit_seconds=${CLIENT_BENCH_LIMIT_SECONDS:-20}
parts=" ${CLIENT_BENCH_PARTS:-file queue limit} "
want() { [[ $parts == *" $1 "* ]]; }
for tool in nginx curl wget python3; do
  command -v "$tool" >/dev/null || { echo "missing $tool (scripts/install-deps.sh)"; exit 1; }
done
if [ ! -f "$build/CMakeCache.txt" ]; then
  cmake -S "$root" -B "$build" -G Ninja -DHALVENA_BUILD_GUI=OFF -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
fi
cmake --build "$build" -j2 --target bench_client >/dev/null
bench=$build/bench/client/bench_client

work=$(mktemp -d /tmp/halvena-bench-client.XXXXXX)
nginx_pid=
cleanup() {
  [ -n "$nginx_pid" ] && kill "$nginx_pid" 2>/dev/null || true
  wait 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT
chmod 755 "$work"
data=$work/data
mkdir -p "$data/small" "$work/nginx/logs" "$work/out"
want file && head -c $((big_mib << 20)) /dev/urandom >"$data/big.bin"
head -c $((32 << 20)) /dev/urandom >"$data/limit.bin"
if want queue; then
  for i in $(seq -w 1 "$files"); do head -c 4096 /dev/urandom >"$data/small/f$i.bin"; done
fi
chmod -R a+rX "$data"

port=$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])')
user_line=
[ "$(id -u)" -eq 0 ] && user_line="user root;"
cat >"$work/nginx/nginx.conf" <<CONF
$user_line
worker_processes 1;
daemon off;
pid $work/nginx/nginx.pid;
error_log $work/nginx/logs/error.log;
events { worker_connections 256; }
http {
  access_log off;
  sendfile on;
  tcp_nopush on;
  keepalive_requests 1000000;
  default_type application/octet-stream;
  client_body_temp_path $work/nginx/body;
  proxy_temp_path $work/nginx/proxy;
  fastcgi_temp_path $work/nginx/fastcgi;
  uwsgi_temp_path $work/nginx/uwsgi;
  scgi_temp_path $work/nginx/scgi;
  server { listen 127.0.0.1:$port; root $data; }
}
CONF
nginx -p "$work/nginx" -c "$work/nginx/nginx.conf" &
nginx_pid=$!
for _ in $(seq 100); do curl -s -o /dev/null "http://127.0.0.1:$port/limit.bin" && break; sleep 0.1; done
base=http://127.0.0.1:$port
ratio() { python3 -c "print(f'{$1/$2:.3f}')"; }
seconds_of() { awk '/^seconds/ {print $2}'; }

if want file; then
echo "== 1 GiB to a file (${big_mib} MiB)"
best_curl=999999; best_ours=999999; rss=0
for round in 1 2 3; do
  t0=$(date +%s.%N); curl -s -o "$work/out/curl.bin" "$base/big.bin"; t1=$(date +%s.%N)
  c=$(python3 -c "print($t1-$t0)"); rm -f "$work/out/curl.bin"
  result=$("$bench" file "$base/big.bin" "$work/out/ours.bin")
  o=$(echo "$result" | seconds_of); r=$(echo "$result" | awk '/^peak_rss_kib/ {print $2}')
  cmp -s "$data/big.bin" "$work/out/ours.bin" || { echo "downloaded file differs"; exit 1; }
  rm -f "$work/out/ours.bin"
  best_curl=$(python3 -c "print(min($best_curl,$c))"); best_ours=$(python3 -c "print(min($best_ours,$o))")
  rss=$(( r > rss ? r : rss ))
done
echo "curl -o: ${best_curl}s  halvena: ${best_ours}s  throughput ratio: $(ratio "$best_curl" "$best_ours") (target >= 0.95)"
echo "halvena peak RSS: $((rss / 1024)) MiB (target < 64)"
fi

if want queue; then
echo "== $files files of 4 KiB, one at a time"
list=$work/list.txt
ls "$data/small" | sed "s|^|$base/small/|" >"$list"
best_wget=999999; best_ours=999999
for round in 1 2 3; do
  rm -rf "$work/out/w" "$work/out/h"; mkdir -p "$work/out/w" "$work/out/h"
  t0=$(date +%s.%N); wget -q -i "$list" -P "$work/out/w"; t1=$(date +%s.%N)
  w=$(python3 -c "print($t1-$t0)")
  o=$("$bench" queue "$list" "$work/out/h" | seconds_of)
  diff -rq "$data/small" "$work/out/h" >/dev/null || { echo "downloaded files differ"; exit 1; }
  best_wget=$(python3 -c "print(min($best_wget,$w))"); best_ours=$(python3 -c "print(min($best_ours,$o))")
done
echo "wget -i: ${best_wget}s  halvena: ${best_ours}s  ratio: $(ratio "$best_wget" "$best_ours") (target >= 0.9)"
fi

if want limit; then
echo "== 1 MB/s limit (${limit_seconds} s)"
limit=1000000
bytes=$(python3 -c "print(min(32<<20, $limit*$limit_seconds))")
head -c "$bytes" "$data/limit.bin" >"$data/limit_part.bin"; chmod a+r "$data/limit_part.bin"
result=$("$bench" limit "$base/limit_part.bin" "$work/out/limit.bin" "$limit")
o=$(echo "$result" | seconds_of); meter=$(echo "$result" | awk '/^meter_average/ {print $2}')
rate=$(python3 -c "print($bytes/$o)")
echo "whole transfer: $(python3 -c "print(int($rate))") B/s  ratio to the limit: $(ratio "$rate" "$limit") (target 0.9-1.1)"
echo "client's own average (last periods): $meter B/s  ratio: $(ratio "$meter" "$limit")"
fi
