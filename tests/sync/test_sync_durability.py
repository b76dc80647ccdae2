#!/usr/bin/env python3
"""Every file a network sync puts in place reaches the disk before its name does:
under strace, halvena-tool sync flushes each received file before renaming it to
its final name, and flushes the folder after; only then does it say the file was
received (its files are flushed on threads of their own, side by side).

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
            run = subprocess.run([strace, "-f", "-y", "-qq", "-s", "4096", "-o", trace, "-e",
                                  "trace=fsync,fdatasync,rename,renameat,renameat2,write",
                                  tool, "sync", "http://127.0.0.1:%d" % port, "Demo"],
                                 env=env, capture_output=True, text=True, timeout=120)
        finally:
            server.terminate()
            server.wait(timeout=30)
        if run.returncode != 0:
            print("sync failed:", run.stdout, run.stderr)
            return 1
        # Each call as (name, arguments, start, end): a call that another thread's call
        # interrupts is printed "<unfinished ...>" and its result later, so it has a
        # start and an end of its own; a line number is a moment.
        calls, pending = [], {}
        with open(trace) as f:
            for at, line in enumerate(f):
                # strace pads the process number to five columns: "123  rename(...".
                pid, _, rest = line.rstrip("\n").partition(" ")
                rest = rest.lstrip(" ")
                resumed = re.match(r'<\.\.\. (\w+) resumed>(.*)', rest)
                if resumed:
                    if pid in pending:
                        name, args, start = pending.pop(pid)
                        calls.append((name, args + resumed.group(2), start, at))
                    continue
                m = re.match(r'(\w+)\((.*)', rest)
                if not m:
                    continue
                if rest.endswith("<unfinished ...>"):
                    pending[pid] = (m.group(1), m.group(2), at)
                else:
                    calls.append((m.group(1), m.group(2), at, at))
        events = []  # ("sync", path), ("rename", source, target), ("said", path), with start and end
        for name, args, start, end in sorted(calls, key=lambda c: c[2]):
            ok = re.search(r'= 0(?: <[^>]*>)?$', args.rstrip()) is not None
            if name in ("fsync", "fdatasync"):
                m = re.match(r'\d+<([^>]*)>', args)
                if m and ok:
                    events.append((("sync", os.path.realpath(m.group(1))), start, end))
            elif name.startswith("rename"):
                m = re.match(r'[^"]*"([^"]+)", [^"]*"([^"]+)"', args)
                if m and ok:
                    events.append((("rename", os.path.realpath(m.group(1)), os.path.realpath(m.group(2))), start, end))
            elif name == "write":
                # What the tool tells its user on standard output, a line at a time.
                m = re.match(r'1<[^>]*>, "(.*)", \d+\)', args)
                if m:
                    for said in m.group(1).split("\\n"):
                        if said.startswith("received "):
                            events.append((("said", os.path.realpath(said[len("received "):])), start, end))
        root = os.path.join(home, "Halvena")
        wanted = [os.path.join(root, "Media/talk.m4v"), os.path.join(root, "Media/Series 1/part.m4v"),
                  os.path.join(root, "Databases/Demo.halvena"), os.path.join(root, "Packages/Demo.sharingpackage")]
        failures = []
        if os.environ.get("DURABILITY_TRACE"): print(open(trace).read())
        def first(event, after):
            """The first such call that starts after the moment given; None without one."""
            return next((e for e in events if e[0] == event and e[1] > after), None)

        for target in map(os.path.realpath, wanted):
            renames = [e for e in events if e[0][0] == "rename" and e[0][2] == target]
            if not renames:
                failures.append("no rename to %s" % target)
                continue
            rename = renames[-1]
            source = rename[0][1]
            # The file's flush has ended before its rename starts.
            if not any(e[0] == ("sync", source) and e[2] < rename[1] for e in events):
                failures.append("%s was renamed into place before it was flushed" % target)
            # The folder's flush starts after the rename has ended.
            folder_sync = first(("sync", os.path.dirname(target)), rename[2])
            if not folder_sync:
                failures.append("the folder of %s was not flushed after the rename" % target)
                continue
            if target.endswith(".sharingpackage"):
                continue  # installed before the run, never reported as received
            # ... and has ended before the tool says the file arrived.
            said = [e for e in events if e[0] == ("said", target)]
            if not said:
                failures.append("%s was never reported received" % target)
            elif said[0][1] < folder_sync[2]:
                failures.append("%s was reported received before its folder was flushed" % target)
        for failure in failures:
            print(failure)
        if failures:
            return 1
        print("%d files flushed before their rename" % len(wanted))
        return 0


if __name__ == "__main__":
    sys.exit(main())
