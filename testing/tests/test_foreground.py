"""The foreground session controller inside the real quornell-assistant, driven over ime.sock and
screen.sock: a chat switch asks for the title, an unknown title is rejected, a missing screen permission
shows the notice."""

import json
import os
import sys
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(os.path.dirname(HERE), "lib"))

from quornell_testing import (AssistantRun, active_account, require_program,  # noqa: E402
                              wait_for_log_event)

IME_CAPS = ["ime.arm", "ime.insert", "ime.pick", "ime.generate"]
SCREEN_CAPS = ["screen.observe", "screen.hint", "screen.hint.advice", "screen.hint.drafts", "screen.hint.progress",
               "screen.hint.result"]
NO_PERMISSION = "需要屏幕录制权限，已暂停提示"


def next_of(client, t):
    """The next message of type `t`; others are skipped."""
    while True:
        msg = client.recv()
        if msg is None:
            raise AssertionError(f"link closed while waiting for {t}")
        if msg.get("t") == t:
            return msg


class Foreground(unittest.TestCase):
    def setUp(self):
        self.run_ = AssistantRun(require_program(self, "quornell-assistant"), prefix="fg-")
        try:
            self.run_.write_config({"account": active_account(), "logging": {"level": "debug"}})
            self.run_.start()
        except BaseException:
            self.run_.stop()
            raise
        self.addCleanup(self.run_.stop)
        # fake-sync reads its scenario before every request: titles now resolve to nothing.
        scenario = os.path.join(self.run_.home.path, "scenario.json")
        reply = {"ok": True, "conversationMatches": {"ready": True, "matches": []}}
        with open(scenario + ".tmp", "w") as f:
            json.dump({"control": {"resolve_conversation": {"reply": reply}}}, f)
        os.replace(scenario + ".tmp", scenario)

    def connect(self, name, caps, **fields):
        c = self.run_.connect(name)
        c.hello(caps, **fields)
        self.assertIsNotNone(c.next_ack())
        return c

    def context_changed(self, ime, gen):
        ime.send({"t": "ime.context_changed", "reason": "activate", "ime_gen": gen, "empty": True,
                  "anchor": {"dx": 300, "dy": 40, "h": 18}})

    def test_a_chat_switch_observes_and_an_unknown_title_is_rejected(self):
        screen = self.connect("screen.sock", SCREEN_CAPS, permission="granted")
        ime = self.connect("ime.sock", IME_CAPS)
        self.context_changed(ime, 1)
        observe = next_of(screen, "screen.observe")
        self.assertEqual(observe["purpose"], "switch")
        self.assertEqual(observe["debounce_ms"], 350)
        disarm = next_of(ime, "ime.arm")
        while disarm["epoch"] < observe["epoch"]:
            disarm = next_of(ime, "ime.arm")
        self.assertIs(disarm["armed"], False)
        self.assertEqual(disarm["ime_gen"], 1)

        screen.send({"t": "screen.title", "epoch": observe["epoch"], "purpose": "switch", "title": "Nobody Here",
                     "stable": True, "reads": 2, "window": {"kind": "main"}, "ocr_ms": 120})
        reject = wait_for_log_event(self.run_.home, "reject", program=self.run_.assistant)
        self.assertEqual(reject["fields"].get("why"), "no_match")
        self.assertEqual(reject["fields"].get("epoch"), str(observe["epoch"]))
        self.assertNotIn("Nobody", "\n".join(json.dumps(e) for e in [reject]))
        hide = next_of(screen, "hint.hide")
        self.assertEqual(hide["epoch"], observe["epoch"])

    def test_a_denied_permission_shows_the_notice(self):
        screen = self.connect("screen.sock", SCREEN_CAPS, permission="denied")
        ime = self.connect("ime.sock", IME_CAPS)
        self.context_changed(ime, 1)
        notice = next_of(screen, "hint.show")
        self.assertEqual(notice["kind"], "notice")
        self.assertEqual(notice["text"], NO_PERMISSION)
        wait_for_log_event(self.run_.home, "skip", program=self.run_.assistant)


if __name__ == "__main__":
    unittest.main()
