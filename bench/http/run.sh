#!/usr/bin/env bash
# HTTP server benchmark: halvena-tool serve against a private nginx (sendfile on,
# one worker, like our one I/O thread) on 127.0.0.1, same files, same run. Both log
# every request (nginx its default access log, halvena its request lines, to files).
# Prints each measurement and its ratio to nginx:
#   - aggregate throughput, 4 concurrent clients on a 256 MiB file    (target >= 0.9x)
#   - 4 KiB file over keep-alive, wrk -t2 -c32, requests per second   (target >= 0.9x)
#   - the same with 256 connections                                    (target >= 0.85x)
#   - the same download with Digest accounts on, against without      (cost < 10%)
#   - 1000 connections opened at once, each sending one request       (within 2x nginx's time)
#   - a classroom: 32 clients each downloading a 256 MiB file at once: aggregate
#     throughput (target >= 0.9x), small requests meanwhile (each answered within
#     50 ms), server peak memory (< 64 MiB)
#   - peak memory while 8 clients download a 4 GiB (sparse) file      (< 64 MiB)
# usage: bench/http/run.sh [build-dir]
#   HTTP_BENCH_SECONDS=10 (each wrk run), HTTP_BENCH_ROUNDS=4 (downloads per client),
#   HTTP_BENCH_PARTS="throughput small digest concurrent classroom memory" (which measurements)
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
build=${1:-$root/build}
seconds=${HTTP_BENCH_SECONDS:-10}
rounds=${HTTP_BENCH_ROUNDS:-4}
parts=" ${HTTP_BENCH_PARTS:-throughput small digest concurrent classroom memory} "
want() { [[ $parts == *" $1 "* ]]; }

for tool in nginx wrk curl python3; do
  command -v "$tool" >/dev/null || { echo "missing $tool (scripts/install-deps.sh)"; exit 1; }
done
if [ ! -f "$build/CMakeCache.txt" ]; then
  cmake -S "$root" -B "$build" -G Ninja -DHALVENA_BUILD_GUI=OFF -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
fi
cmake --build "$build" -j2 --target halvena-tool >/dev/null 2>&1
halvena_tool=$build/tools/halvena-tool
# A thousand clients at once, each with its descriptor here and its connection there.
ulimit -n 8192 2>/dev/null || true

