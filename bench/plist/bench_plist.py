"""Property-list reading at N and 4N against Python's plistlib; see run.sh."""
import argparse
import os
import plistlib
import subprocess
import sys

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "common"))
import benchproc as bp  # noqa: E402

parser = argparse.ArgumentParser(description=__doc__)
parser.add_argument("bench", help="the built bench_plist")
parser.add_argument("--runs", type=int, default=bp.DEFAULT_RUNS)
parser.add_argument("--keys", type=int, default=250000, help="N for the dictionary of N keys")
parser.add_argument("--entries", type=int, default=25000, help="N for the package of N entries")
args = parser.parse_args()

# Python's side, in a process of its own as ours is: read the file, then time one parse.
PLISTLIB = """import plistlib, sys, time
data = open(sys.argv[1], "rb").read()
t = time.perf_counter(); plistlib.loads(data); print(f"{time.perf_counter() - t:.6f}")"""


def parse_seconds(cmd):
    out = subprocess.run(cmd, capture_output=True, text=True, timeout=600)
    if out.returncode != 0:
        raise bp.BenchError(f"failed: {' '.join(cmd)}: {out.stderr.strip()}")
    return float(out.stdout.split()[-1])


def main(scratch):
    files = {}
    for n in (args.keys, 4 * args.keys):
        files[("keys", n)] = os.path.join(scratch.path, f"keys-{n}.plist")
        with open(files[("keys", n)], "wb") as f:
            plistlib.dump({f"k{i}": i for i in range(n)}, f)
    for n in (args.entries, 4 * args.entries):
        entries = [{"fileName": f"Books/f{i}.m4v", "fileSize": i, "hash": f"{i:064x}", "title": f"T{i}"}
                   for i in range(n)]
        files[("package", n)] = os.path.join(scratch.path, f"package-{n}.plist")
        with open(files[("package", n)], "wb") as f:
            plistlib.dump({"name": "Books", "files": entries}, f)
    for kind, n in (("keys", args.keys), ("package", args.entries)):
        small, large = files[(kind, n)], files[(kind, 4 * n)]
        sides = [("ours N", lambda: parse_seconds([args.bench, small])),
                 ("ours 4N", lambda: parse_seconds([args.bench, large])),
                 ("plistlib N", lambda: parse_seconds([sys.executable, "-c", PLISTLIB, small])),
                 ("plistlib 4N", lambda: parse_seconds([sys.executable, "-c", PLISTLIB, large]))]
        print(f"-- {kind}: N = {n}, one parse per process, both sides timed in-process, warm cache", flush=True)
        values, loads = bp.interleaved(sides, args.runs, before=lambda _: bp.settle())
        bp.report(f"{kind}, {4 * n} entries: plistlib against ours", "plistlib", values["plistlib 4N"], "ours",
                  values["ours 4N"], measure="time", loads=loads)
        # Linear reading takes four times as long for four times the input.
        bp.report(f"{kind}: 4N against N, ours (linear: 4)", "N", values["ours N"], "4N", values["ours 4N"],
                  measure="slowdown", unit="s")
        bp.report(f"{kind}: 4N against N, plistlib (for comparison)", "N", values["plistlib N"], "4N",
                  values["plistlib 4N"], measure="slowdown", unit="s")


if __name__ == "__main__":
    try:
        with bp.Scratch("plist") as scratch:
            print(f"scratch folder {scratch.path}; {args.runs} runs of each, interleaved", flush=True)
            main(scratch)
    except bp.BenchError as e:
        sys.exit(f"bench_plist: {e}")
    except KeyboardInterrupt:
        sys.exit(130)
