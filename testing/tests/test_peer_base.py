"""Self-test of the fake peers' common base: the line-JSON server, scenarios, recording and helpers."""

import json
import os
import signal
import socket
import stat
import sys
import tempfile
import threading
import unittest

from quornell_testing import (LineClient, LineJsonServer, Program, Recorder, Scenario, ScenarioError,
                              ScenarioHandler, TempHome, parse_log_line, read_records, wait_for,
                              wait_for_file)

SCENARIO = {
    "echo": {"re": "id"},
    "greeting": {"reply": {"t": "welcome"}},
    "commands": {
        "hello": {"reply": {"t": "hello_ack", "ok": True}},
        "status": {"sequence": [{"reply": {"ok": False, "error": "busy"}},
                                {"delayMs": 5, "reply": {"ok": True}}]},
        "many": [{"reply": {"n": 1}}, {"reply": {"n": 2}, "echo": {}}],
        "cut": [{"raw": "{\"t\":"}, {"close": True}],
        "bare": {"reply": {"t": "bare"}, "noNewline": True},
        "hang": {"delayMs": 60000, "reply": {"late": True}},
    },
    "default": {"reply": {"ok": False, "error": "unknown_message"}},
    "invalid": {"raw": "garbage\n"},
}


class PlainClient:
    """A socket client written against the bytes, independent of LineClient."""

    def __init__(self, path):
        self.sock = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        self.sock.settimeout(10)
        self.sock.connect(path)
        self.buf = b""

    def send(self, data):
        self.sock.sendall(data)

    def raw_line(self):
        """The next line as bytes, or ("eof", rest) at the end of the stream."""
        while b"\n" not in self.buf:
            chunk = self.sock.recv(4096)
            if not chunk:
                rest, self.buf = self.buf, b""
                return ("eof", rest)
            self.buf += chunk
        line, self.buf = self.buf.split(b"\n", 1)
        return line

    def line(self):
        line = self.raw_line()
        return line if isinstance(line, tuple) else json.loads(line)

    def close(self):
        self.sock.close()


