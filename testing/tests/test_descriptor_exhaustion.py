"""A full descriptor table in the real programs. quornell-assistant (admin.sock, ime.sock, screen.sock) and
host.sock (served by the host driver) each run with a low RLIMIT_NOFILE and are flooded with connections
until accepting fails for want of descriptors (the assistant logs each loop's pause); once the connections
are released, every socket serves a hello again within a second."""

import os
import socket
import sys
import time
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(os.path.dirname(HERE), "lib"))

from quornell_testing import (AssistantRun, LineClient, active_account, log_events, require_program,  # noqa: E402
                              wait_for)
from quornell_testing.harness import Program, TempHome  # noqa: E402

ASSISTANT_LIMIT = 128
HOST_LIMIT = 64
RECOVERY = 1.0  # seconds from the release to every socket answering
HELLOS = {
    "admin.sock": {"t": "hello", "id": 1},
    "ime.sock": {"t": "hello", "caps": ["ime.arm", "ime.insert"]},
    "screen.sock": {"t": "hello", "caps": ["screen.observe", "screen.hint"]},
    "host.sock": {"t": "hello", "id": 1},
}


def limited(n):
    """A launcher that execs the command after it with RLIMIT_NOFILE lowered to `n`."""
    code = ("import os, resource, sys; n = int(sys.argv[1]); "
            "resource.setrlimit(resource.RLIMIT_NOFILE, (n, n)); os.execv(sys.argv[2], sys.argv[2:])")
    return [sys.executable, "-c", code, str(n)]


def open_descriptors(pid):
    try:
        return len(os.listdir(f"/proc/{pid}/fd"))
    except OSError:
        return 0


class Flood:
    """Client connections held open, accepted or waiting in the backlog, until release()."""

    def __init__(self):
        self.socks = []

    def add(self, path, n):
        for _ in range(n):
            s = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
            s.setblocking(False)
            try:
                s.connect(path)
            except BlockingIOError:  # the backlog is full
                s.close()
                continue
            self.socks.append(s)

    def release(self):
        for s in self.socks:
            s.close()
        self.socks = []


def answers_hello(path, hello, timeout):
    """True when a connection to `path` gets a hello_ack within `timeout` seconds."""
    try:
        with LineClient(path, timeout=timeout) as c:
            c.send(hello)
            while True:
                msg = c.recv()
                if msg is None:
                    return False
                if msg.get("t") == "hello_ack":
                    return True
    except OSError:  # refused, reset or timed out
        return False


class DescriptorExhaustion(unittest.TestCase):
    def setUp(self):
        binary = os.path.abspath(require_program(self, "quornell-assistant"))
        driver = os.path.abspath(require_program(self, "quornell-host-driver"))
        self.flood = Flood()
        self.addCleanup(self.flood.release)

        self.host_home = TempHome(prefix="fdhost-")
        self.addCleanup(self.host_home.cleanup)
        self.host = Program(limited(HOST_LIMIT) + [driver, "--owner-stdin"],
                            env=self.host_home.env(),
                            owner_stdin=True, output_dir=self.host_home.path, name="host-driver")
        self.addCleanup(self.host.stop)
        wait_for(lambda: self.host.stdout().startswith("ready "), what="the host driver", program=self.host)

        self.run_ = AssistantRun(binary, prefix="fdexh-")
        self.addCleanup(self.run_.stop)
        self.run_.write_config({"account": active_account()})
        self.run_.start(launcher=limited(ASSISTANT_LIMIT))

    def paused(self, sock):
        return [e for e in log_events(self.run_.home)
                if e["event"] == "accept_retry" and e["fields"].get("socket") == sock]

    def path(self, sock):
        home = self.host_home if sock == "host.sock" else self.run_.home
        return os.path.join(home.run, sock)

    def test_every_socket_serves_again_once_descriptors_are_free(self):
        assistant = self.run_.assistant
        # The assistant: admin.sock fills its table; then a connection to each link finds it full.
        self.flood.add(self.path("admin.sock"), ASSISTANT_LIMIT + 8)
        wait_for(lambda: self.paused("admin.sock"), what="the admin accept pause", program=assistant)
        for sock in ("ime.sock", "screen.sock"):
            self.flood.add(self.path(sock), 2)
            wait_for(lambda: self.paused(sock), what=f"the {sock} accept pause", program=assistant)

        # host.sock last, released as soon as it is full: its silent connections end after 3 s, and that
        # would be the driver's first error value made in a full table, which the undefined-behaviour
        # sanitizer cannot type-check without a descriptor (its memory probe needs a pipe; it then reports
        # a false "invalid vptr"). Connections until the table is full (without the fix the listener
        # itself is gone then), then one more that finds it full.
        def host_full():
            self.flood.add(self.path("host.sock"), 4)
            return open_descriptors(self.host.pid) >= HOST_LIMIT - 1
        wait_for(host_full, what="a full table in the host", program=self.host)
        self.flood.add(self.path("host.sock"), 1)

        self.flood.release()
        released = time.monotonic()
        deadline = released + RECOVERY
        for sock, hello in HELLOS.items():
            while not answers_hello(self.path(sock), hello, max(0.05, deadline - time.monotonic())):
                if time.monotonic() >= deadline:
                    program = self.host if sock == "host.sock" else assistant
                    self.fail(f"{sock} not serving {time.monotonic() - released:.2f} s after the release "
                              f"(running: {program.running()}); stderr: {program.stderr()[-3000:]}")
        self.assertTrue(assistant.running() and self.host.running())


if __name__ == "__main__":
    unittest.main()
