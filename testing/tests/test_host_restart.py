"""QuornellHost assembled as its bundle and run as a user runs it (see test_host_scenario.py), its assistant,
screen helper and data service killed: the real back-off, the assistant given up and brought back by
"host.restart" before its own long back-off tries it again, the screen helper and the data service started
again, and a long run resetting the count."""

import os
import sys
import time
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(os.path.dirname(HERE), "lib"))

from quornell_testing.harness import wait_for  # noqa: E402
from quornell_testing.hostscenario import DEADLINE, StormDriver, backoff, scenario_for, wait_up  # noqa: E402

# Log times carry milliseconds: a start logged in the same millisecond as its bound still keeps it.
MS = 0.001


def seconds_between(earlier, later):
    d = later.seconds - earlier.seconds
    return d + 86400 if d < -43200 else d  # across midnight


class HostRestartTest(unittest.TestCase):
    def test_restart_back_off_give_up_and_recovery(self):
        run = scenario_for(self)
        run.start()
        run.log_in()
        state = wait_up(run)
        storm = StormDriver(run)

        # Five quick deaths of the assistant: each start waits its back-off; the fifth gives it up.
        for failures in range(1, 6):
            pid = storm.kill(state["assistant"])
            run.wait_event("child_exit", after=failures - 1, name="assistant")
            if failures == 5:
                break
            state = run.wait_state(lambda s: s["assistant"] not in (0, pid), "assistant back")
            wait_for(lambda: run.served(state["assistant"]), DEADLINE, "the assistant's sockets", program=run.host)
        state = run.wait_state(lambda s: s["givenUp"] == ["assistant"], "the assistant given up")
        self.assertEqual(state["assistant"], 0)
        status = run.host_status()
        self.assertEqual(status["givenUp"], ["assistant"])
        # It is tried again by itself after its long back-off, which host.status counts down.
        self.assertLessEqual(status["givenUpRetryIn"], 300)
        self.assertGreater(status["givenUpRetryIn"], 240)
        self.assertEqual(len(run.events("child_given_up", name="assistant", retry_in="300")), 1)
        exits = run.events("child_exit", name="assistant")
        starts = run.events("child_start", name="assistant")
        self.assertEqual([e.fields["failures"] for e in exits], ["1", "2", "3", "4", "5"])
        self.assertEqual(len(starts), 5)  # the first start and one after each of the first four deaths
        for exit_, start in zip(exits, starts[1:]):
            with self.subTest(failures=exit_.fields["failures"]):
                self.assertGreaterEqual(seconds_between(exit_, start) + MS, backoff(int(exit_.fields["failures"])))

        # host.restart brings it back.
        got = run.host_request("host.restart")
        self.assertTrue(got["ok"], got)
        run.wait_event("restart_end")
        self.assertEqual(run.events("restart_end")[-1].fields["result"], "succeeded")
        state = run.wait_state(lambda s: s["restart"]["state"] == "succeeded" and s["assistant"] > 0, "restarted")
        self.assertEqual(state["givenUp"], [])
        assistant_start = time.monotonic()
        wait_for(lambda: run.served(state["assistant"]), DEADLINE, "the assistant's sockets", program=run.host)

        # A killed screen helper is started by a later pass.
        screen_starts = len(run.events("child_start", name="screen"))
        storm.kill(state["screen"])
        run.wait_event("child_start", after=screen_starts, name="screen")

        # The data service comes back however often it dies, and is never given up.
        for failures in range(1, 6):
            storm.after_start("data") if failures > 1 else storm.kill(state["data"])
            run.wait_event("child_exit", failures=str(failures), name="data")
        state = run.wait_state(lambda s: s["data"] > 0 and s["dataPhase"] == "reachable", "the data service back")
        self.assertNotIn("data", state["givenUp"])

        # A run over 30 s resets the count.
        wait_for(lambda: time.monotonic() - assistant_start > 31, DEADLINE, "a long run of the assistant")
        storm.kill(run.wait_state(lambda s: s["assistant"] > 0, "the assistant")["assistant"])
        line = run.wait_event("child_exit", after=5, name="assistant")
        self.assertEqual(line.fields["failures"], "1")
        self.assertGreaterEqual(int(line.fields["ran"]), 30)
        self.assertEqual(run.stop(), 0)


if __name__ == "__main__":
    unittest.main()
