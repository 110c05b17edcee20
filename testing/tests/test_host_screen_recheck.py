"""The screen permission re-check of QuornellHost with the real assistant and the real screen helper, whose
permission comes from its scene file: a helper already granted is left running; a denied one is restarted,
found denied again and kept (a later re-check with the permission given succeeds); a fresh helper that
never connects, or an assistant that goes away meanwhile, ends the re-check with its code."""

import json
import os
import signal
import sys
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(os.path.dirname(HERE), "lib"))

from quornell_testing.harness import DEFAULT_DEADLINE, read_log, socket_accepts, wait_for  # noqa: E402
from quornell_testing.linejson import LineClient  # noqa: E402
from tests.test_host_supervisor import HostRun, alive, assembled_bundle, write_exec  # noqa: E402

REAL_SCREEN = os.path.join("Contents", "Helpers", "Quornell Screen.app", "Contents", "MacOS", "quornell-screen-helper")

# A helper that starts but never connects to screen.sock; it notes its start so the test can act meanwhile.
SILENT_SCREEN = """#!/bin/sh
echo started >> "$QH_RECORD/silent.txt"
exec cat > /dev/null
"""


def read_text(path):
    try:
        with open(path) as f:
            return f.read()
    except FileNotFoundError:
        return ""


class Recheck:
    """A host with the real assistant (logged in) and the real screen helper reading `scene.json`."""

    def __init__(self, testcase, permission):
        self.run = HostRun(testcase)
        self.run.log_in()
        os.remove(self.run.screen)
        os.symlink(os.path.join(assembled_bundle(), REAL_SCREEN), self.run.screen)
        self.scene = os.path.join(self.run.home.path, "scene.json")
        self.set_permission(permission)
        self.host = self.run.start("--no-ui", QUORNELL_SCENE=self.scene)
        wait_for(lambda: socket_accepts(os.path.join(self.run.home.run, "host.sock")), DEFAULT_DEADLINE, "host.sock",
                 program=self.host)

    def set_permission(self, granted):
        tmp = self.scene + ".tmp"
        with open(tmp, "w") as f:
            json.dump({"frontmost": "", "apps": [], "screens": [], "windows": [], "permission": granted}, f)
        os.replace(tmp, self.scene)

    def connections(self):
        """The helper's "connected permission=..." lines so far."""
        return [l.split(" ", 1)[1] for l in read_log(self.run.home, "screen-helper.log").splitlines()
                if " connected permission=" in l]

    def assistant_sees(self, permission):
        """True when the assistant's status has the helper online with `permission`: the helper notes its
        connection as it sends its hello, before the assistant has read it."""
        try:
            with LineClient(os.path.join(self.run.home.run, "admin.sock"), timeout=DEFAULT_DEADLINE) as c:
                c.request({"t": "hello", "id": 1, "caps": []})
                got = c.request({"t": "admin.status", "id": 2})
        except (OSError, ValueError):
            return False
        status = (got or {}).get("status") or {}
        return status.get("screenOnline") is True and status.get("screenPermission") == permission

    def wait_connected(self, count=1):
        wait_for(lambda: len(self.connections()) >= count, DEFAULT_DEADLINE, "the screen helper's connection",
                 program=self.host)
        permission = self.connections()[-1].split("=", 1)[1]
        wait_for(lambda: self.assistant_sees(permission), DEFAULT_DEADLINE,
                 "the assistant's report of the helper's " + permission, program=self.host)
        return self.run.wait_state(lambda s: s["screen"] > 0, "a running screen helper", self.host)["screen"]

    def recheck(self):
        with LineClient(os.path.join(self.run.home.run, "host.sock"), timeout=DEFAULT_DEADLINE) as c:
            ack = c.request({"t": "hello", "id": 1, "caps": ["host.screen.recheck"]})
            assert ack["ok"], ack
            answer = c.request({"t": "host.screen.recheck", "id": 2, "instanceId": ack["instanceId"]})
            assert answer["ok"], answer

    def wait_result(self, ended):
        """The re-check's record once `ended` re-checks have ended."""
        wait_for(lambda: sum(1 for l in self.run.log_lines() if l.startswith("screen_recheck_end")) >= ended, 90,
                 "the re-check's end", program=self.host)
        return self.run.wait_state(lambda s: s["screenRecovery"]["state"] != "checking", "the recorded re-check",
                                   self.host)


class ScreenRecheckTest(unittest.TestCase):
    def test_granted_helper_is_left_running(self):
        r = Recheck(self, permission=True)
        r.wait_connected()
        r.recheck()
        state = r.wait_result(1)
        self.assertEqual(state["screenRecovery"], {"state": "succeeded"})
        # Judged by the re-check's own span of host.log: on two loaded cores the supervisor may replace a
        # slow helper at some other moment, which is not the re-check's doing.
        lines = r.run.log_lines()
        begin = lines.index("screen_recheck_begin")
        end = next(i for i, l in enumerate(lines) if l.startswith("screen_recheck_end"))
        self.assertEqual([l for l in lines[begin:end] if l.startswith("child_") and " name=screen " in l + " "], [])
        self.assertTrue(alive(state["screen"]))
        self.assertEqual(set(r.connections()), {"connected permission=granted"})

    def test_denied_helper_is_restarted_and_kept_then_granted(self):
        r = Recheck(self, permission=False)
        first = r.wait_connected()
        r.recheck()
        state = r.wait_result(1)
        self.assertEqual(state["screenRecovery"], {"state": "failed", "error": "permission_denied"})
        kept = state["screen"]
        self.assertNotEqual(kept, first)
        self.assertFalse(alive(first))
        self.assertTrue(alive(kept))
        self.assertEqual(r.connections(), ["connected permission=denied"] * 2)

        # With the permission given, the next re-check starts a fresh helper that reports it.
        r.set_permission(True)
        r.recheck()
        state = r.wait_result(2)
        self.assertEqual(state["screenRecovery"], {"state": "succeeded"})
        self.assertEqual(r.connections()[-1], "connected permission=granted")

    def test_fresh_helper_never_connecting_and_assistant_gone_meanwhile(self):
        r = Recheck(self, permission=False)
        r.wait_connected()
        silent = os.path.join(r.run.record, "silent.txt")
        os.remove(r.run.screen)
        write_exec(r.run.screen, SILENT_SCREEN)
        r.recheck()
        state = r.wait_result(1)
        self.assertEqual(state["screenRecovery"], {"state": "failed", "error": "startup_timeout"})
        self.assertEqual(read_text(silent), "started\n")

        # The assistant is killed while the re-check waits for the fresh (silent) helper.
        r.recheck()
        wait_for(lambda: read_text(silent).count("started") == 2, 60,
                 "the second silent helper", program=r.host)
        assistant = r.run.read_state()["assistant"]
        os.kill(assistant, signal.SIGKILL)
        state = r.wait_result(2)
        self.assertEqual(state["screenRecovery"], {"state": "failed", "error": "assistant_unavailable"})


if __name__ == "__main__":
    unittest.main()
