"""What every benchmark measures the same way: interleaved runs, medians, cold caches.

Both sides of a comparison go through the same helpers here, so that neither is
timed differently, run at a quieter moment or read from a warmer cache than the
other. Used as a module by the Python benchmarks, and from shell scripts as

    python3 bench/common/benchproc.py compare --label L --anchor NAME CMD --ours NAME CMD [...]

(see `compare --help`): each CMD runs under `bash -c`, so exported shell functions work.
"""
import argparse
import os
import shutil
import signal
import socket
import statistics
import subprocess
import sys
import tempfile
import time

DEFAULT_RUNS = 5


class BenchError(Exception):
    """A measured command failed: the figures of that benchmark are void."""


def timed(cmd, env=None, cwd=None, timeout=3600, output=False):
    """Seconds of wall time and peak RSS (KiB) of one run of cmd as a whole process.

    The peak comes from GNU time, not from wait4: Linux carries a process's peak across
    exec, so a child forked from this (large) Python process would report our own size.
    Every side of every comparison is timed through here, wrapper included. With
    output=True the command's standard output comes back as a third value.
    """
    with tempfile.NamedTemporaryFile("r", prefix="halvena-bench-time.") as peak:
        start = time.perf_counter()
        try:
            result = subprocess.run(["/usr/bin/time", "-f", "%M", "-o", peak.name, *cmd], env=env, cwd=cwd,
                                    stdout=subprocess.PIPE if output else subprocess.DEVNULL,
                                    stderr=subprocess.PIPE, timeout=timeout)
        except subprocess.TimeoutExpired:
            raise BenchError(f"still running after {timeout} s, stopped: {' '.join(cmd)}") from None
        elapsed = time.perf_counter() - start
        if result.returncode != 0:
            tail = result.stderr.decode(errors="replace").strip().splitlines()[-3:]
            raise BenchError(f"failed ({result.returncode}): {' '.join(cmd)}\n  " + "\n  ".join(tail))
        kib = int(peak.read().split()[-1])
        return (elapsed, kib, result.stdout.decode()) if output else (elapsed, kib)


def settle():
    """Not timed: earlier writes must not be flushed inside the next measurement."""
    subprocess.run(["sync"], check=True)


def drop_caches():
    """Empties the page cache (after writing back what is dirty); False when not permitted."""
    settle()
    try:
        with open("/proc/sys/vm/drop_caches", "w") as f:
            f.write("3\n")
        return True
    except OSError:
        return False


class Caches:
    """Cold or warm page cache before each measured run.

    Cold is asked for and refused (not root, a read-only /proc): says so once, loudly,
    and the figures are labelled warm, because that is what they then are.
    """

    def __init__(self, cold):
        self.cold = bool(cold) and drop_caches()
        self.refused = bool(cold) and not self.cold
        if self.refused:
            print("NOTE: dropping the page cache is not permitted here (echo 3 > /proc/sys/vm/drop_caches "
                  "needs root); the runs asked for cold are WARM and labelled so.", flush=True)

    @property
    def label(self):
        return "cold" if self.cold else "warm"

    def prepare(self):
        """Untimed, right before a measured run."""
        if self.cold:
            drop_caches()
        else:
            settle()


def loadavg():
    return os.getloadavg()


def interleaved(sides, runs=DEFAULT_RUNS, before=None, after=None, progress=True):
    """Runs each side `runs` times, alternating the order (A B, B A, ...).

    sides: list of (name, measure) where measure() returns one number. before(name) and
    after(name, value) run untimed around each measurement (clearing a target, dropping
    the cache, checking the result). Returns {name: [values]} and the 1-minute load
    averages seen at the start of each run.
    """
    values = {name: [] for name, _ in sides}
    loads = []
    for r in range(runs):
        order = sides if r % 2 == 0 else list(reversed(sides))
        for name, measure in order:
            if before:
                before(name)
            loads.append(loadavg()[0])
            value = measure()
            values[name].append(value)
            if after:
                after(name, value)
        if progress:
            print(f"  run {r + 1}/{runs}: " + ", ".join(f"{n} {values[n][-1]:.4g}" for n, _ in sides), flush=True)
    return values, loads


def spread(values):
    """(median, min, max)."""
    return statistics.median(values), min(values), max(values)


def fmt(values, unit):
    med, lo, hi = spread(values)
    return f"median {med:.4g} {unit}  (min {lo:.4g}, max {hi:.4g}, {len(values)} runs)"


def report(label, anchor, anchor_values, ours, ours_values, measure="time", target=None, unit="s", loads=None):
    """Prints both sides and the ratio with its spread, the target beside it, and the load.

    measure "time": values are durations; the ratio is our speed against the anchor's
        (anchor time / our time), the target a floor.
    measure "rate": values are rates (MB/s, req/s); ratio ours / anchor, target a floor.
    measure "slowdown": ratio ours / anchor (durations, or sizes), the target a ceiling.
    The ratio's median is that of the medians; min and max come from the run pairs.
    Returns True when the target is met (or there is none).
    """
    pairs = list(zip(anchor_values, ours_values))
    if measure == "time":
        per_run = [a / o for a, o in pairs]
        ratio = statistics.median(anchor_values) / statistics.median(ours_values)
        sense, what = ">=", f"{anchor} time / {ours} time (speed against {anchor})"
    elif measure == "rate":
        per_run = [o / a for a, o in pairs]
        ratio = statistics.median(ours_values) / statistics.median(anchor_values)
        sense, what = ">=", f"{ours} / {anchor}"
    elif measure == "slowdown":
        per_run = [o / a for a, o in pairs]
        ratio = statistics.median(ours_values) / statistics.median(anchor_values)
        sense, what = "<=", f"{ours} time / {anchor} time" if unit == "s" else f"{ours} / {anchor}"
    else:
        raise ValueError(measure)
    width = max(len(anchor), len(ours))
    print(f"== {label}")
    print(f"  {anchor:<{width}}  {fmt(anchor_values, unit)}")
    print(f"  {ours:<{width}}  {fmt(ours_values, unit)}")
    met = True
    verdict = ""
    if target is not None:
        met = ratio >= target if sense == ">=" else ratio <= target
        verdict = f"   target {sense} {target:g}  {'met' if met else 'NOT MET'}"
    line = f"  ratio {what}: median {ratio:.3f} (min {min(per_run):.3f}, max {max(per_run):.3f}){verdict}"
    print(line)
    now = loadavg()
    during = f"{min(loads):.2f}-{max(loads):.2f} during the runs, " if loads else ""
    print(f"  load average (1 min): {during}now {now[0]:.2f} {now[1]:.2f} {now[2]:.2f} on {os.cpu_count()} cpus",
          flush=True)
    return met


