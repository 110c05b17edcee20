"""The standalone dashboard of the real settings app with a fake data service, in headless Chromium."""

import json
import os
import shutil
import sys
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(os.path.dirname(HERE), "lib"))

from quornell_testing import read_requests, require_program  # noqa: E402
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

    def test_a_first_sync_is_walked_by_choosing_the_account_and_the_scope(self):
        """The data service discovers two accounts (one refused), refuses the first choice, counts the scopes,
        syncs and succeeds, each stage answered with the data service's own record; the user chooses by clicks
        in the page."""
        with open(os.path.join(os.path.dirname(HERE), "sync_stages.json"), encoding="utf-8") as f:
            stages = json.load(f)["stages"]
        # An account folder longer than any card is wide, in one piece.
        for candidate in stages["select_account"]["sources"]["wechat"]["status"]["candidates"]:
            candidate["sourcePath"] += "_" + "4f7c9e2a" * 12
        dash = Dashboard(self, self.program)
        dash.initialised()
        marks = os.path.join(dash.home, "marks")
        os.makedirs(marks)
        step = lambda stage, **more: dict({"reply": stages[stage]}, **more)  # noqa: E731
        dash.data_service(
            {"status": step("discovering", becomes="accounts", after=os.path.join(marks, "saw-discovering"))},
            states={
                "accounts": {"status": step("select_account"),
                             "select_candidate": [{"reply": {"ok": False, "error": "state_revision_conflict"}},
                                                  {"reply": {"ok": True}, "becomes": "scope"}]},
                "scope": {"status": step("select_scope"),
                          "confirm_scope": {"reply": {"ok": True}, "becomes": "syncing"}},
                "syncing": {"status": step("syncing", becomes="synced", after=os.path.join(marks, "saw-progress"))},
                "synced": {"status": step("succeeded")},
            })
        dash.start()
        rc, out = dash.walk("first-sync", self.shots, marks)
        self.assertEqual(rc, 0, out + dash.err())
        sent = read_requests(os.path.join(dash.root, "requests.jsonl"))
        chosen = [(r["command"], r.get("candidateId") or r.get("scope")) for r in sent
                  if r["command"] in ("select_candidate", "confirm_scope")]
        self.assertEqual(chosen, [("select_candidate", "wxid_lin8f3k2q_5c1e")] * 2 + [("confirm_scope", "30d")])
        self.assertTrue(all(r.get("storeId") == "store-wx-1" and r.get("requestId") for r in sent
                            if r["command"] != "status"), sent)


if __name__ == "__main__":
    unittest.main()
