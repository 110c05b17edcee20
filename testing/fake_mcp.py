#!/usr/bin/env python3
"""fake-mcp: a stand-in for the data MCP server quornell-mcp.

Started as `fake_mcp.py --root DIR` (exactly the arguments the assistant passes), it speaks MCP over
standard input and output: JSON-RPC 2.0, one JSON object per line. It reads its configuration from
DIR/fake_mcp.json (or --config PATH) when it starts, and appends one JSON object per line to
DIR/fake_mcp.log.jsonl (or --log PATH); every record has "seq", "atMs", "pid" and "event":

    start       argv (the arguments after the program), env (the environment as "NAME=value" texts, read
                from /proc/self/environ), start (1 for the first process logged to this file, then 2, ...)
    request     method, id, params: every line that parses (notifications included)
    invalid     line: a line that is not a JSON object
    call        id, tool, arguments: every tools/call
    cancelled   requestId, reason: every notifications/cancelled
    snapshot_open / snapshot_close      token (and consistency, sourceIds / known)
    dropped     id: an answer not sent because its request was cancelled
    released    ids: the held answers, in the order they were sent
    crash / close_stdout / overlong / stall     the misbehaviour a rule asked for
    exit        reason "eof" at the end of standard input
    evidence    kind, seq, name, ack: every frame sent to the evidence socket and the acknowledgement
                it got (a seal is not acknowledged)

Started as the agent's tool server (`--root DIR --evidence-socket PATH --evidence-nonce HEX
[--allowed-conversations IDS]`), it also reports to the evidence socket: "hello" at start, then for every
tools/call a "call" frame and a "result" frame carrying the envelope, each nonce-stamped and acknowledged,
and "seal" with the number of calls at the end of its input. The agent gets the acknowledgement's
"payload" (the assistant's projection of the read) in place of the envelope, when there is one.

Configuration (every key optional):

    {
      "tools": ["get_server_info", ...],   names listed by tools/list, in this order, repeats kept
                                           (default: the eight data tools)
      "nextCursor": "page-2",              put into the tools/list result
      "serverInfo": {"name": ..., "version": ...},
      "rules": [RULE, ...],                the first rule that matches a request decides how it is answered
      "starts": [OVERRIDE, ...],           the n-th start uses the top level with starts[n-1]'s keys
                                           replacing those of the top level (later starts: the top level)
      "store": FIXTURE                     the message store (see fake_mcp_store.py)
    }

    RULE  {"method": "tools/call", "tool": "search_messages", "nth": 2, "from": 3, ...actions}
          "method" and "tool" must equal the request's (absent: any); "nth" matches only the n-th request
          (1-based, counted per process over requests with this method and tool), "from" the n-th and later.
          Actions, in this order:
            "delayMs": N        wait before answering (other requests are served meanwhile)
            "before": [TEXT]    raw lines written first (a newline is added to each)
            "stderr": TEXT      one line written to standard error first (a newline is added)
            "crash": CODE       exit at once with this status, answering nothing
            "closeStdout": true close standard output and keep running, answering nothing
            "hang": true        never answer
            "stall": true       never answer and never read standard input again
            "fillInput": true   with "stall": first fill the standard input pipe, so that nothing more
                                can be written to it
            "overlong": N       write one line of N bytes instead of the answer
            "omitResult": true  answer with neither result nor error
            "error": {...}      answer with this JSON-RPC error
            "result": VALUE     answer with this result instead of the computed one
            "envelope": VALUE   tools/call: this structuredContent instead of the computed envelope
            "noStructuredContent": true     tools/call: a result without structuredContent
            "isError": BOOL     tools/call: the result's isError
            "replyId": ID       answer with this id instead of the request's
            "hold": N           keep the answer until N answers are kept, then send them all in a shuffled
                                order ("seed": the shuffle's seed, default 1)

Default answers: initialize echoes the protocol version; ping answers {}; tools/call answers with the
store's envelope {"ok", "data", "meta", "error"} and "isError" when the tool failed; an unknown method
gets the error -32601. A cancelled request is never answered. The server ends at the end of its input.
"""

import json
import os
import random
import socket
import sys
import threading
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.realpath(__file__)), "lib"))

from fake_mcp_store import DATA_TOOLS, Store, ToolFailure  # noqa: E402
from quornell_testing import Recorder, encode_line, read_records  # noqa: E402


KNOWN_METHODS = ("initialize", "tools/list", "tools/call", "ping")


class Log:
    def __init__(self, path):
        self.recorder = Recorder(path)

    def __call__(self, event, **fields):
        self.recorder.record(pid=os.getpid(), event=event, **fields)


def environment():
    try:
        with open("/proc/self/environ", "rb") as f:
            raw = f.read()
    except OSError:
        return None
    return [e.decode("utf-8", "replace") for e in raw.split(b"\0") if e]


