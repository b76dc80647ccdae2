"""Times halvena-tool sync against an rsync daemon over loopback; see run.sh."""
import os
import random
import shutil
import signal
import socket
import statistics
import subprocess
import sys
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "common"))
from benchproc import settle, timed  # noqa: E402

tool, work, rounds, count, gigabytes = sys.argv[1], sys.argv[2], int(sys.argv[3]), int(sys.argv[4]), float(sys.argv[5])
package = "Bench"


def home_env(home):
    return dict(os.environ, HOME=home, XDG_CONFIG_HOME=home + "/.config", XDG_DATA_HOME=home + "/.local/share")


server_home = os.path.join(work, "server")
server_env = home_env(server_home)
media = os.path.join(server_home, "Halvena", "Media")

# Files log-uniform between 1 KiB and 4 MiB, scaled to the total asked for.
rng = random.Random(2026)
sizes = [2 ** (10 + 12 * rng.random()) for _ in range(count)]
scale = gigabytes * 1e9 / sum(sizes)
sizes = [int(min(max(s * scale, 1024), 4 << 20)) for s in sizes]
print(f"generating {len(sizes)} files, {sum(sizes) / 1e9:.2f} GB in {work} ...", flush=True)
block = os.urandom(4 << 20)
for i, size in enumerate(sizes):
    folder = os.path.join(media, package, f"folder{i // 100}")
    os.makedirs(folder, exist_ok=True)
    offset = rng.randrange(0, len(block) - size + 1) if size < len(block) else 0
    with open(os.path.join(folder, f"file{i}.bin"), "wb") as f:
        f.write(block[offset:offset + size] if size <= len(block) else block)
subprocess.run([tool, "package", "build", package], env=server_env, check=True,
               stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
index = os.path.join(server_home, "Halvena", "Packages", "PackageSharing.index")
with open(index, "w") as f:
    f.write('<?xml version="1.0" encoding="UTF-8"?>\n<plist version="1.0"><array><dict>'
            f'<key>packageName</key><string>{package}</string><key>shouldShare</key><true/>'
            '</dict></array></plist>\n')


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


serve_args = [tool, "serve", "--port", "0", "--root", os.path.join(server_home, "Halvena")]
if "--no-announce" in subprocess.run([tool, "serve", "--help"], capture_output=True, text=True).stdout:
    serve_args.append("--no-announce")
serve = subprocess.Popen(serve_args, env=server_env, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True)
port = serve.stdout.readline().split()[-1]
rsync_port = free_port()
conf = os.path.join(work, "rsyncd.conf")
with open(conf, "w") as f:
    f.write(f"port = {rsync_port}\naddress = 127.0.0.1\nuse chroot = no\npid file = {work}/rsyncd.pid\n"
            f"[media]\npath = {media}\nread only = yes\n")
rsyncd = subprocess.Popen(["rsync", "--daemon", "--no-detach", "--config", conf],
                          stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
for _ in range(200):
    try:
        socket.create_connection(("127.0.0.1", rsync_port), timeout=1).close()
        break
    except OSError:
        time.sleep(0.05)


first = {"rsync": [], "halvena": []}
again = []
peak = 0
client_home = os.path.join(work, "client")
try:
    for r in range(rounds):
        for name in (("rsync", "halvena") if r % 2 == 0 else ("halvena", "rsync")):
            shutil.rmtree(client_home, ignore_errors=True)
            os.makedirs(os.path.join(client_home, "Halvena", "Media", package))
            env = home_env(client_home)
            if name == "rsync":
                cmd = ["rsync", "-a", f"rsync://127.0.0.1:{rsync_port}/media/{package}/",
                       os.path.join(client_home, "Halvena", "Media", package) + "/"]
            else:
                cmd = [tool, "sync", f"http://127.0.0.1:{port}", package]
            settle()
            seconds, rss = timed(cmd, env)
            first[name].append(seconds)
            if name == "halvena":
                peak = max(peak, rss)
                settle()
                seconds2, rss2 = timed(cmd, env)
                again.append(seconds2)
                peak = max(peak, rss2)
                got = sum(os.path.getsize(os.path.join(d, f)) for d, _, fs in
                          os.walk(os.path.join(client_home, "Halvena", "Media")) for f in fs)
                if got != sum(sizes):
                    sys.exit(f"the sync holds {got} bytes, not {sum(sizes)}")
        print(f"round {r + 1}: first copy rsync {first['rsync'][-1]:.2f} s, halvena {first['halvena'][-1]:.2f} s; "
              f"nothing to fetch halvena {again[-1]:.3f} s", flush=True)
finally:
    serve.send_signal(signal.SIGTERM)
    rsyncd.terminate()
    serve.wait()
    rsyncd.wait()

m = {k: statistics.median(v) for k, v in first.items()}
print(f"first sync:            rsync / halvena = {m['rsync'] / m['halvena']:.2f}  (target >= 1.0)")
print(f"second sync, nothing to fetch: {statistics.median(again):.3f} s  (target < 2 s)")
print(f"peak RSS of the sync: {peak / 1024:.1f} MiB  (target < 64 MiB)")
