#!/usr/bin/env python3
"""A fake of a local settings socket (the input method's ime-settings.sock, or the assistant's admin.sock for
its readiness report): the hello handshake and one scripted request.

    fake_local_settings.py --socket PATH --scenario FILE [--mode OCTAL]

The first message of a connection must be a "hello" with an integer "id" above 0, an "instanceId" text and a
"caps" array; anything else closes the connection without an answer. The hello is answered {"t":
"hello_ack", "re": id, "ok": true, "caps": the asked capabilities the scenario offers, sorted, "instanceId":
the scenario's instance id}. A later request of the scenario's "message" type is answered {"t": message +
".result", "re": id, "ok": true, "instanceId": ..., <field>: body}; any other type gets "ok": false.

Scenario (JSON, read again at every connection):
  {"instanceId": "I-1", "caps": ["ime.runtime"], "message": "ime.runtime.get", "field": "runtime",
   "body": {...}, "hang": false, "hangHello": false}
"hang" leaves the request unanswered, "hangHello" the hello. Every connection appends one line to
<socket>.connections. The socket file gets mode --mode (default 600) after binding. Prints "ready" once
listening; stops on SIGTERM, SIGINT or the end of standard input.
"""

import argparse
import json
import os
import sys

sys.path.insert(0, os.path.join(os.path.dirname(os.path.dirname(os.path.abspath(__file__))), "lib"))

from quornell_testing.linejson import LineJsonServer  # noqa: E402
from quornell_testing.peer import run_until_stopped  # noqa: E402


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--socket", required=True)
    parser.add_argument("--scenario", required=True)
    parser.add_argument("--mode", default="600")
    args = parser.parse_args()

    def scenario():
        with open(args.scenario) as f:
            return json.load(f)

    class Handler:
        def on_connect(self, conn):
            with open(args.socket + ".connections", "a") as f:
                f.write("connect\n")
            conn.data["scenario"] = scenario()

        def on_message(self, conn, msg):
            s = conn.data["scenario"]
            rid = msg.get("id")
            if "hello" not in conn.data:
                if msg.get("t") != "hello" or not isinstance(rid, int) or rid < 1 or \
                        not isinstance(msg.get("caps"), list):
                    conn.close()
                    return
                conn.data["hello"] = True
                if s.get("hangHello"):
                    return
                caps = sorted(c for c in msg["caps"] if c in s.get("caps", []))
                conn.send({"t": "hello_ack", "re": rid, "ok": True, "caps": caps, "instanceId": s["instanceId"]})
                return
            if s.get("hang"):
                return
            t = msg.get("t")
            answer = {"t": str(t) + ".result", "re": rid, "instanceId": s["instanceId"]}
            if t == s.get("message"):
                answer["ok"] = True
                answer[s.get("field", "result")] = s.get("body", {})
            else:
                answer.update({"ok": False, "error": "unknown_message"})
            conn.send(answer)

    server = LineJsonServer(args.socket, Handler()).start()
    os.chmod(args.socket, int(args.mode, 8))
    try:
        run_until_stopped("ready")
    finally:
        server.stop()
    return 0


if __name__ == "__main__":
    sys.exit(main())
