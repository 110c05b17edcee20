"""quornell-input-method against the real quornell-assistant's ime.sock: the hello is accepted and the
capabilities the assistant grants change what the draft keys do."""

import os
import sys
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(os.path.dirname(HERE), "lib"))
sys.path.insert(0, HERE)

from quornell_testing import (AssistantRun, LineClient, Program, active_account, log_events,  # noqa: E402
                              require_program, wait_for, wait_for_socket)
from test_input_method import IN_BAND, SOURCE, TAB, TEST_RIME, WECHAT, scene  # noqa: E402

import json  # noqa: E402

SCREEN_ALL = ["screen.observe", "screen.hint", "screen.hint.advice", "screen.hint.drafts", "screen.hint.progress",
              "screen.hint.result", "screen.hint.position"]


class WithAssistant(unittest.TestCase):
    def setUp(self):
        ime = require_program(self, "quornell-input-method")
        self.run_ = AssistantRun(require_program(self, "quornell-assistant"), prefix="im-asst-")
        self.addCleanup(self.run_.stop)
        self.run_.write_config({"logging": {"level": "debug"}, "account": active_account()})
        self.run_.start()
        home = self.run_.home
        scene_path = os.path.join(home.path, "scene.json")
        with open(scene_path, "w") as f:
            json.dump(scene(), f)
        src = home.make_private_dir("Library", "Preferences", "quornell-sim")
        with open(os.path.join(src, "input-sources.json"), "w") as f:
            json.dump({"current": SOURCE, "sources": []}, f)
        env = home.env(QUORNELL_SCENE=scene_path, QUORNELL_RIME_SHARED_DIR=TEST_RIME, QUORNELL_SIM_FAKE_CLOCK="1",
                       QUORNELL_APPLICATIONS_DIR=os.path.join(home.path, "none"))
        self.ime = Program([ime], env=env, output_dir=home.path, name="input-method")
        self.run_.programs.append(self.ime)
        control = os.path.join(home.run, "ime-sim.sock")
        wait_for_socket(control, program=self.ime)
        self.ctl = LineClient(control)
        self.addCleanup(self.ctl.close)

    def cmd(self, cmd, **fields):
        fields["cmd"] = cmd
        answer = self.ctl.request(fields)
        self.assertTrue(answer and answer.get("ok"), (fields, answer))
        return answer

    def ime_log(self):
        path = os.path.join(self.run_.home.logs, "input-method.log")
        if not os.path.exists(path):
            return []
        with open(path, encoding="utf-8") as f:
            return [line.rstrip("\n").split(" ", 1)[1] for line in f]

    def tab_taken(self):
        self.cmd("client.edit", id="c1", text="")
        return self.cmd("key", id="c1", code=TAB, chars="\t")["handled"]

    def test_hello_accepted_and_pick_granted_with_a_screen_helper(self):
        wait_for(lambda: "connected" in self.ime_log(), program=self.ime, what="the input method connected")
        self.cmd("client.open", id="c1", bundle=WECHAT, layout=IN_BAND)
        self.cmd("activate", id="c1")
        # Without a screen helper only the required capabilities are granted: Tab is the application's.
        self.assertFalse(self.tab_taken())
        self.assertEqual(self.cmd("client.state", id="c1")["text"], "\t")
        screen = self.run_.connect("screen.sock")
        screen.hello(SCREEN_ALL, permission="granted")
        self.assertIsNotNone(screen.next_ack())
        # With "ime.pick" granted, Tab in the empty field asks for the offer again behind the placeholder.
        wait_for(self.tab_taken, program=self.ime, what="Tab taken once ime.pick is granted")
        self.assertNotIn("\t", self.cmd("client.state", id="c1")["text"])
        events = [e for e in log_events(self.run_.home) if e["fields"].get("kind") == "ime"]
        self.assertFalse([e for e in events if e["event"] in ("missing_caps", "reject_peer")])
        self.assertNotIn("disconnected", self.ime_log())


if __name__ == "__main__":
    unittest.main()
