#!/usr/bin/env python3
"""fake-model: a stand-in for the model providers' HTTP APIs (Python 3 standard library only).

Serves HTTP/1.1 on 127.0.0.1 and answers OpenAI-compatible "/chat/completions" and Anthropic-compatible
"/v1/messages" requests (or any other path) from a script file. Every request is recorded, in arrival
order, as one JSON line of the record file:

    {"seq": 1, "atMs": ..., "event": "request", "method": "POST", "path": "/chat/completions",
     "headers": [["Host", "127.0.0.1:4711"], ...], "chunked": false, "complete": true,
     "bodyBytes": 123, "body": "<text>", "json": {...}|null}

A request whose body ends before its Content-Length is recorded with "complete": false and not answered.

Usage: fake_model.py --script FILE --record FILE [--port-file FILE] [--port N]
                     [--tls-cert FILE --tls-key FILE]
Prints "ready <port>" on standard output once it listens (port 0, the default, picks a free port; the port
is also written to --port-file). With --tls-cert and --tls-key (PEM files) it serves https instead: each
connection's handshake runs on that connection's own thread, and one that fails only ends that
connection. Stops on SIGTERM, SIGINT or end of standard input. The script is read again for every
request; when its content changed, every sequence starts from its first step again.

Script (JSON):
{
  "routes": {"/chat/completions": RULE, "/v1/messages": RULE, ...},   exact request paths
  "default": RULE          any other path; absent: 404 with an error object
}
RULE   one STEP, or a list of STEPs: the n-th request of that route gets the n-th step; the last repeats.
STEP   an object:
  status       HTTP status (200 unless "redirect" is given: then 302)
  headers      {"Retry-After": "3", ...} added to the answer
  redirect     URL sent as Location
  delayMs      wait before the status line (a slow answer)
  bodyDelayMs  wait after the headers, before the body (a slow body)
  close        true: close the connection without any answer
  one body form (none: an empty body):
    json       any JSON value, sent compactly
    openai     {"content", "reasoning", "finish" ("stop"), "completionTokens", "reasoningTokens"}:
               a chat completion with one choice (members left out are left out of the answer)
    anthropic  {"content": [blocks], "stop" ("end_turn"), "type" ("message"), "role" ("assistant")}:
               a message; a block given as a string is {"type": "text", "text": <string>}
    error      {"type", "message"}: the body {"error": {...}}
    text       the body as given (UTF-8)
    bytes      N: a body of N bytes "x"
    sse        a streamed answer (server-sent events) of either kind: see fake_model_sse.py
  padTo        with a JSON body form: a "pad" member of spaces makes the body exactly N bytes
  shortBody    true: the Content-Length promises one byte more than is sent, then the connection closes
  A request whose JSON body has "stream": true gets an "openai" or "anthropic" step (status 200) as
  the same answer in server-sent events, as a provider streams it.
  withAudio    a STEP answered instead when the request's messages carry an "input_audio" part (a model
               that refuses or takes voice clips by script)

A multipart/form-data request (the speech upload "/audio/transcriptions") is also recorded with
"multipart": [{"name", "filename", "contentType", "size", "value"}...] in part order ("value" is the
text of a part without a file name).
"""

import argparse
import json
import os
import ssl
import sys
import threading
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "lib"))
from quornell_testing.linejson import compact  # noqa: E402
from quornell_testing.peer import run_until_stopped  # noqa: E402
from quornell_testing.recorder import Recorder  # noqa: E402
import fake_model_sse  # noqa: E402


def openai_answer(shape):
    message = {"role": "assistant"}
    if "content" in shape:
        message["content"] = shape["content"]
    if "reasoning" in shape:
        message["reasoning_content"] = shape["reasoning"]
    answer = {"id": "chatcmpl-fake", "object": "chat.completion", "model": shape.get("model", "fake"),
              "choices": [{"index": 0, "message": message, "finish_reason": shape.get("finish", "stop")}]}
    usage = {}
    if "completionTokens" in shape:
        usage["completion_tokens"] = shape["completionTokens"]
    if "reasoningTokens" in shape:
        usage["completion_tokens_details"] = {"reasoning_tokens": shape["reasoningTokens"]}
    if usage:
        answer["usage"] = usage
    return answer


def anthropic_answer(shape):
    blocks = [{"type": "text", "text": b} if isinstance(b, str) else b for b in shape.get("content", [])]
    return {"id": "msg_fake", "type": shape.get("type", "message"), "role": shape.get("role", "assistant"),
            "model": shape.get("model", "fake"), "content": blocks, "stop_reason": shape.get("stop", "end_turn"),
            "usage": {"input_tokens": 1, "output_tokens": 1}}


