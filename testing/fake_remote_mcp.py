#!/usr/bin/env python3
"""fake-remote-mcp: a stand-in for user-configured remote MCP servers (Python 3 standard library only).

Serves HTTP/1.1 on 127.0.0.1. Every path that is not a control path is one MCP server speaking JSON-RPC over
POST ("/a" and "/b" are two servers); each request is recorded in arrival order and answered from the script.

Usage: fake_remote_mcp.py [--port N]
Prints "ready <port>" once it listens (port 0, the default, picks a free port). Stops on SIGTERM, SIGINT or
the end of standard input.

Control paths (never recorded):
  POST /_fake/script    body {"servers": {"/a": {"tools/list": RULE, ...}, ...}}: replaces the script and starts
                        every sequence again
  GET  /_fake/requests  the recorded requests: [{"method", "path", "headers": [[name, value], ...], "body",
                        "json"}, ...]
  POST /_fake/reset     forgets the recorded requests
RULE  one STEP or a list of STEPs: the n-th request of that server and JSON-RPC method gets the n-th step; the
      last repeats.
STEP  {"status": 200, "result": value | "error": {"code", "message"} | "text": raw body | "bytes": N,
       "sse": [EVENT, ...] (an event stream; EVENT "REPLY" is the reply, an object is sent as JSON data, any
       other string as raw data), "sseTail": raw text after the events, "headers": {...},
       "sessionId": id (the Mcp-Session-Id header), "delayMs": N, "redirect": URL (302 unless "status")}
Unscripted methods: "initialize" answers serverInfo {"name": "fake-remote", "version": "1.0"} with session id
"sess-1"; notifications answer 202; "tools/list" answers no tools; "tools/call" answers the text "ok".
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

DEFAULTS = {
    "initialize": {"result": {"protocolVersion": "2025-06-18", "capabilities": {"tools": {}},
                              "serverInfo": {"name": "fake-remote", "version": "1.0"}}, "sessionId": "sess-1"},
    "tools/list": {"result": {"tools": []}},
    "tools/call": {"result": {"content": [{"type": "text", "text": "ok"}]}},
}


class State:
    def __init__(self):
        self.lock = threading.Lock()
        self.servers = {}
        self.counts = {}
        self.requests = []

    def step_for(self, path, method):
        with self.lock:
            rule = self.servers.get(path, {}).get(method)
            if rule is None:
                if method.startswith("notifications/"):
                    return {"status": 202}
                return DEFAULTS.get(method, {"error": {"code": -32601, "message": "method not found"}})
            steps = rule if isinstance(rule, list) else [rule]
            key = (path, method)
            n = self.counts.get(key, 0)
            self.counts[key] = n + 1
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
            return self.answer(200, data, {"Content-Type": "application/json"})
        self.answer(405)

    def do_POST(self):
        raw = self.read_body()
        state = self.server.state
        if self.path == "/_fake/script":
            with state.lock:
                state.servers = json.loads(raw or b"{}").get("servers", {})
                state.counts = {}
            return self.answer(200)
        if self.path == "/_fake/reset":
            with state.lock:
                state.requests = []
            return self.answer(200)
        text = raw.decode("utf-8", "replace")
        try:
            msg = json.loads(text)
        except ValueError:
            msg = None
        with state.lock:
            state.requests.append({"method": "POST", "path": self.path,
                                   "headers": [[k, v] for k, v in self.headers.items()],
                                   "body": text, "json": msg})
        method = msg.get("method", "") if isinstance(msg, dict) else ""
        self.serve_step(state.step_for(self.path, method), msg if isinstance(msg, dict) else {})

    def serve_step(self, step, msg):
        if step.get("delayMs"):
            time.sleep(step["delayMs"] / 1000.0)
        headers = dict(step.get("headers", {}))
        status = step.get("status", 302 if "redirect" in step else 200)
        if "redirect" in step:
            headers["Location"] = step["redirect"]
        if "sessionId" in step:
            headers["Mcp-Session-Id"] = step["sessionId"]
        reply = {"jsonrpc": "2.0", "id": msg.get("id")}
        if "error" in step:
            reply["error"] = step["error"]
        else:
            reply["result"] = step.get("result")
        body = b""
        if "sse" in step:
            events = []
            for ev in step["sse"]:
                if ev == "REPLY":
                    ev = reply
                data = ev if isinstance(ev, str) else json.dumps(ev)
                events.append("event: message\ndata: %s\n\n" % data)
            body = ("".join(events) + step.get("sseTail", "")).encode()
            headers.setdefault("Content-Type", "text/event-stream")
        elif "text" in step:
            body = step["text"].encode()
        elif "bytes" in step:
            body = b"x" * step["bytes"]
        elif status == 200 and msg.get("id") is not None:
            body = json.dumps(reply).encode()
            headers.setdefault("Content-Type", "application/json")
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
