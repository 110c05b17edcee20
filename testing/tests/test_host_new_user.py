"""QuornellHost as a new user first opens it: a plain open (no "--no-ui") on an uninitialised data root with
WeChat in front. The host opens the settings window (a stand-in recording what it was given) with the test
URL file in its environment, starts the assistant but no data service, finds the WeChat data folder with the
real disk probe, and stops the window with itself."""

import os
import sys
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(os.path.dirname(HERE), "lib"))

from quornell_testing.harness import wait_for  # noqa: E402
from quornell_testing.hostscenario import DEADLINE, scenario_for  # noqa: E402


class NewUserTest(unittest.TestCase):
    def test_plain_open_shows_the_settings_window_on_an_uninitialised_root(self):
        run = scenario_for(self, new_user=True, settings_stand_in=True)
        self.assertFalse(os.path.exists(os.path.join(run.data, "stores")))
        run.start()
        record = wait_for(run.settings_record, DEADLINE, "the settings window's start", program=run.host)
        self.assertEqual(record["argv"], [])
        self.assertEqual(record["env"].get("QUORNELL_SETTINGS_TEST_URL_FILE"), run.settings_url_file)
        self.assertEqual(record["env"].get("QUORNELL_UI_MANAGED_BY"), "quornell")
        opened = run.wait_event("settings_open")
        state = run.wait_state(lambda s: s["assistantReachable"], "the assistant's status")
        self.assertEqual((state["data"], state["dataService"]), (0, "stopped"))
        self.assertFalse(os.path.exists(os.path.join(run.data, "stores")))  # the host never initialises it

        def disk_step():
            steps = {step["id"]: step for step in run.host_status()["steps"]}
            return steps["disk"] if steps.get("disk", {}).get("level") != "unknown" else None
        self.assertEqual(wait_for(disk_step, DEADLINE, "the disk probe's verdict", program=run.host)["level"], "ok")

        self.assertEqual(run.stop(), 0)
        window = int(opened.fields["pid"])
        wait_for(lambda: window not in run.processes(), DEADLINE, "the settings window's end")


if __name__ == "__main__":
    unittest.main()