def padded(value, size):
    """The compact JSON of an object with a "pad" member sized so the text is exactly `size` bytes."""
    base = dict(value)
    base["pad"] = ""
    short = len(compact(base).encode("utf-8"))
    if size < short:
        raise ValueError("padTo %d is below the body's own %d bytes" % (size, short))
    base["pad"] = " " * (size - short)
    return compact(base)


# Body forms: step key -> function(step value) -> JSON value (or bytes for raw forms).
BODY_FORMS = {
    "json": lambda v: v,
    "openai": openai_answer,
    "anthropic": anthropic_answer,
    "error": lambda v: {"error": v},
}
RAW_FORMS = {
    "text": lambda v: v.encode("utf-8"),
    "bytes": lambda v: b"x" * int(v),
}


def body_of(step):
    for key, build in BODY_FORMS.items():
        if key in step:
            value = build(step[key])
            text = padded(value, step["padTo"]) if "padTo" in step else compact(value)
            return text.encode("utf-8"), "application/json"
    for key, build in RAW_FORMS.items():
        if key in step:
            return build(step[key]), "text/plain; charset=utf-8"
    return b"", None


def has_audio(parsed):
    if not isinstance(parsed, dict):
        return False
    for message in parsed.get("messages") or []:
        content = message.get("content") if isinstance(message, dict) else None
        if isinstance(content, list) and any(isinstance(p, dict) and p.get("type") == "input_audio"
                                             for p in content):
            return True
    return False


def multipart_parts(content_type, body):
    marker = "boundary="
    if not content_type.lower().startswith("multipart/form-data") or marker not in content_type:
        return None
    boundary = content_type.split(marker, 1)[1].strip().strip('"').encode("latin-1")
    parts = []
    for chunk in body.split(b"--" + boundary)[1:]:
        if chunk.startswith(b"--"):
            break
        head, _, data = chunk[2:].partition(b"\r\n\r\n")
        data = data[:-2] if data.endswith(b"\r\n") else data
        fields = {}
        for line in head.decode("latin-1").split("\r\n"):
            name, _, value = line.partition(":")
            if name.lower() == "content-disposition":
                for item in value.split(";")[1:]:
                    k, _, v = item.strip().partition("=")
                    fields[k] = v.strip('"')
            elif name.lower() == "content-type":
                fields["contentType"] = value.strip()
        part = {"name": fields.get("name"), "filename": fields.get("filename"),
                "contentType": fields.get("contentType"), "size": len(data)}
        if part["filename"] is None:
            part["value"] = data.decode("utf-8", "replace")
        parts.append(part)
    return parts


def as_stream(step):
    """A streamed request is answered as a provider would: a step scripted as a plain "openai" or
    "anthropic" answer goes out as the same answer in server-sent events (any other step as it is)."""
    if "sse" in step or step.get("status", 200) != 200:
        return step
    if "openai" in step:
        shape = step["openai"]
        sse = {"kind": "openai", "text": shape.get("content") or "", "finish": shape.get("finish", "stop")}
        if shape.get("reasoning"):
            sse["reasoning"] = shape["reasoning"]
    elif "anthropic" in step:
        shape = step["anthropic"]
        blocks = [b if isinstance(b, str) else b.get("text", "") for b in shape.get("content", [])
                  if isinstance(b, str) or b.get("type") == "text"]
        sse = {"kind": "anthropic", "text": "".join(blocks), "finish": shape.get("stop", "end_turn")}
    else:
        return step
    out = {k: v for k, v in step.items() if k not in ("openai", "anthropic", "padTo", "shortBody")}
    out["sse"] = sse
    return out


class Script:
    """The script file, re-read per request, with a counter per route."""

    def __init__(self, path):
        self.path = path
        self.lock = threading.Lock()
        self.text = None
        self.script = {}
        self.counts = {}

    def step_for(self, path):
        with self.lock:
            with open(self.path, encoding="utf-8") as f:
                text = f.read()
            if text != self.text:
                self.text, self.script, self.counts = text, json.loads(text), {}
            routes = self.script.get("routes", {})
            key = path if path in routes else None
            rule = routes[key] if key else self.script.get("default")
            if rule is None:
                return {"status": 404, "error": {"type": "not_found", "message": "no route " + path}}
            steps = rule if isinstance(rule, list) else [rule]
            n = self.counts.get(key, 0)
            self.counts[key] = n + 1
            return steps[min(n, len(steps) - 1)]


