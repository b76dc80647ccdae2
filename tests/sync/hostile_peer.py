#!/usr/bin/env python3
"""A sharing server that misbehaves, for the sync tests: it serves the files of a
folder as they are (an HTML page where a package should be, say), and for the
paths given with --endless sends bytes without end. It ignores ranges and sends
no validators. It prints its port, listens
on 127.0.0.1 only, and stops by itself after --lifetime seconds."""
import argparse
import http.server
import os
import socketserver
import sys
import threading
import urllib.parse


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("root")
    parser.add_argument("--endless", action="append", default=[])
    parser.add_argument("--lifetime", type=float, default=60)
    parser.add_argument("--log", default=None)
    args = parser.parse_args()
    endless = set(args.endless)
    log = open(args.log, "a", buffering=1) if args.log else None

    class Handler(http.server.BaseHTTPRequestHandler):
        protocol_version = "HTTP/1.1"

        def log_message(self, fmt, *values):
            if log:
                # Ranges are never honoured here, but a client asking for one shows.
                asked = self.headers.get("Range") if getattr(self, "headers", None) else None
                log.write("%s %s%s\n" % (self.command, self.path, " Range: " + asked if asked else ""))

        def do_HEAD(self):
            self.answer(body=False)

        def do_GET(self):
            self.answer(body=True)

        def answer(self, body):
            path = urllib.parse.unquote(urllib.parse.urlsplit(self.path).path)
            self.log_message("")
            if path in endless:
                self.send_response(200)
                self.send_header("Content-Type", "application/octet-stream")
                self.send_header("Connection", "close")
                self.end_headers()
                if body:
                    block = b"x" * 65536
                    try:
                        # Bounded all the same: 1 GiB at most.
                        for _ in range(16384):
                            self.wfile.write(block)
                    except OSError:
                        pass
                self.close_connection = True
                return
            local = os.path.join(args.root, path.lstrip("/"))
            if ".." in path.split("/") or not os.path.isfile(local):
                data = b"<html><body>Not here</body></html>"
                self.send_response(404)
            else:
                with open(local, "rb") as f:
                    data = f.read()
                self.send_response(200)
            self.send_header("Content-Length", str(len(data)))
            self.end_headers()
            if body:
                self.wfile.write(data)

    class Server(socketserver.ThreadingMixIn, http.server.HTTPServer):
        daemon_threads = True
        allow_reuse_address = True

    server = Server(("127.0.0.1", 0), Handler)
    sys.stdout.write("listening on port %d\n" % server.server_address[1])
    sys.stdout.flush()
    threading.Timer(args.lifetime, server.shutdown).start()
    server.serve_forever()


if __name__ == "__main__":
    main()
