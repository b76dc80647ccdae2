#!/usr/bin/env python3
"""halvena-tool serve stays small under 1,000 clients that each send nearly the
largest header allowed and then wait: its peak resident memory stays under 64 MiB,
and every one of them is still answered once it finishes its request.

Usage: test_serve_memory.py <halvena-tool>. Exits 77 (skipped) when this process
cannot open enough descriptors for the clients."""
import os
import resource
import signal
import socket
import subprocess
import sys
import tempfile
import time

CLIENTS = 1000
LIMIT = 64 * 1024 * 1024
WAIT = 60  # seconds, the bound of every wait below


def raise_descriptor_limit(needed):
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    if soft >= needed:
        return True
    if hard != resource.RLIM_INFINITY and hard < needed:
        return False
    resource.setrlimit(resource.RLIMIT_NOFILE, (needed, hard))
    return True


def status_kib(pid, field):
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith(field + ":"):
                return int(line.split()[1])
    raise RuntimeError(f"no {field} for {pid}")


def unread_bytes_at(port):
    """Bytes waiting in the receive queues of established sockets bound to port."""
    total = 0
    with open("/proc/net/tcp") as f:
        next(f)
        for line in f:
            parts = line.split()
            local, state, queues = parts[1], parts[3], parts[4]
            if state == "01" and int(local.split(":")[1], 16) == port:
                total += int(queues.split(":")[1], 16)
    return total


def main():
    tool = sys.argv[1]
    if not raise_descriptor_limit(CLIENTS + 100):
        print("skipped: cannot open enough descriptors")
        return 77
    with tempfile.TemporaryDirectory() as home:
        env = dict(os.environ, HOME=home, XDG_CONFIG_HOME=home + "/.config", XDG_DATA_HOME=home + "/.local/share")
        root = os.path.join(home, "data")
        os.makedirs(root)
        with open(os.path.join(root, "file.txt"), "w") as f:
            f.write("hello")
        server = subprocess.Popen([tool, "serve", "--no-announce", "--port", "0", "--root", root], env=env,
                                  stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True)
        clients = []
        try:
            first = server.stdout.readline()
            port = int(first.rsplit(" ", 1)[1])
            # Three lines of the longest length and most of a fourth: just under 32 KiB held.
            head = "GET /file.txt HTTP/1.1\r\n"
            for i in range(3):
                line = f"X-Long-{i}: "
                head += line + "a" * (8190 - len(line) - 2) + "\r\n"
            head += "X-Last: " + "b" * 8000
            tail = "\r\nConnection: close\r\n\r\n"
            assert len(head) + len(tail) <= 32 * 1024
            for _ in range(CLIENTS):
                s = socket.create_connection(("127.0.0.1", port), timeout=WAIT)
                s.sendall(head.encode())
                clients.append(s)
            # Wait until the server has read every byte sent (nothing left unread in the kernel).
            deadline = time.monotonic() + WAIT
            while unread_bytes_at(port) > 0:
                if time.monotonic() > deadline:
                    print("the server did not read the headers")
                    return 1
                time.sleep(0.05)
            holding = status_kib(server.pid, "VmRSS")
            # Every client is still being heard: finishing the header gets the file.
            for s in clients:
                s.sendall(tail.encode())
            answered = 0
            for s in clients:
                data = b""
                while True:
                    chunk = s.recv(65536)
                    if not chunk:
                        break
                    data += chunk
                if data.startswith(b"HTTP/1.1 200") and data.endswith(b"hello"):
                    answered += 1
            peak = status_kib(server.pid, "VmHWM")
            print(f"resident while holding {CLIENTS} headers: {holding} KiB; peak: {peak} KiB; answered: {answered}")
            if answered != CLIENTS:
                print(f"only {answered} of {CLIENTS} clients were answered")
                return 1
            if peak * 1024 >= LIMIT:
                print(f"peak resident memory {peak} KiB is not under {LIMIT // 1024} KiB")
                return 1
            print("ok")
            return 0
        finally:
            for s in clients:
                s.close()
            server.send_signal(signal.SIGTERM)
            try:
                server.wait(timeout=WAIT)
            except subprocess.TimeoutExpired:
                server.kill()
                server.wait()


if __name__ == "__main__":
    sys.exit(main())
