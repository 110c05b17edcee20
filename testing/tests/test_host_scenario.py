"""QuornellHost assembled as its bundle and run as a user runs it: the real assistant and screen helper,
fake-sync in the host's mode as the data service, fake-cloud for the account logged in over admin.sock.
Start and the orderly shutdown, and a storm of SIGKILLs that loses nothing."""

import os
import sys
import threading
import time
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(os.path.dirname(HERE), "lib"))

from quornell_testing.harness import socket_accepts, wait_for  # noqa: E402
from quornell_testing.hostscenario import (CHILDREN, DEADLINE, StormDriver, scenario_for,  # noqa: E402
                                           token_pair, wait_up)


def gone_in_order(run, pids):
    """Watches the pids from another thread; returns a function giving the order in which they ended."""
    order = []

    def ended(pid):
        try:
            with open("/proc/%d/stat" % pid) as f:
                return f.read().rsplit(")", 1)[1].split()[0] == "Z"
        except OSError:
            return True

    def watch():
        end = time.monotonic() + DEADLINE
        while len(order) < len(pids) and time.monotonic() < end:
            for name, pid in pids.items():
                if name not in order and ended(pid):
                    order.append(name)
            time.sleep(0.005)
    t = threading.Thread(target=watch)
    t.start()

    def result():
        t.join()
        return order
    return result


