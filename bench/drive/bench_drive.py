"""Drive export: halvena-tool drive export against cp -a + sync -f and rsync -a + sync -f,
every side timed as a whole process; see run.sh."""
import argparse
import os
import random
import shutil
import subprocess
import sys

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "common"))
import benchproc as bp  # noqa: E402
import benchtree as bt  # noqa: E402

PACKAGE = "Bench"

parser = argparse.ArgumentParser(description=__doc__)
parser.add_argument("tool")
parser.add_argument("--runs", type=int, default=bp.DEFAULT_RUNS)
parser.add_argument("--caches", default="cold,warm", help="cold, warm or both")
bt.add_arguments(parser, small=False)
args = parser.parse_args()


def main(scratch):
    home = os.path.join(scratch.path, "home")
    env = bt.home_env(home)
    source = os.path.join(home, "Halvena", "Media", PACKAGE)
    sizes = bt.library_sizes(random.Random(2026), args)
    print(f"lesson library: {bt.describe(sizes)}; generating in {scratch.path} ...", flush=True)
    bt.write_tree(source, sizes)
    subprocess.run([args.tool, "package", "build", PACKAGE], env=env, check=True,
                   stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    total = sum(sizes)

    # Exports to an empty folder all go to one folder, emptied before each run: where a
    # folder lies on the disk changes what creating files there costs. A re-export needs
    # the side's own copy, so each side has a folder of its own for those.
    shared = os.path.join(scratch.path, "target")
    own = {side: os.path.join(scratch.path, f"{side}-target") for side in ("cp", "rsync", "halvena")}
    targets = {}

    def copied(side):
        return os.path.join(targets[side], "Halvena", "Media", PACKAGE)

    peaks = []

    def run(side, timed=True):
        # A copy is on the drive once it is written back: every side ends with sync -f on
        # its target, through the same shell, so none is timed differently (for an export
        # that writes back itself, the sync finds nothing left to do).
        cmd = {
            "cp": ["sh", "-c", 'cp -a "$0" "$1" && sync -f "$1"', source, copied("cp")],
            "rsync": ["sh", "-c", 'rsync -a "$0/" "$1/" && sync -f "$1"', source, copied("rsync")],
            "halvena": ["sh", "-c", '"$0" drive export "$1" "$2" && sync -f "$2"', args.tool, PACKAGE,
                        targets["halvena"]],
        }[side]
        seconds, peak = bp.timed(cmd, env=env)
        if side == "halvena" and timed:
            peaks.append(peak / 1024)
        return seconds

    def empty_target(side):
        shutil.rmtree(targets[side], ignore_errors=True)
        # Where the copy goes exists beforehand, untimed, as the export's own folder does.
        os.makedirs(os.path.dirname(copied(side)) if side != "halvena" else targets[side])

    def check(side, _):
        got = bt.tree_bytes(copied(side))
        if got != total:
            raise bp.BenchError(f"{side} copied {got} bytes, not {total}")

    first = [(side, lambda s=side: run(s)) for side in ("cp", "rsync", "halvena")]
    again = [(side, lambda s=side: run(s)) for side in ("rsync", "halvena")]
    for mode in [m for m in ("warm", "cold") if m in args.caches]:
        caches = bp.Caches(mode == "cold")
        targets.update({side: shared for side in own})
        if mode == "warm":
            # Untimed, once each: the tree is in the cache and the programs loaded.
            for side, _ in first:
                empty_target(side)
                run(side, timed=False)

        def before(side):
            empty_target(side)
            caches.prepare()

        print(f"-- export to an empty folder, {caches.label} cache", flush=True)
        values, loads = bp.interleaved(first, args.runs, before=before, after=check)
        bp.report(f"export to an empty folder, {caches.label} cache (each followed by sync -f on its target)",
                  "cp -a", values["cp"], "halvena", values["halvena"], measure="time", target=0.9, loads=loads)
        bp.report(f"export to an empty folder, {caches.label} cache, beside rsync -a", "rsync -a", values["rsync"],
                  "halvena", values["halvena"], measure="time", loads=loads)
        print(f"-- export again with nothing changed, {caches.label} cache", flush=True)
        targets.update(own)
        for side, _ in again:  # untimed: each side's own copy to export again onto
            empty_target(side)
            run(side, timed=False)
        values, loads = bp.interleaved(again, args.runs, before=lambda _: caches.prepare(), after=check)
        bp.report(f"re-export with nothing changed, {caches.label} cache (rsync: its own no-change run)",
                  "rsync -a", values["rsync"], "halvena", values["halvena"], measure="slowdown", target=2.0,
                  loads=loads)
    bp.single("peak RSS of halvena-tool drive export", "halvena", peaks, "MiB", target=64)


if __name__ == "__main__":
    for program in ("rsync", "/usr/bin/time"):
        if not shutil.which(program):
            sys.exit(f"{program} is missing (scripts/install-deps.sh)")
    try:
        with bp.Scratch("drive") as scratch:
            print(f"scratch folder {scratch.path}; {args.runs} runs of each side, interleaved", flush=True)
            main(scratch)
    except bp.BenchError as e:
        sys.exit(f"bench_drive: {e}")
    except KeyboardInterrupt:
        sys.exit(130)