class Server(ThreadingHTTPServer):
    daemon_threads = True
    tls = None  # an ssl.SSLContext when serving https

    def finish_request(self, request, client_address):
        if self.tls is None:
            super().finish_request(request, client_address)
            return
        try:
            wrapped = self.tls.wrap_socket(request, server_side=True)
        except (ssl.SSLError, OSError):
            return  # a client that refuses the certificate, or hangs up during the handshake
        try:
            super().finish_request(wrapped, client_address)
        finally:
            wrapped.close()

    def handle_error(self, request, client_address):
        """A client that hangs up early (the read cap, a refused upload) is part of the tests."""
        if not isinstance(sys.exc_info()[1], (ConnectionError, TimeoutError, ssl.SSLError)):
            super().handle_error(request, client_address)


class Handler(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"
    server_version = "fake-model"
    sys_version = ""

    def log_message(self, *args):
        pass

    def do_POST(self):
        self.handle_any()

    def do_GET(self):
        self.handle_any()

    def read_body(self):
        if self.headers.get("Transfer-Encoding", "").lower() == "chunked":
            data = b""
            while True:
                size = int(self.rfile.readline().strip().split(b";")[0], 16)
                if size == 0:
                    self.rfile.readline()
                    return data, True
                data += self.rfile.read(size)
                self.rfile.readline()
        length = int(self.headers.get("Content-Length", "0"))
        data = self.rfile.read(length)
        return data, len(data) == length

    def handle_any(self):
        chunked = self.headers.get("Transfer-Encoding", "").lower() == "chunked"
        body, complete = self.read_body()
        try:
            parsed = json.loads(body.decode("utf-8")) if body else None
        except ValueError:
            parsed = None
        path = self.path.split("?", 1)[0]
        extra = {}
        parts = multipart_parts(self.headers.get("Content-Type", ""), body)
        if parts is not None:
            extra["multipart"] = parts
        self.server.recorder.record(event="request", method=self.command, path=self.path,
                                    headers=[[k, v] for k, v in self.headers.items()], chunked=chunked,
                                    complete=complete, bodyBytes=len(body), body=body.decode("utf-8", "replace"),
                                    json=parsed, **extra)
        if not complete:
            self.close_connection = True
            return
        step = self.server.script.step_for(path)
        if "withAudio" in step and has_audio(parsed):
            step = step["withAudio"]
        if isinstance(parsed, dict) and parsed.get("stream") is True:
            step = as_stream(step)
        self.answer(step)

    def wait(self, ms):
        if ms:
            self.server.stopping.wait(ms / 1000.0)

    def answer(self, step):
        self.wait(step.get("delayMs", 0))
        if step.get("close"):
            self.close_connection = True
            return
        if "sse" in step:
            fake_model_sse.answer(self, step, self.wait)
            return
        payload, ctype = body_of(step)
        status = step.get("status", 302 if "redirect" in step else 200)
        self.send_response(status)
        if "redirect" in step:
            self.send_header("Location", step["redirect"])
        if ctype:
            self.send_header("Content-Type", ctype)
        for name, value in step.get("headers", {}).items():
            self.send_header(name, str(value))
        short = bool(step.get("shortBody"))
        self.send_header("Content-Length", str(len(payload) + (1 if short else 0)))
        self.end_headers()
        self.wfile.flush()
        self.wait(step.get("bodyDelayMs", 0))
        try:
            self.wfile.write(payload)
            self.wfile.flush()
        except (BrokenPipeError, ConnectionResetError):
            pass
        if short:
            self.close_connection = True


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--script", required=True)
    ap.add_argument("--record", required=True)
    ap.add_argument("--port-file")
    ap.add_argument("--port", type=int, default=0)
    ap.add_argument("--tls-cert")
    ap.add_argument("--tls-key")
    args = ap.parse_args()
    if bool(args.tls_cert) != bool(args.tls_key):
        ap.error("--tls-cert and --tls-key go together")

    server = Server(("127.0.0.1", args.port), Handler)
    if args.tls_cert:
        server.tls = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        server.tls.load_cert_chain(args.tls_cert, args.tls_key)
    server.script = Script(args.script)
    server.recorder = Recorder(args.record)
    server.stopping = threading.Event()
    port = server.server_address[1]
    if args.port_file:
        tmp = args.port_file + ".tmp"
        with open(tmp, "w") as f:
            f.write("%d\n" % port)
        os.replace(tmp, args.port_file)

    threading.Thread(target=server.serve_forever, kwargs={"poll_interval": 0.05}, daemon=True).start()
    run_until_stopped("ready %d" % port)
    server.stopping.set()
    server.shutdown()
    server.recorder.close()


if __name__ == "__main__":
    main()