def load_config(path, start):
    try:
        with open(path, encoding="utf-8") as f:
            config = json.load(f)
    except FileNotFoundError:
        config = {}
    starts = config.pop("starts", [])
    if 0 < start <= len(starts):
        config.update(starts[start - 1])
    return config


class Evidence:
    """The evidence side of the agent's tool server: nonce-stamped JSON lines, each acknowledged."""

    def __init__(self, path, nonce, log):
        self.nonce = nonce
        self.log = log
        self.calls = 0
        self._lock = threading.Lock()
        self._conn = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        self._conn.connect(path)
        self._reader = self._conn.makefile("rb")
        if self.exchange({"kind": "hello", "seq": 0}) is None:
            raise SystemExit("fake-mcp: the evidence socket refused the hello")

    def exchange(self, frame, ack=True):
        self._conn.sendall(json.dumps(dict(frame, nonce=self.nonce), separators=(",", ":")).encode() + b"\n")
        got = None
        if ack:
            line = self._reader.readline()
            got = json.loads(line) if line else None
        self.log("evidence", kind=frame["kind"], seq=frame.get("seq"), name=frame.get("name"), ack=got)
        return got

    def report(self, name, args, envelope):
        """The agent's answer for one call: the acknowledged projection, else the envelope itself."""
        with self._lock:
            self.calls += 1
            seq = self.calls
            if self.exchange({"kind": "call", "seq": seq, "name": name, "args": args}) is None:
                os._exit(3)
            got = self.exchange({"kind": "result", "seq": seq, "payload": envelope})
            if got is None:
                os._exit(3)
            return got.get("payload", envelope)

    def seal(self):
        with self._lock:
            self.exchange({"kind": "seal", "calls": self.calls}, ack=False)
            self._conn.close()


