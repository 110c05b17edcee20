"""Lines on every socket of the real programs are judged whole: a raw NUL byte inside a line makes it a bad
line, handled exactly as the same line without the NUL is (admin.sock, ime.sock and screen.sock of
quornell-assistant, host.sock of the host driver); and one peer that keeps slow provider tests in flight on
every place of admin.sock leaves room for other clients."""

import os
import socket
import subprocess
import sys
import threading
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(os.path.dirname(HERE), "lib"))

from quornell_testing import (AssistantRun, LineClient, active_account, encode_line, log_events,  # noqa: E402
                              require_program, wait_for, wait_for_socket)
from quornell_testing.harness import DEFAULT_DEADLINE, Program, TempHome  # noqa: E402

IME_CAPS = ["ime.arm", "ime.insert"]
SCREEN_CAPS = ["screen.observe", "screen.hint"]
MAX_CONNECTIONS = 64  # the places of admin.sock

# A client of admin.sock in a process of its own: a hello and a status request, each answer on a line.
OTHER_CLIENT = """
import json, socket, sys
s = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
s.settimeout(20)
s.connect(sys.argv[1])
s.sendall(b'{"t":"hello","id":5}\\n{"t":"admin.status","id":6}\\n')
f = s.makefile("rb")
for _ in range(2):
    line = f.readline()
    if not line:
        sys.exit("closed unread")
    msg = json.loads(line)
    print(msg["t"], msg.get("re"), msg.get("ok"))
"""


def compact(obj):
    return encode_line(obj)[:-1]


def with_garbage(obj, nul):
    """`obj` as a line followed by garbage, with a raw NUL between them when `nul`."""
    return compact(obj) + (b"\0" if nul else b"") + b"garbage\n"


class NulLineTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.run_ = AssistantRun(require_program(cls, "quornell-assistant"), prefix="nul-")
        try:
            cls.run_.write_config({"account": active_account(), "logging": {"level": "debug"}})
            cls.run_.start()
            cls.host_home = TempHome(prefix="nul-host-")
            cls.host = Program([require_program(cls, "quornell-host-driver"), "--owner-stdin"],
                               env=cls.host_home.env(), owner_stdin=True, output_dir=cls.host_home.path)
            wait_for(lambda: cls.host.stdout().startswith("ready "), what="the host driver", program=cls.host)
        except BaseException:
            cls.tearDownClass()
            raise

    @classmethod
    def tearDownClass(cls):
        if getattr(cls, "host", None):
            cls.host.stop()
        if getattr(cls, "host_home", None):
            cls.host_home.cleanup()
        cls.run_.stop()

    def drops(self, kind):
        return sum(1 for e in log_events(self.run_.home)
                   if e["event"] == "drop_message" and e["fields"].get("kind") == kind)

    def admin_outcome(self, bad):
        """The answers to `bad`, a hello and a status request: until the status request's answer."""
        path = self.run_.link_path("admin.sock")
        wait_for_socket(path, self.run_.deadline, program=self.run_.assistant)
        with LineClient(path, timeout=self.run_.deadline) as c:
            c.send_raw(bad + encode_line({"t": "hello", "id": 2}) + encode_line({"t": "admin.status", "id": 77}))
            answers = []
            while not answers or answers[-1][1] != 77:
                msg = c.recv()
                if msg is None:
                    break
                answers.append((msg.get("t"), msg.get("re")))
            return answers

    def link_outcome(self, name, kind, caps, bad):
        """Whether a hello after `bad` is acknowledged, and how many lines were dropped meanwhile."""
        before = self.drops(kind)
        c = self.run_.connect(name)
        c.send_raw(bad + encode_line({"t": "hello", "caps": caps}))
        ack = c.next_ack()  # comes after every earlier line was handled
        # A hello that counted before makes this one a second hello, which ends the connection.
        return ack, self.drops(kind) - before, c.closed_by_peer() if ack is None else None

    def host_outcome(self, bad):
        """The answers to `bad` and a hello until host.sock closes or answers the hello."""
        with LineClient(os.path.join(self.host_home.run, "host.sock"), timeout=DEFAULT_DEADLINE) as c:
            c.send_raw(bad + encode_line({"t": "hello", "id": 2}))
            answers = []
            while not answers or answers[-1][1] != 2:
                try:
                    msg = c.recv()
                except ConnectionResetError:
                    msg = None
                if msg is None:
                    answers.append(("closed", None))
                    break
                answers.append((msg.get("t"), msg.get("re")))
            return answers

    def test_a_raw_nul_makes_a_bad_line_on_every_socket(self):
        cases = [  # socket, outcome of a line
            ("admin.sock", lambda bad: self.admin_outcome(bad), {"t": "hello", "id": 1}),
            ("ime.sock", lambda bad: self.link_outcome("ime.sock", "ime", IME_CAPS, bad),
             {"t": "hello", "caps": IME_CAPS}),
            ("screen.sock", lambda bad: self.link_outcome("screen.sock", "screen", SCREEN_CAPS, bad),
             {"t": "hello", "caps": SCREEN_CAPS}),
            ("host.sock", lambda bad: self.host_outcome(bad), {"t": "hello", "id": 1}),
        ]
        for name, outcome, hello in cases:
            with self.subTest(name):
                refused = outcome(with_garbage(hello, nul=False))
                self.assertEqual(outcome(with_garbage(hello, nul=True)), refused)
                self.assertEqual(outcome(compact(hello)[:-1] + b"\0}\n"), refused)  # a NUL inside the object