def single(label, name, values, unit, target=None, sense="<="):
    """One side alone (peak memory, a rate against a fixed limit) with its spread and target.

    A ceiling (peak memory) holds only when every run kept under it: judged on the highest.
    """
    verdict = ""
    if target is not None:
        if sense == "<=":
            met, judged = max(values) <= target, "highest run"
        else:
            met, judged = statistics.median(values) >= target, "median"
        verdict = f"   target {sense} {target:g} {unit} ({judged})  {'met' if met else 'NOT MET'}"
    print(f"== {label}\n  {name}  {fmt(values, unit)}{verdict}", flush=True)


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def wait_port(port, what, process, tries=200):
    """Until something listens on the loopback port (at most tries x 50 ms)."""
    for _ in range(tries):
        if process.poll() is not None:
            raise BenchError(f"{what} exited ({process.returncode})")
        try:
            socket.create_connection(("127.0.0.1", port), timeout=1).close()
            return
        except OSError:
            time.sleep(0.05)
    raise BenchError(f"{what} did not listen on {port}")


class Scratch:
    """A private folder in $TMPDIR removed on exit, on failure and on Ctrl-C; stops the
    servers registered with it first."""

    def __init__(self, name):
        self.path = tempfile.mkdtemp(prefix=f"halvena-bench-{name}.")
        self.servers = []

    def __enter__(self):
        # A TERM (the terminal closing, timeout(1)) takes the same way out as Ctrl-C.
        signal.signal(signal.SIGTERM, lambda *_: sys.exit(143))
        return self

    def server(self, popen):
        self.servers.append(popen)
        return popen

    def stop_servers(self):
        for p in reversed(self.servers):
            if p.poll() is None:
                p.terminate()
        for p in reversed(self.servers):
            try:
                p.wait(timeout=10)
            except subprocess.TimeoutExpired:
                p.kill()
                p.wait()
        self.servers = []

    def __exit__(self, *exc):
        self.stop_servers()
        shutil.rmtree(self.path, ignore_errors=True)
        return False


def _compare_cli(argv):
    parser = argparse.ArgumentParser(prog="benchproc.py compare",
                                     description="Interleaved runs of two shell commands and their ratio.")
    parser.add_argument("--label", required=True)
    parser.add_argument("--anchor", nargs=2, metavar=("NAME", "CMD"), required=True)
    parser.add_argument("--ours", nargs=2, metavar=("NAME", "CMD"), required=True)
    parser.add_argument("--runs", type=int, default=DEFAULT_RUNS)
    parser.add_argument("--value", choices=("process", "stdout"), default="process",
                        help="process: wall time of the command as a whole process; "
                             "stdout: the number on the last line the command prints")
    parser.add_argument("--measure", choices=("time", "rate", "slowdown"), default="time")
    parser.add_argument("--unit", default="s")
    parser.add_argument("--target", type=float)
    parser.add_argument("--before", help="untimed shell command before each run; $BENCH_SIDE names the side")
    parser.add_argument("--cold", action="store_true", help="drop the page cache before each run")
    args = parser.parse_args(argv)
    caches = Caches(args.cold)
    names = {args.anchor[0]: args.anchor[1], args.ours[0]: args.ours[1]}

    def before(name):
        if args.before:
            subprocess.run(["bash", "-c", args.before], env=dict(os.environ, BENCH_SIDE=name), check=True)
        caches.prepare()

    def measure_of(name):
        cmd = ["bash", "-c", names[name]]
        if args.value == "process":
            return lambda: timed(cmd)[0]

        def number():
            out = subprocess.run(cmd, stdout=subprocess.PIPE, text=True)
            lines = out.stdout.strip().splitlines()
            if out.returncode != 0 or not lines:
                raise BenchError(f"failed ({out.returncode}): {names[name]}")
            return float(lines[-1].split()[0])
        return number

    sides = [(n, measure_of(n)) for n in names]
    label = args.label + (f", {caches.label} cache" if args.cold else "")
    values, loads = interleaved(sides, args.runs, before=before)
    met = report(label, args.anchor[0], values[args.anchor[0]], args.ours[0], values[args.ours[0]],
                 measure=args.measure, target=args.target, unit=args.unit, loads=loads)
    # A missed target is a finding, not a failure of the bench.
    return 0


if __name__ == "__main__":
    if len(sys.argv) < 2 or sys.argv[1] != "compare":
        sys.exit("usage: benchproc.py compare --help")
    try:
        sys.exit(_compare_cli(sys.argv[2:]))
    except BenchError as e:
        sys.exit(str(e))
