"""Our movie reader against libavformat on the same files; see run.sh."""
import argparse
import os
import subprocess
import sys

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "common"))
import benchproc as bp  # noqa: E402

parser = argparse.ArgumentParser(description=__doc__)
parser.add_argument("bench", help="the built bench_media")
parser.add_argument("movies", nargs="+")
parser.add_argument("--runs", type=int, default=bp.DEFAULT_RUNS)
parser.add_argument("--caches", default="cold,warm", help="cold, warm or both")
parser.add_argument("--memory", nargs="*", default=[], help="files for the peak-memory table")
args = parser.parse_args()

found = {}


def one_pass(reader):
    out = subprocess.run([args.bench, "--reader", reader, *args.movies], capture_output=True, text=True, timeout=600)
    lines = out.stdout.strip().splitlines()
    if out.returncode != 0 or len(lines) != 2:
        raise bp.BenchError(f"bench_media --reader {reader} failed: {out.stderr.strip()}")
    found[reader] = lines[0]
    return float(lines[1])


def main():
    n = len(args.movies)
    sides = [("libavformat", lambda: one_pass("libavformat")), ("ours", lambda: one_pass("ours"))]
    for mode in [m for m in ("warm", "cold") if m in args.caches]:
        caches = bp.Caches(mode == "cold")
        if mode == "warm":
            for _, measure in sides:  # untimed: files and libraries in the cache
                measure()
        print(f"-- {n} movies, duration + chapters + metadata, one pass per process, {caches.label} cache", flush=True)
        values, loads = bp.interleaved(sides, args.runs, before=lambda _: caches.prepare())
        per_file = {k: [v * 1e6 / n for v in vs] for k, vs in values.items()}
        bp.report(f"{n} movies, {caches.label} cache (both timed in-process)", "libavformat",
                  per_file["libavformat"], "ours", per_file["ours"], measure="time", target=5.0, unit="us/file",
                  loads=loads)
        for reader, what in found.items():
            print(f"  {reader:12} found: {what}")
    if args.memory:
        print("== peak memory (KiB), one fresh process per reader and file", flush=True)
        subprocess.run([args.bench, "--memory", *args.memory], check=True, timeout=600)


if __name__ == "__main__":
    try:
        main()
    except (bp.BenchError, subprocess.CalledProcessError) as e:
        sys.exit(f"bench_media: {e}")
    except KeyboardInterrupt:
        sys.exit(130)
