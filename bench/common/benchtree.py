"""The media trees the sync and drive benchmarks copy, shaped like users' libraries.

Every file holds its own random bytes: no copy of one block that a cache, a
deduplicating disk or a compressing link could make cheap.
"""
import os
import sys

KB, MB, KIB, MIB = 1000, 1000 * 1000, 1024, 1024 * 1024


def add_arguments(parser, small=True):
    parser.add_argument("--files", type=int, default=1000, help="library: files in all, lectures included")
    parser.add_argument("--lectures", type=int, default=4, help="library: how many of them are lectures")
    parser.add_argument("--lecture-mb", default="50-100", help="library: lecture sizes, MB")
    parser.add_argument("--megabytes", type=float, default=594, help="library: total size, MB")
    if small:
        parser.add_argument("--small-files", type=int, default=2000, help="small-file tree: files")
        parser.add_argument("--small-megabytes", type=float, default=1200, help="small-file tree: total, MB")


def library_sizes(rng, args):
    """A lesson library: most files log-distributed between 100 KB and 2 MB, a few
    lectures of 50-100 MB.

    How far the lesson files lean to the small end is solved for, so the tree comes
    to the total asked for without clamping any file to a bound.
    """
    lo, hi = (float(x) * MB for x in args.lecture_mb.split("-"))
    lectures = [int(rng.uniform(lo, hi)) for _ in range(args.lectures)]
    us = [rng.random() for _ in range(args.files - args.lectures)]
    if not us:
        return lectures
    want = args.megabytes * MB - sum(lectures)
    low, high = 100 * KB, 2 * MB

    def total(k):
        return sum(low * (high / low) ** (u ** k) for u in us)
    a, b = 0.01, 50.0  # total(k) falls as k grows
    if not total(b) <= want <= total(a):
        sys.exit(f"{len(us)} files of 100 KB-2 MB cannot come to {want / MB:.0f} MB: change --megabytes")
    for _ in range(100):
        k = (a + b) / 2
        a, b = (k, b) if total(k) > want else (a, k)
    sizes = [int(low * (high / low) ** (u ** k)) for u in us] + lectures
    rng.shuffle(sizes)
    return sizes


def small_sizes(rng, args):
    """Log-uniform between 1 KiB and 4 MiB: half the files under 64 KiB."""
    sizes = [2 ** (10 + 12 * rng.random()) for _ in range(args.small_files)]
    scale = args.small_megabytes * MB / sum(sizes)
    return [int(min(max(s * scale, KIB), 4 * MIB)) for s in sizes]


def describe(sizes):
    return (f"{len(sizes)} files, {sum(sizes) / 1e6:.0f} MB (largest {max(sizes) / 1e6:.1f} MB, "
            f"{sum(s < 64 * KIB for s in sizes)} under 64 KiB), every file distinct")


def write_tree(folder, sizes):
    """folderN/fileM.bin, 100 files a folder."""
    for i, size in enumerate(sizes):
        sub = os.path.join(folder, f"folder{i // 100}")
        os.makedirs(sub, exist_ok=True)
        with open(os.path.join(sub, f"file{i}.bin"), "wb") as f:
            for left in range(size, 0, -8 * MIB):
                f.write(os.urandom(min(left, 8 * MIB)))


def tree_bytes(folder):
    return sum(os.path.getsize(os.path.join(d, f)) for d, _, fs in os.walk(folder) for f in fs)


def home_env(home):
    """A private home: the user's own settings and data are never read nor touched."""
    return dict(os.environ, HOME=home, XDG_CONFIG_HOME=home + "/.config", XDG_DATA_HOME=home + "/.local/share",
                XDG_STATE_HOME=home + "/.local/state")
