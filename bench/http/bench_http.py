"""HTTP server: halvena-tool serve against a private nginx on 127.0.0.1, same files, same
clients, interleaved runs; see run.sh."""
import argparse
import datetime
import os
import plistlib
import re
import resource
import shutil
import signal
import socket
import statistics
import subprocess
import sys
import tempfile
import threading
import time
import urllib.request

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "common"))
import benchnginx  # noqa: E402
import benchproc as bp  # noqa: E402
import benchtree as bt  # noqa: E402

MIB = 1024 * 1024
ALL = "throughput,small,library,digest,concurrent,classroom,memory"

parser = argparse.ArgumentParser(description=__doc__)
parser.add_argument("tool", help="the built halvena-tool")
parser.add_argument("--runs", type=int, default=bp.DEFAULT_RUNS)
parser.add_argument("--only", default=ALL)
parser.add_argument("--seconds", type=int, default=10, help="length of each wrk run")
parser.add_argument("--rounds", type=int, default=4, help="downloads of the big file per client")
parser.add_argument("--big-mib", type=int, default=256)
parser.add_argument("--classroom", type=int, default=32, help="clients downloading at once in the classroom")
parser.add_argument("--connections", type=int, default=1000, help="connections opened at once")
parser.add_argument("--huge-gib", type=int, default=4, help="size of the sparse file of the memory part")
parser.add_argument("--caches", default="cold,warm", help="for the throughput: cold, warm or both")
parser.add_argument("--library-titles", type=int, default=2000, help="titles of the package shown as a web page")
parser.add_argument("--nginx-workers", default="auto", help="nginx's worker_processes, as its users set it")
args = parser.parse_args()
wanted = args.only.split(",")


def write_random(path, size):
    with open(path, "wb") as f:
        for left in range(size, 0, -8 * MIB):
            f.write(os.urandom(min(left, 8 * MIB)))


class Halvena:
    """One halvena-tool serve over the data folder with its own settings, logging to a
    file as the service does (its log is buffered, as nginx's is configured here)."""

    def __init__(self, scratch, data, name, accounts):
        home = os.path.join(scratch.path, name)
        self.env = bt.home_env(home)
        os.makedirs(os.path.join(self.env["XDG_CONFIG_HOME"], "Halvena"))
        os.makedirs(os.path.join(self.env["XDG_DATA_HOME"], "Halvena"))
        with open(os.path.join(self.env["XDG_CONFIG_HOME"], "Halvena", "preferences.plist"), "wb") as f:
            plistlib.dump({"enableUsersWhenSharing": accounts, "rootDir": data}, f)
        with open(os.path.join(self.env["XDG_DATA_HOME"], "Halvena", "halvena.userdata"), "wb") as f:
            plistlib.dump([{"name": "Bench", "userid": "bench", "password": "benchpass"}], f)
        self.process = scratch.server(subprocess.Popen(
            [args.tool, "--log-file", os.path.join(home, "serve.log"), "serve", "--port", "0", "--root", data,
             "--no-announce"], env=self.env, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True))
        self.port = int(self.process.stdout.readline().split()[-1])
        bp.wait_port(self.port, "halvena-tool serve", self.process)
        self.pid = self.process.pid


