#!/usr/bin/env python3
"""A small HTTP/1.1 peer for the download client's tests, on 127.0.0.1.

Usage: peer.py LOG. Prints the port it listens on, then serves until killed.
Every request is appended to LOG as "method<TAB>path<TAB>host<TAB>authorization"
("-" when a header is missing). What a path does:

  /digest/...     Digest account alice/secret (realm "Halvena Secure", qop auth)
  /basic/...      Basic account alice/secret
  /stale/...      401 with a fresh Digest nonce and stale=true, whatever is sent
                  (after 50 of them, 403: a client that never gives up is stopped)
  /redirect?to=U  302 to U
  /paced/NAME/N   200 with a body of N bytes, sent as the test says on stdin
  /headers/NAME   a status line, then header lines as the test says, never the end

The test's lines on stdin are "PATH body N" (send N more body bytes) or
"PATH header" (send one more header line); PATH is the paced request's path.
"""
import base64
import collections
import hashlib
import re
import secrets
import sys
import threading
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer
from urllib.parse import parse_qs, urlsplit

USER, PASSWORD, REALM = "alice", "secret", "Halvena Secure"

log_path = sys.argv[1]
lock = threading.Lock()
nonces = set()
stale_answers = 0
commands = collections.defaultdict(list)  # path -> pending lines
commands_changed = threading.Condition(lock)


def md5(text):
    return hashlib.md5(text.encode()).hexdigest()


def digest_params(value):
    return {k: (q if q else v) for k, q, v in re.findall(r'(\w+)=(?:"((?:[^"\\]|\\.)*)"|([^,\s]*))', value)}


def next_command(path):
    with commands_changed:
        while not commands[path]:
            commands_changed.wait()
        return commands[path].pop(0)


def read_commands():
    for line in sys.stdin:
        path, _, what = line.strip().partition(" ")
        with commands_changed:
            commands[path].append(what)
            commands_changed.notify_all()


class Handler(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, *args):
        pass

    def record(self):
        fields = [self.command, self.path, self.headers.get("Host", "-"), self.headers.get("Authorization", "-")]
        with lock, open(log_path, "a") as log:
            log.write("\t".join(fields) + "\n")

    def answer(self, status, body=b"", headers=()):
        self.send_response(status)
        for name, value in headers:
            self.send_header(name, value)
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        if self.command != "HEAD":
            self.wfile.write(body)

    def challenge(self, stale=False):
        nonce = secrets.token_hex(16)
        with lock:
            nonces.add(nonce)
        value = f'Digest realm="{REALM}", qop="auth", nonce="{nonce}"' + (", stale=true" if stale else "")
        self.answer(401, b"who are you?", [("WWW-Authenticate", value)])

    def digest_ok(self):
        value = self.headers.get("Authorization", "")
        if not value.startswith("Digest "):
            return False
        p = digest_params(value[len("Digest "):])
        with lock:
            known = p.get("nonce") in nonces
        if not known or p.get("username") != USER or p.get("uri") != self.path:
            return False
        ha1 = md5(f"{USER}:{REALM}:{PASSWORD}")
        ha2 = md5(f"{self.command}:{p['uri']}")
        expected = md5(f"{ha1}:{p['nonce']}:{p.get('nc')}:{p.get('cnonce')}:auth:{ha2}")
        return p.get("response") == expected

    def do_HEAD(self):
        self.do_GET()

    def do_GET(self):
        global stale_answers
        self.record()
        url = urlsplit(self.path)
        kind = url.path.split("/")[1] if url.path.count("/") >= 1 else ""
        if kind == "digest":
            if self.digest_ok():
                self.answer(200, url.path.encode())
            else:
                self.challenge()
        elif kind == "basic":
            expected = "Basic " + base64.b64encode(f"{USER}:{PASSWORD}".encode()).decode()
            if self.headers.get("Authorization") == expected:
                self.answer(200, url.path.encode())
            else:
                self.answer(401, b"who are you?", [("WWW-Authenticate", f'Basic realm="{REALM}"')])
        elif kind == "stale":
            with lock:
                stale_answers += 1
                flooded = stale_answers > 50
            if flooded:
                self.answer(403, b"enough")
            else:
                self.challenge(stale=True)
        elif kind == "redirect":
            self.answer(302, b"", [("Location", parse_qs(url.query)["to"][0])])
        elif kind == "paced":
            self.paced_body(int(url.path.rsplit("/", 1)[1]))
        elif kind == "headers":
            self.paced_headers()
        else:
            self.answer(404, b"not here")

    def paced_body(self, length):
        self.send_response(200)
        self.send_header("Content-Length", str(length))
        self.end_headers()
        self.wfile.flush()
        left = length
        while left > 0:
            what, _, count = next_command(self.path).partition(" ")
            n = min(int(count), left) if what == "body" else 0
            self.wfile.write(b"x" * n)
            self.wfile.flush()
            left -= n

    def paced_headers(self):
        self.wfile.write(b"HTTP/1.1 200 OK\r\n")
        self.wfile.flush()
        line = 0
        while True:
            next_command(self.path)
            line += 1
            self.wfile.write(f"X-Wait-{line}: {line}\r\n".encode())
            self.wfile.flush()


class Server(ThreadingHTTPServer):
    daemon_threads = True

    def handle_error(self, request, client_address):
        pass  # a client that went away mid-answer is no news here


if __name__ == "__main__":
    server = Server(("127.0.0.1", 0), Handler)
    threading.Thread(target=read_commands, daemon=True).start()
    print(server.server_address[1], flush=True)
    server.serve_forever()
