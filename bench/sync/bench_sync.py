"""Network sync: halvena-tool sync from halvena-tool serve against an rsync daemon's
copy of the same tree, both over loopback, both timed as whole processes; see run.sh."""
import argparse
import os
import random
import shutil
import socket
import subprocess
import sys
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "common"))
import benchproc as bp  # noqa: E402

PACKAGE = "Bench"
KB, MB, KIB, MIB = 1000, 1000 * 1000, 1024, 1024 * 1024

parser = argparse.ArgumentParser(description=__doc__)
parser.add_argument("tool")
parser.add_argument("--runs", type=int, default=bp.DEFAULT_RUNS)
parser.add_argument("--trees", default="library,small", help="which trees, comma-separated: library, small")
parser.add_argument("--files", type=int, default=1000, help="library: files in all, lectures included")
parser.add_argument("--lectures", type=int, default=4, help="library: how many of them are lectures")
parser.add_argument("--lecture-mb", default="50-100", help="library: lecture sizes, MB")
parser.add_argument("--megabytes", type=float, default=594, help="library: total size, MB")
parser.add_argument("--small-files", type=int, default=2000, help="small-file tree: files")
parser.add_argument("--small-megabytes", type=float, default=1200, help="small-file tree: total size, MB")
parser.add_argument("--caches", default="cold,warm", help="cold, warm or both")
args = parser.parse_args()


def library_sizes(rng):
    """Most files log-distributed between 100 KB and 2 MB, a few lectures of 50-100 MB.

    The lesson files' spread (how far the distribution leans to the small end) is
    solved for so the tree comes to the total asked for without clamping anything.
    """
    lo, hi = (float(x) * MB for x in args.lecture_mb.split("-"))
    lectures = [int(rng.uniform(lo, hi)) for _ in range(args.lectures)]
    us = [rng.random() for _ in range(args.files - args.lectures)]
    want = args.megabytes * MB - sum(lectures)
    low, high = 100 * KB, 2 * MB

    def total(k):
        return sum(low * (high / low) ** (u ** k) for u in us)
    a, b = 0.01, 50.0  # total(k) falls as k grows
    if not us:
        return lectures
    if not total(b) <= want <= total(a):
        sys.exit(f"{len(us)} files of 100 KB-2 MB cannot come to {want / MB:.0f} MB: change --megabytes")
    for _ in range(100):
        k = (a + b) / 2
        a, b = (k, b) if total(k) > want else (a, k)
    sizes = [int(low * (high / low) ** (u ** k)) for u in us] + lectures
    rng.shuffle(sizes)
    return sizes


def small_sizes(rng):
    """Log-uniform between 1 KiB and 4 MiB: half the files under 64 KiB."""
    sizes = [2 ** (10 + 12 * rng.random()) for _ in range(args.small_files)]
    scale = args.small_megabytes * MB / sum(sizes)
    return [int(min(max(s * scale, KIB), 4 * MIB)) for s in sizes]


def home_env(home):
    return dict(os.environ, HOME=home, XDG_CONFIG_HOME=home + "/.config", XDG_DATA_HOME=home + "/.local/share",
                XDG_STATE_HOME=home + "/.local/state")


def tree_bytes(folder):
    return sum(os.path.getsize(os.path.join(d, f)) for d, _, fs in os.walk(folder) for f in fs)


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def wait_port(port, what, process):
    for _ in range(200):
        if process.poll() is not None:
            raise bp.BenchError(f"{what} exited ({process.returncode})")
        try:
            socket.create_connection(("127.0.0.1", port), timeout=1).close()
            return
        except OSError:
            time.sleep(0.05)
    raise bp.BenchError(f"{what} did not listen on {port}")