class PeerBase(unittest.TestCase):
    def setUp(self):
        self.tmp = tempfile.TemporaryDirectory(prefix="peer_base_")
        self.dir = os.path.join(self.tmp.name, "run")
        self.path = os.path.join(self.dir, "peer.sock")
        self.log = os.path.join(self.tmp.name, "requests.jsonl")
        self.recorder = Recorder(self.log)
        self.server = None

    def tearDown(self):
        if self.server:
            self.server.stop()
        self.recorder.close()
        self.tmp.cleanup()

    def serve(self, handler=None, max_line=1 << 20):
        handler = handler or ScenarioHandler(Scenario(SCENARIO))
        self.server = LineJsonServer(self.path, handler, max_line=max_line, recorder=self.recorder).start()
        return self.server

    def test_scenario_answers_and_recording(self):
        self.serve()
        self.assertEqual(stat.S_IMODE(os.lstat(self.path).st_mode), 0o600)
        self.assertEqual(stat.S_IMODE(os.stat(self.dir).st_mode), 0o700)
        c = PlainClient(self.path)
        self.assertEqual(c.line(), {"t": "welcome"})
        # Two requests in one write, and one request split over two writes.
        c.send(b'{"t":"hello","id":1}\n{"t":"status","id":2}\n{"t":"sta')
        c.send(b'tus","id":3}\n')
        self.assertEqual(c.line(), {"t": "hello_ack", "ok": True, "re": 1})
        self.assertEqual(c.line(), {"ok": False, "error": "busy", "re": 2})
        self.assertEqual(c.line(), {"ok": True, "re": 3})
        c.send(b'{"t":"status","id":4}\n{"t":"nope","id":5}\nnot json\n{"t":"many","id":6}\n')
        self.assertEqual(c.line(), {"ok": True, "re": 4})  # the last entry of a sequence repeats
        self.assertEqual(c.line(), {"ok": False, "error": "unknown_message", "re": 5})
        self.assertEqual(c.raw_line(), b"garbage")
        self.assertEqual(c.line(), {"n": 1, "re": 6})
        self.assertEqual(c.line(), {"n": 2})  # the step's own empty echo
        c.close()
        wait_for(lambda: self.recorder.records(event="close"), what="the close")
        records = read_records(self.log)
        self.assertEqual([r["seq"] for r in records], list(range(1, len(records) + 1)))
        self.assertEqual([r["request"].get("t") for r in records if r["event"] == "request"],
                         ["hello", "status", "status", "status", "nope", "many"])
        self.assertEqual([r["line"] for r in records if r["event"] == "invalid"], ["not json"])
        self.assertEqual(records[0]["event"], "connect")
        self.assertEqual(records[-1]["event"], "close")

    def test_steps_raw_close_and_no_newline(self):
        self.serve()
        c = PlainClient(self.path)
        c.line()  # greeting
        c.send(b'{"t":"bare","id":7}\n')
        c.sock.shutdown(socket.SHUT_WR)
        self.assertEqual(c.line(), ("eof", b'{"t":"bare","re":7}'))
        c.close()

        c = PlainClient(self.path)
        c.line()
        c.send(b'{"t":"cut"}\n')
        self.assertEqual(c.line(), ("eof", b'{"t":'))
        c.close()
        wait_for(lambda: len(self.recorder.records(event="close")) == 2, what="two closed connections")
        records = read_records(self.log)
        self.assertEqual([r["seq"] for r in records], list(range(1, len(records) + 1)))
        requests = [r["request"].get("t") for r in records if r["event"] == "request"]
        self.assertEqual(requests, ["bare", "cut"])
        self.assertEqual([r["event"] for r in records if r["conn"] == 1], ["connect", "request", "close"])

    def test_line_limit_closes_connection(self):
        self.serve(max_line=16)
        for data in (b'{"t":"hello","id":1234567}\n', b"x" * 17):
            with self.subTest(data=data):
                c = PlainClient(self.path)
                c.line()
                c.send(data)
                self.assertEqual(c.line(), ("eof", b""))
                c.close()
        wait_for(lambda: len(self.recorder.records(event="oversize")) == 2, what="two oversize records")
        self.assertEqual(self.recorder.requests(), [])

    def test_stop_ends_waiting_handlers_and_removes_socket(self):
        self.serve()
        c = LineClient(self.path)
        self.assertEqual(c.recv(), {"t": "welcome"})
        c.send({"t": "hang", "id": 1})
        wait_for(lambda: self.recorder.records(event="request"), what="the request")
        before = {t.name for t in threading.enumerate()}
        self.server.stop()
        self.assertIsNone(c.recv())  # closed, the late answer never sent
        self.assertFalse(os.path.exists(self.path))
        left = {t.name for t in threading.enumerate()} & before
        self.assertFalse([n for n in left if n.startswith("peer.sock")], left)
        c.close()

    def test_plain_function_handler_and_reloaded_scenario(self):
        seen = []
        self.serve(lambda conn, msg: (seen.append(msg), conn.send({"got": msg["n"]})))
        with LineClient(self.path) as c:
            self.assertEqual(c.request({"n": 1}), {"got": 1})
        self.assertEqual(seen, [{"n": 1}])
        self.server.stop()

        path = os.path.join(self.tmp.name, "scenario.json")
        phase = lambda reply: {"commands": {"q": {"sequence": [{"reply": reply}, {"reply": "again"}]}}}
        with open(path, "w") as f:
            json.dump(phase("one"), f)
        self.server = LineJsonServer(self.path, ScenarioHandler(path=path, reload=True)).start()
        with LineClient(self.path) as c:
            self.assertEqual([c.request({"t": "q"}) for _ in range(2)], ["one", "again"])
            with open(path + ".new", "w") as f:
                json.dump(phase("two"), f)
            os.replace(path + ".new", path)
            self.assertEqual(c.request({"t": "q"}), "two")

    def test_scenario_validation(self):
        for bad in ({"comands": {}}, {"commands": {"a": {"reply": 1, "close": True}}},
                    {"commands": {"a": {"sequence": []}}}, {"greeting": [{"replay": {}}]}):
            with self.subTest(bad=bad):
                with self.assertRaises(ScenarioError):
                    Scenario(bad)


