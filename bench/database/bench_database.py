"""Database generation against reading the same files' metadata alone; see run.sh."""
import argparse
import os
import subprocess
import sys

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "common"))
import benchproc as bp  # noqa: E402

parser = argparse.ArgumentParser(description=__doc__)
parser.add_argument("bench", help="the built bench_database")
parser.add_argument("media")
parser.add_argument("package")
parser.add_argument("--runs", type=int, default=bp.DEFAULT_RUNS)
parser.add_argument("--caches", default="cold,warm", help="cold, warm or both")
args = parser.parse_args()

done = {}


def one_pass(mode):
    out = subprocess.run([args.bench, mode, args.media, args.package], capture_output=True, text=True, timeout=1800)
    lines = out.stdout.split()
    if out.returncode != 0 or len(lines) != 2:
        raise bp.BenchError(f"bench_database {mode} failed: {out.stderr.strip()}")
    done[mode] = int(lines[0])
    return float(lines[1])


def main():
    sides = [(mode, lambda m=mode: one_pass(m)) for mode in ("metadata", "floor", "generate")]
    for cache in [m for m in ("warm", "cold") if m in args.caches]:
        caches = bp.Caches(cache == "cold")
        if cache == "warm":
            for _, measure in sides:  # untimed: files and libraries in the cache
                measure()
        print(f"-- one pass per process, each timed in-process, {caches.label} cache", flush=True)
        values, loads = bp.interleaved(sides, args.runs, before=lambda _: caches.prepare())
        print(f"  files read: {done['metadata']}, titles in the database: {done['generate']}")
        if done["generate"] != done["metadata"]:
            print("  NOTE: the database does not hold a title for every file")
        bp.report(f"whole generation against metadata reading alone, {caches.label} cache", "metadata",
                  values["metadata"], "generation", values["generate"], measure="slowdown", target=1.3, loads=loads)
        bp.report(f"without any store work (package, sort, read-ahead) against metadata reading, {caches.label} cache",
                  "metadata", values["metadata"], "no store", values["floor"], measure="slowdown", loads=loads)
        bp.report(f"whole generation against without store work, {caches.label} cache", "no store", values["floor"],
                  "generation", values["generate"], measure="slowdown", loads=loads)


if __name__ == "__main__":
    try:
        main()
    except bp.BenchError as e:
        sys.exit(f"bench_database: {e}")
    except KeyboardInterrupt:
        sys.exit(130)
