#!/usr/bin/env python3
"""A drive export asks the kernel ahead of time for the files it is about to copy,
and for no other: under strace, the first export reads ahead every file of the
package once, from the media folder; an export with nothing changed opens none.

Usage: test_drive_read_ahead.py <halvena-tool>. Exits 77 (skipped) without strace."""
import os
import re
import shutil
import subprocess
import sys
import tempfile


def main():
    tool = sys.argv[1]
    strace = shutil.which("strace")
    if not strace:
        print("skipped: strace is not installed")
        return 77
    with tempfile.TemporaryDirectory() as tmp:
        home = os.path.join(tmp, "home")
        media = os.path.join(home, "Halvena", "Media", "Demo")
        names = [f"part {i}.m4v" for i in range(12)] + ["Series/talk.m4v"]
        for i, name in enumerate(names):
            os.makedirs(os.path.dirname(os.path.join(media, name)), exist_ok=True)
            with open(os.path.join(media, name), "wb") as f:
                f.write(os.urandom(1000 + 7919 * i))
        env = dict(os.environ, HOME=home, XDG_CONFIG_HOME=home + "/config", XDG_DATA_HOME=home + "/data",
                   XDG_STATE_HOME=home + "/state")
        subprocess.run([tool, "package", "build", "Demo"], env=env, check=True, capture_output=True, timeout=120)
        drive = os.path.join(tmp, "drive")
        os.makedirs(drive)

        def export(label):
            trace = os.path.join(tmp, f"trace-{label}")
            run = subprocess.run([strace, "-f", "-y", "-qq", "-o", trace, "-e", "trace=openat,fadvise64",
                                  tool, "drive", "export", "Demo", drive],
                                 env=env, capture_output=True, text=True, timeout=120)
            if run.returncode != 0:
                sys.exit(f"FAIL: {label} export exited {run.returncode}: {run.stdout}{run.stderr}")
            with open(trace) as f:
                lines = f.read().splitlines()
            asked = [m.group(1) for line in lines
                     if (m := re.search(r"fadvise64\(\d+<([^>]*)>.*POSIX_FADV_WILLNEED\) = 0", line))]
            opened = [line for line in lines if "openat(" in line and media in line and "O_DIRECTORY" not in line]
            return asked, opened

        asked, _ = export("first")
        want = sorted(os.path.join(media, name) for name in names)
        if sorted(asked) != want:
            sys.exit(f"FAIL: the first export read ahead {sorted(asked)}, want each of {want} once")
        for name in names:
            with open(os.path.join(media, name), "rb") as a, \
                    open(os.path.join(drive, "Halvena", "Media", "Demo", name), "rb") as b:
                if a.read() != b.read():
                    sys.exit(f"FAIL: {name} was copied wrong")

        asked, opened = export("again")
        if asked or opened:
            sys.exit(f"FAIL: an export with nothing to copy read ahead {asked} and opened {opened}")
    print("drive read-ahead: ok")
    return 0


if __name__ == "__main__":
    sys.exit(main())
