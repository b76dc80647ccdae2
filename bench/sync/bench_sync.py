"""Network sync: halvena-tool sync from halvena-tool serve against an rsync daemon's
copy of the same tree, both over loopback, both timed as whole processes; a sync
killed at 90 % of a large file and run again, against the same file fetched
uninterrupted; verify of an up-to-date tree against sha256sum, and sync --verify against
verify alone. See run.sh."""
import argparse
import hashlib
import os
import random
import shutil
import signal
import subprocess
import sys

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "common"))
import benchproc as bp  # noqa: E402
import benchtree as bt  # noqa: E402

PACKAGE = "Bench"

parser = argparse.ArgumentParser(description=__doc__)
parser.add_argument("tool")
parser.add_argument("--runs", type=int, default=bp.DEFAULT_RUNS)
parser.add_argument("--trees", default="library,small,resume,verify",
                    help="which benchmarks, comma-separated: library, small (trees against rsync), "
                         "resume (a sync killed at 90 %%), verify (sync --verify of the library tree)")
parser.add_argument("--resume-mib", type=int, default=1024, help="resume: size of the file, MiB")
parser.add_argument("--caches", default="cold,warm", help="cold, warm, or both (cold,warm)")
bt.add_arguments(parser)
args = parser.parse_args()


def bench_tree(scratch, name, sizes):
    work = os.path.join(scratch.path, name.replace(" ", "-"))
    server_home = os.path.join(work, "server")
    server_env = bt.home_env(server_home)
    media = os.path.join(server_home, "Halvena", "Media")
    total = sum(sizes)
    print(f"\n##### {name}: {bt.describe(sizes)}; generating in {work} ...", flush=True)
    bt.write_tree(os.path.join(media, PACKAGE), sizes)
    subprocess.run([args.tool, "package", "build", PACKAGE], env=server_env, check=True,
                   stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    with open(os.path.join(server_home, "Halvena", "Packages", "PackageSharing.index"), "w") as f:
        f.write('<?xml version="1.0" encoding="UTF-8"?>\n<plist version="1.0"><array><dict>'
                f'<key>packageName</key><string>{PACKAGE}</string><key>shouldShare</key><true/>'
                '</dict></array></plist>\n')

    # Both servers log every transfer to a file, as they run for their users (the
    # service unit runs serve with its log on; rsyncd writes its log file).
    serve = scratch.server(subprocess.Popen(
        [args.tool, "--log-file", os.path.join(work, "serve.log"), "serve", "--port", "0", "--root",
         os.path.join(server_home, "Halvena"), "--no-announce"],
        env=server_env, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True))
    port = int(serve.stdout.readline().split()[-1])
    bp.wait_port(port, "halvena-tool serve", serve)
    rsync_port = bp.free_port()
    conf = os.path.join(work, "rsyncd.conf")
    with open(conf, "w") as f:
        f.write(f"port = {rsync_port}\naddress = 127.0.0.1\nuse chroot = no\npid file = {work}/rsyncd.pid\n"
                f"log file = {work}/rsyncd.log\n[media]\npath = {media}\nread only = yes\n")
    rsyncd = scratch.server(subprocess.Popen(["rsync", "--daemon", "--no-detach", "--config", conf],
                                             stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL))
    bp.wait_port(rsync_port, "rsync --daemon", rsyncd)

    # First copies go to one folder, emptied before each run, whichever side runs: where
    # a folder lies on the disk changes what creating files there costs (rsync against
    # rsync measured 0.81 s in one side's folder and 0.92 s in the other's). A rerun
    # needs the side's own copy, so each side has a folder of its own for those.
    shared = os.path.join(work, "client")
    own = {"rsync": os.path.join(work, "client-rsync"), "halvena": os.path.join(work, "client-halvena")}
    homes = {}

    def target(side):
        return os.path.join(homes[side], "Halvena", "Media", PACKAGE)

    peaks = []

    def run(side, timed=True):
        cmd = (["rsync", "-a", f"rsync://127.0.0.1:{rsync_port}/media/{PACKAGE}/", target(side) + "/"]
               if side == "rsync" else [args.tool, "sync", f"http://127.0.0.1:{port}", PACKAGE])
        seconds, peak = bp.timed(cmd, env=bt.home_env(homes[side]))
        if side == "halvena" and timed:
            peaks.append(peak / 1024)
        return seconds

    def empty_client(side):
        shutil.rmtree(homes[side], ignore_errors=True)
        os.makedirs(target(side))

    def check(side, _):
        got = bt.tree_bytes(target(side))
        if got != total:
            raise bp.BenchError(f"{side} copied {got} bytes, not {total}")

    sides = [("rsync", lambda: run("rsync")), ("halvena", lambda: run("halvena"))]
    for mode in [m for m in ("warm", "cold") if m in args.caches or args.caches == "both"]:
        caches = bp.Caches(mode == "cold")
        homes.update({side: shared for side in own})
        if mode == "warm":
            # Untimed, once each: the tree is read into the cache and both programs
            # are loaded, as on a machine that already served it.
            for side in own:
                empty_client(side)
                run(side, timed=False)

        def before(side):
            empty_client(side)
            caches.prepare()

        print(f"-- first copy, {caches.label} cache", flush=True)
        values, loads = bp.interleaved(sides, args.runs, before=before, after=check)
        bp.report(f"{name}: first copy over loopback, {caches.label} cache", "rsync", values["rsync"],
                  "halvena", values["halvena"], measure="time", target=1.0, loads=loads)
        print(f"-- again with nothing to fetch, {caches.label} cache", flush=True)
        homes.update(own)
        for side in own:  # untimed: each side's own copy to run again on
            empty_client(side)
            run(side, timed=False)
        values, loads = bp.interleaved(sides, args.runs, before=lambda _: caches.prepare(), after=check)
        bp.report(f"{name}: rerun with nothing to fetch, {caches.label} cache (rsync: its own no-change run)",
                  "rsync", values["rsync"], "halvena", values["halvena"], measure="slowdown", target=2.0,
                  loads=loads)
    bp.single(f"{name}: peak RSS of halvena-tool sync", "halvena", peaks, "MiB", target=64)
    scratch.stop_servers()
    shutil.rmtree(work, ignore_errors=True)


def serve_package(scratch, work, server_home):
    """halvena-tool serve over server_home with PACKAGE built and shared; its port."""
    subprocess.run([args.tool, "package", "build", PACKAGE], env=bt.home_env(server_home), check=True,
                   stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    with open(os.path.join(server_home, "Halvena", "Packages", "PackageSharing.index"), "w") as f:
        f.write('<?xml version="1.0" encoding="UTF-8"?>\n<plist version="1.0"><array><dict>'
                f'<key>packageName</key><string>{PACKAGE}</string><key>shouldShare</key><true/>'
                '</dict></array></plist>\n')
    serve = scratch.server(subprocess.Popen(
        [args.tool, "--log-file", os.path.join(work, "serve.log"), "serve", "--port", "0", "--root",
         os.path.join(server_home, "Halvena"), "--no-announce"],
        env=bt.home_env(server_home), stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True))
    port = int(serve.stdout.readline().split()[-1])
    bp.wait_port(port, "halvena-tool serve", serve)
    return port


def bench_resume(scratch):
    """One large file: the second run after a sync killed at 90 % of it, against the
    whole file fetched without interruption. Both end with the file verified."""
    work = os.path.join(scratch.path, "resume")
    server_home = os.path.join(work, "server")
    size = args.resume_mib * bt.MIB
    print(f"\n##### resume: one file of {args.resume_mib} MiB, the client killed at 90 %; generating ...",
          flush=True)
    bt.write_tree(os.path.join(server_home, "Halvena", "Media", PACKAGE), [size])
    with open(os.path.join(server_home, "Halvena", "Media", PACKAGE, "folder0", "file0.bin"), "rb") as f:
        digest = hashlib.file_digest(f, "sha256").hexdigest()
    port = serve_package(scratch, work, server_home)
    homes = {"uninterrupted": os.path.join(work, "client-whole"), "after a kill at 90%": os.path.join(work, "client-resume")}
    sync = [args.tool, "sync", f"http://127.0.0.1:{port}", PACKAGE]

    def media(side):
        return os.path.join(homes[side], "Halvena", "Media", PACKAGE, "folder0")

    def empty_client(side):
        shutil.rmtree(homes[side], ignore_errors=True)
        os.makedirs(media(side))

    def interrupt(side):
        """Untimed: a sync stopped the moment its partial file holds 90 % of the file, then killed."""
        partial = os.path.join(media(side), f".file0.bin.{digest[:16]}.halvena-partial")
        for _ in range(5):
            empty_client(side)
            first = subprocess.Popen(sync, env=bt.home_env(homes[side]), stdout=subprocess.DEVNULL,
                                     stderr=subprocess.DEVNULL)
            while first.poll() is None:
                try:
                    if os.path.getsize(partial) >= size * 9 // 10:
                        os.kill(first.pid, signal.SIGSTOP)
                        break
                except OSError:
                    pass
            if first.poll() is None:
                os.kill(first.pid, signal.SIGKILL)
            first.wait()
            if os.path.exists(partial) and os.path.getsize(partial) < size:
                return
        raise bp.BenchError("the first sync could not be stopped before it ended")

    def before(side):
        if side == "uninterrupted":
            empty_client(side)
        else:
            interrupt(side)
        bp.settle()

    def check(side, _):
        verify = subprocess.run([args.tool, "verify", PACKAGE], env=bt.home_env(homes[side]),
                                stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        if verify.returncode != 0:
            raise bp.BenchError(f"{side}: the file does not verify")

    sides = [(side, lambda side=side: bp.timed(sync, env=bt.home_env(homes[side]))[0]) for side in homes]
    values, loads = bp.interleaved(sides, args.runs, before=before, after=check)
    bp.report(f"resume: {args.resume_mib} MiB file, the run after a kill at 90 % against an uninterrupted one",
              "uninterrupted", values["uninterrupted"], "after a kill at 90%", values["after a kill at 90%"],
              measure="slowdown", target=0.15, loads=loads)
    scratch.stop_servers()
    shutil.rmtree(work, ignore_errors=True)


def bench_verify(scratch, sizes):
    """sync --verify of a tree that is up to date (every file read and digested, the
    index and package fetched) against halvena-tool verify reading the same files."""
    work = os.path.join(scratch.path, "verify")
    server_home = os.path.join(work, "server")
    client = os.path.join(work, "client")
    print(f"\n##### verify: {bt.describe(sizes)}, up to date; generating ...", flush=True)
    bt.write_tree(os.path.join(server_home, "Halvena", "Media", PACKAGE), sizes)
    port = serve_package(scratch, work, server_home)
    sync = [args.tool, "sync", f"http://127.0.0.1:{port}", PACKAGE]
    bp.timed(sync, env=bt.home_env(client))  # untimed: the client is up to date from here on
    # sha256sum as a person runs it over the same files: once, every file named.
    files = sorted(os.path.join(d, f) for d, _, fs in os.walk(os.path.join(client, "Halvena", "Media", PACKAGE))
                   for f in fs)
    if len(files) != len(sizes):
        raise bp.BenchError(f"the client holds {len(files)} files of the package's {len(sizes)}")
    cmds = {"sha256sum": ["sha256sum", *files], "verify": [args.tool, "verify", PACKAGE],
            "sync --verify": sync + ["--verify"]}
    for mode in [m for m in ("warm", "cold") if m in args.caches or args.caches == "both"]:
        caches = bp.Caches(mode == "cold")

        def measure(side):
            seconds, _, out = bp.timed(cmds[side], env=bt.home_env(client), output=True)
            if side == "sync --verify" and "0 received, 0 failed" not in out:
                raise bp.BenchError(f"sync --verify fetched something from an up-to-date tree:\n{out}")
            return seconds

        sides = [(side, lambda side=side: measure(side)) for side in cmds]
        values, loads = bp.interleaved(sides, args.runs, before=lambda _: caches.prepare())
        bp.report(f"verify against sha256sum over the same files, {caches.label} cache", "sha256sum",
                  values["sha256sum"], "verify", values["verify"], measure="time", target=4, loads=loads)
        bp.report(f"verify: sync --verify of an up-to-date tree against verify alone, {caches.label} cache",
                  "verify", values["verify"], "sync --verify", values["sync --verify"], measure="slowdown",
                  target=1.2, loads=loads)
    scratch.stop_servers()
    shutil.rmtree(work, ignore_errors=True)


def main():
    for program in ("rsync", "/usr/bin/time"):
        if not shutil.which(program):
            sys.exit(f"{program} is missing (scripts/install-deps.sh)")
    with bp.Scratch("sync") as scratch:
        print(f"scratch folder {scratch.path}; {args.runs} runs of each side, interleaved", flush=True)
        trees = args.trees.split(",")
        rng = random.Random(2026)
        if "library" in trees:
            bench_tree(scratch, "lesson library", bt.library_sizes(rng, args))
        if "small" in trees:
            bench_tree(scratch, "small-file tree", bt.small_sizes(rng, args))
        if "resume" in trees:
            bench_resume(scratch)
        if "verify" in trees:
            bench_verify(scratch, bt.small_sizes(random.Random(2026), args))


if __name__ == "__main__":
    try:
        main()
    except bp.BenchError as e:
        sys.exit(f"bench_sync: {e}")
    except KeyboardInterrupt:
        sys.exit(130)
