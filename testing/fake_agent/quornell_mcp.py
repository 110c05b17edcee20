#!/usr/bin/env python3
"""Fake quornell-mcp as the agent starts it, reduced to its evidence side.

  quornell-mcp --root <data root> [--evidence-socket <path> --evidence-nonce <hex>]
               [--allowed-conversations <ids>]

It takes its script from "mcp_scenario.json" beside the (resolved) executable:
  {"calls": [{"name": "search_messages", "args": {...}, "payload": {...}}, ...],
   "nonce": "<override>", "skipResult": <index>, "noSeal": true, "sealCalls": <n>}
With an evidence socket it connects, says hello, and for each call sends "call", waits for its
acknowledgement, sends "result" and waits again, then seals. It prints one JSON line per call to
standard output ({"name", "ack"}) for the agent, and its arguments first ({"argv": [...]}).
"""
import json
import os
import socket
import sys

HERE = os.path.dirname(os.path.realpath(sys.argv[0]))


def arg(name):
    args = sys.argv[1:]
    return args[args.index(name) + 1] if name in args else None


def main():
    try:
        with open(os.path.join(HERE, "mcp_scenario.json"), encoding="utf-8") as f:
            sc = json.load(f)
    except FileNotFoundError:
        sc = {}
    print(json.dumps({"argv": sys.argv[1:]}), flush=True)
    path = arg("--evidence-socket")
    if path is None:
        for call in sc.get("calls", []):
            print(json.dumps({"name": call["name"], "ack": None}), flush=True)
        return
    nonce = sc.get("nonce", arg("--evidence-nonce"))
    conn = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
    conn.connect(path)
    reader = conn.makefile("rb")

    def send(frame):
        conn.sendall(json.dumps(dict(frame, nonce=nonce), separators=(",", ":")).encode() + b"\n")

    def ack():
        line = reader.readline()
        return json.loads(line) if line else None

    send({"kind": "hello", "seq": 0})
    if ack() is None:
        sys.exit(3)
    calls = sc.get("calls", [])
    for i, call in enumerate(calls, start=1):
        send({"kind": "call", "seq": i, "name": call["name"], "args": call.get("args", {})})
        if ack() is None:
            sys.exit(3)
        if sc.get("skipResult") == i:
            continue
        send({"kind": "result", "seq": i, "payload": call.get("payload", {})})
        got = ack()
        print(json.dumps({"name": call["name"], "ack": got}), flush=True)
        if got is None:
            sys.exit(3)
    if not sc.get("noSeal"):
        send({"kind": "seal", "calls": sc.get("sealCalls", len(calls))})
    conn.close()


if __name__ == "__main__":
    main()
