"""A scripted screen.sock for screen helper tests: the assistant's end of the screen link.

    with ScreenLink(path) as link:
        conn = link.wait_connection()
        hello = link.wait_for(lambda m: m.get("t") == "hello")
        link.send({"t": "screen.observe", "epoch": 5, "id": 1})
        answer = link.wait_for(lambda m: m.get("re") == 1)

Answers the helper's "hello" with a "hello_ack" granting what it offered; records every received object
in arrival order.
"""

import os
import sys
import threading
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.dirname(os.path.abspath(__file__))), "lib"))

from quornell_testing.linejson import LineJsonServer  # noqa: E402


class ScreenLink:
    def __init__(self, path):
        self.path = path
        self.received = []
        self.changed = threading.Condition()
        self.conns = []
        self.server = LineJsonServer(path, self, name="screen.sock")

    def __enter__(self):
        self.server.start()
        return self

    def __exit__(self, *exc):
        self.server.stop()

    def on_connect(self, conn):
        with self.changed:
            self.conns.append(conn)
            self.changed.notify_all()

    def on_message(self, conn, msg):
        if msg.get("t") == "hello":
            conn.send({"t": "hello_ack", "caps": msg.get("caps", [])})
        with self.changed:
            self.received.append(msg)
            self.changed.notify_all()

    def send(self, msg):
        with self.changed:
            conn = self.conns[-1]
        conn.send(msg)

    def drop(self):
        with self.changed:
            conn = self.conns[-1]
        conn.close()

    def wait_for(self, match, deadline=20.0, after=0):
        """The first received object from index `after` on that matches; fails after `deadline` seconds."""
        end = time.monotonic() + deadline
        with self.changed:
            while True:
                for m in self.received[after:]:
                    if match(m):
                        return m
                left = end - time.monotonic()
                if left <= 0:
                    raise AssertionError(f"no matching message; received {self.received[after:]}")
                self.changed.wait(left)

    def messages(self, t):
        with self.changed:
            return [m for m in self.received if m.get("t") == t]
