"""host.sock of the host, served by the host driver, seen from a client: hello and capabilities, the
answer envelope, the line limit, and what happens to a socket file already at the path."""

import os
import socket
import stat
import sys
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(os.path.dirname(HERE), "lib"))

from quornell_testing.harness import DEFAULT_DEADLINE, Program, TempHome, read_log, require_program, wait_for  # noqa: E402
from quornell_testing.linejson import LineClient, encode_line  # noqa: E402

CAPS = ["host.status", "host.ime", "host.restart", "host.screen.recheck", "host.settings",
        "host.settings.history", "host.setup"]
MAX_LINE = 65536


class HostDriver:
    def __init__(self, testcase, home):
        self.program = Program([require_program(testcase, "quornell-host-driver"), "--owner-stdin"],
                               env=home.env(), owner_stdin=True, output_dir=home.path)
        self.sock = os.path.join(home.run, "host.sock")

    def wait_ready(self):
        wait_for(lambda: self.program.stdout().startswith("ready "), what="the ready line", program=self.program)
        return self.program.stdout().split()[1]


class HostSocketTest(unittest.TestCase):
    def setUp(self):
        self.home = TempHome()
        self.addCleanup(self.home.cleanup)

    def start(self):
        driver = HostDriver(self, self.home)
        self.addCleanup(driver.program.stop)
        return driver, driver.wait_ready()

    def test_hello_caps_and_envelope(self):
        driver, instance = self.start()
        mode = os.lstat(driver.sock).st_mode
        self.assertTrue(stat.S_ISSOCK(mode))
        self.assertEqual(stat.S_IMODE(mode), 0o600)
        self.assertEqual(stat.S_IMODE(os.stat(self.home.run).st_mode), 0o700)
        with LineClient(driver.sock) as c:
            self.assertEqual(c.request({"t": "host.status", "id": 4}),
                             {"t": "host.status.result", "re": 4, "ok": False, "error": "invalid_request"})
            ack = c.request({"t": "hello", "id": 1, "caps": ["host.status", "nope"], "role": "settings"})
            self.assertEqual(ack, {"t": "hello_ack", "re": 1, "ok": True, "caps": CAPS, "instanceId": instance})
            cases = [
                ({"t": "host.status", "id": 2}, True, None),
                ({"t": "host.restart", "id": 3}, False, "unsupported_capability"),
                ({"t": "host.frobnicate", "id": 5}, False, "unknown_message"),
                ({"t": "host.status", "id": 6, "instanceId": "0" * 8 + "-0000-4000-8000-" + "0" * 12}, False,
                 "invalid_request"),
                ({"t": "host.status", "id": 0}, False, "invalid_request"),
                ({"t": "host.status", "id": 1.5}, False, "invalid_request"),
                ({"t": "host.status", "id": True}, False, "invalid_request"),
            ]
            for request, ok, error in cases:
                with self.subTest(request=request):
                    answer = c.request(request)
                    self.assertEqual(answer["t"], request["t"] + ".result")
                    self.assertEqual(answer["ok"], ok)
                    self.assertEqual(answer.get("error"), error)
                    valid_id = isinstance(request["id"], int) and not isinstance(request["id"], bool) \
                        and request["id"] >= 1
                    self.assertEqual(answer["re"], request["id"] if valid_id else 0)
            self.assertIn("setupDone", c.request({"t": "host.status", "id": 7})["status"])
            c.request({"t": "hello", "id": 8})  # no caps: everything
            self.assertEqual(c.request({"t": "host.restart", "id": 9}),
                             {"t": "host.restart.result", "re": 9, "ok": True, "accepted": True})
        wait_for(lambda: "restart_requested" in read_log(self.home, "host.log"), what="the restart log line")

    def test_line_limit_and_two_requests_in_one_write(self):
        driver, _ = self.start()
        with LineClient(driver.sock) as c:
            c.request({"t": "hello", "id": 1})
            c.send_raw(encode_line({"t": "host.status", "id": 2}) + encode_line({"t": "host.status", "id": 3}))
            self.assertEqual(c.recv()["re"], 2)
            self.assertEqual(c.recv()["re"], 3)
            head = '{"t":"host.status","id":4,"pad":"'
            line = head + "x" * (MAX_LINE - len(head) - 2) + '"}'
            self.assertEqual(len(line), MAX_LINE)
            c.send_raw(line + "\n")
            self.assertEqual(c.recv()["error"], "invalid_request")  # served: refused for its extra key
            c.send_raw("x" + line + "\n")
            self.assertIsNone(c.recv_line())  # one byte more closes the connection

    def test_existing_socket_file(self):
        os.makedirs(self.home.run, mode=0o700, exist_ok=True)
        path = os.path.join(self.home.run, "host.sock")

        def stale(mode):
            s = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
            s.bind(path)
            s.close()
            os.chmod(path, mode)

        stale(0o600)
        driver, _ = self.start()  # a stale socket of ours is replaced
        with LineClient(driver.sock) as c:
            self.assertTrue(c.request({"t": "hello", "id": 1})["ok"])
        self.assertEqual(driver.program.stop(deadline=DEFAULT_DEADLINE), 0)
        self.assertFalse(os.path.lexists(path))  # removed at stop

        live = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        live.bind(path)
        os.chmod(path, 0o600)
        live.listen(1)
        def exit_status():
            program = HostDriver(self, self.home).program
            status = program.wait()
            program.stop()
            return status

        refused = []
        try:
            refused.append(("live", exit_status()))
        finally:
            live.close()
        os.unlink(path)
        stale(0o644)
        refused.append(("0644", exit_status()))
        self.assertTrue(os.path.lexists(path))
        os.unlink(path)
        with open(path, "w") as f:
            f.write("not a socket")
        os.chmod(path, 0o600)
        refused.append(("regular file", exit_status()))
        self.assertEqual(refused, [("live", 1), ("0644", 1), ("regular file", 1)])


if __name__ == "__main__":
    unittest.main()
