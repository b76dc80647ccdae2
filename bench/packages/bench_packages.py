"""Package entries against sha256sum and openssl speed, the editor's scaling, and a
database generation beside large other packages; see run.sh."""
import argparse
import os
import shutil
import subprocess
import sys

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "common"))
import benchproc as bp  # noqa: E402

parser = argparse.ArgumentParser(description=__doc__)
parser.add_argument("bench", help="the built bench_packages")
parser.add_argument("--runs", type=int, default=bp.DEFAULT_RUNS)
parser.add_argument("--only", default="mixed,scale,beside")
parser.add_argument("--files", type=int, default=2000, help="mixed tree: files of 1 KiB-4 MiB")
parser.add_argument("--megabytes", type=float, default=1200, help="mixed tree: their total, MB")
parser.add_argument("--big-mib", type=int, default=1024, help="mixed tree: one more file of this size")
parser.add_argument("--scale", default="2000,8000,32000", help="scaling table: files of 1 KiB")
parser.add_argument("--others-mb", type=float, default=12.7, help="other packages beside the generated one, MB")
parser.add_argument("--caches", default="cold,warm", help="cold, warm or both")
args = parser.parse_args()
wanted = args.only.split(",")
modes = [m for m in ("warm", "cold") if m in args.caches]


def numbers(cmd):
    """Process time, peak KiB and the numbers the command printed."""
    seconds, kib, out = bp.timed(cmd, output=True)
    return seconds, kib, [float(x) for x in out.split()]


def sha256sum(tree):
    # As few processes as the argument limit allows (one for the mixed tree).
    return ["sh", "-c", 'find "$0" -type f -print0 | sort -z | xargs -0 sha256sum >/dev/null', tree]


def openssl_rate(extra):
    """Bytes per second from the last "sha256" line of openssl speed."""
    out = subprocess.run(["openssl", "speed", *extra, "-evp", "sha256", "-bytes", "1048576", "-seconds", "3"],
                         capture_output=True, text=True, timeout=120).stdout
    rates = [float(line.split()[1].rstrip("k")) * 1000 for line in out.splitlines() if line.startswith("sha256")]
    if not rates:
        raise bp.BenchError("openssl speed printed no sha256 rate")
    return rates[-1]


