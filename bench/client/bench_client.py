"""The download client (bench_client) against curl -o and wget -i, all fetching from one
private nginx, every side timed as a whole process; see run.sh."""
import argparse
import filecmp
import os
import shutil
import sys

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "common"))
import benchnginx  # noqa: E402
import benchproc as bp  # noqa: E402

MIB = 1024 * 1024

parser = argparse.ArgumentParser(description=__doc__)
parser.add_argument("client", help="the built bench_client")
parser.add_argument("--runs", type=int, default=bp.DEFAULT_RUNS)
parser.add_argument("--only", default="file,queue,limit")
parser.add_argument("--big-mib", type=int, default=1024)
parser.add_argument("--files", type=int, default=2000)
parser.add_argument("--limit-seconds", type=int, default=20)
parser.add_argument("--caches", default="cold,warm", help="cold, warm or both")
args = parser.parse_args()
wanted = args.only.split(",")
modes = [m for m in ("warm", "cold") if m in args.caches]


def write_random(path, size):
    with open(path, "wb") as f:
        for left in range(size, 0, -8 * MIB):
            f.write(os.urandom(min(left, 8 * MIB)))


def main(scratch):
    data = os.path.join(scratch.path, "data")
    out = os.path.join(scratch.path, "out")
    os.makedirs(os.path.join(data, "small"))
    os.makedirs(out)
    os.chmod(scratch.path, 0o755)
    if "file" in wanted:
        write_random(os.path.join(data, "big.bin"), args.big_mib * MIB)
    if "queue" in wanted:
        for i in range(args.files):
            write_random(os.path.join(data, "small", f"f{i:05}.bin"), 4096)
    if "limit" in wanted:
        write_random(os.path.join(data, "limit.bin"), min(32 * MIB, 1_000_000 * args.limit_seconds))
    base = f"http://127.0.0.1:{benchnginx.start(scratch, data)}"

    if "file" in wanted:
        target = {"curl": os.path.join(out, "curl.bin"), "halvena": os.path.join(out, "ours.bin")}
        cmds = {"curl": ["curl", "-s", "-f", "-o", target["curl"], f"{base}/big.bin"],
                "halvena": [args.client, "file", f"{base}/big.bin", target["halvena"]]}
        peaks = []

        def fetch(side):
            seconds, peak = bp.timed(cmds[side])
            if side == "halvena":
                peaks.append(peak / 1024)
            return seconds

        def check(side, _):
            if not filecmp.cmp(os.path.join(data, "big.bin"), target[side], shallow=False):
                raise bp.BenchError(f"{side}: the downloaded file differs")
            os.remove(target[side])

        for mode in modes:
            caches = bp.Caches(mode == "cold")

            def before(side):
                if os.path.exists(target[side]):
                    os.remove(target[side])
                caches.prepare()
            print(f"-- {args.big_mib} MiB to a file, {caches.label} cache", flush=True)
            values, loads = bp.interleaved([("curl", lambda: fetch("curl")), ("halvena", lambda: fetch("halvena"))],
                                           args.runs, before=before, after=check)
            bp.report(f"{args.big_mib} MiB download to a file, {caches.label} cache (both timed as processes)",
                      "curl -o", values["curl"], "halvena", values["halvena"], measure="time", target=1.0,
                      loads=loads)
        bp.single("peak RSS of bench_client during the download", "halvena", peaks, "MiB", target=64)

    if "queue" in wanted:
        listing = os.path.join(scratch.path, "list.txt")
        with open(listing, "w") as f:
            for name in sorted(os.listdir(os.path.join(data, "small"))):
                f.write(f"{base}/small/{name}\n")
        # One folder for both, emptied before each run: where a folder lies on the disk
        # changes what creating files there costs.
        dirs = {"wget": os.path.join(out, "q"), "halvena": os.path.join(out, "q")}
        cmds = {"wget": ["wget", "-q", "-i", listing, "-P", dirs["wget"]],
                "halvena": [args.client, "queue", listing, dirs["halvena"]]}

        def check(side, _):
            names = sorted(os.listdir(os.path.join(data, "small")))
            match, mismatch, errors = filecmp.cmpfiles(os.path.join(data, "small"), dirs[side], names, shallow=False)
            if mismatch or errors:
                raise bp.BenchError(f"{side}: {len(mismatch) + len(errors)} downloaded files differ or are missing")

        for mode in modes:
            caches = bp.Caches(mode == "cold")

            def before(side):
                shutil.rmtree(dirs[side], ignore_errors=True)
                os.makedirs(dirs[side])
                caches.prepare()
            print(f"-- {args.files} files of 4 KiB, one at a time, {caches.label} cache", flush=True)
            values, loads = bp.interleaved([(s, lambda s=s: bp.timed(cmds[s])[0]) for s in ("wget", "halvena")],
                                           args.runs, before=before, after=check)
            bp.report(f"{args.files} files of 4 KiB, one at a time, {caches.label} cache (both timed as processes)",
                      "wget -i", values["wget"], "halvena", values["halvena"], measure="time", target=1.0,
                      loads=loads)

    if "limit" in wanted:
        # One side only: the client's own limit against what it promises. The first
        # second's allowance arrives at once, so a transfer of N seconds reads about
        # N/(N-1) of the limit.
        limit = 1_000_000
        size = os.path.getsize(os.path.join(data, "limit.bin"))
        rates = []
        print(f"-- 1 MB/s limit, {size / 1e6:.0f} MB", flush=True)
        for r in range(args.runs):
            dest = os.path.join(out, "limit.bin")
            seconds, _ = bp.timed([args.client, "limit", f"{base}/limit.bin", dest, str(limit)])
            if os.path.getsize(dest) != size:
                raise bp.BenchError("limit: short download")
            os.remove(dest)
            rates.append(size / seconds / limit)
            print(f"  run {r + 1}/{args.runs}: {rates[-1]:.3f} of the limit", flush=True)
        bp.single("1 MB/s limit: whole transfer (timed as a process) against the limit", "halvena", rates, "x")
        print("  target 0.9-1.1 " + ("met" if 0.9 <= bp.spread(rates)[0] <= 1.1 else "NOT MET"), flush=True)


if __name__ == "__main__":
    for program in ("nginx", "curl", "wget", "/usr/bin/time"):
        if not shutil.which(program):
            sys.exit(f"{program} is missing (scripts/install-deps.sh)")
    try:
        with bp.Scratch("client") as scratch:
            print(f"scratch folder {scratch.path}; {args.runs} runs of each side, interleaved", flush=True)
            main(scratch)
    except (bp.BenchError, RuntimeError) as e:
        sys.exit(f"bench_client: {e}")
    except KeyboardInterrupt:
        sys.exit(130)
