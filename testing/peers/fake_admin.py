#!/usr/bin/env python3
"""A fake of the assistant's admin socket, for the host's status exchange.

    fake_admin.py --socket PATH [--status-ok true|false] [--config-ok true|false]

Answers "hello" with "hello_ack", "admin.status" with {"t":"admin.status.result","re":id,"ok":...,
"status":{"accountLoggedIn":true,"screenOnline":false,"screenPermission":"unknown","imeOnline":false}}
and "admin.config.get" with a "config" object (or "ok": false and "error": "not_logged_in"). Prints
"ready <pid>" once listening; stops on SIGTERM, SIGINT or the end of standard input.
"""

import argparse
import os
import sys

sys.path.insert(0, os.path.join(os.path.dirname(os.path.dirname(os.path.abspath(__file__))), "lib"))

from quornell_testing.linejson import LineJsonServer  # noqa: E402
from quornell_testing.peer import run_until_stopped  # noqa: E402


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--socket", required=True)
    parser.add_argument("--status-ok", default="true")
    parser.add_argument("--config-ok", default="true")
    args = parser.parse_args()
    status_ok = args.status_ok == "true"
    config_ok = args.config_ok == "true"

    def handle(conn, msg):
        t, rid = msg.get("t"), msg.get("id")
        if t == "hello":
            conn.send({"t": "hello_ack", "re": rid, "ok": True, "caps": [], "instanceId": "FAKE"})
        elif t == "admin.status":
            answer = {"t": "admin.status.result", "re": rid, "ok": status_ok}
            if status_ok:
                answer["status"] = {"accountLoggedIn": True, "screenOnline": False,
                                    "screenPermission": "unknown", "imeOnline": False}
            else:
                answer["error"] = "internal"
            conn.send(answer)
        elif t == "admin.config.get":
            if config_ok:
                conn.send({"t": "admin.config.get.result", "re": rid, "ok": True, "config": {"version": 1}})
            else:
                conn.send({"t": "admin.config.get.result", "re": rid, "ok": False, "error": "not_logged_in"})
        else:
            conn.send({"t": str(t) + ".result", "re": rid, "ok": False, "error": "unknown_message"})

    server = LineJsonServer(args.socket, handle).start()
    try:
        run_until_stopped("ready %d" % os.getpid())
    finally:
        server.stop()
    return 0


if __name__ == "__main__":
    sys.exit(main())
