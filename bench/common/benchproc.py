"""Runs one measured command for the Python benchmarks: wall time and peak memory."""
import os
import subprocess
import sys
import tempfile
import time


def timed(cmd, env):
    """Seconds of wall time and peak RSS (KiB) of one run; exits when the command fails.

    The peak comes from GNU time, not from wait4: Linux carries a process's peak across
    exec, so a child forked from this (large) Python process would report our own size.
    """
    with tempfile.NamedTemporaryFile("r") as peak:
        start = time.perf_counter()
        status = subprocess.run(["/usr/bin/time", "-f", "%M", "-o", peak.name, *cmd], env=env,
                                stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL).returncode
        elapsed = time.perf_counter() - start
        if status != 0:
            sys.exit(f"failed: {' '.join(cmd)}")
        return elapsed, int(peak.read().split()[-1])


def settle():
    """Not timed: earlier writes must not be flushed inside the next measurement."""
    subprocess.run(["sync"], check=True)
