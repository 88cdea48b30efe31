#!/usr/bin/env python3
"""A model hub of our own for the installer's tests, on 127.0.0.1 only.

    whisper_hub_server.py ROOT MODE LOG

Serves the files of the folder ROOT as one repository (any owner/name), at
the revision "main" or its commit, with the hub's answers: the API's
/api/models/<repo>/revision/<rev> ("sha", "siblings"), and
/<repo>/resolve/<rev>/<file>, where a file in LFS (*.safetensors) answers a
redirect to its storage carrying X-Linked-Etag (its sha256), X-Linked-Size
and X-Repo-Commit, and a file kept in git answers itself with its git blob
sha1 as its ETag. Prints the port on the first line of its output, appends
"METHOD PATH" to LOG for each request, and stops by itself once idle.

MODE: good; slow (the weights in small blocks with pauses); checksum (the
weights served with one byte changed); long and short (the weights followed
by more, or cut in half, with no Content-Length to tell); headers (the API's answer with 2 MiB of
headers); 404 and 500 (every request); stall (the weights
stop after half, the connection held open until the client goes); drop (the
weights stop after half, the connection closed).
"""

import hashlib
import http.server
import json
import os
import re
import select
import socketserver
import sys
import threading
import time

IDLE_SECONDS = 30
MAX_SECONDS = 300
MAX_ROUNDS = 1000  # each a request, or half a second idle
# Longer than any test runs: a client without a bound on stalls hangs.
STALL_SECONDS = 600

root, mode, log_path = sys.argv[1], sys.argv[2], sys.argv[3]
files = {}
for name in sorted(os.listdir(root)):
    with open(os.path.join(root, name), "rb") as f:
        files[name] = f.read()


def is_lfs(name):
    return name.endswith(".safetensors")


def etag_of(name):
    data = files[name]
    if is_lfs(name):
        return hashlib.sha256(data).hexdigest()
    return hashlib.sha1(b"blob %d\0" % len(data) + data).hexdigest()


commit = hashlib.sha1("".join(etag_of(n) for n in files).encode()).hexdigest()
log_lock = threading.Lock()
last_request = time.monotonic()
active = 0  # requests being answered; the server is idle only at none


class Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.0"

    def log_message(self, *args):
        pass

    def record(self):
        with log_lock, open(log_path, "a") as log:
            log.write("%s %s\n" % (self.command, self.path))

    def answer(self, status, body=b"", headers=()):
        self.send_response(status)
        for key, value in headers:
            self.send_header(key, value)
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        if self.command != "HEAD":
            self.wfile.write(body)

    def not_found(self, code):
        self.answer(404, json.dumps({"error": code}).encode(),
                    [("Content-Type", "application/json"), ("X-Error-Code", code)])

    def do_HEAD(self):
        self.do_GET()

    def do_GET(self):
        global active, last_request
        with log_lock:
            active += 1
        try:
            self.serve()
        finally:
            with log_lock:
                active -= 1
                last_request = time.monotonic()

    def serve(self):
        self.record()
        if mode == "404":
            return self.not_found("RepoNotFound")
        if mode == "500":
            return self.answer(500, b"internal error")
        api = re.fullmatch(r"/api/models/[^/]+/[^/]+/revision/([^/]+)", self.path)
        if api:
            if api.group(1) not in ("main", commit):
                return self.not_found("RevisionNotFound")
            body = {"sha": commit, "siblings": [{"rfilename": n} for n in files]}
            headers = [("Content-Type", "application/json")]
            if mode == "headers":
                headers += [("X-Filler-%d" % i, "x" * 1024) for i in range(2048)]
            return self.answer(200, json.dumps(body).encode(), headers)
        resolve = re.fullmatch(r"/[^/]+/[^/]+/resolve/([^/]+)/([^/]+)", self.path)
        if resolve:
            revision, name = resolve.groups()
            if revision not in ("main", commit):
                return self.not_found("RevisionNotFound")
            if name not in files:
                return self.not_found("EntryNotFound")
            headers = [("X-Repo-Commit", commit)]
            if is_lfs(name):
                # The storage's own ETag is no checksum of ours.
                port = self.server.server_address[1]
                return self.answer(302, b"", headers + [
                    ("Location", "http://127.0.0.1:%d/storage/%s" % (port, name)),
                    ("ETag", '"storage-etag-of-the-hub"'),
                    ("X-Linked-Etag", '"%s"' % etag_of(name)),
                    ("X-Linked-Size", str(len(files[name])))])
            return self.answer(200, files[name],
                               headers + [("ETag", '"%s"' % etag_of(name))])
        storage = re.fullmatch(r"/storage/([^/?]+)", self.path)
        if storage and storage.group(1) in files:
            return self.serve_weights(files[storage.group(1)])
        return self.not_found("EntryNotFound")

    def serve_weights(self, data):
        self.send_response(200)
        if mode not in ("long", "short"):
            self.send_header("Content-Length", str(len(data)))
        self.send_header("ETag", '"d41d8cd98f00b204e9800998ecf8427e-1"')
        self.end_headers()
        if self.command == "HEAD":
            return
        if mode == "checksum":
            data = data[:100] + bytes([data[100] ^ 1]) + data[101:]
        if mode in ("stall", "drop"):
            self.wfile.write(data[: len(data) // 2])
            self.wfile.flush()
            if mode == "stall":
                self.hold()
            self.close_connection = True
            return
        if mode in ("long", "short"):
            self.wfile.write(data + bytes(1 << 20) if mode == "long" else data[: len(data) // 2])
            self.close_connection = True
            return
        if mode == "slow":
            block = max(1, len(data) // 40)
            for start in range(0, len(data), block):
                self.wfile.write(data[start:start + block])
                self.wfile.flush()
                time.sleep(0.05)
            return
        self.wfile.write(data)


    def hold(self):
        """Sends nothing more until the client closes its end."""
        deadline = time.monotonic() + STALL_SECONDS
        while time.monotonic() < deadline:
            readable, _, _ = select.select([self.connection], [], [], 0.5)
            if readable and not self.connection.recv(1 << 16):
                return


class Server(socketserver.ThreadingMixIn, http.server.HTTPServer):
    daemon_threads = True


server = Server(("127.0.0.1", 0), Handler)
server.timeout = 0.5
print(server.server_address[1], flush=True)
started = time.monotonic()
rounds = 0
while rounds < MAX_ROUNDS:
    now = time.monotonic()
    with log_lock:
        idle = active == 0 and now - last_request > IDLE_SECONDS
    if idle or now - started > MAX_SECONDS:
        break
    server.handle_request()
    rounds += 1
server.server_close()
