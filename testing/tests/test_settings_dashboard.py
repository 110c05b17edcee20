"""The standalone dashboard of the real settings app with a fake data service, in headless Chromium."""

import os
import shutil
import sys
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(os.path.dirname(HERE), "lib"))

from quornell_testing import require_program  # noqa: E402
from quornell_testing.settings_dashboard import Dashboard  # noqa: E402


class SettingsDashboardTest(unittest.TestCase):
    def setUp(self):
        require_program(self, "QuornellSettings")
        if not shutil.which("chromium") and not os.path.exists("/usr/bin/chromium"):
            self.skipTest("chromium is not installed")
        self.program = os.path.join(os.environ.get("QUORNELL_BIN_DIR", ""), "QuornellSettings")
        self.shots = os.environ.get("QUORNELL_FRONTEND_ARTIFACTS", "")

    def test_an_uninitialised_root_opens_first_setup_once(self):
        dash = Dashboard(self, self.program)
        dash.start()
        rc, out = dash.walk("uninitialised")
        self.assertEqual(rc, 0, out + dash.err())

    def test_sources_of_a_running_service_widen_to_all_and_show_a_refused_request(self):
        dash = Dashboard(self, self.program)
        dash.initialised()
        dash.data_service({
            "status": {"reply": {"ok": True, "status": {"stage": "ready", "selectedScope": "180d", "revision": 3}}},
            "sync_now": {"reply": {"ok": False}},
        })
        dash.start()
        rc, out = dash.walk("ready", self.shots)
        self.assertEqual(rc, 0, out + dash.err())


if __name__ == "__main__":
    unittest.main()
