"""Times halvena-tool drive export against rsync -a; see run.sh."""
import math
import os
import random
import shutil
import statistics
import subprocess
import sys
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "common"))
from benchproc import settle, timed  # noqa: E402

tool, work, rounds = sys.argv[1], sys.argv[2], int(sys.argv[3])
home = os.path.join(work, "home")
env = dict(os.environ, HOME=home, XDG_CONFIG_HOME=home + "/.config", XDG_DATA_HOME=home + "/.local/share")
media = os.path.join(home, "Halvena", "Media")
package = "Bench"

# 2,000 files, log-uniform between 1 KiB and 4 MiB, scaled to about 1.2 GB.
rng = random.Random(2026)
sizes = [2 ** (10 + 12 * rng.random()) for _ in range(2000)]
scale = 1.2e9 / sum(sizes)
sizes = [int(min(max(s * scale, 1024), 4 << 20)) for s in sizes]
print(f"generating {len(sizes)} files, {sum(sizes) / 1e9:.2f} GB in {work} ...", flush=True)
block = os.urandom(4 << 20)
for i, size in enumerate(sizes):
    folder = os.path.join(media, package, f"folder{i // 100}")
    os.makedirs(folder, exist_ok=True)
    offset = rng.randrange(0, len(block) - size + 1) if size < len(block) else 0
    with open(os.path.join(folder, f"file{i}.bin"), "wb") as f:
        f.write(block[offset:offset + size] if size <= len(block) else block)
subprocess.run([tool, "package", "build", package], env=env, check=True,
               stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)


source = os.path.join(media, package) + "/"
first = {"rsync": [], "halvena": []}
again = {"rsync": [], "halvena": []}
peak = 0
for r in range(rounds):
    for name in (("rsync", "halvena") if r % 2 == 0 else ("halvena", "rsync")):
        target = os.path.join(work, f"{name}-target")
        shutil.rmtree(target, ignore_errors=True)
        os.makedirs(target)
        if name == "rsync":
            cmd = ["rsync", "-a", source, os.path.join(target, "Halvena", "Media", package) + "/"]
            os.makedirs(os.path.join(target, "Halvena", "Media"))
        else:
            cmd = [tool, "drive", "export", package, target]
        settle()
        seconds, rss = timed(cmd, env)
        first[name].append(seconds)
        settle()
        seconds2, rss2 = timed(cmd, env)
        again[name].append(seconds2)
        if name == "halvena":
            peak = max(peak, rss, rss2)
    print(f"round {r + 1}: export rsync {first['rsync'][-1]:.2f} s, halvena {first['halvena'][-1]:.2f} s; "
          f"no change rsync {again['rsync'][-1]:.3f} s, halvena {again['halvena'][-1]:.3f} s", flush=True)

copied = sum(os.path.getsize(os.path.join(d, f)) for d, _, fs in
             os.walk(os.path.join(work, "halvena-target", "Halvena", "Media")) for f in fs)
if copied != sum(sizes):
    sys.exit(f"the export holds {copied} bytes, not {sum(sizes)}")
m = {k: statistics.median(v) for k, v in first.items()}
n = {k: statistics.median(v) for k, v in again.items()}
print(f"export, empty folder:  rsync / halvena = {m['rsync'] / m['halvena']:.2f}  (target >= 1.0)")
print(f"re-export, no change:  halvena / rsync = {n['halvena'] / n['rsync']:.2f}  (target <= 2.0)")
print(f"peak RSS of the export: {peak / 1024:.1f} MiB  (target < 64 MiB)")
