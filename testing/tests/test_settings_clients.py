"""The settings app's socket clients (through quornell-settings-client) against the real programs: the
assistant's admin.sock (status, configuration round trip, history, health, readiness), the host's host.sock
(status, setup progress, the pending settings-page intent) and the input method's ime-settings.sock
(settings and runtime)."""

import json
import os
import subprocess
import sys
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(os.path.dirname(HERE), "lib"))
sys.path.insert(0, HERE)

from quornell_testing import AssistantRun, active_account, require_program, wait_for, wait_for_socket  # noqa: E402
from quornell_testing.hostscenario import scenario_for  # noqa: E402

SUMMARY_STATES = {"ready", "limited", "starting", "blocked", "configure", "disabled", "unknown"}


def settings_client(testcase, home, *args):
    """Runs quornell-settings-client under `home`; its exit status and its JSON answer."""
    exe = require_program(testcase, "quornell-settings-client")
    done = subprocess.run([exe] + list(args), env=home.env(), capture_output=True, text=True, timeout=60)
    testcase.assertIn(done.returncode, (0, 1), done.stderr)
    return done.returncode, json.loads(done.stdout)


class AssistantClientTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.run_ = AssistantRun(require_program(cls, "quornell-assistant"), prefix="sc-")
        try:
            cls.run_.write_config({"account": active_account()})
            cls.run_.start()
            wait_for_socket(cls.run_.link_path("admin.sock"), cls.run_.deadline, program=cls.run_.assistant)
        except BaseException:
            cls.run_.stop()
            raise

    @classmethod
    def tearDownClass(cls):
        cls.run_.stop()

    def call(self, *args):
        code, answer = settings_client(self, self.run_.home, *args)
        self.assertEqual(code, 0, answer)
        return answer

    def test_status_and_history(self):
        status = self.call("admin", "status")
        self.assertTrue(status["accountLoggedIn"])
        self.assertTrue(status["agentSupported"])
        self.assertTrue(status["defaultsSupported"])
        page = self.call("admin", "history")
        self.assertEqual(page["records"], [])
        health = self.call("admin", "health")
        self.assertIn(health["state"], ("unknown", "healthy", "degraded", "unavailable"))

    def test_configuration_round_trip_keeps_what_the_page_does_not_edit(self):
        group = {"conversationId": "g1@chatroom", "displayName": "Team", "enabled": True, "mentionMe": True,
                 "schedule": {"enabled": False}}
        context = {"recentMessages": 30, "maxChars": 6000, "asyncPrewarm": True,
                   "asyncSummary": {"enabled": True, "quietSeconds": 90, "dailyLimit": 5}}
        saved = self.call("admin", "set-config", json.dumps({"groups": [group], "context": context}))
        self.assertEqual(saved["groups"][0]["displayName"], "Team")
        self.assertEqual(saved["context"]["asyncPrewarm"], True)
        self.assertEqual(saved["context"]["asyncSummary"]["quietSeconds"], 90)
        with open(self.run_.config) as f:
            on_disk = json.load(f)
        self.assertEqual(on_disk["groups"][0]["displayName"], "Team")

        # The configuration as read comes back as a patch unchanged.
        config = self.call("admin", "config")
        again = self.call("admin", "set-config", json.dumps({"groups": config["groups"], "context": config["context"]}))
        self.assertEqual(again["groups"], config["groups"])
        self.assertEqual(again["context"], config["context"])
        # A save that does not carry the background switches keeps them.
        kept = self.call("admin", "set-config", json.dumps({"context": {"recentMessages": 25, "maxChars": 6000}}))
        self.assertEqual(kept["context"]["recentMessages"], 25)
        self.assertEqual(kept["context"]["asyncSummary"], config["context"]["asyncSummary"])
        self.assertTrue(kept["context"]["asyncPrewarm"])

    def test_readiness(self):
        answer = self.call("readiness")
        self.assertNotIn("error", answer)
        reply, summary = answer["reply"], answer["summary"]
        self.assertEqual(reply["readiness"]["instanceId"], reply["instanceId"])
        self.assertEqual(reply["caps"], ["admin.readiness"])
        self.assertIn(summary["state"], SUMMARY_STATES)
        self.assertEqual(summary["checks"][0]["id"], "provider")
        self.assertNotEqual(summary["reasons"], ["check_failed"])


class HostClientTest(unittest.TestCase):
    def test_status_setup_and_pending_intent(self):
        run = scenario_for(self)
        run.start()
        code, status = settings_client(self, run.home, "host", "status")
        self.assertEqual(code, 0, status)
        self.assertIn("setupDone", status)
        self.assertTrue(status["restartSupported"])
        self.assertIsInstance(status["steps"], list)
        code, setup = settings_client(self, run.home, "local", "host.sock", "host.setup", "host.setup.get")
        self.assertEqual(code, 0, setup)
        self.assertEqual(setup["caps"], ["host.setup"])
        self.assertIn("revision", setup["progress"])
        code, pending = settings_client(self, run.home, "local", "host.sock", "host.settings", "host.settings.pending")
        self.assertEqual(code, 0, pending)
        self.assertIsNone(pending["intent"])
        self.assertTrue(pending["instanceId"])


class InputMethodClientTest(unittest.TestCase):
    def test_settings_and_runtime(self):
        require_program(self, "quornell-input-method")
        from test_input_method import ImeRun  # the input method under its sim host, as its own tests run it
        run = ImeRun()
        self.addCleanup(run.cleanup)
        run.ready()
        wait_for_socket(os.path.join(run.home.run, "ime-settings.sock"), program=run.prog)
        code, runtime = settings_client(self, run.home, "local", "ime-settings.sock", "ime.runtime", "ime.runtime.get")
        self.assertEqual(code, 0, runtime)
        self.assertIn("engine", runtime["runtime"])
        code, settings = settings_client(self, run.home, "local", "ime-settings.sock", "ime.settings",
                                         "ime.settings.get")
        self.assertEqual(code, 0, settings)
        self.assertEqual(settings["caps"][0], "ime.settings")
        self.assertIn("fontPoint", settings["settings"])
        self.assertIn("revision", settings["settings"]["pageSize"])
        # A field the input method did not grant is refused before anything is sent.
        if "ime.shortcut-settings" not in settings["caps"]:
            code, refused = settings_client(self, run.home, "local", "ime-settings.sock", "ime.settings",
                                            "ime.settings.set", json.dumps({"field": "generateShortcut"}), "--long")
            self.assertEqual(refused["error"], "reply assistant rejected the request: unsupported_capability")


if __name__ == "__main__":
    unittest.main()
