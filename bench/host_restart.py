#!/usr/bin/env python3
"""The assembled QuornellHost against the fakes (see testing/lib/quornell_testing/hostscenario.py), measured:

- restart latency: from a SIGKILL of the assistant to its next "child_start" in host.log, and to the first
  "admin.status" answered by the new process. Each round starts from a failure count of 0 ("host.restart"
  between rounds), so every kill is a first failure with its 1 s back-off, noticed at the next 3 s pass.
- the "admin.status" round trip on one admin.sock connection to the real assistant, against a raw
  Unix-socket echo (Python) that answers each line with the assistant's own answer bytes, and the ratio.

    QUORNELL_BIN_DIR=build/run/bin python3 bench/host_restart.py [--rounds N] [--requests N]

The figures depend on the build (sanitizers slow the assistant several times) and on the machine's load.
"""

import argparse
import os
import socket
import sys
import threading
import time

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
sys.path.insert(0, os.path.join(ROOT, "testing", "lib"))

from quornell_testing.harness import bin_dir, wait_for  # noqa: E402
from quornell_testing.hostscenario import DEADLINE, HostScenario, wait_up  # noqa: E402
from quornell_testing.linejson import LineClient, encode_line  # noqa: E402


def percentile(values, p):
    values = sorted(values)
    return values[min(len(values) - 1, int(round(p / 100 * (len(values) - 1))))]


def summary(values, unit="ms", scale=1000.0):
    v = [x * scale for x in values]
    return "p50 %.2f %s  p99 %.2f %s  mean %.2f %s  (n=%d)" % (percentile(v, 50), unit, percentile(v, 99), unit,
                                                           sum(v) / len(v), unit, len(v))


def local_seconds(unix):
    t = time.localtime(unix)
    return t.tm_hour * 3600 + t.tm_min * 60 + t.tm_sec + (unix % 1)


def restart_round(run):
    state = wait_up(run)
    pid = state["assistant"]
    starts = len(run.events("child_start", name="assistant"))
    killed_wall = time.time()
    killed = time.monotonic()
    os.kill(pid, 9)
    line = run.wait_event("child_start", after=starts, name="assistant")
    new = int(line.fields["pid"])
    to_start = line.seconds - local_seconds(killed_wall)
    if to_start < -43200:
        to_start += 86400

    def answered():
        try:
            return run.admin_status(new) is not None
        except (OSError, AssertionError, ValueError):
            return False
    wait_for(answered, DEADLINE, "the new assistant's admin.status", interval=0.005, program=run.host)
    to_answer = time.monotonic() - killed
    # Back to a failure count of 0 for the next round.
    ends = len(run.events("restart_end"))
    got = run.host_request("host.restart")
    if not got.get("ok"):
        raise RuntimeError("host.restart: %r" % got)
    run.wait_event("restart_end", after=ends)
    return to_start, to_answer


class Echo:
    """A raw Unix-socket server answering every line with `answer`."""

    def __init__(self, path, answer):
        self.path = path
        self.answer = answer
        self.sock = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        self.sock.bind(path)
        self.sock.listen(1)
        threading.Thread(target=self.serve, daemon=True).start()

    def serve(self):
        conn, _ = self.sock.accept()
        buf = b""
        with conn:
            while True:
                chunk = conn.recv(65536)
                if not chunk:
                    return
                buf += chunk
                while b"\n" in buf:
                    _, buf = buf.split(b"\n", 1)
                    conn.sendall(self.answer)


def round_trips(path, requests, hello):
    times = []
    with LineClient(path, timeout=DEADLINE) as c:
        if hello:
            c.request({"t": "hello", "id": 1, "caps": []})
        for n in range(requests):
            t0 = time.perf_counter()
            c.send_raw(encode_line({"t": "admin.status", "id": 2 + n % 1000}))
            c.recv_line()
            times.append(time.perf_counter() - t0)
    return times


def main():
    p = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    p.add_argument("--rounds", type=int, default=5)
    p.add_argument("--requests", type=int, default=2000)
    args = p.parse_args()
    bundle = os.path.join(os.path.dirname(os.path.abspath(bin_dir() or ".")), "Quornell.app")
    run = HostScenario(bundle, prefix="bench-host-")
    try:
        run.start()
        run.log_in()
        to_start, to_answer = [], []
        for _ in range(args.rounds):
            a, b = restart_round(run)
            to_start.append(a)
            to_answer.append(b)
        print("restart: SIGKILL -> child_start        " + summary(to_start, "s", 1.0))
        print("restart: SIGKILL -> first admin.status " + summary(to_answer, "s", 1.0))

        state = wait_up(run)
        with run.admin() as c:
            answer = c.request({"t": "admin.status", "id": 2})
        line = encode_line(answer)
        assistant = round_trips(run.sock("admin.sock"), args.requests, hello=True)
        echo_path = os.path.join(run.home.path, "echo.sock")
        Echo(echo_path, line)
        echo = round_trips(echo_path, args.requests, hello=False)
        print("admin.status round trip (assistant %d) " % state["assistant"] + summary(assistant))
        print("raw Unix-socket echo of the same lines " + summary(echo))
        print("ratio assistant / echo: p50 %.1fx  mean %.1fx" % (
            percentile(assistant, 50) / percentile(echo, 50), sum(assistant) / sum(echo)))
        run.stop()
    finally:
        run.cleanup()


if __name__ == "__main__":
    main()