class SilentProvider:
    """A model provider that accepts connections and never answers; counts what it accepted."""

    def __init__(self):
        self.listener = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        self.listener.bind(("127.0.0.1", 0))
        self.listener.listen(256)
        self.url = "http://127.0.0.1:%d/v1/" % self.listener.getsockname()[1]
        self.accepted = []
        self.lock = threading.Lock()
        self.thread = threading.Thread(target=self._accept, daemon=True)
        self.thread.start()

    def _accept(self):
        while True:
            try:
                conn, _ = self.listener.accept()
            except OSError:
                return
            with self.lock:
                self.accepted.append(conn)

    def count(self):
        with self.lock:
            return len(self.accepted)

    def close(self):
        self.listener.close()
        with self.lock:
            for conn in self.accepted:
                conn.close()


class SlowRequestsTest(unittest.TestCase):
    def test_slow_provider_tests_on_every_place_leave_room_for_a_new_client(self):
        run = AssistantRun(require_program(self, "quornell-assistant"), prefix="slow-")
        self.addCleanup(run.stop)
        run.write_config({"account": active_account(), "logging": {"level": "debug"}})
        run.start()
        provider = SilentProvider()
        self.addCleanup(provider.close)
        path = run.link_path("admin.sock")
        wait_for_socket(path, run.deadline, program=run.assistant)
        slow = []
        for _ in range(MAX_CONNECTIONS):
            c = LineClient(path, timeout=run.deadline)
            self.addCleanup(c.close)
            test = {"t": "admin.provider.test", "id": 2,
                    "provider": {"id": "", "baseURL": provider.url, "model": "m", "apiKey": "sk-test"}}
            c.send_raw(encode_line({"t": "hello", "id": 1}) + encode_line(test))
            slow.append(c)

        # Every request reached the provider, or those beyond the peer's bound wait for their turn.
        def settled():
            waiting = any(e["event"] == "admin_peer_busy" for e in log_events(run.home))
            return provider.count() >= MAX_CONNECTIONS or (waiting and provider.count() > 0)
        wait_for(settled, run.deadline, "the slow requests in flight", program=run.assistant)

        # Another process, as the host's status exchange or the settings window, is served meanwhile.
        other = subprocess.run([sys.executable, "-c", OTHER_CLIENT, path], capture_output=True, text=True,
                               timeout=run.deadline)
        self.assertEqual(other.returncode, 0, other.stderr)
        self.assertEqual(other.stdout.splitlines(), ["hello_ack 5 True", "admin.status.result 6 True"])

if __name__ == "__main__":
    unittest.main()
