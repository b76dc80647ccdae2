#!/usr/bin/env python3
"""A sync killed midway is continued, not started over: halvena-tool sync is
stopped with SIGKILL while a large file arrives, then run again. The second run
asks for the rest with a Range (its log says it resumed from the bytes kept),
the whole file matches its digest, and no partial file stays behind.

Usage: test_sync_resume.py <halvena-tool>."""
import hashlib
import os
import plistlib
import signal
import subprocess
import sys
import tempfile

SIZE = 96 << 20


def write(path, data):
    os.makedirs(os.path.dirname(path), exist_ok=True)
    with open(path, "wb") as f:
        f.write(data)


def main():
    tool = sys.argv[1]
    with tempfile.TemporaryDirectory() as tmp:
        peer = os.path.join(tmp, "peer")
        data = os.urandom(SIZE)
        digest = hashlib.sha256(data).hexdigest()
        write(os.path.join(peer, "Halvena/Media/big.m4v"), data)
        entry = {"fileName": "big.m4v", "fileSize": SIZE, "hash": digest, "title": "Big"}
        write(os.path.join(peer, "Halvena/Packages/Demo.sharingpackage"),
              plistlib.dumps({"packageName": "Demo", "files": [entry]}))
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
            sync = [tool, "--verbose", "sync", "http://127.0.0.1:%d" % port, "Demo"]
            media = os.path.join(home, "Halvena/Media")
            target = os.path.join(media, "big.m4v")
            partial = os.path.join(media, ".big.m4v.%s.halvena-partial" % digest[:16])

            # Stopped the moment the partial file has bytes, then killed: nothing of it runs on.
            first = subprocess.Popen(sync, env=env, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
            while first.poll() is None:
                try:
                    if os.path.getsize(partial) > 0:
                        os.kill(first.pid, signal.SIGSTOP)
                        break
                except OSError:
                    pass
            if first.poll() is None:
                os.kill(first.pid, signal.SIGKILL)
            first.wait()
            kept = os.path.getsize(partial) if os.path.exists(partial) else 0
            if os.path.exists(target) or not 0 < kept < SIZE:
                print("the first run was not stopped midway (kept %d of %d bytes)" % (kept, SIZE))
                return 1

            second = subprocess.run(sync, env=env, capture_output=True, text=True, timeout=300)
        finally:
            server.terminate()
            server.wait(timeout=30)
        failures = []
        if second.returncode != 0:
            failures.append("the second run failed: %s\n%s" % (second.stdout, second.stderr[-4000:]))
        if "resumes (status 206, partial file of " not in second.stderr:
            failures.append("the second run did not continue the partial file:\n" + second.stderr[-4000:])
        if "resumable, " not in second.stdout:
            failures.append("the row was not listed as resumable:\n" + second.stdout)
        with open(target, "rb") if os.path.exists(target) else open(os.devnull, "rb") as f:
            got = hashlib.sha256(f.read()).hexdigest()
        if got != digest:
            failures.append("the file does not match its digest")
        left = [n for n in os.listdir(media) if n.startswith(".")]
        if left:
            failures.append("hidden files left: %s" % left)
        for failure in failures:
            print(failure)
        if failures:
            return 1
        print("killed with %d of %d bytes kept; the second run fetched the rest and the file verifies" % (kept, SIZE))
        return 0


if __name__ == "__main__":
    sys.exit(main())