class Server:
    def __init__(self, config, log, evidence=None):
        self.config = config
        self.log = log
        self.evidence = evidence
        self.store = Store(config.get("store"), os.getpid(), log)
        self.rules = config.get("rules", [])
        self._out = sys.stdout.buffer
        self._lock = threading.Lock()  # guards writes, counts, held answers and cancellations
        self._counts = {}
        self._held = []
        self._cancelled = set()
        self._threads = []

    # -- output ----------------------------------------------------------------------------------

    def write(self, data):
        with self._lock:
            self.write_locked(data)

    def write_locked(self, data):
        try:
            self._out.write(data)
            self._out.flush()
        except (OSError, ValueError):
            pass

    # -- requests --------------------------------------------------------------------------------

    def rule_for(self, msg):
        method = msg.get("method")
        tool = (msg.get("params") or {}).get("name") if method == "tools/call" else None
        with self._lock:
            n = self._counts[(method, tool)] = self._counts.get((method, tool), 0) + 1
        for rule in self.rules:
            if "method" in rule and rule["method"] != method:
                continue
            if "tool" in rule and rule["tool"] != tool:
                continue
            if "nth" in rule and rule["nth"] != n:
                continue
            if "from" in rule and n < rule["from"]:
                continue
            return rule
        return {}

    def handle_line(self, line):
        try:
            msg = json.loads(line)
        except ValueError:
            msg = None
        if not isinstance(msg, dict):
            self.log("invalid", line=line.decode("utf-8", "replace"))
            return
        method, params = msg.get("method"), msg.get("params")
        self.log("request", method=method, id=msg.get("id"), params=params)
        if method == "notifications/cancelled":
            request_id = (params or {}).get("requestId")
            self.log("cancelled", requestId=request_id, reason=(params or {}).get("reason"))
            with self._lock:
                self._cancelled.add(request_id)
            return
        if method == "tools/call":
            self.log("call", id=msg.get("id"), tool=(params or {}).get("name"),
                     arguments=(params or {}).get("arguments"))
        if "id" not in msg:
            return
        rule = self.rule_for(msg)
        if rule.get("delayMs"):
            t = threading.Thread(target=self.answer_later, args=(msg, rule), daemon=True)
            self._threads.append(t)
            t.start()
        else:
            self.answer(msg, rule)

    def stall(self, msg, rule):
        if rule.get("fillInput"):
            fd = os.open("/proc/self/fd/0", os.O_WRONLY | os.O_NONBLOCK)
            for chunk in (b" " * 4096, b" "):  # whole pages, then the last bytes of room
                try:
                    while True:
                        os.write(fd, chunk)
                except BlockingIOError:
                    pass
            os.close(fd)
        self.log("stall", id=msg.get("id"))
        while True:
            time.sleep(3600)

    def answer_later(self, msg, rule):
        time.sleep(rule["delayMs"] / 1000.0)
        self.answer(msg, rule)

    def answer(self, msg, rule):
        if "stderr" in rule:
            sys.stderr.write(rule["stderr"] + "\n")
            sys.stderr.flush()
        for text in rule.get("before", []):
            self.write((text + "\n").encode("utf-8"))
        if "crash" in rule:
            self.log("crash", id=msg.get("id"), code=rule["crash"])
            os._exit(int(rule["crash"]))
        if rule.get("closeStdout"):
            self.log("close_stdout", id=msg.get("id"))
            with self._lock:
                os.close(1)
            return
        if rule.get("hang"):
            return
        if rule.get("stall"):
            self.stall(msg, rule)
        if "overlong" in rule:
            self.log("overlong", id=msg.get("id"), bytes=rule["overlong"])
            self.write(b"x" * int(rule["overlong"]) + b"\n")
            return
        reply = {"jsonrpc": "2.0", "id": rule.get("replyId", msg["id"])}
        if "error" in rule:
            reply["error"] = rule["error"]
        elif msg.get("method") not in KNOWN_METHODS and "result" not in rule:
            reply["error"] = {"code": -32601, "message": "method not found"}
        elif not rule.get("omitResult"):
            reply["result"] = self.result(msg, rule)
        self.send(msg["id"], reply, rule)

    def send(self, request_id, reply, rule):
        with self._lock:
            if request_id in self._cancelled:
                self._cancelled.discard(request_id)
                self.log("dropped", id=request_id)
                return
            if not rule.get("hold"):
                self.write_locked(encode_line(reply))
                return
            self._held.append((reply["id"], encode_line(reply)))
            if len(self._held) < rule["hold"]:
                return
            held, self._held = self._held, []
            random.Random(rule.get("seed", 1)).shuffle(held)
            self.log("released", ids=[rid for rid, _ in held])
            for _, data in held:
                self.write_locked(data)

    # -- results ---------------------------------------------------------------------------------

    def result(self, msg, rule):
        if "result" in rule:
            return rule["result"]
        method, params = msg.get("method"), msg.get("params") or {}
        if method == "initialize":
            return {"protocolVersion": params.get("protocolVersion", "2025-06-18"),
                    "capabilities": {"tools": {}},
                    "serverInfo": self.config.get("serverInfo", {"name": "fake-mcp", "version": "0"})}
        if method == "tools/list":
            result = {"tools": [{"name": n, "description": f"fake {n}", "inputSchema": {"type": "object"}}
                                for n in self.config.get("tools", DATA_TOOLS)]}
            if self.config.get("nextCursor"):
                result["nextCursor"] = self.config["nextCursor"]
            return result
        if method == "ping":
            return {}
        if method == "tools/call":
            return self.tool_result(params, rule)
        return {}

    def tool_result(self, params, rule):
        try:
            data, meta = self.store.call(params.get("name"), params.get("arguments"))
            envelope, failed = {"ok": True, "data": data, "meta": meta, "error": None}, False
        except ToolFailure as e:
            envelope = {"ok": False, "data": None, "meta": self.store.meta(None, None),
                        "error": {"code": e.code, "retryable": e.retryable}}
            failed = True
        envelope = rule.get("envelope", envelope)
        if self.evidence is not None:
            envelope = self.evidence.report(params.get("name"), params.get("arguments") or {}, envelope)
            failed = not (isinstance(envelope, dict) and envelope.get("ok"))
        result = {"content": [{"type": "text", "text": json.dumps(envelope, ensure_ascii=False)}]}
        if not rule.get("noStructuredContent"):
            result["structuredContent"] = envelope
        result["isError"] = rule.get("isError", failed)
        return result


def parse_args(argv):
    opts = {}
    i = 0
    while i < len(argv):
        if argv[i] in ("--root", "--config", "--log", "--evidence-socket", "--evidence-nonce") and i + 1 < len(argv):
            opts[argv[i][2:]] = argv[i + 1]
            i += 2
        else:
            i += 1
    return opts


def main():
    opts = parse_args(sys.argv[1:])
    root = opts.get("root", ".")
    log_path = opts.get("log", os.path.join(root, "fake_mcp.log.jsonl"))
    start = 1 + sum(1 for r in read_records(log_path) if r.get("event") == "start")
    log = Log(log_path)
    log("start", argv=sys.argv[1:], env=environment(), start=start, cwd=os.getcwd())
    evidence = None
    if opts.get("evidence-socket"):
        evidence = Evidence(opts["evidence-socket"], opts.get("evidence-nonce", ""), log)
    server = Server(load_config(opts.get("config", os.path.join(root, "fake_mcp.json")), start), log, evidence)
    for line in sys.stdin.buffer:
        line = line.rstrip(b"\n")
        if line:
            server.handle_line(line)
    if evidence is not None:
        for t in server._threads:  # delayed answers are reported before the seal
            t.join()
        evidence.seal()
    log("exit", reason="eof")
    sys.stdout.flush()
    os._exit(0)


if __name__ == "__main__":
    main()
