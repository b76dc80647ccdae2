#!/usr/bin/env python3
"""Every file a network sync puts in place reaches the disk before its name does:
under strace, halvena-tool sync flushes each received file before renaming it to
its final name, and flushes the folder after.

Usage: test_sync_durability.py <halvena-tool>. Exits 77 (skipped) without strace."""
import hashlib
import os
import plistlib
import re
import shutil
import subprocess
import sys
import tempfile


def write(path, data):
    os.makedirs(os.path.dirname(path), exist_ok=True)
    with open(path, "wb") as f:
        f.write(data)


def main():
    tool = sys.argv[1]
    strace = shutil.which("strace")
    if not strace:
        print("skipped: strace is not installed")
        return 77
    with tempfile.TemporaryDirectory() as tmp:
        peer = os.path.join(tmp, "peer")
        files = {"Media/talk.m4v": b"t" * 300000, "Media/Series 1/part.m4v": b"p" * 1500,
                 "Databases/Demo.halvena": b"d" * 700}
        entries = []
        for rel, data in files.items():
            write(os.path.join(peer, "Halvena", rel), data)
            name = rel if rel.startswith("Databases/") else rel[len("Media/"):]
            entries.append({"fileName": name, "fileSize": len(data), "hash": hashlib.sha256(data).hexdigest(),
                            "title": name})
        write(os.path.join(peer, "Halvena/Packages/Demo.sharingpackage"),
              plistlib.dumps({"packageName": "Demo", "files": entries}))
        write(os.path.join(peer, "Halvena/Packages/PackageSharing.index"),
              plistlib.dumps([{"packageName": "Demo", "shouldShare": True}]))
        peer_env = dict(os.environ, HOME=peer, XDG_CONFIG_HOME=peer + "/config", XDG_DATA_HOME=peer + "/data")
        server = subprocess.Popen([tool, "serve", "--no-announce", "--port", "0", "--root", peer + "/Halvena"],
                                  env=peer_env, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True)
        try:
            port = int(server.stdout.readline().rsplit(" ", 1)[1])
            home = os.path.join(tmp, "home")
            os.makedirs(home)
            env = dict(os.environ, HOME=home, XDG_CONFIG_HOME=home + "/config", XDG_DATA_HOME=home + "/data",
                       XDG_STATE_HOME=home + "/state")
            trace = os.path.join(tmp, "trace")
            run = subprocess.run([strace, "-f", "-y", "-qq", "-o", trace, "-e",
                                  "trace=fsync,fdatasync,rename,renameat,renameat2",
                                  tool, "sync", "http://127.0.0.1:%d" % port, "Demo"],
                                 env=env, capture_output=True, text=True, timeout=120)
        finally:
            server.terminate()
            server.wait(timeout=30)
        if run.returncode != 0:
            print("sync failed:", run.stdout, run.stderr)
            return 1
        events = []  # ("sync", path) and ("rename", source, target), in order
        with open(trace) as f:
            for line in f:
                # A call another thread interrupts is printed "<unfinished ...>", its result later.
                m = re.search(r'f(?:data)?sync\(\d+<([^>]*)>(?:\) = 0| <unfinished)', line)
                if m:
                    events.append(("sync", os.path.realpath(m.group(1))))
                    continue
                m = re.search(r'rename(?:at2?)?\([^"]*"([^"]+)", [^"]*"([^"]+)"', line)
                if m and line.rstrip().endswith("= 0"):
                    events.append(("rename", os.path.realpath(m.group(1)), os.path.realpath(m.group(2))))
        root = os.path.join(home, "Halvena")
        wanted = [os.path.join(root, "Media/talk.m4v"), os.path.join(root, "Media/Series 1/part.m4v"),
                  os.path.join(root, "Databases/Demo.halvena"), os.path.join(root, "Packages/Demo.sharingpackage")]
        failures = []
        if os.environ.get("DURABILITY_TRACE"): print(open(trace).read())
        for target in map(os.path.realpath, wanted):
            at = [i for i, e in enumerate(events) if e[0] == "rename" and e[2] == target]
            if not at:
                failures.append("no rename to %s" % target)
                continue
            i = at[-1]
            source = events[i][1]
            if ("sync", source) not in events[:i]:
                failures.append("%s was renamed into place before it was flushed" % target)
            if ("sync", os.path.dirname(target)) not in events[i + 1:]:
                failures.append("the folder of %s was not flushed after the rename" % target)
        for failure in failures:
            print(failure)
        if failures:
            return 1
        print("%d files flushed before their rename" % len(wanted))
        return 0


if __name__ == "__main__":
    sys.exit(main())
