"""A scripted peer on the assistant's ime.sock, speaking the input-method link as the assistant does.

    peer = FakeImeSock(path, caps=["ime.arm", "ime.insert", "ime.pick", "ime.generate"])
    peer.start()
    hello = peer.wait_type("hello")          # the input method's hello; answered with hello_ack
    peer.send({"t": "ime.arm", ...})         # to the current input method connection
    peer.wait_type("ime.tab")
    peer.stop()

Every message received is kept in `received` (in order). With `auto_insert` set to a text, every
"ime.tab" is answered with an "ime.insert" of that text for the offer's epoch and the current ime_gen.
Standard library only.
"""

import os
import sys
import threading
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.dirname(os.path.abspath(__file__))), "lib"))

from quornell_testing import DEFAULT_DEADLINE, LineJsonServer  # noqa: E402

REQUIRED = ["ime.arm", "ime.insert"]


class FakeImeSock:
    def __init__(self, path, caps=None):
        self.path = path
        self.caps = list(caps) if caps is not None else REQUIRED + ["ime.pick", "ime.generate"]
        self.received = []
        self.ime_gen = 0
        self.auto_insert = None
        self.token_count = 0
        self._cond = threading.Condition()
        self._conn = None
        self._server = LineJsonServer(path, self, name="fake-ime-sock")

    def start(self):
        self._server.start()
        return self

    def stop(self):
        self._server.stop()

    # -- handler of LineJsonServer --
    def on_connect(self, conn):
        with self._cond:
            self._conn = conn
            self._cond.notify_all()

    def on_message(self, conn, msg):
        t = msg.get("t")
        with self._cond:
            if t == "ime.context_changed" and isinstance(msg.get("ime_gen"), int):
                self.ime_gen = msg["ime_gen"]
            self.received.append(msg)
            self._cond.notify_all()
        if t == "hello":
            conn.send({"t": "hello_ack", "caps": [c for c in self.caps if c in msg.get("caps", [])]})
        elif t == "ime.tab" and self.auto_insert is not None:
            self.token_count += 1
            conn.send({"t": "ime.insert", "epoch": msg.get("epoch"), "ime_gen": self.ime_gen,
                       "text": self.auto_insert, "token": "tok-%d" % self.token_count})

    def on_close(self, conn):
        with self._cond:
            if self._conn is conn:
                self._conn = None
            self._cond.notify_all()

    # -- test side --
    def send(self, msg):
        with self._cond:
            conn = self._conn
        if conn is None:
            raise RuntimeError("no input method connected")
        conn.send(msg)

    def arm(self, epoch, count=1, tab=True, seconds=60, **extra):
        msg = {"t": "ime.arm", "epoch": epoch, "ime_gen": self.ime_gen, "armed": True,
               "expires_at": int(time.time() * 1000 + seconds * 1000), "count": count, "tab": tab}
        msg.update(extra)
        self.send(msg)

    def of_type(self, t):
        with self._cond:
            return [m for m in self.received if m.get("t") == t]

    def wait_for(self, predicate, deadline=DEFAULT_DEADLINE, what="a message"):
        end = time.monotonic() + deadline
        with self._cond:
            while True:
                for m in self.received:
                    if predicate(m):
                        return m
                left = end - time.monotonic()
                if left <= 0:
                    raise AssertionError("timed out waiting for %s; received %r" % (what, self.received))
                self._cond.wait(left)

    def wait_type(self, t, after=0, deadline=DEFAULT_DEADLINE):
        """The first message of type `t` among those received after the first `after` ones."""
        end = time.monotonic() + deadline
        with self._cond:
            while True:
                for m in self.received[after:]:
                    if m.get("t") == t:
                        return m
                left = end - time.monotonic()
                if left <= 0:
                    raise AssertionError("timed out waiting for %s; received %r" % (t, self.received))
                self._cond.wait(left)

    def count(self):
        with self._cond:
            return len(self.received)

    def wait_connected(self, deadline=DEFAULT_DEADLINE):
        end = time.monotonic() + deadline
        with self._cond:
            while self._conn is None:
                left = end - time.monotonic()
                if left <= 0:
                    raise AssertionError("the input method never connected")
                self._cond.wait(left)
