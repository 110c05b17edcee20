"""QuornellHost assembled as its bundle and run as a user runs it (see test_host_scenario.py), with a message
progress file that the assistant's strict reader refuses: the assistant reports its state unusable, and the
host keeps it running and serving, never gives it up, and keeps the data service running, pass after pass."""

import contextlib
import json
import os
import sys
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(os.path.dirname(HERE), "lib"))

from quornell_testing.harness import wait_for  # noqa: E402
from quornell_testing.hostscenario import DEADLINE, gone, scenario_for, wait_up  # noqa: E402

# Passes of the supervisor watched while the assistant reports its state unusable: the host's pass runs every
# 3 s, so these span the time in which ending the assistant at each pass would have given it up.
PASSES = 12


def damage_progress(run):
    """A message progress file with a key the strict reader does not know, in the assistant's state folder."""
    state = os.path.join(run.home.app_support, "state")
    os.makedirs(state, mode=0o700, exist_ok=True)
    with open(os.path.join(state, "message-progress.json"), "w") as f:
        json.dump({"unknownKey": 1}, f)


class PassCounter:
    """Counts the supervisor's passes by the replacements of host-state.json (each pass writes it anew)."""

    def __init__(self, run):
        self.run = run
        self.seen = self.ident()
        self.count = 0

    def ident(self):
        try:
            st = os.stat(self.run.state_path)
            return (st.st_ino, st.st_mtime_ns)
        except OSError:
            return None

    def wait(self, n):
        def more():
            now = self.ident()
            if now is not None and now != self.seen:
                self.seen = now
                self.count += 1
            return self.count >= n
        wait_for(more, DEADLINE * 2, "%d passes of the supervisor" % n, program=self.run.host)


class HostStateUnavailableTest(unittest.TestCase):
    def ended(self, run, pid):
        """What went wrong when the assistant `pid` is no longer running as the host's assistant; None while it
        is."""
        state = run.state() or {}
        exits = run.events("child_exit", name="assistant")
        if not exits and not gone(pid) and state.get("assistant", pid) in (0, pid):
            return None
        lines = [l.message for l in run.host_log() if "assistant" in l.message]
        return "the host ended the assistant %d, whose status says its state is unusable (host.log: %r)" % (pid, lines)

    @contextlib.contextmanager
    def kept(self, run, pid):
        """Fails saying that the host ended the assistant `pid` when it did, also when that end is what made a
        step inside fail (a missing admin.sock, an answer from another process): such a step may fail while
        the assistant is still on its way out, so its end is waited for (the host's next pass notices it)."""
        try:
            yield
        except Exception as e:
            try:
                why = wait_for(lambda: self.ended(run, pid), DEADLINE, "an end of the assistant")
            except TimeoutError:
                raise e from None
            raise AssertionError(why) from e
        why = self.ended(run, pid)
        if why:
            self.fail(why)

    def test_an_assistant_without_its_state_keeps_serving_and_is_never_given_up(self):
        run = scenario_for(self)
        damage_progress(run)
        run.start()
        pid = run.wait_state(lambda s: s["assistant"] > 0, "the assistant started")["assistant"]
        with self.kept(run, pid):
            run.log_in()
            self.assertEqual(wait_up(run)["assistant"], pid)
            wait_for(lambda: (run.admin_status(pid) or {}).get("stateUnavailable") is True, DEADLINE,
                     "the assistant's report of its unusable state", program=run.host)

            passes = PassCounter(run)
            passes.wait(PASSES)

        state = run.wait_state(lambda s: True, "host-state.json")
        self.assertEqual(state["assistant"], pid)
        self.assertEqual(state["givenUp"], [])
        self.assertEqual(run.events("child_exit", name="assistant"), [])
        self.assertGreater(state["data"], 0)
        self.assertEqual(state["dataPhase"], "reachable")
        self.assertEqual(run.host_status()["givenUp"], [])
        # It still answers on admin.sock and serves its links, and still says why drafting waits.
        self.assertTrue(run.served(pid))
        self.assertIs(run.admin_status(pid).get("stateUnavailable"), True)
        self.assertEqual(run.stop(), 0)


if __name__ == "__main__":
    unittest.main()
