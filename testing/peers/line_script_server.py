#!/usr/bin/env python3
"""A line-JSON server that plays a script of raw bytes to each connection, for client tests.

    line_script_server.py --socket PATH --script FILE [--record FILE]

The script is a JSON object {"connections": [steps, steps, ...]}: the n-th accepted connection plays the
n-th list of steps, in order (connections past the list play nothing and stay open until the client
leaves). A step is
  - a string: sent as it is (UTF-8), in one write;
  - {"bytes": "text"}: sent one byte per write;
  - {"await": n}: wait until the connection has received n lines in all;
  - {"close": true}: close the connection (the client sees the end of the stream).
Every connect, received line and close is recorded (see quornell_testing.recorder) when --record is
given. Prints "ready" once listening; stops on SIGTERM, SIGINT or the end of standard input.
"""

import argparse
import json
import os
import sys
import threading

sys.path.insert(0, os.path.join(os.path.dirname(os.path.dirname(os.path.abspath(__file__))), "lib"))

from quornell_testing.linejson import LineJsonServer  # noqa: E402
from quornell_testing.peer import run_until_stopped  # noqa: E402
from quornell_testing.recorder import Recorder  # noqa: E402


class Script:
    def __init__(self, connections):
        self.connections = connections
        self.lock = threading.Lock()
        self.next = 0

    def on_connect(self, conn):
        with self.lock:
            index = self.next
            self.next += 1
        conn.data["lines"] = 0
        conn.data["changed"] = threading.Condition()
        steps = self.connections[index] if index < len(self.connections) else []
        threading.Thread(target=self.play, args=(conn, steps), daemon=True).start()

    def on_message(self, conn, msg):
        self.count(conn)

    def on_invalid(self, conn, line):
        self.count(conn)

    def count(self, conn):
        with conn.data["changed"]:
            conn.data["lines"] += 1
            conn.data["changed"].notify_all()

    def play(self, conn, steps):
        for step in steps:
            if conn.closed:
                return
            if isinstance(step, str):
                conn.send_raw(step)
            elif "bytes" in step:
                for b in step["bytes"].encode("utf-8"):
                    conn.send_raw(bytes([b]))
            elif "await" in step:
                with conn.data["changed"]:
                    conn.data["changed"].wait_for(lambda: conn.data["lines"] >= step["await"] or conn.closed)
            elif step.get("close"):
                conn.close()
                return


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--socket", required=True)
    parser.add_argument("--script", required=True)
    parser.add_argument("--record")
    args = parser.parse_args()
    with open(args.script, encoding="utf-8") as f:
        script = json.load(f)
    recorder = Recorder(args.record) if args.record else None
    server = LineJsonServer(args.socket, Script(script.get("connections", [])), recorder=recorder).start()
    try:
        run_until_stopped("ready")
    finally:
        server.stop()
    return 0


if __name__ == "__main__":
    sys.exit(main())
