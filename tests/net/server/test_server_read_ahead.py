#!/usr/bin/env python3
"""The server asks the kernel ahead for the files after the one it serves, in the
order of their names in its folder: under strace, each plain file after the first
one asked for is read ahead exactly once as the client works its way on, and never
a link (nor what it points to), a hidden file or a folder.

Usage: test_server_read_ahead.py <halvena-tool>. Exits 77 (skipped) without strace."""
import os
import re
import shutil
import signal
import subprocess
import sys
import tempfile
import time
import urllib.request


def main():
    tool = sys.argv[1]
    strace = shutil.which("strace")
    if not strace:
        print("skipped: strace is not installed")
        return 77
    with tempfile.TemporaryDirectory() as tmp:
        root = os.path.join(tmp, "root")
        demo = os.path.join(root, "Media", "Demo")
        os.makedirs(os.path.join(demo, "sub"))
        plain = [f"{c}.m4v" for c in "abcdefghijkl"]
        for i, name in enumerate(plain + [".hidden.m4v", "sub/inner.m4v"]):
            with open(os.path.join(demo, name), "wb") as f:
                f.write(os.urandom(1000 + 7919 * i))
        outside = os.path.join(tmp, "outside.m4v")
        with open(outside, "wb") as f:
            f.write(b"not below the root")
        # Between c and d by name: inside the window, never followed.
        os.symlink(outside, os.path.join(demo, "c2 link.m4v"))
        home = os.path.join(tmp, "home")
        env = dict(os.environ, HOME=home, XDG_CONFIG_HOME=home + "/config", XDG_DATA_HOME=home + "/data",
                   XDG_STATE_HOME=home + "/state")
        trace = os.path.join(tmp, "trace")
        server = subprocess.Popen([strace, "-f", "-y", "-qq", "-o", trace, "-e", "trace=fadvise64",
                                   tool, "serve", "--port", "0", "--root", root, "--no-announce"],
                                  env=env, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True,
                                  start_new_session=True)
        try:
            port = int(server.stdout.readline().split()[-1])

            def get(name):
                with urllib.request.urlopen(f"http://127.0.0.1:{port}/Media/Demo/{name}", timeout=30) as r:
                    body = r.read()
                with open(os.path.join(demo, name), "rb") as f:
                    if body != f.read():
                        sys.exit(f"FAIL: {name} was served wrong")

            def advised(want, patience=20.0):
                # The read-ahead runs on a thread of its own: wait for it a while.
                deadline = time.monotonic() + patience
                while True:
                    with open(trace) as f:
                        seen = [m.group(1) for line in f
                                if (m := re.search(r"fadvise64\(\d+<([^>]*)>.*POSIX_FADV_WILLNEED", line))]
                    if len(seen) >= want or time.monotonic() > deadline:
                        return [os.path.relpath(p, demo) for p in seen]
                    time.sleep(0.05)

            # After a: the next eight names (b c "c2 link" d e f g h), the link skipped.
            get("a.m4v")
            first = advised(7)
            if sorted(first) != plain[1:8]:
                sys.exit(f"FAIL: after a.m4v the server read ahead {first}, want {plain[1:8]}")
            # After d: on to l; what was asked for already is not asked again.
            get("d.m4v")
            second = advised(11)
            if sorted(second) != plain[1:]:
                sys.exit(f"FAIL: after d.m4v the server had read ahead {second}, want each of {plain[1:]} once")
            get("a.m4v")
            get("sub/inner.m4v")
            # Nothing more should come: a short look is enough.
            third = advised(12, patience=1.0)
            if sorted(third) != plain[1:]:
                sys.exit(f"FAIL: asking again read ahead more: {third}")
        finally:
            # strace and the server it runs go together.
            os.killpg(server.pid, signal.SIGKILL)
            server.wait(timeout=30)
    print("server read-ahead: ok")
    return 0


if __name__ == "__main__":
    sys.exit(main())