def bench_tree(scratch, name, sizes):
    work = os.path.join(scratch.path, name)
    server_home = os.path.join(work, "server")
    server_env = home_env(server_home)
    media = os.path.join(server_home, "Halvena", "Media")
    total = sum(sizes)
    print(f"\n##### {name}: {len(sizes)} files, {total / 1e6:.0f} MB (largest {max(sizes) / 1e6:.1f} MB, "
          f"{sum(s < 64 * KIB for s in sizes)} under 64 KiB), every file distinct; generating in {work} ...",
          flush=True)
    for i, size in enumerate(sizes):
        folder = os.path.join(media, PACKAGE, f"folder{i // 100}")
        os.makedirs(folder, exist_ok=True)
        with open(os.path.join(folder, f"file{i}.bin"), "wb") as f:
            for left in range(size, 0, -8 * MIB):
                f.write(os.urandom(min(left, 8 * MIB)))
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
    wait_port(port, "halvena-tool serve", serve)
    rsync_port = free_port()
    conf = os.path.join(work, "rsyncd.conf")
    with open(conf, "w") as f:
        f.write(f"port = {rsync_port}\naddress = 127.0.0.1\nuse chroot = no\npid file = {work}/rsyncd.pid\n"
                f"log file = {work}/rsyncd.log\n[media]\npath = {media}\nread only = yes\n")
    rsyncd = scratch.server(subprocess.Popen(["rsync", "--daemon", "--no-detach", "--config", conf],
                                             stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL))
    wait_port(rsync_port, "rsync --daemon", rsyncd)

    homes = {"rsync": os.path.join(work, "client-rsync"), "halvena": os.path.join(work, "client-halvena")}

    def target(side):
        return os.path.join(homes[side], "Halvena", "Media", PACKAGE)

    cmds = {"rsync": ["rsync", "-a", f"rsync://127.0.0.1:{rsync_port}/media/{PACKAGE}/", target("rsync") + "/"],
            "halvena": [args.tool, "sync", f"http://127.0.0.1:{port}", PACKAGE]}
    peaks = []

    def run(side):
        seconds, peak = bp.timed(cmds[side], env=home_env(homes[side]))
        if side == "halvena":
            peaks.append(peak / 1024)
        return seconds

    def empty_client(side):
        shutil.rmtree(homes[side], ignore_errors=True)
        os.makedirs(target(side))

    def check(side, _):
        got = tree_bytes(target(side))
        if got != total:
            raise bp.BenchError(f"{side} copied {got} bytes, not {total}")

    sides = [("rsync", lambda: run("rsync")), ("halvena", lambda: run("halvena"))]
    for mode in [m for m in ("warm", "cold") if m in args.caches]:
        caches = bp.Caches(mode == "cold")
        if mode == "warm":
            # Untimed, once each: the tree is read into the cache and both programs
            # are loaded, as on a machine that already served it.
            for side in homes:
                empty_client(side)
                run(side)
            peaks.clear()

        def before(side):
            empty_client(side)
            caches.prepare()

        print(f"-- first copy, {caches.label} cache", flush=True)
        values, loads = bp.interleaved(sides, args.runs, before=before, after=check)
        bp.report(f"{name}: first copy over loopback, {caches.label} cache", "rsync", values["rsync"],
                  "halvena", values["halvena"], measure="time", target=1.0, loads=loads)
        print(f"-- again with nothing to fetch, {caches.label} cache", flush=True)
        values, loads = bp.interleaved(sides, args.runs, before=lambda _: caches.prepare(), after=check)
        bp.report(f"{name}: rerun with nothing to fetch, {caches.label} cache (rsync: its own no-change run)",
                  "rsync", values["rsync"], "halvena", values["halvena"], measure="slowdown", target=2.0,
                  loads=loads)
    bp.single(f"{name}: peak RSS of halvena-tool sync", "halvena", peaks, "MiB", target=64)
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
            bench_tree(scratch, "lesson library", library_sizes(rng))
        if "small" in trees:
            bench_tree(scratch, "small-file tree", small_sizes(rng))


if __name__ == "__main__":
    try:
        main()
    except bp.BenchError as e:
        sys.exit(f"bench_sync: {e}")
    except KeyboardInterrupt:
        sys.exit(130)