class HostScenarioTest(unittest.TestCase):
    def test_start_then_shutdown_in_order(self):
        run = scenario_for(self)
        run.start()
        # Logged out: the assistant alone.
        state = run.wait_state(lambda s: s["assistantReachable"], "the assistant's status")
        self.assertEqual((state["data"], state["screen"], state["dataService"]), (0, 0, "stopped"))
        self.assertFalse(run.host_status()["accountLoggedIn"])

        login = run.log_in()
        self.assertTrue(login["account"]["loggedIn"])
        phases = []
        state = wait_up(run)
        for line in run.host_log():
            if line.event == "data_phase":
                phases.append(line.fields["phase"])
        self.assertEqual(phases[-1], "reachable")
        self.assertIn("starting", phases)
        self.assertEqual(state["dataService"], "owned")
        starts = [line.fields["name"] for line in run.events("child_start")]
        self.assertEqual(starts, ["assistant", "data", "screen"])
        self.assertEqual(state["host"], run.host.pid)
        # host-state.json names the processes that run.
        procs = run.processes()
        for name, program in (("assistant", run.assistant), ("data", "fake_sync.py"), ("screen", run.screen)):
            self.assertEqual(procs[state[name]][0], run.host.pid, name)
            self.assertTrue(any(a.endswith(program) for a in procs[state[name]][2]), (name, procs[state[name]][2]))

        # The host's view and the assistant's own agree.
        host, admin = run.host_status(), run.admin_status(state["assistant"])
        self.assertEqual((host["accountLoggedIn"], host["dataService"], host["dataPhase"], host["givenUp"]),
                         (True, "owned", "reachable", []))
        self.assertEqual((admin["accountLoggedIn"], admin["screenOnline"], admin["screenPermission"],
                          admin["dataplaneReady"]), (True, True, "granted", True))
        # The setup steps are judged on the host's own passes: wait for the pass that has seen both.
        def levels():
            steps = {s["id"]: s["level"] for s in run.host_status()["steps"]}
            return steps["screen"], steps["data"]
        wait_for(lambda: levels() == ("ok", "ok"), what="the screen and data steps judged ok", program=run.host)

        # SIGTERM: the assistant, the screen helper, then the data service, each gone before the next.
        order = gone_in_order(run, {c: state[c] for c in CHILDREN})
        self.assertEqual(run.stop(), 0)
        self.assertEqual(order(), ["assistant", "screen", "data"])
        self.assertEqual(run.host_log()[-1].message, "shutdown_done")
        self.assertFalse(os.path.exists(run.state_path))
        self.assertIn("fake-sync end reason=eof", run.data_log())
        wait_for(lambda: not run.processes(), DEADLINE, "every process of the run gone")

    def test_storm_loses_nothing(self):
        run = scenario_for(self, refreshes=20)
        run.start()
        run.log_in()
        state = wait_up(run)
        storm = StormDriver(run)

        unparsable = []
        watching = threading.Event()

        def watch_config():
            while not watching.is_set():
                try:
                    run.config()
                except (OSError, ValueError) as e:
                    unparsable.append(repr(e))
                time.sleep(0.01)
        watcher = threading.Thread(target=watch_config)
        watcher.start()
        self.addCleanup(lambda: (watching.set(), watcher.join()))

        # Four quick deaths of the assistant, one fewer than would give it up.
        moments = [
            ("assistant", lambda: storm.after_start("assistant", first=storm.during_config_set)),
            ("assistant", storm.during_account_save),
            ("data", lambda: storm.during_status("data")),
            ("screen", lambda: storm.after_start("screen", first=lambda: storm.during_status("screen"))),
            ("data", lambda: storm.after_start("data", first=lambda: storm.kill(storm.pid("data")))),
            ("assistant", lambda: storm.during_status("assistant")),
        ]
        # Each killed child is replaced by a new process. (A data service found dead by a pass that cannot
        # read the restarting assistant's status is stopped rather than counted, so its exit is not always
        # logged: the new process is what counts.)
        for child, moment in moments:
            pid = moment()
            run.wait_state(lambda s: s[child] not in (0, pid), "%s replaced after %d" % (child, pid))

        state = wait_up(run)
        watching.set()
        watcher.join()
        self.assertEqual(unparsable, [])
        self.assertEqual(state["givenUp"], [])

        # Every answered patch is on disk: the newest one answered ok, or a later one sent before a kill.
        value = run.config()["generation"]["backfillHours"]
        self.assertTrue(storm.committed)
        self.assertGreaterEqual(value, storm.committed[-1])
        self.assertLessEqual(value, storm.value)
        with run.admin() as c:
            storm.value += 1
            got = c.request({"t": "admin.config.set", "id": 3, "config": {"generation": {"backfillHours": storm.value}}})
            self.assertTrue(got["ok"], got)
        self.assertEqual(run.config()["generation"]["backfillHours"], storm.value)

        # The account is whole: one pair of tokens as the cloud handed it out, the newest once the running
        # assistant has saved its refresh, and the account still logged in.
        def newest_saved():
            n = min(storm.refresh_count(), run.refreshes)
            account = run.config()["account"]
            return account if (account["accessToken"], account["refreshToken"]) == token_pair(n) else None
        account = wait_for(newest_saved, DEADLINE, "the newest tokens in config.json", program=run.host)
        self.assertEqual(account["status"], "active")
        sent = [r["json"]["refresh_token"] for r in run.cloud.requests() if r["path"] == "/api/v1/auth/refresh"]
        handed = ["rt-0"] + [token_pair(n)[1] for n in range(1, len(sent))]
        for n, token in enumerate(sent):  # every refresh used a pair saved before it
            self.assertIn(token, handed[:n + 1], n)
        self.assertTrue(run.admin_status(state["assistant"])["accountLoggedIn"])

        # The history store opens healthy; both sockets answer; no zombie is left.
        with run.admin(caps=["admin.history.health"]) as c:
            instance = c.ack["instanceId"]
            self.assertTrue(c.request({"t": "admin.history.health.check", "id": 2, "instanceId": instance})["ok"])
            health = c.request({"t": "admin.history.health.get", "id": 3, "instanceId": instance})
        self.assertEqual(health["health"]["state"], "healthy", health)
        self.assertTrue(run.host_status()["accountLoggedIn"])
        self.assertTrue(socket_accepts(run.sock("admin.sock")))
        wait_for(lambda: not run.zombies(), DEADLINE, "no zombie among the run's processes", program=run.host)

        self.assertEqual(run.stop(), 0)
        wait_for(lambda: not run.processes(), DEADLINE, "every process of the run gone")


if __name__ == "__main__":
    unittest.main()