work=$(mktemp -d /tmp/halvena-bench-http.XXXXXX)
pids=()
cleanup() {
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
  wait 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT
chmod 755 "$work"
data=$work/data
mkdir -p "$data" "$work/nginx/logs" "$work/home"
head -c $((256 << 20)) /dev/urandom >"$data/big.bin"
head -c 4096 /dev/urandom >"$data/small.bin"
truncate -s 4G "$data/huge.bin"
chmod -R a+rX "$data"

free_port() { python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'; }

# ---- nginx ----
nginx_port=$(free_port)
cat >"$work/nginx/nginx.conf" <<CONF
worker_processes 1;
daemon off;
pid $work/nginx/nginx.pid;
error_log $work/nginx/logs/error.log;
worker_rlimit_nofile 20000;
events { worker_connections 4096; }
http {
  access_log $work/nginx/logs/access.log;
  sendfile on;
  tcp_nopush on;
  tcp_nodelay on;
  keepalive_requests 1000000;
  default_type application/octet-stream;
  client_body_temp_path $work/nginx/body;
  proxy_temp_path $work/nginx/proxy;
  fastcgi_temp_path $work/nginx/fastcgi;
  uwsgi_temp_path $work/nginx/uwsgi;
  scgi_temp_path $work/nginx/scgi;
  server { listen 127.0.0.1:$nginx_port; root $data; }
}
CONF
nginx -p "$work/nginx" -c "$work/nginx/nginx.conf" 2>"$work/nginx/logs/stderr" &
pids+=($!)

# ---- halvena ----
export HOME=$work/home XDG_CONFIG_HOME=$work/home/.config XDG_DATA_HOME=$work/home/.local/share
mkdir -p "$XDG_CONFIG_HOME/Halvena" "$XDG_DATA_HOME/Halvena"
set_accounts() {  # on|off: the "enableUsersWhenSharing" setting and one account
  python3 - "$1" <<PY
import plistlib, sys
on = sys.argv[1] == "on"
with open("$XDG_CONFIG_HOME/Halvena/preferences.plist", "wb") as f:
    plistlib.dump({"enableUsersWhenSharing": on, "rootDir": "$data"}, f)
with open("$XDG_DATA_HOME/Halvena/halvena.userdata", "wb") as f:
    plistlib.dump([{"name": "Bench", "userid": "bench", "password": "benchpass"}], f)
PY
}
wait_up() { for _ in $(seq 100); do curl -s -o /dev/null "http://127.0.0.1:$1/small.bin" && return; sleep 0.1; done; echo "server on $1 did not come up"; exit 1; }
halvena_pid=
start_halvena() {
  [ -n "$halvena_pid" ] && { kill "$halvena_pid"; wait "$halvena_pid" 2>/dev/null || true; }
  set_accounts "$1"
  coproc HALVENA { exec "$halvena_tool" --log-file "$work/halvena.log" serve --port 0 --root "$data" --no-announce; }
  halvena_pid=$HALVENA_PID
  pids+=("$halvena_pid")
  read -r line <&"${HALVENA[0]}"
  halvena_port=${line##* }
  wait_up "$halvena_port"
}
start_halvena off

wait_up "$nginx_port"

now() { date +%s.%N; }
ratio() { python3 -c "print(f'{float($1)/float($2):.2f}')"; }
best() { printf '%s\n' "$@" | sort -g | tail -1; }

# Aggregate MB/s of 4 clients each fetching the big file $rounds times.
throughput() {  # url [curl options]
  local url=$1; shift
  local start end clients=() failed=0
  start=$(now)
  for c in 1 2 3 4; do
    ( for r in $(seq "$rounds"); do
        n=$(curl -s -o /dev/null -w '%{size_download}' "$@" "$url")
        [ "$n" = $((256 << 20)) ] || { echo "short download: $n" >&2; exit 1; }
      done ) &
    clients+=($!)
  done
  for c in "${clients[@]}"; do wait "$c" || failed=1; done
  [ $failed = 0 ] || { echo "a client failed" >&2; exit 1; }
  end=$(now)
  python3 -c "print(f'{4 * $rounds * 256 / ($end - $start):.0f}')"
}

requests_per_second() {  # url connections
  wrk -t2 -c"$2" -d"${seconds}s" "$1" | awk '/Requests\/sec/ {print $2}'
}


if want throughput || want digest; then
  echo "== 4 clients, 256 MiB file, $rounds rounds each, best of 3 interleaved runs"
  n_runs=() h_runs=()
  for _ in 1 2 3; do
    n_runs+=("$(throughput "http://127.0.0.1:$nginx_port/big.bin")")
    h_runs+=("$(throughput "http://127.0.0.1:$halvena_port/big.bin")")
  done
  n_tp=$(best "${n_runs[@]}")
  h_tp=$(best "${h_runs[@]}")
  echo "nginx    $n_tp MB/s"
  echo "halvena  $h_tp MB/s   ratio $(ratio "$h_tp" "$n_tp")   (target >= 0.9)"
fi

if want small; then
  for conns in 32 256; do
    target=0.9
    [ "$conns" = 256 ] && target=0.85
    echo "== 4 KiB file, keep-alive, wrk -t2 -c$conns -d${seconds}s, best of 3 interleaved runs"
    n_runs=() h_runs=()
    for _ in 1 2 3; do
      n_runs+=("$(requests_per_second "http://127.0.0.1:$nginx_port/small.bin" "$conns")")
      h_runs+=("$(requests_per_second "http://127.0.0.1:$halvena_port/small.bin" "$conns")")
    done
    n_rps=$(best "${n_runs[@]}")
    h_rps=$(best "${h_runs[@]}")
    echo "nginx    $n_rps req/s"
    echo "halvena  $h_rps req/s   ratio $(ratio "$h_rps" "$n_rps")   (target >= $target)"
  done
fi

if want digest; then
  echo "== Digest accounts on, same download (each transfer answers a challenge first), best of 3"
  d_runs=() p_runs=()
  for _ in 1 2 3; do
    start_halvena on
    d_runs+=("$(throughput "http://127.0.0.1:$halvena_port/big.bin" --digest -u bench:benchpass)")
    start_halvena off
    p_runs+=("$(throughput "http://127.0.0.1:$halvena_port/big.bin")")
  done
  d_tp=$(best "${d_runs[@]}")
  p_tp=$(best "${p_runs[@]}")
  echo "halvena without  $p_tp MB/s"
  echo "halvena Digest   $d_tp MB/s   ratio $(ratio "$d_tp" "$p_tp")   (target >= 0.9)"
fi

if want concurrent; then
echo "== 1000 connections opened at once, each sends one request and reads its answer, best of 3"
concurrent() {  # port
  python3 - "$1" <<'PY'
import socket, sys, time
port = int(sys.argv[1])
start = time.time()
socks = [socket.create_connection(("127.0.0.1", port), timeout=30) for _ in range(1000)]
for s in socks:
    s.sendall(b"GET /small.bin HTTP/1.1\r\nHost: b\r\n\r\n")
ok = 0
for s in socks:
    data = b""
    while b"\r\n\r\n" not in data:
        data += s.recv(65536)
    head, _, body = data.partition(b"\r\n\r\n")
    length = int([l.split(b":")[1] for l in head.split(b"\r\n") if l.lower().startswith(b"content-length")][0])
    while len(body) < length:
        body += s.recv(65536)
    ok += head.startswith(b"HTTP/1.1 200") and len(body) == 4096
print(f"{ok} {time.time() - start:.3f}")
for s in socks:
    s.close()
PY
}
n_times=() h_times=() n_ok=1000 h_ok=1000
for _ in 1 2 3; do
  read -r ok t < <(concurrent "$nginx_port")
  [ "$ok" -lt "$n_ok" ] && n_ok=$ok
  n_times+=("$t")
  read -r ok t < <(concurrent "$halvena_port")
  [ "$ok" -lt "$h_ok" ] && h_ok=$ok
  h_times+=("$t")
done
n_time=$(printf '%s\n' "${n_times[@]}" | sort -g | head -1)
h_time=$(printf '%s\n' "${h_times[@]}" | sort -g | head -1)
echo "nginx    $n_ok/1000 served in ${n_time}s"
echo "halvena  $h_ok/1000 served in ${h_time}s   time $(ratio "$h_time" "$n_time")x nginx's   (target <= 2)"
fi

# Peak resident memory (MiB) of pid, sampled while the flag file exists.
sample_peak_rss() {  # pid flag-file
  local peak=0 rss
  while [ -e "$2" ]; do
    rss=$(awk '/VmRSS/ {print $2}' "/proc/$1/status" 2>/dev/null || echo 0)
    [ "${rss:-0}" -gt "$peak" ] && peak=$rss
    sleep 0.05
  done
  echo $((peak / 1024))
}

if want classroom; then
echo "== a classroom: 32 clients each download the 256 MiB file at once, small requests meanwhile; 3 interleaved runs"
# Prints: aggregate MB/s, slowest and median small-request time (ms), peak RSS (MiB).
classroom() {  # port pid
  local port=$1 pid=$2 start end clients=() failed=0 flag=$work/classroom.running sampler small cpu0 cpu1
  touch "$flag"
  sample_peak_rss "$pid" "$flag" >"$work/classroom.rss" &
  sampler=$!
  cpu0=$(cpu_ticks "$pid")
  start=$(now)
  for _ in $(seq 32); do
    ( n=$(curl -s -o /dev/null -w '%{size_download}' "http://127.0.0.1:$port/big.bin")
      [ "$n" = $((256 << 20)) ] || { echo "short download: $n" >&2; exit 1; } ) &
    clients+=($!)
  done
  # One small request at a time, on a new connection each, until the downloads are done.
  python3 - "$port" "$flag" >"$work/classroom.small" <<'PY' &
import os, socket, sys, time
port, running = int(sys.argv[1]), sys.argv[2]
times = []
time.sleep(0.3)  # the downloads under way
while os.path.exists(running):
    t = time.time()
    s = socket.create_connection(("127.0.0.1", port), timeout=30)
    s.sendall(b"GET /small.bin HTTP/1.1\r\nHost: b\r\nConnection: close\r\n\r\n")
    data = b""
    while d := s.recv(65536):
        data += d
    s.close()
    if data.startswith(b"HTTP/1.1 200") and len(data.partition(b"\r\n\r\n")[2]) == 4096:
        times.append((time.time() - t) * 1000)
    time.sleep(0.1)
times.sort()
print(f"{times[-1]:.1f} {times[len(times) // 2]:.1f}" if times else "none none")
PY
  small=$!
  for c in "${clients[@]}"; do wait "$c" || failed=1; done
  end=$(now)
  cpu1=$(cpu_ticks "$pid")
  rm -f "$flag"
  wait "$small" "$sampler"
  [ $failed = 0 ] || { echo "a client failed" >&2; exit 1; }
  read -r slowest median <"$work/classroom.small"
  echo "$(python3 -c "print(f'{32 * 256 / ($end - $start):.0f} ')") $slowest $median $(cat "$work/classroom.rss") $(((cpu1 - cpu0) * 1000 / $(getconf CLK_TCK)))"
}
# CPU time a process has used so far, user and system, in clock ticks.
cpu_ticks() { awk '{print $14 + $15}' "/proc/$1/stat"; }
nginx_worker=$(pgrep -P "$(cat "$work/nginx/nginx.pid")" nginx | head -1)
n_line="0" h_line="0"
# Throughput: the best run of each; the small requests' slowest and the peak
# memory: the worst of all runs.
n_slow_all=0 h_slow_all=0 n_rss_all=0 h_rss_all=0
for _ in 1 2 3; do
  line=$(classroom "$nginx_port" "$nginx_worker")
  [ "${line%% *}" -gt "${n_line%% *}" ] && n_line=$line
  read -r _ slow _ rss _ <<<"$line"
  n_slow_all=$(best "$n_slow_all" "$slow") n_rss_all=$(best "$n_rss_all" "$rss")
  line=$(classroom "$halvena_port" "$halvena_pid")
  [ "${line%% *}" -gt "${h_line%% *}" ] && h_line=$line
  read -r _ slow _ rss _ <<<"$line"
  h_slow_all=$(best "$h_slow_all" "$slow") h_rss_all=$(best "$h_rss_all" "$rss")
done
read -r n_tp _ n_med _ n_cpu <<<"$n_line"
read -r h_tp _ h_med _ h_cpu <<<"$h_line"
echo "nginx    $n_tp MB/s; small requests slowest $n_slow_all ms (median $n_med); worker peak RSS $n_rss_all MiB; CPU $n_cpu ms"
echo "halvena  $h_tp MB/s   ratio $(ratio "$h_tp" "$n_tp")   (target >= 0.9); CPU $h_cpu ms"
echo "halvena  small requests slowest $h_slow_all ms of all runs (median $h_med)   (target <= 50)"
h_rss=$h_rss_all
echo "halvena  peak RSS $h_rss MiB   (target < 64)"
fi

want memory || exit 0
echo "== memory while 8 clients download the 4 GiB sparse file"
peak_during_download() {  # pid port
  local pid=$1 port=$2 clients=() peak=0 rss running
  for c in $(seq 8); do
    curl -s -o /dev/null "http://127.0.0.1:$port/huge.bin" &
    clients+=($!)
  done
  while :; do
    rss=$(awk '/VmRSS/ {print $2}' "/proc/$pid/status")
    [ "$rss" -gt "$peak" ] && peak=$rss
    running=0
    for c in "${clients[@]}"; do kill -0 "$c" 2>/dev/null && running=1; done
    [ $running = 0 ] && break
    sleep 0.2
  done
  for c in "${clients[@]}"; do wait "$c" || true; done
  echo $((peak / 1024))
}
nginx_worker=$(pgrep -P "$(cat "$work/nginx/nginx.pid")" nginx | head -1)
n_mem=$(peak_during_download "$nginx_worker" "$nginx_port")
h_mem=$(peak_during_download "$halvena_pid" "$halvena_port")
echo "nginx worker  peak RSS $n_mem MiB"
echo "halvena       peak RSS $h_mem MiB   (target < 64)"