def mixed(scratch):
    tree = os.path.join(scratch.path, "mixed")
    print(f"-- generating the mixed tree ({args.files} files, {args.megabytes:.0f} MB, and {args.big_mib} MiB) "
          f"in {tree} ...", flush=True)
    subprocess.run([args.bench, "generate", tree, str(args.files), str(args.megabytes), str(args.big_mib)], check=True)
    total = sum(os.path.getsize(os.path.join(d, f)) for d, _, fs in os.walk(tree) for f in fs)
    gb = total / 1e9
    editor_dir = os.path.join(scratch.path, "editor")
    inner = {"entries 2": [], "editor update": []}
    peaks = []
    current = {"caches": bp.Caches(False)}  # the rebuild sees the cache its build saw

    def entries(workers):
        seconds, kib, (inprocess, _, _) = numbers([args.bench, "entries", tree, str(workers)])
        peaks.append(kib / 1024)
        if workers == 2:
            inner["entries 2"].append(inprocess)
        return seconds

    def editor():
        shutil.rmtree(editor_dir, ignore_errors=True)
        seconds, kib, _ = numbers([args.bench, "editor", tree, editor_dir, "create"])
        peaks.append(kib / 1024)
        current["caches"].prepare()
        update, kib, _ = numbers([args.bench, "editor", tree, editor_dir, "update"])
        peaks.append(kib / 1024)
        inner["editor update"].append(update)
        return seconds

    sides = [("sha256sum", lambda: bp.timed(sha256sum(tree))[0]), ("entries 1", lambda: entries(1)),
             ("entries 2", lambda: entries(2)), ("editor", editor)]
    for mode in modes:
        caches = current["caches"] = bp.Caches(mode == "cold")
        if mode == "warm":
            for _, measure in sides:  # untimed: the tree in the cache, the programs loaded
                measure()
        for v in inner.values():
            v.clear()
        print(f"-- {gb:.2f} GB, every side a whole process, {caches.label} cache", flush=True)
        values, loads = bp.interleaved(sides, args.runs, before=lambda _: caches.prepare())
        c = caches.label
        bp.report(f"entries, 1 worker, against sha256sum, {c} cache", "sha256sum", values["sha256sum"], "1 worker",
                  values["entries 1"], measure="time", target=4.0, loads=loads)
        bp.report(f"entries, 2 workers against 1, {c} cache", "1 worker", values["entries 1"], "2 workers",
                  values["entries 2"], measure="time", target=1.7, loads=loads)
        bp.report(f"editor build against entries with 2 workers, {c} cache (both processes)", "entries",
                  values["entries 2"], "editor", values["editor"], measure="slowdown", target=1.15, loads=loads)
        bp.report(f"editor rebuild with nothing changed against its build, {c} cache (both processes)",
                  "build", values["editor"], "rebuild", inner["editor update"], measure="slowdown", target=0.05,
                  loads=loads)
        if mode == "warm":
            warm_entries = values

    # Ceiling: how fast this machine digests at all, beside the warm entries.
    print("-- openssl speed -evp sha256, 1 MiB blocks, 3 s each", flush=True)
    rates, loads = bp.interleaved([("openssl", lambda: openssl_rate([]) / 1e9),
                                   ("openssl -multi 2", lambda: openssl_rate(["-multi", "2"]) / 1e9)], args.runs)
    if "warm" in modes:
        ours1 = [gb / s for s in warm_entries["entries 1"]]
        ours2 = [gb / s for s in warm_entries["entries 2"]]
        bp.report("entries, 2 workers (whole process, warm) against openssl speed -multi 2", "openssl -multi 2",
                  rates["openssl -multi 2"], "2 workers", ours2, measure="rate", target=0.7, unit="GB/s", loads=loads)
        bp.report("entries, 1 worker (whole process, warm) against openssl speed", "openssl", rates["openssl"],
                  "1 worker", ours1, measure="rate", unit="GB/s", loads=loads)

    # The cached rebuild against the build it follows, both in the same process.
    cached = {"build": [], "cached": [], "read": []}
    for r in range(args.runs):
        bp.settle()
        _, kib, (build, again, read) = numbers([args.bench, "cached", tree])
        peaks.append(kib / 1024)
        cached["build"].append(build)
        cached["cached"].append(again)
        cached["read"].append(read)
    bp.report("entries rebuilt from their cached digests against the build (same process, warm)", "build",
              cached["build"], "cached", cached["cached"], measure="slowdown", target=0.02)
    print(f"  file contents read by the cached rebuild: {'none' if max(cached['read']) < 1024 * 1024 else 'SOME'} "
          f"(at most {max(cached['read']) / 1024:.0f} KiB)")
    bp.single(f"peak RSS, the highest of {len(peaks)} processes (entries, editor, cached rebuild)", "halvena",
              [max(peaks)], "MiB", target=64)
    shutil.rmtree(tree, ignore_errors=True)
    shutil.rmtree(editor_dir, ignore_errors=True)


