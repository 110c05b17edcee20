"""The foreground loop whole: a new message for the chat in front of the real screen helper becomes a draft
that the real input method writes into the pretend WeChat field, or that the user picks."""

import os
import sys
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(os.path.dirname(HERE), "lib"))

from quornell_testing.foreground import BACKSPACE, ForegroundRun, SPACE, TAB  # noqa: E402
from quornell_testing.foreground import DEADLINE  # noqa: E402
from quornell_testing import harness  # noqa: E402


def wait_for(condition, **kw):
    return harness.wait_for(condition, kw.pop("deadline", DEADLINE), **kw)

REPLY = "好的，马上到"
OTHER_REPLY = "明天见"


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
        # The chat is in front: the reply streams into the field as the model writes it, and the hint
        # stays hidden once it is written.
        wait_for(lambda: run.written(REPLY), what="the draft written into the field", program=run.ime)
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
        wait_for(lambda: run.written(REPLY), what="the draft written into the field", program=run.ime)
        wait_for(lambda: not run.panel()["presented"], what="the hint hidden", program=run.helper)
        # The write ends before its draft is published. A Tab in between would be reset by the publication,
        # and the list would come back as a fresh offer after the generation instead of as the reopen.
        run.wait_event("generation", what="done")
        for _ in REPLY:
            run.key(BACKSPACE, "\x7f")
        self.assertEqual(run.field(), "")
        # Tab in the empty field asks for the list again; a second Tab while it is offered is absorbed.
        self.assertIn("count=1", run.reopen())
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

    def test_chat_switches_and_restarts_of_the_helper_and_the_input_method(self):
        run = ForegroundRun(self, reply_text=[REPLY, OTHER_REPLY])
        run.start(incoming=(("你到了吗", "c1"), ("明天见？", "c2")), chats={"张三": "c1", "李四": "c2"})
        run.open_wechat()
        run.wait_event("no_draft")
        run.new_message("你到了吗", "c1")
        wait_for(lambda: run.written(REPLY), what="c1's draft written", program=run.ime)
        run.new_message("明天见？", "c2")
        run.wait_event("generation", after=1)
        run.ime_cmd("client.edit", id="c1", text="")

        # Another title: the other chat's draft is offered (and written, the field being empty).
        run.switch_chat("李四")
        wait_for(lambda: OTHER_REPLY in run.panel()["text"] or run.field() == OTHER_REPLY,
                 what="c2's draft offered", program=run.helper)
        wait_for(lambda: run.written(OTHER_REPLY), what="c2's draft written", program=run.ime)
        # A title that names no chat shows nothing and disarms the input method.
        rejects = len(run.events("reject"))
        run.switch_chat("王五")
        run.wait_event("reject", after=rejects)
        wait_for(lambda: not run.panel()["presented"], what="the hint hidden", program=run.helper)

        # Back on the first chat, the helper restarts: its epochs start again and the offer is rebuilt.
        # (c1's draft was written once already: it stays hidden until Tab asks for the list again.)
        run.ime_cmd("client.edit", id="c1", text="")
        before = len(run.events())
        run.switch_chat("张三")
        wait_for(lambda: [e for e in run.events()[before:] if e["event"] == "link_out" or e["event"] == "ime_context"],
                 what="the switch seen", program=run.svc.assistant)
        wait_for(lambda: run.key(TAB, "\t") and REPLY in run.panel()["text"], what="c1's draft offered again",
                 program=run.helper)
        helper_lines = len(run.helper_log())
        run.helper.stop()
        run.start_helper()
        wait_for(lambda: any(l.startswith("hint_drafts ") for l in run.helper_log()[helper_lines:]),
                 what="the offer rebuilt after the helper restarted", program=run.helper)
        self.assertIn(REPLY, run.panel()["text"])

        # The input method restarts: it holds no offer until the next "ime.arm".
        run.ime.stop()
        arms = len([l for l in run.ime_log() if l.startswith("armed ")])
        run.start_ime()
        self.assertFalse([l for l in run.ime_log() if l.startswith("armed ")][arms:])
        run.open_wechat()
        self.assertIn("count=1", run.wait_ime_log("armed ", after=arms))
        self.assertEqual(run.field(), "")


if __name__ == "__main__":
    unittest.main()
