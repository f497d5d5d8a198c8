#!/usr/bin/env python3
"""A small HTTP(S) server for the downloader's tests and benchmarks, on 127.0.0.1 only.

Usage: http-test-server.py ROOT LOG [CERT KEY]

Serves the files under ROOT (GET only). With CERT and KEY it speaks TLS. It prints
"PORT <port> PID <pid>" on its first line and then runs until it is terminated.

Routes, by the first path segment; the rest of the path names a file under ROOT:
  /redirect/<path>  302 to /<path>, with a small body
  /auth/<path>      200 with the file only for basic credentials matching ROOT/.login
                    ("user:password"); 401 otherwise
  /missing/<path>   404
  /busy/<path>      503
  /slow/<ms>/<path> waits <ms> milliseconds, then serves /<path>
  /hold/<name>/<path>  waits until the file ROOT/release-<name> exists (at most 30 s)
  anything else     the file, or 404 when it does not exist

Every request is appended to LOG as one JSON line: its order, path, the number of requests being
served when it arrived (itself included), its Authorization header (or null) and its
VornWillGet header lines.
"""

import base64
import json
import os
import ssl
import sys
import threading
import time
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

ROOT = sys.argv[1]
LOG = sys.argv[2]
lock = threading.Lock()
state = {"order": 0, "active": 0}


class Handler(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, *args):
        pass

    def reply(self, status, body=b"", headers=()):
        self.send_response(status)
        for k, v in headers:
            self.send_header(k, v)
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)

    def serve_file(self, rel):
        path = os.path.normpath(os.path.join(ROOT, rel.lstrip("/")))
        if not path.startswith(os.path.abspath(ROOT)) or not os.path.isfile(path):
            return self.reply(404, b"not found")
        with open(path, "rb") as f:
            self.reply(200, f.read())

    def route(self, path):
        parts = path.lstrip("/").split("/", 1)
        head, rest = parts[0], (parts[1] if len(parts) > 1 else "")
        if head == "redirect":
            return self.reply(302, b"moved", [("Location", "/" + rest)])
        if head == "missing":
            return self.reply(404, b"not found")
        if head == "busy":
            return self.reply(503, b"busy")
        if head == "auth":
            with open(os.path.join(ROOT, ".login")) as f:
                want = "Basic " + base64.b64encode(f.read().strip().encode()).decode()
            if self.headers.get("Authorization") != want:
                return self.reply(401, b"login", [("WWW-Authenticate", 'Basic realm="vorn"')])
            return self.serve_file(rest)
        if head == "slow":
            ms, rest = rest.split("/", 1)
            time.sleep(int(ms) / 1000.0)
            return self.route("/" + rest)
        if head == "hold":
            name, rest = rest.split("/", 1)
            flag = os.path.join(ROOT, "release-" + name)
            end = time.time() + 30
            while not os.path.exists(flag) and time.time() < end:
                time.sleep(0.005)
            return self.route("/" + rest)
        return self.serve_file(path)

    def do_GET(self):
        path = self.path.split("?", 1)[0].split("#", 1)[0]
        with lock:
            state["order"] += 1
            state["active"] += 1
            entry = {
                "order": state["order"],
                "path": self.path,
                "active": state["active"],
                "auth": self.headers.get("Authorization"),
                "willget": self.headers.get_all("VornWillGet") or [],
            }
            with open(LOG, "a") as f:
                f.write(json.dumps(entry) + "\n")
        try:
            self.route(path)
        finally:
            with lock:
                state["active"] -= 1


class Server(ThreadingHTTPServer):
    daemon_threads = True

    def handle_error(self, request, client_address):
        # Clients drop transfers on purpose (aborted or cancelled downloads).
        pass


def main():
    server = Server(("127.0.0.1", 0), Handler)
    if len(sys.argv) > 4:
        ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        ctx.load_cert_chain(sys.argv[3], sys.argv[4])
        server.socket = ctx.wrap_socket(server.socket, server_side=True)
    print("PORT %d PID %d" % (server.server_address[1], os.getpid()), flush=True)
    server.serve_forever()


if __name__ == "__main__":
    main()