def scale(scratch):
    counts = [int(c) for c in args.scale.split(",")]
    per_file, labels = {}, {}
    for count in counts:
        tree = os.path.join(scratch.path, "scale", str(count), "Library")
        editor_dir = os.path.join(scratch.path, "scale", f"editor-{count}")
        subprocess.run([args.bench, "small-tree", tree, str(count)], check=True)
        rebuilds, peaks = [], []
        current = {"caches": bp.Caches(False)}  # the rebuild sees the cache its build saw

        def editor():
            shutil.rmtree(editor_dir, ignore_errors=True)
            seconds, kib = bp.timed([args.bench, "editor", tree, editor_dir, "create"])
            current["caches"].prepare()
            update, kib2 = bp.timed([args.bench, "editor", tree, editor_dir, "update"])
            rebuilds.append(update)
            peaks.append(max(kib, kib2) / 1024)
            return seconds

        sides = [("sha256sum", lambda: bp.timed(sha256sum(tree))[0]), ("editor", editor),
                 ("list+stat", lambda: bp.timed([args.bench, "list-stat", tree])[0])]
        for mode in modes:
            caches = current["caches"] = bp.Caches(mode == "cold")
            if mode == "warm":
                for _, measure in sides:  # untimed: the tree in the cache, the programs loaded
                    measure()
                rebuilds.clear()
            print(f"-- {count} files of 1 KiB, every side a whole process, {caches.label} cache", flush=True)
            values, loads = bp.interleaved(sides, args.runs, before=lambda _: caches.prepare())
            c = caches.label
            bp.report(f"{count} files: editor build against sha256sum, {c} cache", "sha256sum", values["sha256sum"],
                      "editor", values["editor"], measure="time", loads=loads)
            bp.report(f"{count} files: editor rebuild with nothing changed against its build, {c} cache", "build",
                      values["editor"], "rebuild", rebuilds, measure="slowdown", target=0.05, loads=loads)
            # What no rebuild of these files can go below.
            bp.report(f"{count} files: list + stat alone against the editor build, {c} cache", "build",
                      values["editor"], "list+stat", values["list+stat"], measure="slowdown", loads=loads)
            per_file[(count, mode)] = [s / count for s in values["editor"]]
            labels[mode] = c
            rebuilds.clear()
        bp.single(f"{count} files: peak RSS of the editor", "halvena", peaks, "MiB", target=64)
        shutil.rmtree(os.path.join(scratch.path, "scale"), ignore_errors=True)
    first, last = counts[0], counts[-1]
    for mode in modes:
        bp.report(f"editor build time per file, {last} files against {first}, {labels[mode]} cache", f"{first}",
                  [v * 1e6 for v in per_file[(first, mode)]], f"{last}", [v * 1e6 for v in per_file[(last, mode)]],
                  measure="slowdown", target=1.3, unit="us/file")


def beside(scratch):
    alone = os.path.join(scratch.path, "alone")
    crowded = os.path.join(scratch.path, "beside")
    subprocess.run([args.bench, "generate-root", alone, "0"], check=True, stdout=subprocess.DEVNULL)
    others = subprocess.run([args.bench, "generate-root", crowded, str(args.others_mb)], check=True,
                            capture_output=True, text=True).stdout.strip()
    peaks = {"alone": [], "beside": []}

    def generate(name, root):
        # Processor time, in-process on both sides: the disk flushes of the store and
        # package writes would drown a run this short in their jitter.
        _, _, (cpu, kib) = numbers([args.bench, "generate-one", root])
        peaks[name].append(kib / 1024)
        return cpu

    sides = [("alone", lambda: generate("alone", alone)), ("beside", lambda: generate("beside", crowded))]
    for _, measure in sides:  # untimed: the first process of a run pays for cold libraries and caches
        measure()
    for v in peaks.values():
        v.clear()
    print(f"-- database of a 200-file package, alone and beside {int(others) / 1e6:.1f} MB of other packages",
          flush=True)
    values, loads = bp.interleaved(sides, args.runs, before=lambda _: bp.settle())
    bp.report("generation beside other packages against alone: processor time", "alone", values["alone"], "beside",
              values["beside"], measure="slowdown", target=1.2, loads=loads)
    bp.report("generation beside other packages against alone: peak memory", "alone", peaks["alone"], "beside",
              peaks["beside"], measure="slowdown", target=1.2, unit="MiB")


if __name__ == "__main__":
    for program in ("sha256sum", "openssl", "/usr/bin/time"):
        if not shutil.which(program):
            sys.exit(f"{program} is missing (scripts/install-deps.sh)")
    try:
        with bp.Scratch("packages") as scratch:
            print(f"scratch folder {scratch.path}; {args.runs} runs of each side, interleaved", flush=True)
            if "mixed" in wanted:
                mixed(scratch)
            if "scale" in wanted:
                scale(scratch)
            if "beside" in wanted:
                beside(scratch)
    except (bp.BenchError, subprocess.CalledProcessError) as e:
        sys.exit(f"bench_packages: {e}")
    except KeyboardInterrupt:
        sys.exit(130)
