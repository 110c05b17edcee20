#!/usr/bin/env python3
"""fake-cloud: a stand-in for the cloud account service (Python 3 standard library only).

Serves HTTP/1.1 on 127.0.0.1; the assistant reaches it through QUORNELL_SERVER_URL=http://127.0.0.1:<port>.
Every request to a service path is recorded, in arrival order, and answered from the script.

Usage: fake_cloud.py [--port N]
Prints "ready <port>" on standard output once it listens (port 0, the default, picks a free port). Stops on
SIGTERM, SIGINT or end of standard input.

Control paths (never recorded):
  POST /_fake/script    body {"routes": {"/api/v1/auth/login": RULE, ...}}: replaces the script and starts
                        every route's sequence again; unscripted paths answer 404 {"error":{"code":"not_found"}}
  GET  /_fake/requests  the recorded requests, a JSON list of
                        {"method", "path", "headers": [[name, value], ...], "body": text, "json": value|null}
  POST /_fake/reset     forgets the recorded requests
RULE  one STEP or a list of STEPs: the n-th request of the route gets the n-th step; the last repeats.
STEP  {"status": 200, "json": value | "text": str | "bytes": N, "headers": {...}, "delayMs": N,
       "redirect": URL (status 302 unless given), "errorCode": code (body {"error": {"code": code}})}
"""

import argparse
import json
import os
import sys
import threading
import time
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "lib"))
from quornell_testing.peer import run_until_stopped  # noqa: E402


class State:
    def __init__(self):
        self.lock = threading.Lock()
        self.routes = {}
        self.counts = {}
        self.requests = []

    def step_for(self, path):
        with self.lock:
            rule = self.routes.get(path)
            if rule is None:
                return {"status": 404, "errorCode": "not_found"}
            steps = rule if isinstance(rule, list) else [rule]
            n = self.counts.get(path, 0)
            self.counts[path] = n + 1
            return steps[min(n, len(steps) - 1)]


class Handler(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, *_):
        pass

    def read_body(self):
        length = int(self.headers.get("Content-Length") or 0)
        return self.rfile.read(length) if length else b""

    def answer(self, status, body=b"", headers=None):
        self.send_response(status)
        for name, value in (headers or {}).items():
            self.send_header(name, value)
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        if body:
            self.wfile.write(body)

    def do_GET(self):
        self.read_body()
        if self.path == "/_fake/requests":
            with self.server.state.lock:
                data = json.dumps(self.server.state.requests).encode()
            self.answer(200, data, {"Content-Type": "application/json"})
        else:
            self.answer(404)

    def do_POST(self):
        raw = self.read_body()
        state = self.server.state
        if self.path == "/_fake/script":
            with state.lock:
                state.routes = json.loads(raw or b"{}").get("routes", {})
                state.counts = {}
            return self.answer(200)
        if self.path == "/_fake/reset":
            with state.lock:
                state.requests = []
            return self.answer(200)
        text = raw.decode("utf-8", "replace")
        try:
            parsed = json.loads(text) if text else None
        except ValueError:
            parsed = None
        with state.lock:
            state.requests.append({"method": "POST", "path": self.path,
                                   "headers": [[k, v] for k, v in self.headers.items()],
                                   "body": text, "json": parsed})
        self.serve_step(state.step_for(self.path))

    def serve_step(self, step):
        if step.get("delayMs"):
            time.sleep(step["delayMs"] / 1000.0)
        headers = dict(step.get("headers", {}))
        status = step.get("status", 302 if "redirect" in step else 200)
        if "redirect" in step:
            headers["Location"] = step["redirect"]
        body = b""
        if "json" in step:
            body = json.dumps(step["json"]).encode()
            headers.setdefault("Content-Type", "application/json")
        elif "errorCode" in step:
            body = json.dumps({"error": {"code": step["errorCode"], "message": "fake failure"}}).encode()
            headers.setdefault("Content-Type", "application/json")
        elif "text" in step:
            body = step["text"].encode()
        elif "bytes" in step:
            body = b"x" * step["bytes"]
        self.answer(status, body, headers)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--port", type=int, default=0)
    args = parser.parse_args()
    server = ThreadingHTTPServer(("127.0.0.1", args.port), Handler)
    server.daemon_threads = True
    server.state = State()
    port = server.server_address[1]
    threading.Thread(target=server.serve_forever, daemon=True).start()
    run_until_stopped("ready %d" % port)
    server.shutdown()


if __name__ == "__main__":
    main()