class Harness(unittest.TestCase):
    def test_program_stop_and_bounded_waits(self):
        with TempHome() as home:
            self.assertEqual(stat.S_IMODE(os.stat(home.path).st_mode), 0o700)
            self.assertTrue(home.run.startswith(home.path + "/Library/Application Support/quornell"))
            marker = os.path.join(home.path, "started")
            code = ("import os,signal,sys\n"
                    "signal.signal(signal.SIGTERM, lambda *a: sys.exit(3))\n"
                    f"open({marker!r}, 'w').close()\n"
                    "print(os.environ['HOME'], flush=True)\n"
                    "sys.stdin.read()\n")
            p = Program([sys.executable, "-c", code], env=home.env(), owner_stdin=True,
                        output_dir=home.path, name="child")
            wait_for_file(marker, program=p)
            self.assertEqual(p.stop(), 3)
            self.assertEqual(p.stdout().strip(), home.path)

            p = Program([sys.executable, "-c", code], env=home.env(), owner_stdin=True,
                        output_dir=home.path, name="child2")
            wait_for_file(marker, program=p)
            self.assertEqual(p.stop(sig=None), 0)  # the end of its input alone stops it

            with self.assertRaises(TimeoutError):
                wait_for(lambda: False, deadline=0.05, what="nothing")
            gone = Program([sys.executable, "-c", "pass"], output_dir=home.path, name="gone")
            with self.assertRaises(RuntimeError):
                wait_for(lambda: False, program=gone)
            gone.stop()

    def test_a_wait_that_ends_says_what_it_waited_for_whatever_the_program_offers(self):
        class Bare:  # a program of a test's own, with no output readers
            def __init__(self, running):
                self.is_running = running

            def running(self):
                return self.is_running

            def returncode(self):
                return None if self.is_running else 4

        class WithErr(Bare):
            def err(self):
                return "boom"

        cases = [("running, no readers", Bare(True), TimeoutError, "no the answer after 0.01 s (Bare)"),
                 ("running, err()", WithErr(True), TimeoutError, "(WithErr; stderr ends: boom)"),
                 ("exited, no readers", Bare(False), RuntimeError, "Bare exited with 4 while waiting for the answer"),
                 ("exited, err()", WithErr(False), RuntimeError, "the answer; stderr ends: boom")]
        for name, program, error, says in cases:
            with self.subTest(name):
                with self.assertRaises(error) as raised:
                    wait_for(lambda: False, deadline=0.01, what="the answer", program=program)
                self.assertIn(says, str(raised.exception))

    def test_peer_runs_until_a_signal_or_the_end_of_its_input(self):
        lib = os.path.join(os.path.dirname(os.path.dirname(os.path.abspath(__file__))), "lib")
        code = ("import sys\n"
                "from quornell_testing.peer import run_until_stopped\n"
                "run_until_stopped('ready 7')\n"
                "print('stopped', flush=True)\n")
        with TempHome() as home:
            for name, sig in (("by-signal", signal.SIGTERM), ("by-interrupt", signal.SIGINT), ("by-input", None)):
                with self.subTest(name):
                    p = Program([sys.executable, "-c", code], env=home.env(PYTHONPATH=lib), owner_stdin=True,
                                output_dir=home.path, name=name)
                    wait_for(lambda: "ready 7\n" in p.stdout(), what="the ready line", program=p)
                    self.assertEqual(p.stop(sig=sig, close_stdin=sig is None), 0)
                    self.assertEqual(p.stdout(), "ready 7\nstopped\n")

    def test_parse_log_line(self):
        self.assertEqual(parse_log_line("10:11:12.345 [INFO] started pid=12 run=/x"),
                         {"time": "10:11:12.345", "level": "INFO", "event": "started",
                          "fields": {"pid": "12", "run": "/x"}})
        self.assertIsNone(parse_log_line("nonsense"))


if __name__ == "__main__":
    unittest.main()