def server_cpu_ms(pid, action):
    """action()'s result and the processor time the server spent meanwhile, in ms, every
    thread counted, those that end before it does too (perf stat; /proc figures lose
    the threads that have ended, or count in 10 ms ticks). None for the time without perf."""
    if not shutil.which("perf"):
        return action(), None
    with tempfile.NamedTemporaryFile("r", prefix="halvena-bench-perf.") as out:
        perf = subprocess.Popen(["perf", "stat", "-x", ",", "-e", "task-clock", "-p", str(pid), "-o", out.name],
                                stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        time.sleep(0.3)  # attached
        try:
            result = action()
        finally:
            perf.send_signal(signal.SIGINT)
            perf.wait(timeout=30)
        for line in out.read().splitlines():
            fields = line.split(",")
            if len(fields) > 2 and fields[2] == "task-clock":
                try:
                    return result, float(fields[0])
                except ValueError:
                    break
    return result, None


def nginx_workers(scratch):
    """The worker pids, once the master has started them all (at most 5 s)."""
    with open(os.path.join(scratch.path, "nginx", "nginx.pid")) as f:
        master = f.read().strip()
    want = os.cpu_count() if args.nginx_workers == "auto" else int(args.nginx_workers)
    for _ in range(100):
        out = subprocess.run(["pgrep", "-P", master], capture_output=True, text=True).stdout.split()
        if len(out) >= want:
            return [int(pid) for pid in out]
        time.sleep(0.05)
    raise bp.BenchError(f"nginx started {len(out)} of {want} workers")


def rss_kib(pids):
    """Resident KiB of the server: its processes together (nginx's workers)."""
    total = 0
    for pid in pids:
        try:
            with open(f"/proc/{pid}/status") as f:
                total += next((int(line.split()[1]) for line in f if line.startswith("VmRSS:")), 0)
        except OSError:
            pass
    return total


def cpu_seconds(pids):
    """Processor time the server's processes have used so far, user and system."""
    total = 0
    for pid in pids:
        with open(f"/proc/{pid}/stat") as f:
            fields = f.read().rsplit(")", 1)[1].split()
        total += int(fields[11]) + int(fields[12])
    return total / os.sysconf("SC_CLK_TCK")


class PeakSampler:
    """The highest resident size of the server's processes together, sampled every 50 ms."""

    def __init__(self, pids):
        self.pids, self.peak, self.running = pids, 0, True
        self.thread = threading.Thread(target=self.run, daemon=True)
        self.thread.start()

    def run(self):
        while self.running:
            self.peak = max(self.peak, rss_kib(self.pids))
            time.sleep(0.05)

    def stop(self):
        self.running = False
        self.thread.join()
        return self.peak / 1024


def curl_clients(url, clients, rounds, size, extra=()):
    """Aggregate MB/s of `clients` curl processes at once, each fetching url `rounds` times."""
    failures = []

    def client():
        for _ in range(rounds):
            out = subprocess.run(["curl", "-s", "-o", "/dev/null", "-w", "%{size_download}", *extra, url],
                                 capture_output=True, text=True, timeout=600)
            if out.stdout.strip() != str(size):
                failures.append(out.stdout.strip() or f"exit {out.returncode}")
                return

    threads = [threading.Thread(target=client) for _ in range(clients)]
    start = time.perf_counter()
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    elapsed = time.perf_counter() - start
    if failures:
        raise bp.BenchError(f"short downloads from {url}: {failures[:3]}")
    return clients * rounds * size / 1e6 / elapsed


def wrk(url, connections):
    out = subprocess.run(["wrk", "-t2", f"-c{connections}", f"-d{args.seconds}s", url], capture_output=True,
                         text=True, timeout=args.seconds + 60).stdout
    m = re.search(r"Requests/sec:\s*([\d.]+)", out)
    errors = re.search(r"Non-2xx or 3xx responses: (\d+)|Socket errors: .*", out)
    if not m:
        raise bp.BenchError(f"wrk printed no rate for {url}")
    if errors:
        print(f"  wrk on {url}: {errors.group(0)}", flush=True)
    return float(m.group(1))


def small_request(port):
    """Milliseconds for one 4 KiB request on a new connection; None when it failed."""
    start = time.perf_counter()
    try:
        with socket.create_connection(("127.0.0.1", port), timeout=30) as s:
            s.sendall(b"GET /small.bin HTTP/1.1\r\nHost: b\r\nConnection: close\r\n\r\n")
            data = b""
            while chunk := s.recv(65536):
                data += chunk
    except OSError:
        return None
    ok = data.startswith(b"HTTP/1.1 200") and len(data.partition(b"\r\n\r\n")[2]) == 4096
    return (time.perf_counter() - start) * 1000 if ok else None


def write_library(data, titles):
    """A shared package of `titles` movies in folders of 50, as the package editor writes it."""
    when = datetime.datetime(2024, 1, 1)
    files = [{"fileName": "Databases/Bench.halvena", "fileSize": 123456, "hash": "0" * 64, "title": "Bench.halvena",
              "iOSDatabase": True}]
    for i in range(titles):
        book = i // 50 + 1
        files.append({"fileName": f"Bible/{book:02d} Book {book}/{i:05d} Chapter {i % 50 + 1}.m4v",
                      "fileSize": 12345678 + i, "hash": "ab" * 32, "title": f"Book {book}, chapter {i % 50 + 1}",
                      "fileModificationDate": when, "shouldiOSSync": True})
    os.makedirs(os.path.join(data, "Packages"), exist_ok=True)
    with open(os.path.join(data, "Packages", "Bench.sharingpackage"), "wb") as f:
        plistlib.dump({"name": "Bench", "iOSSmartCopy": "All", "shouldAddiOSDatabaseToPackage": True,
                       "files": files}, f)
    with open(os.path.join(data, "Packages", "PackageSharing.index"), "wb") as f:
        plistlib.dump([{"shouldShare": True, "packageName": "Bench", "lastModified": when}], f)


def page_times(url, count):
    """Milliseconds from the connection made to the first byte of the answer, one request
    at a time on a new connection each, and the size of the last answer. (From curl's
    pretransfer mark instead, a page took less than the server's processor time for it:
    curl may send the request before it sets that mark.)"""
    times, size = [], 0
    for _ in range(count):
        out = subprocess.run(["curl", "-s", "-o", "/dev/null", "-w", "%{time_connect} %{time_starttransfer} "
                              "%{size_download} %{http_code}", url], capture_output=True, text=True, timeout=60)
        sent, first, size, code = out.stdout.split()
        if code != "200":
            raise bp.BenchError(f"{url} answered {code}")
        times.append((float(first) - float(sent)) * 1000)
        size = int(size)
    return times, size


def many_at_once(port, count):
    """Seconds until `count` connections opened at once have each had their answer."""
    start = time.perf_counter()
    socks = [socket.create_connection(("127.0.0.1", port), timeout=30) for _ in range(count)]
    try:
        for s in socks:
            s.sendall(b"GET /small.bin HTTP/1.1\r\nHost: b\r\n\r\n")
        ok = 0
        for s in socks:
            data = b""
            while b"\r\n\r\n" not in data:
                chunk = s.recv(65536)
                if not chunk:
                    break
                data += chunk
            head, _, body = data.partition(b"\r\n\r\n")
            length = [int(v.split(b":")[1]) for v in head.split(b"\r\n") if v.lower().startswith(b"content-length")]
            while length and len(body) < length[0]:
                chunk = s.recv(65536)
                if not chunk:
                    break
                body += chunk
            ok += head.startswith(b"HTTP/1.1 200") and len(body) == 4096
    finally:
        for s in socks:
            s.close()
    if ok != count:
        raise bp.BenchError(f"only {ok} of {count} connections were answered on port {port}")
    return time.perf_counter() - start


def main(scratch):
    data = os.path.join(scratch.path, "data")
    os.makedirs(data)
    os.chmod(scratch.path, 0o755)
    big = args.big_mib * MIB
    write_random(os.path.join(data, "big.bin"), big)
    write_random(os.path.join(data, "small.bin"), 4096)
    with open(os.path.join(data, "huge.bin"), "wb") as f:
        f.truncate(args.huge_gib << 30)
    for d, _, fs in os.walk(scratch.path):
        os.chmod(d, 0o755)
        for name in fs:
            os.chmod(os.path.join(d, name), 0o644)
    ours = Halvena(scratch, data, "halvena", accounts=False)
    nginx_port = benchnginx.start(scratch, data, args.nginx_workers)
    workers = nginx_workers(scratch)
    ports = {"nginx": nginx_port, "halvena": ours.port}
    pids = {"nginx": workers, "halvena": [ours.pid]}
    nginx_name = f"nginx ({len(workers)} worker{'s' if len(workers) != 1 else ''})"

    def url(side, name):
        return f"http://127.0.0.1:{ports[side]}/{name}"

    def pair(measure):
        return [(side, lambda s=side: measure(s)) for side in ("nginx", "halvena")]

    if "throughput" in wanted:
        for mode in [m for m in ("warm", "cold") if m in args.caches]:
            caches = bp.Caches(mode == "cold")
            print(f"-- 4 clients at once, {args.big_mib} MiB file, {args.rounds} downloads each, {caches.label} cache",
                  flush=True)
            values, loads = bp.interleaved(pair(lambda s: curl_clients(url(s, "big.bin"), 4, args.rounds, big)),
                                           args.runs, before=lambda _: caches.prepare())
            bp.report(f"aggregate throughput, 4 clients on a {args.big_mib} MiB file, {caches.label} cache (curl)",
                      nginx_name, values["nginx"], "halvena", values["halvena"], measure="rate", target=0.9,
                      unit="MB/s", loads=loads)

    if "small" in wanted:
        for connections, target in ((32, 1.0), (256, 0.85)):
            print(f"-- 4 KiB file, keep-alive, wrk -t2 -c{connections} -d{args.seconds}s, warm cache", flush=True)
            values, loads = bp.interleaved(pair(lambda s, c=connections: wrk(url(s, "small.bin"), c)), args.runs)
            bp.report(f"4 KiB requests, {connections} keep-alive connections (wrk), warm cache", nginx_name,
                      values["nginx"], "halvena", values["halvena"], measure="rate", target=target, unit="req/s",
                      loads=loads)

    if "library" in wanted:
        print(f"-- the web page of a package of {args.library_titles} titles, keep-alive, wrk -t2 -c32 "
              f"-d{args.seconds}s; nginx serves the same page as a file", flush=True)
        write_library(data, args.library_titles)
        page = url("halvena", "library/Bench/")
        # The first production is what a person opening the page meets: each on a server
        # started for it, that has read and made nothing yet. Beside the time to the first
        # byte (which the machine's load stretches), the processor time the server spent.
        firsts, first_cpu, loads = [], [], []
        for i in range(args.runs):
            fresh = Halvena(scratch, data, f"halvena-page{i}", accounts=False)
            loads.append(bp.loadavg()[0])
            (times, size), cpu = server_cpu_ms(
                fresh.pid, lambda: page_times(f"http://127.0.0.1:{fresh.port}/library/Bench/", 1))
            first_cpu.append(cpu)
            firsts.append(times[0])
            fresh.process.terminate()
            fresh.process.wait(timeout=10)
        page_times(page, 1)
        with urllib.request.urlopen(page) as r, open(os.path.join(data, "library-page.html"), "wb") as f:
            f.write(r.read())
        os.chmod(os.path.join(data, "library-page.html"), 0o644)
        # The package changed while the server runs: read and made again, every request.
        package = os.path.join(data, "Packages", "Bench.sharingpackage")
        changed, changed_cpu = [], []
        for i in range(20):
            os.utime(package, (1700000000 + i, 1700000000 + i))
            (times, _), cpu = server_cpu_ms(ours.pid, lambda: page_times(page, 1))
            changed_cpu.append(cpu)
            changed.extend(times)
        time.sleep(3)  # a page is kept once its package's change time is behind the clock
        page_times(page, 1)
        again, _ = page_times(page, 20)
        print(f"  page of {size} bytes ({size / 1000:.0f} kB)   target < 400 kB  "
              f"{'met' if size < 400 * 1000 else 'NOT MET'}")
        def cpu_text(values):
            return bp.fmt(values, "ms") if None not in values else "not measured (no perf)"
        print(f"  first request, new server: to first byte {bp.fmt(firsts, 'ms')}")
        print(f"      server processor time {cpu_text(first_cpu)}")
        print(f"  package changed: to first byte {bp.fmt(changed, 'ms')}")
        print(f"      server processor time {cpu_text(changed_cpu)}")
        print(f"  kept page: to first byte {bp.fmt(again, 'ms')}")
        met = (statistics.median(firsts) < 20 and statistics.median(changed) < 20 and
               (None in first_cpu or max(first_cpu) < 20))
        print(f"  target < 20 ms to the first byte (median, first and changed) and of processor time "
              f"(max, first): {'met' if met else 'NOT MET'}   load {min(loads):.2f}-{max(loads):.2f}")
        in_process = os.path.join(os.path.dirname(os.path.dirname(os.path.abspath(args.tool))), "bench", "http",
                                  "bench_web_page")
        if os.path.exists(in_process):
            out = subprocess.run([in_process, data, package, "20"], capture_output=True, text=True, timeout=120,
                                 env=ours.env, check=True).stdout.split("\n")
            for kind in ("first", "changed", "kept"):
                cpu = [float(line.split()[1]) for line in out if line.startswith(kind + " ")]
                print(f"  in-process ({kind}): processor time {bp.fmt(cpu, 'ms')}")
        sides = [("nginx", lambda: wrk(url("nginx", "library-page.html"), 32)),
                 ("halvena", lambda: wrk(page, 32))]
        values, loads = bp.interleaved(sides, args.runs)
        bp.report(f"web page of a {args.library_titles}-title package (wrk, 32 connections), nginx from a file",
                  nginx_name, values["nginx"], "halvena", values["halvena"], measure="rate", target=0.5,
                  unit="req/s", loads=loads)

    if "digest" in wanted:
        digest = Halvena(scratch, data, "halvena-digest", accounts=True)
        print("-- the throughput download with Digest accounts on, against without", flush=True)
        sides = [("without", lambda: curl_clients(url("halvena", "big.bin"), 4, args.rounds, big)),
                 ("Digest", lambda: curl_clients(f"http://127.0.0.1:{digest.port}/big.bin", 4, args.rounds, big,
                                                 ("--digest", "-u", "bench:benchpass")))]
        values, loads = bp.interleaved(sides, args.runs)
        bp.report("halvena with Digest accounts against without (each transfer answers a challenge first)",
                  "without", values["without"], "Digest", values["Digest"], measure="rate", target=0.9,
                  unit="MB/s", loads=loads)
        digest.process.terminate()
        digest.process.wait(timeout=10)

    if "concurrent" in wanted:
        print(f"-- {args.connections} connections opened at once, one request each, warm cache", flush=True)
        values, loads = bp.interleaved(pair(lambda s: many_at_once(ports[s], args.connections)), args.runs)
        bp.report(f"{args.connections} connections at once, each one request", nginx_name, values["nginx"], "halvena",
                  values["halvena"], measure="slowdown", target=2.0, loads=loads)

    if "classroom" in wanted:
        print(f"-- a classroom: {args.classroom} clients each download the {args.big_mib} MiB file at once, "
              "one small request at a time meanwhile, warm cache", flush=True)
        extra = {side: {"slow": [], "rss": [], "cpu": []} for side in ports}

        def classroom(side):
            sampler = PeakSampler(pids[side])
            cpu0 = cpu_seconds(pids[side])
            done = threading.Event()
            times = []

            def prober():
                done.wait(0.3)  # the downloads under way
                while True:  # at least one, even when the downloads were quicker
                    t = small_request(ports[side])
                    times.append(float("inf") if t is None else t)
                    if done.wait(0.1):
                        break
            probe = threading.Thread(target=prober)
            probe.start()
            try:
                rate = curl_clients(url(side, "big.bin"), args.classroom, 1, big)
            finally:
                done.set()
                probe.join()
                extra[side]["rss"].append(sampler.stop())
            extra[side]["cpu"].append(cpu_seconds(pids[side]) - cpu0)
            extra[side]["slow"].append(max(times))
            return rate
        values, loads = bp.interleaved(pair(classroom), args.runs)
        bp.report(f"classroom: aggregate throughput of {args.classroom} clients at once", nginx_name, values["nginx"],
                  "halvena", values["halvena"], measure="rate", target=0.9, unit="MB/s", loads=loads)
        for side in ports:
            e = extra[side]
            print(f"  {side:8} slowest small request of each run: {', '.join(f'{v:.1f}' for v in e['slow'])} ms; "
                  f"CPU {bp.fmt(e['cpu'], 's')}; peak RSS max {max(e['rss']):.1f} MiB")
        worst = max(extra["halvena"]["slow"])
        print(f"  halvena slowest small request of all runs {worst:.1f} ms   target <= 50 ms  "
              f"{'met' if worst <= 50 else 'NOT MET'}")
        bp.single("classroom: peak RSS of the server", "halvena", extra["halvena"]["rss"], "MiB", target=64)

    if "memory" in wanted:
        print(f"-- peak memory while 8 clients download the {args.huge_gib} GiB sparse file", flush=True)
        size = args.huge_gib << 30

        def peak(side):
            sampler = PeakSampler(pids[side])
            try:
                curl_clients(url(side, "huge.bin"), 8, 1, size)
            finally:
                mib = sampler.stop()
            return mib
        values, _ = bp.interleaved(pair(peak), args.runs)
        bp.single("peak RSS of the nginx workers together", nginx_name, values["nginx"], "MiB")
        bp.single("peak RSS of the server", "halvena", values["halvena"], "MiB", target=64)


if __name__ == "__main__":
    for program in ("nginx", "wrk", "curl", "pgrep", "/usr/bin/time"):
        if not shutil.which(program):
            sys.exit(f"{program} is missing (scripts/install-deps.sh)")
    # A thousand clients at once, each with its descriptor here and its connection there;
    # the servers started below inherit the limit.
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    want = 8192 if hard == resource.RLIM_INFINITY else min(8192, hard)
    resource.setrlimit(resource.RLIMIT_NOFILE, (max(soft, want), hard))
    try:
        with bp.Scratch("http") as scratch:
            print(f"scratch folder {scratch.path}; {args.runs} runs of each side, interleaved", flush=True)
            main(scratch)
    except (bp.BenchError, RuntimeError, subprocess.TimeoutExpired) as e:
        sys.exit(f"bench_http: {e}")
    except KeyboardInterrupt:
        sys.exit(130)
