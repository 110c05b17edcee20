"""The foreground loop whole: a new message for the chat in front of the real screen helper becomes a draft
that the real input method writes into the pretend WeChat field, or that the user picks."""

import os
import sys
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(os.path.dirname(HERE), "lib"))

from quornell_testing.foreground import BACKSPACE, ForegroundRun, SPACE, TAB  # noqa: E402
from quornell_testing.harness import wait_for  # noqa: E402

REPLY = "好的，马上到"


class ForegroundLoop(unittest.TestCase):
    def started(self, **kw):
        run = ForegroundRun(self, reply_text=REPLY, **kw)
        run.start()
        run.open_wechat()
        # The switch to the pretend WeChat is read and resolved before any message arrives.
        run.wait_event("no_draft")
        return run

    def test_offer_auto_write_and_no_second_write_after_a_restart(self):
        run = self.started()
        run.new_message("你到了吗")
        run.wait_helper_log("hint_drafts ")
        self.assertIn(REPLY, run.panel()["text"])
        armed = run.wait_ime_log("armed ")
        self.assertIn("count=1", armed)
        self.assertIn("tab=true", armed)
        wait_for(lambda: run.field() == REPLY, what="the draft written into the field", program=run.ime)
        wait_for(lambda: not run.panel()["presented"], what="the hint hidden", program=run.helper)
        self.assertEqual(run.stop_assistant(), 0)
        writes = [line.split("\t") for line in run.ledger("writes").splitlines()]
        self.assertEqual([(w[0], w[2], w[3], w[4]) for w in writes], [("c1", "auto", "applied", str(len(REPLY)))])

        # After a restart the title is read and resolved again, but the draft is not written again, even
        # into an empty field.
        run.ime_cmd("client.edit", id="c1", text="")
        before = len(run.events())
        run.start_assistant()
        wait_for(lambda: [e for e in run.events()[before:] if e["event"] in ("armed", "no_draft")],
                 what="the title resolved after the restart", program=run.svc.assistant)
        self.assertEqual(run.field(), "")
        self.assertFalse(run.events("auto_write_prepare")[1:])

    def test_pick_after_clearing_the_auto_written_text(self):
        run = self.started()
        run.new_message("你到了吗")
        wait_for(lambda: run.field() == REPLY, what="the draft written into the field", program=run.ime)
        wait_for(lambda: not run.panel()["presented"], what="the hint hidden", program=run.helper)
        for _ in REPLY:
            run.key(BACKSPACE, "\x7f")
        self.assertEqual(run.field(), "")
        # Tab in the empty field asks for the list again; a second Tab while it is offered is absorbed.
        arms = len([l for l in run.ime_log() if l.startswith("armed ")])
        self.assertTrue(run.key(TAB, "\t"))
        self.assertIn("count=1", run.wait_ime_log("armed ", after=arms))
        run.wait_event("reopened")
        self.assertTrue(run.key(TAB, "\t"))
        self.assertEqual(run.field(), "")
        # Space picks the first draft: the helper's verify read confirms the title, the text lands.
        self.assertTrue(run.key(SPACE, " "))
        wait_for(lambda: run.field() == REPLY, what="the picked draft in the field", program=run.ime)
        self.assertEqual(run.wait_event("inserted")["fields"].get("ok"), "true")
        self.assertTrue([l for l in run.helper_log() if "purpose=verify" in l])
        self.assertEqual(run.stop_assistant(), 0)
        attempts = [line.split("\t") for line in run.ledger("attempts").splitlines()]
        # One attempt for the automatic write, one for the pick.
        self.assertEqual([(a[1], a[3]) for a in attempts], [("c1", "accepted"), ("c1", "accepted")])


if __name__ == "__main__":
    unittest.main()
