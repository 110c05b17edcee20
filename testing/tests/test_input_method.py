"""quornell-input-method under the sim host, with the pretend WeChat in front and a scripted ime.sock."""

import json
import math
import os
import signal
import sys
import time
import unittest
import uuid

sys.path.insert(0, os.path.join(os.path.dirname(os.path.dirname(os.path.abspath(__file__))), "lib"))
sys.path.insert(0, os.path.join(os.path.dirname(os.path.dirname(os.path.abspath(__file__))), "peers"))

from quornell_testing import DEFAULT_DEADLINE, LineClient, Program, TempHome, program_path, wait_for, wait_for_socket  # noqa: E402
from fake_ime_sock import FakeImeSock  # noqa: E402
from quornell_testing.pictures import png_size  # noqa: E402

WECHAT = "com.tencent.xinWeChat"
SOURCE = "com.quornell.inputmethod.Quornell.default"
SOURCE_DIR = os.environ.get("QUORNELL_SOURCE_DIR", os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__)))))
TEST_RIME = os.path.join(SOURCE_DIR, "input-method", "testdata", "rime")

CONTROL, SHIFT, CAPS, COMMAND = 1 << 18, 1 << 17, 1 << 16, 1 << 20
KEYS = {"a": 0, "s": 1, "d": 2, "f": 3, "h": 4, "g": 5, "z": 6, "x": 7, "c": 8, "v": 9, "b": 11, "q": 12,
        "w": 13, "e": 14, "r": 15, "y": 16, "t": 17, "1": 18, "2": 19, "3": 20, "4": 21, "6": 22, "5": 23,
        "=": 24, "9": 25, "7": 26, "-": 27, "8": 28, "0": 29, "o": 31, "u": 32, "i": 34, "p": 35, "l": 37,
        "j": 38, "k": 40, "n": 45, "m": 46}
SPACE, TAB, RETURN, ESCAPE = 49, 48, 36, 53
# A caret in the lower half of the WeChat window, 220 pt from its left edge.
IN_BAND = {"x": 320, "y": 150, "char_width": 8, "line_height": 18}


def scene(frontmost=WECHAT):
    return {"frontmost": frontmost,
            "apps": [{"bundle": WECHAT, "pid": 4242}],
            "screens": [{"frame": {"x": 0, "y": 0, "w": 1440, "h": 900}}],
            "windows": [{"pid": 4242, "number": 77, "layer": 0, "bounds": {"x": 100, "y": 50, "w": 877, "h": 737}}]}


def read(path):
    with open(path, encoding="utf-8") as f:
        return f.read()


class ImeRun:
    def __init__(self, caps=None, home=None, fake_clock=True):
        self.home = home or TempHome(prefix="im-")
        self.scene_path = os.path.join(self.home.path, "scene.json")
        with open(self.scene_path, "w") as f:
            json.dump(scene(), f)
        src = self.home.make_private_dir("Library", "Preferences", "quornell-sim")
        sources = os.path.join(src, "input-sources.json")
        if not os.path.exists(sources):
            with open(sources, "w") as f:
                json.dump({"current": SOURCE, "sources": [{"id": SOURCE, "bundle": "com.quornell.inputmethod.Quornell"}]}, f)
        self.home.make_private_dir("Library", "Application Support", "quornell", "run")
        self.peer = FakeImeSock(os.path.join(self.home.run, "ime.sock"), caps=caps).start()
        env = self.home.env(QUORNELL_SCENE=self.scene_path, QUORNELL_RIME_SHARED_DIR=TEST_RIME,
                            QUORNELL_SIM_FAKE_CLOCK="1" if fake_clock else None,
                            QUORNELL_APPLICATIONS_DIR=os.path.join(self.home.path, "Applications-none"))
        self.prog = Program([program_path("quornell-input-method")], env=env, name="input-method")
        self.control = os.path.join(self.home.run, "ime-sim.sock")
        wait_for_socket(self.control, program=self.prog)
        self.ctl = LineClient(self.control)

    @property
    def log_path(self):
        return os.path.join(self.home.logs, "input-method.log")

    def log(self):
        try:
            with open(self.log_path, encoding="utf-8") as f:
                return [line.rstrip("\n").split(" ", 1)[1] for line in f if " " in line]
        except FileNotFoundError:
            return []

    def wait_log(self, prefix, deadline=DEFAULT_DEADLINE, count=1):
        wait_for(lambda: sum(1 for l in self.log() if l.startswith(prefix)) >= count, deadline=deadline,
                 what="log line " + prefix, program=self.prog)

    def cmd(self, cmd, **fields):
        fields["cmd"] = cmd
        answer = self.ctl.request(fields)
        assert answer is not None and answer.get("ok"), (fields, answer)
        return answer

    def key(self, cid, name=None, code=None, flags=0, chars=None, repeat=False):
        if name is not None:
            code = KEYS[name]
            chars = name if chars is None else chars
        fields = {"id": cid, "code": code, "flags": flags, "repeat": repeat}
        if chars is not None:
            fields["chars"] = chars
        return self.cmd("key", **fields)["handled"]

    def type(self, cid, text):
        for ch in text:
            self.key(cid, ch)

    def state(self, cid):
        return self.cmd("client.state", id=cid)

    def open_wechat(self, cid="c1", text=""):
        self.cmd("client.open", id=cid, bundle=WECHAT, text=text, layout=IN_BAND)
        before = self.peer.count()
        self.cmd("activate", id=cid)
        # Offers must carry the generation the activation announced.
        self.peer.wait_type("ime.context_changed", after=before)
        return cid

    def ready(self):
        self.wait_log("rime_deploy result=")
        self.peer.wait_type("hello")
        # Lines of one connection are applied in order: once this cancel is logged, so is the hello_ack.
        self.peer.send({"t": "ime.cancel", "epoch": 0, "reason": "test_sync"})
        self.wait_log("cancel reason=test_sync")
        # The deployment's end announces a "maintenance" context, logged before the message reaches the
        # peer: tests that take the next context from here on must not take that one. One announced before
        # the connection was up went nowhere, so only those logged after "connected" are waited for.
        lines = self.log()
        connected = [i for i, l in enumerate(lines) if l == "connected"]
        since = connected[-1] + 1 if connected else len(lines)
        logged = sum(1 for l in lines[since:] if l.startswith("context reason=maintenance"))
        wait_for(lambda: sum(1 for m in self.peer.of_type("ime.context_changed") if m.get("reason") == "maintenance")
                 >= logged, what='the "maintenance" context', program=self.prog)

    def stop(self):
        try:
            self.ctl.close()
        except OSError:
            pass
        if self.prog.running:
            self.prog.stop()
        self.peer.stop()

    def cleanup(self):
        self.stop()
        self.home.cleanup()


def settings_runtime(run):
    """The hello's answer and the "ime.runtime.get" answer from the input method's settings socket."""
    path = os.path.join(run.home.run, "ime-settings.sock")
    wait_for_socket(path, program=run.prog)
    with LineClient(path) as client:
        ack = client.request({"t": "hello", "id": 1, "instanceId": str(uuid.uuid4()).upper(), "caps": ["ime.runtime"]})
        answer = client.request({"t": "ime.runtime.get", "id": 2, "instanceId": ack["instanceId"]})
    return ack, answer


class InputMethodTest(unittest.TestCase):
    def start(self, **kw):
        run = ImeRun(**kw)
        self.addCleanup(run.cleanup)
        return run

    def armed(self, run, cid, epoch, count=1, tab=True):
        before = run.peer.count()
        run.peer.arm(epoch, count=count, tab=tab)
        run.wait_log("armed epoch=%d" % epoch)
        return before

    def test_typing_chinese_into_wechat(self):
        run = self.start()
        run.ready()
        cid = run.open_wechat()
        run.type(cid, "nihao")
        self.assertTrue(run.key(cid, code=SPACE, chars=" "))
        self.assertEqual(run.state(cid)["text"], "你好")
        run.cmd("client.edit", id=cid, text="")
        run.type(cid, "nihao")
        self.assertTrue(run.key(cid, "2"))
        text = run.state(cid)["text"]
        self.assertNotEqual(text, "你好")
        self.assertTrue(text.startswith("你"), text)

    def test_space_picks_armed_draft_and_insert_replaces_placeholder(self):
        run = self.start()
        run.ready()
        cid = run.open_wechat()
        run.peer.wait_type("ime.context_changed")
        run.peer.auto_insert = "草稿一"
        self.armed(run, cid, 5, count=3)
        self.assertTrue(run.key(cid, code=SPACE, chars=" "))
        tab = run.peer.wait_type("ime.tab")
        self.assertNotIn("index", tab)
        self.assertEqual(tab["epoch"], 5)
        inserted = run.peer.wait_type("ime.inserted")
        self.assertEqual((inserted["ok"], inserted["token"]), (True, "tok-1"))
        st = run.state(cid)
        self.assertEqual(st["text"], "草稿一")
        self.assertIsNone(st["marked"])
        self.assertEqual(len(run.peer.of_type("ime.inserted")), 1)

    def test_digits_pick_within_count_and_tab_never_picks(self):
        run = self.start()
        run.ready()
        cid = run.open_wechat()
        self.armed(run, cid, 5, count=3)
        # Tab while offered: absorbed, nothing picked, nothing left in the field.
        self.assertTrue(run.key(cid, code=TAB, chars="\t"))
        self.assertEqual(run.peer.of_type("ime.tab"), [])
        self.assertEqual(run.state(cid)["text"], "")
        # 5 > 3 goes to Rime (which takes no digit without a composition: the application gets it).
        self.assertFalse(run.key(cid, "5"))
        self.assertEqual(run.state(cid)["text"], "5")
        run.cmd("client.edit", id=cid, text="")
        self.armed(run, cid, 6, count=3)
        self.assertTrue(run.key(cid, "3"))
        self.assertEqual(run.peer.wait_type("ime.tab")["index"], 3)
        # A key after the pick makes the insert fail.
        self.assertFalse(run.key(cid, code=RETURN, chars="\r"))
        after = run.peer.count()
        run.peer.send({"t": "ime.insert", "epoch": 6, "ime_gen": run.peer.ime_gen, "text": "x", "token": "late"})
        self.assertFalse(run.peer.wait_type("ime.inserted", after=after)["ok"])

    def test_tab_asks_for_reopen_without_offer(self):
        run = self.start()
        run.ready()
        cid = run.open_wechat()
        self.assertTrue(run.key(cid, code=TAB, chars="\t"))
        reopen = run.peer.wait_type("ime.reopen")
        self.assertEqual((reopen["epoch"], reopen["empty"]), (0, True))
        self.assertEqual(run.state(cid)["marked"], [0, 1])  # the placeholder
        # A second Tab while the reopen is in flight is swallowed behind the placeholder.
        self.assertTrue(run.key(cid, code=TAB, chars="\t"))
        self.assertEqual(len(run.peer.of_type("ime.reopen")), 1)
        self.assertEqual(run.peer.of_type("ime.tab"), [])

    def test_minus_equal_page_armed_only(self):
        run = self.start()
        run.ready()
        cid = run.open_wechat()
        self.armed(run, cid, 5, count=3)
        self.assertTrue(run.key(cid, "="))
        page = run.peer.wait_type("ime.page")
        self.assertEqual((page["epoch"], page["delta"]), (5, 1))
        run.peer.send({"t": "ime.arm", "epoch": 6, "ime_gen": run.peer.ime_gen, "panel": True,
                       "expires_at": int(time.time() * 1000 + 60000)})
        run.wait_log("panel epoch=6")
        self.assertFalse(run.key(cid, "-"))
        self.assertEqual(len(run.peer.of_type("ime.page")), 1)

    def test_held_control_g_sends_one_generate(self):
        run = self.start()
        run.ready()
        cid = run.open_wechat()
        self.assertTrue(run.key(cid, code=5, flags=CONTROL, chars="g"))
        self.assertTrue(run.key(cid, code=5, flags=CONTROL, chars="g", repeat=True))
        run.peer.wait_type("ime.generate")
        self.assertEqual(len(run.peer.of_type("ime.generate")), 1)
        run.wait_log("generate_key result=sent")

    def test_repeat_generate_logged_when_acked(self):
        run = self.start()
        run.ready()
        cid = run.open_wechat()
        self.assertTrue(run.key(cid, code=5, flags=CONTROL, chars="g"))
        g = run.peer.wait_type("ime.generate")
        run.peer.send({"t": "ime.generate_ack", "re": g["id"], "epoch": 0, "ime_gen": g["ime_gen"], "ok": True})

        def repeat_logged():
            self.assertTrue(run.key(cid, code=5, flags=CONTROL, chars="g", repeat=True))
            return "generate_key blocked=repeat" in run.log()
        wait_for(repeat_logged, program=run.prog)
        self.assertEqual(len(run.peer.of_type("ime.generate")), 1)

    def test_caps_lock_letters_and_command_keys_pass(self):
        run = self.start()
        run.ready()
        cid = run.open_wechat()
        self.assertFalse(run.key(cid, "n", flags=CAPS, chars="N"))
        self.assertEqual(run.state(cid)["text"], "N")
        self.armed(run, cid, 5, count=3)
        run.cmd("client.edit", id=cid, text="")
        self.assertFalse(run.key(cid, "1", flags=COMMAND))
        self.assertEqual(run.peer.of_type("ime.tab"), [])

    def test_app_typed_tab_is_replaced_nine_spaces_are_not(self):
        run = self.start()
        run.ready()
        cid = run.open_wechat()
        for epoch, (text, ok) in enumerate((("\t", True), (" " * 9, False), (" " * 8, True)), start=10):
            run.cmd("client.edit", id=cid, text="")
            self.armed(run, cid, epoch)
            before = run.peer.count()
            self.assertTrue(run.key(cid, code=SPACE, chars=" "))
            run.peer.wait_type("ime.tab", after=before)
            # WeChat typed its own whitespace in place of the placeholder before the draft came back.
            run.cmd("client.edit", id=cid, text=text)
            before = run.peer.count()
            run.peer.send({"t": "ime.insert", "epoch": epoch, "ime_gen": run.peer.ime_gen, "text": "草稿", "token": "t%d" % epoch})
            self.assertEqual(run.peer.wait_type("ime.inserted", after=before)["ok"], ok, repr(text))
            self.assertEqual(run.state(cid)["text"], "草稿" if ok else text)
        # The input method logs a replacement after its answer has gone out.
        for line in ("draft_replaced_app_tab n=1", "draft_replaced_app_tab n=8"):
            wait_for(lambda: line in run.log(), what="log line " + line, program=run.prog)


class ControllerTest(unittest.TestCase):
    def start(self, **kw):
        run = ImeRun(**kw)
        self.addCleanup(run.cleanup)
        run.ready()
        return run

    def contexts(self, run, after=0):
        return [m["reason"] for m in run.peer.received[after:] if m.get("t") == "ime.context_changed"]

    def test_source_off_only_when_another_source_is_selected(self):
        run = self.start()
        run.open_wechat("c1")
        run.cmd("client.open", id="c2", bundle=WECHAT, layout=IN_BAND)
        before = run.peer.count()
        # Switching clients while this input method stays selected sends no "source_off".
        run.cmd("deactivate", id="c1")
        run.cmd("activate", id="c2")
        run.cmd("clock.advance", ms=300)
        self.assertFalse(run.state("c1")["owner"])
        self.assertTrue(run.state("c2")["owner"])
        run.cmd("source.select", source="com.apple.keylayout.ABC")
        run.cmd("deactivate", id="c2")
        run.cmd("clock.advance", ms=249)
        run.cmd("clock.advance", ms=1)
        run.wait_log("context reason=source_off")
        reasons = [l.split()[1] for l in run.log() if l.startswith("context reason=")]
        # Leaving the source ends the client's input first; outside the selected source the assistant
        # hears "other_app".
        self.assertEqual(reasons[-6:], ["reason=activate", "reason=deactivate", "reason=activate",
                                        "reason=deactivate", "reason=deactivate", "reason=source_off"])
        # The log line is written before the message reaches the peer: wait for the message itself.
        wait_for(lambda: self.contexts(run, before)[-1:] == ["other_app"], what='the "other_app" context',
                 program=run.prog)

    def test_every_key_down_counts_one_edit_revision(self):
        run = self.start()
        cid = run.open_wechat()
        run.type(cid, "ni")
        run.key(cid, code=ESCAPE)
        run.cmd("flags", id=cid, code=56, flags=SHIFT)
        run.cmd("flags", id=cid, code=56, flags=0)
        self.assertEqual(run.state(cid)["edit_revision"], 3)

    def test_wechat_arriving_early_is_announced_again(self):
        run = self.start()
        with open(run.scene_path, "w") as f:
            json.dump(scene(frontmost="com.apple.finder"), f)
        run.cmd("client.open", id="c1", bundle=WECHAT, layout=IN_BAND)
        before = run.peer.count()
        run.cmd("activate", id="c1")
        first = run.peer.wait_type("ime.context_changed", after=before)
        self.assertEqual(first["reason"], "other_app")
        with open(run.scene_path + ".new", "w") as f:
            json.dump(scene(), f)
        os.replace(run.scene_path + ".new", run.scene_path)
        run.cmd("clock.advance", ms=120)
        again = run.peer.wait_type("ime.context_changed", after=run.peer.received.index(first) + 1)
        self.assertEqual(again["reason"], "activate")
        self.assertEqual(again["empty"], True)
        self.assertEqual(again["anchor"], {"dx": 220.0, "dy": 37.0, "h": 18.0})

    def test_power_off_shuts_down_once(self):
        run = self.start()
        run.cmd("power_off")
        self.assertEqual(run.prog.wait(), 0, run.prog.stderr())
        self.assertEqual([l for l in run.log() if l.startswith("shutdown")], ["shutdown reason=power_off"])

    def test_control_fields_of_the_wrong_type_are_refused(self):
        run = ImeRun()
        self.addCleanup(run.cleanup)
        for request in ({"cmd": 5}, {"cmd": ["power_off"]}, {"cmd": "client.open", "id": 7},
                        {"cmd": "client.open", "id": "c9", "text": 1}):
            answer = run.ctl.request(request)
            self.assertEqual(answer, {"ok": False, "error": "bad_request"}, request)
        self.assertTrue(run.prog.running)
        run.cmd("client.open", id="c1", bundle=WECHAT)


class AutoWriteTest(unittest.TestCase):
    CAPS = ["ime.arm", "ime.insert", "ime.pick", "ime.presentation", "ime.write.stream.v1"]

    def start(self):
        run = ImeRun(caps=self.CAPS)
        self.addCleanup(run.cleanup)
        run.ready()
        return run

    def prepare(self, run, attempt="att-1"):
        before = run.peer.count()
        run.peer.send({"t": "ime.write.prepare", "attempt_id": attempt, "ime_gen": run.peer.ime_gen})
        return run.peer.wait_type("ime.write.ready", after=before)

    def test_live_write_into_wechat_and_a_paste_stops_it(self):
        run = self.start()
        cid = run.open_wechat()
        ready = self.prepare(run)
        self.assertEqual((ready["ok"], ready["empty"], ready["caret"]["in_input_band"]), (True, True, True))
        before = run.peer.count()
        run.peer.send({"t": "ime.write.begin", "write_id": "w-1", "grant_id": "g-1", "context_id": ready["context_id"],
                       "edit_revision": ready["edit_revision"], "ime_gen": run.peer.ime_gen,
                       "expires_at": int(time.time() * 1000 + 60000), "mode": "live"})
        self.assertTrue(run.peer.wait_type("ime.write.begun", after=before)["ok"])
        for seq, (offset, text, total) in enumerate(((0, "你好", 2), (2, "，明天见", 6)), start=1):
            before = run.peer.count()
            run.peer.send({"t": "ime.write.append", "write_id": "w-1", "grant_id": "g-1", "seq": seq,
                           "offset_utf16": offset, "text": text})
            self.assertEqual(run.peer.wait_type("ime.write.applied", after=before)["applied_utf16"], total)
        self.assertEqual(run.state(cid)["text"], "你好，明天见")
        run.cmd("client.edit", id=cid, text="你好，明天见!")  # a paste
        before = run.peer.count()
        run.peer.send({"t": "ime.write.append", "write_id": "w-1", "grant_id": "g-1", "seq": 3, "offset_utf16": 6,
                       "text": "。"})
        stop = run.peer.wait_type("ime.write.stop", after=before)
        self.assertEqual((stop["reason"], stop["applied_utf16"]), ("client_state_changed", 6))
        run.wait_log("auto_write_verify_fail why=caret")

    def begin(self, run, ready, mode="live", write_id="w-1"):
        before = run.peer.count()
        run.peer.send({"t": "ime.write.begin", "write_id": write_id, "grant_id": "g-1",
                       "context_id": ready["context_id"], "edit_revision": ready["edit_revision"],
                       "ime_gen": run.peer.ime_gen, "expires_at": int(time.time() * 1000 + 600000), "mode": mode})
        return run.peer.wait_type("ime.write.begun", after=before)

    def test_playback_types_one_cluster_per_tick_and_finish_waits_for_it(self):
        run = self.start()
        cid = run.open_wechat()
        ready = self.prepare(run)
        self.assertTrue(self.begin(run, ready, mode="playback")["ok"])
        family, flag = "\U0001F468\u200d\U0001F469\u200d\U0001F467", "\U0001F1EF\U0001F1F5"
        run.peer.send({"t": "ime.write.append", "write_id": "w-1", "grant_id": "g-1", "seq": 1, "offset_utf16": 0,
                       "text": "a" + family + flag})
        run.peer.send({"t": "ime.write.finish", "write_id": "w-1", "seq": 1, "applied_utf16": 13})
        self.prepare(run, "att-sync")  # lines are handled in order: append and finish are in
        self.assertEqual(run.state(cid)["text"], "")
        before = run.peer.count()
        typed = []
        for _ in range(3):
            run.cmd("clock.advance", ms=30)
            typed.append(run.state(cid)["text"])
        self.assertEqual(typed, ["a", "a" + family, "a" + family + flag])
        applied = run.peer.wait_type("ime.write.applied", after=before)
        self.assertEqual((applied["seq"], applied["applied_utf16"]), (1, 13))
        # Complete: a second write may begin (in an empty field), and nothing stops the first one.
        run.cmd("client.edit", id=cid, text="")
        self.assertTrue(self.begin(run, self.prepare(run, "att-2"), write_id="w-2")["ok"])
        self.assertEqual([m for m in run.peer.of_type("ime.write.stop") if m.get("write_id") == "w-1"], [])

    def test_activating_another_client_ends_the_write(self):
        run = self.start()
        run.open_wechat()
        self.assertTrue(self.begin(run, self.prepare(run))["ok"])
        before = run.peer.count()
        run.peer.send({"t": "ime.write.append", "write_id": "w-1", "grant_id": "g-1", "seq": 1, "offset_utf16": 0,
                       "text": "你好"})
        run.peer.wait_type("ime.write.applied", after=before)
        run.cmd("client.open", id="c2", bundle=WECHAT, layout=IN_BAND)
        before = run.peer.count()
        run.cmd("activate", id="c2")
        stop = run.peer.wait_type("ime.write.stop", after=before)
        self.assertEqual((stop["write_id"], stop["reason"], stop["applied_utf16"]), ("w-1", "context_changed", 2))

    def test_begin_refusals_on_the_wire(self):
        # The program's fake clock stands still at its start, which comes after this; a test as slow as a
        # loaded machine makes it must not take its own later time for the program's.
        before_start = int(time.time() * 1000)
        run = self.start()
        cid = run.open_wechat()
        run.type(cid, "n")
        run.key(cid, code=ESCAPE)  # two key-downs: the edit revision is 2, the field empty again
        ready = self.prepare(run)
        self.assertEqual((ready["ok"], ready["edit_revision"]), (True, 2))
        now = int(time.time() * 1000)

        def begin(**changes):
            msg = {"t": "ime.write.begin", "write_id": "w-1", "grant_id": "g-1", "context_id": ready["context_id"],
                   "edit_revision": ready["edit_revision"], "ime_gen": run.peer.ime_gen, "expires_at": now + 600000,
                   "mode": "live"}
            msg.update(changes)
            before = run.peer.count()
            run.peer.send(msg)
            answer = run.peer.wait_type("ime.write.begun", after=before)
            return answer["reason"] if not answer["ok"] else "ok"

        self.assertEqual(begin(grant_id=""), "invalid_begin")
        self.assertEqual(begin(mode="fast"), "invalid_begin")
        self.assertEqual(begin(expires_at=before_start - 1000), "expired")
        self.assertEqual(begin(edit_revision=1), "context_mismatch")
        self.assertEqual(begin(context_id="other"), "context_mismatch")
        self.assertEqual(begin(), "ok")
        self.assertEqual(begin(write_id="w-2"), "write_busy")
        run.peer.send({"t": "ime.write.stop", "write_id": "w-1", "reason": "test"})
        run.cmd("client.edit", id=cid, text="草稿")
        self.assertEqual(begin(write_id="w-3"), "not_empty_or_busy")

    def test_caret_in_the_search_box_is_not_ready(self):
        run = self.start()
        # The search box sits in the upper half of WeChat's window.
        run.cmd("client.open", id="c1", bundle=WECHAT, layout={"x": 320, "y": 700, "char_width": 8, "line_height": 18})
        before = run.peer.count()
        run.cmd("activate", id="c1")
        run.peer.wait_type("ime.context_changed", after=before)
        ready = self.prepare(run)
        self.assertEqual((ready["ok"], ready["reason"], ready["caret"]["in_input_band"]), (False, "not_ready", False))


def screen_point(ui, rect):
    """The screen point (y up) at the middle of a view cell (flipped, in the view's coordinates)."""
    frame, content = ui["panel"]["frame"], ui["content_frame"]
    x = frame[0] + content[0] + rect[0] + rect[2] / 2
    y = frame[1] + content[1] + content[3] - (rect[1] + rect[3] / 2)
    return x, y


class CandidateWindowTest(unittest.TestCase):
    def start(self):
        run = ImeRun()
        self.addCleanup(run.cleanup)
        run.ready()
        return run

    def test_panel_follows_typing_pages_and_picks_by_click(self):
        run = self.start()
        cid = run.open_wechat()
        run.type(cid, "ni")
        ui = run.cmd("ui.state")
        self.assertTrue(ui["panel"]["visible"])
        self.assertEqual(ui["panel"]["level"], 101)
        self.assertEqual([i["label"] for i in ui["line"]["items"]], ["1", "2", "3", "4", "5"])
        self.assertEqual(len(ui["line"]["hit_rects"]), 5)
        self.assertFalse(ui["buttons"]["previous"]["enabled"])
        self.assertTrue(ui["buttons"]["next"]["enabled"])
        self.assertEqual(ui["buttons"]["expand"]["title"], "更多候选 ⌄")
        frame = ui["panel"]["frame"]
        self.assertGreaterEqual(frame[2], 190)
        self.assertLess(frame[1] + frame[3], 150)  # below the caret line
        self.assertTrue(any(op["op"] == "text" for op in ui["display_list"]))
        run.wait_log("cand_panel reason=visible count=5")

        run.cmd("ui.button", name="next")
        ui = run.cmd("ui.state")
        self.assertTrue(ui["buttons"]["previous"]["enabled"])
        self.assertFalse(ui["buttons"]["next"]["enabled"])
        # A horizontal wheel does nothing; one notch up goes back a page.
        run.cmd("ui.scroll", dx=3, dy=1)
        self.assertTrue(run.cmd("ui.state")["buttons"]["previous"]["enabled"])
        run.cmd("ui.scroll", dy=1)
        ui = run.cmd("ui.state")
        self.assertFalse(ui["buttons"]["previous"]["enabled"])
        second = ui["line"]["items"][1]["text"]
        x, y = screen_point(ui, ui["line"]["hit_rects"][1])
        self.assertTrue(run.cmd("ui.click", x=x, y=y)["on_panel"])
        self.assertEqual(run.state(cid)["text"], second)
        ui = run.cmd("ui.state")
        self.assertFalse(ui["panel"]["visible"])
        self.assertEqual(ui["line"]["items"], [])

    def test_picture_of_the_panel_in_both_appearances(self):
        run = self.start()
        cid = run.open_wechat()
        path = os.path.join(run.home.path, "candidates.png")
        self.assertEqual(run.ctl.request({"cmd": "ui.picture", "path": path}), {"ok": False, "error": "no_panel"})
        run.type(cid, "ni")
        frame = run.cmd("ui.state")["panel"]["frame"]
        for bad in ({"path": "c.png"}, {"path": path, "appearance": "sepia"}):
            with self.subTest(bad=bad):
                self.assertEqual(run.ctl.request(dict(bad, cmd="ui.picture")), {"ok": False, "error": "bad_request"})
        for look in ("light", "dark"):
            with self.subTest(look=look):
                got = run.cmd("ui.picture", path=path, appearance=look)
                self.assertEqual(png_size(path), (got["width"], got["height"]))
                self.assertEqual((got["width"], got["height"]), (math.ceil(frame[2] * 2), math.ceil(frame[3] * 2)))

    def test_expanded_grid_and_a_trackpad_swipe(self):
        run = self.start()
        cid = run.open_wechat()
        run.type(cid, "ni")
        run.cmd("ui.button", name="expand")
        ui = run.cmd("ui.state")
        self.assertTrue(ui["showing_grid"], ui)
        self.assertEqual(ui["buttons"]["expand"]["title"], "收起 ⌃")
        grid = ui["grid"]
        self.assertEqual(grid["page_size"], 5)
        self.assertEqual(len(grid["hits"]), sum(len(r) for r in grid["rows"]))
        # One swipe of 30 points is one page step, whatever its length.
        run.cmd("ui.scroll", dy=-10, precise=True, phase="began")
        run.cmd("ui.scroll", dy=-10, precise=True, phase="changed")
        run.cmd("ui.scroll", dy=-10, precise=True, phase="changed")
        run.cmd("ui.scroll", dy=-40, precise=True, phase="changed", momentum=True)
        ui = run.cmd("ui.state")
        self.assertEqual(ui["grid"]["current_row"], 1, ui["grid"])
        hit = next(h for h in ui["grid"]["hits"] if h["index"] == 0)
        x, y = screen_point(ui, hit["rect"])
        run.cmd("ui.click", x=x, y=y)
        self.assertEqual(run.state(cid)["text"], grid["rows"][0][0]["text"])

    def test_order_failure_is_logged_and_keeps_the_panel_contents(self):
        run = self.start()
        cid = run.open_wechat()
        run.cmd("ui.ordering", fails=True)
        run.type(cid, "ni")
        run.wait_log("cand_panel reason=order_failed count=5")
        ui = run.cmd("ui.state")
        self.assertFalse(ui["panel"]["visible"])
        self.assertEqual(len(ui["line"]["items"]), 5)
        run.cmd("ui.ordering", fails=False)
        run.type(cid, "h")
        run.wait_log("cand_panel reason=visible")


class ProcessTest(unittest.TestCase):
    def test_register_then_skip(self):
        with TempHome(prefix="im-reg-") as home:
            import subprocess
            exe = program_path("quornell-input-method")
            out = subprocess.run([exe, "--register"], env=home.env(), capture_output=True, text=True, timeout=30)
            self.assertEqual((out.returncode, out.stdout), (0, "TISRegisterInputSource status: 0\n"))
            out = subprocess.run([exe, "--register"], env=home.env(), capture_output=True, text=True, timeout=30)
            self.assertEqual((out.returncode, out.stdout), (0, "已注册，跳过\n"))
            out = subprocess.run([exe, "--register", "x"], env=home.env(), capture_output=True, text=True, timeout=30)
            self.assertEqual((out.returncode, out.stdout), (0, ""))

    def test_crash_guard_trips_on_the_fourth_early_death(self):
        home = TempHome(prefix="im-guard-")
        self.addCleanup(home.cleanup)
        for i in range(3):
            run = ImeRun(home=home)
            run.wait_log("server_ready", count=i + 1)
            run.prog.send_signal(signal.SIGKILL)
            run.prog.wait()
            run.stop()
        run = ImeRun(home=home)
        self.addCleanup(run.stop)
        run.wait_log("server_ready", count=4)
        log = run.log()
        self.assertIn("crash_guard tripped count=3", log)
        self.assertEqual([l for l in log if l.startswith("server_ready")][-1], "server_ready ok=true crash_guard=true")
        self.assertEqual(settings_runtime(run)[1]["runtime"]["engine"], "failed")
        # The tripped launch never marks itself healthy.
        run.cmd("clock.advance", ms=10000)
        self.assertEqual(read(os.path.join(home.app_support, "rime", ".quornell-launch")), "count=3\nhealthy=0\n")

    def test_healthy_after_ten_seconds_and_sigterm_once(self):
        run = ImeRun()
        self.addCleanup(run.cleanup)
        run.wait_log("server_ready ok=true crash_guard=false")
        marker = os.path.join(run.home.app_support, "rime", ".quornell-launch")
        run.cmd("clock.advance", ms=9000)
        self.assertNotIn("healthy=1", read(marker))
        run.cmd("clock.advance", ms=1000)
        self.assertEqual(read(marker), "count=0\nhealthy=1\n")
        run.prog.send_signal(signal.SIGTERM)
        self.assertEqual(run.prog.wait(), 0)
        self.assertEqual([l for l in run.log() if l.startswith("shutdown")], ["shutdown reason=sigterm"])

    def test_a_log_folder_that_is_a_link_is_never_written_through(self):
        home = TempHome(prefix="im-logs-")
        self.addCleanup(home.cleanup)
        elsewhere = home.make_private_dir("elsewhere")
        home.make_private_dir("Library", "Logs")
        os.symlink(elsewhere, home.logs)
        run = ImeRun(home=home)
        self.addCleanup(run.cleanup)
        # The engine starts only after its folders were prepared.
        wait_for(lambda: settings_runtime(run)[1]["runtime"]["engine"] == "ready", what="a ready engine",
                 program=run.prog)
        self.assertEqual(os.listdir(elsewhere), [])
        # Standard error names the log whose lines are lost, once.
        said = lambda: [l for l in read(run.prog.err_path).splitlines()
                        if l.startswith("log " + os.path.join(home.logs, "input-method.log") + " not written: ")]
        wait_for(said, what="the line on standard error", program=run.prog)
        self.assertEqual(len(said()), 1, read(run.prog.err_path))

        # The folder of the user's own that is not private is made so, and the log is written again.
        run.stop()
        os.unlink(home.logs)
        os.mkdir(home.logs, 0o755)
        run = ImeRun(home=home)
        self.addCleanup(run.cleanup)
        run.wait_log("server_ready")
        self.assertEqual(os.stat(home.logs).st_mode & 0o7777, 0o700)
        self.assertEqual(os.stat(os.path.join(home.logs, "rime")).st_mode & 0o7777, 0o700)

    def test_settings_socket_reports_the_runtime_until_shutdown(self):
        home = TempHome(prefix="im-rt-")
        src = home.make_private_dir("Library", "Preferences", "quornell-sim")
        with open(os.path.join(src, "input-sources.json"), "w") as f:
            json.dump({"current": "com.apple.keylayout.ABC",
                       "sources": [{"id": SOURCE, "bundle": "com.quornell.inputmethod.Quornell"}]}, f)
        run = ImeRun(home=home)
        self.addCleanup(run.cleanup)
        run.wait_log("rime_deploy result=success")
        # The candidate preferences load after the deployment; until then the engine is still starting.
        ack, answer = wait_for(lambda: (lambda a: a if a[1]["runtime"]["engine"] == "ready" else None)(settings_runtime(run)),
                               what="a ready engine", program=run.prog)
        self.assertEqual(ack["caps"], ["ime.runtime"])
        self.assertEqual(answer, {"t": "ime.runtime.get.result", "re": 2, "ok": True, "instanceId": ack["instanceId"],
                                  "runtime": {"engine": "ready", "sourceEnabled": "no", "maintenanceBusy": False}})
        # Selecting the source enables it; the instance id stays the same for the life of the process.
        run.cmd("source.select", source=SOURCE)
        ack2, answer = settings_runtime(run)
        self.assertEqual((ack2["instanceId"], answer["runtime"]["sourceEnabled"]), (ack["instanceId"], "yes"))
        run.prog.send_signal(signal.SIGTERM)
        self.assertEqual(run.prog.wait(), 0)
        self.assertFalse(os.path.exists(os.path.join(run.home.run, "ime-settings.sock")))

    def test_settings_socket_sets_the_font_and_the_page_size_and_deploys(self):
        run = ImeRun(fake_clock=False)  # operations retry every 50 ms of the program's clock
        self.addCleanup(run.cleanup)
        run.wait_log("rime_deploy result=success")
        path = os.path.join(run.home.run, "ime-settings.sock")
        wait_for_socket(path, program=run.prog)
        caps = ["ime.settings", "ime.maintenance", "ime.runtime"]

        def ask(message):
            with LineClient(path) as client:
                ack = client.request({"t": "hello", "id": 1, "instanceId": str(uuid.uuid4()), "caps": caps})
                message = dict(message, id=2, instanceId=ack["instanceId"])
                return client.request(message)

        def settle(operation_id):
            def ended():
                op = ask({"t": "ime.settings.operation", "operationId": operation_id})["operation"]
                return op if op["state"] in ("applied", "succeeded", "failed") else None
            return wait_for(ended, deadline=60.0, what="the operation's end", program=run.prog)

        wait_for(lambda: ask({"t": "ime.runtime.get"})["runtime"]["engine"] == "ready", what="a ready engine",
                 program=run.prog)
        got = ask({"t": "ime.settings.get"})
        self.assertTrue(got["ok"], got)
        self.assertEqual(list(got["settings"]), ["fontPoint", "pageSize", "candidateMode", "candidateTab",
                                                 "candidateAutoExpand", "generateShortcut"])
        self.assertIsNone(got["operation"])
        font = got["settings"]["fontPoint"]
        answer = ask({"t": "ime.settings.set", "requestId": str(uuid.uuid4()), "field": "fontPoint", "value": 22,
                      "expectedRevision": font["revision"]})
        self.assertTrue(answer["accepted"], answer)
        op = settle(answer["operationId"])
        self.assertEqual(op["state"], "applied", op)
        font = ask({"t": "ime.settings.get"})["settings"]["fontPoint"]
        self.assertEqual((font["saved"], font["effective"]), (22, 22))
        self.assertIn("font_point: 22", read(os.path.join(run.home.path, "Library", "Application Support",
                                                               "quornell", "rime", "quornell.yaml")))

        # A page size set while the user composes waits for the composition to end, then shows in the
        # candidate list.
        run.ready()
        cid = run.open_wechat()
        run.type(cid, "ni")
        self.assertEqual([i["label"] for i in run.cmd("ui.state")["line"]["items"]], ["1", "2", "3", "4", "5"])
        page = ask({"t": "ime.settings.get"})["settings"]["pageSize"]
        self.assertTrue(page["editable"], page)
        answer = ask({"t": "ime.settings.set", "requestId": str(uuid.uuid4()), "field": "pageSize", "value": 3,
                      "expectedRevision": page["revision"], "targetToken": page["targetToken"]})
        self.assertTrue(answer["accepted"], answer)
        wait_for(lambda: ask({"t": "ime.settings.operation", "operationId": answer["operationId"]})["operation"]["state"]
                 != "saving", what="the page size saved", program=run.prog)
        run.type(cid, "h")  # still typing: nothing is deployed under the composition
        op = ask({"t": "ime.settings.operation", "operationId": answer["operationId"]})["operation"]
        self.assertEqual(op["state"], "saved_pending_apply", op)
        self.assertEqual(ask({"t": "ime.settings.get"})["settings"]["pageSize"]["saved"], 3)
        run.key(cid, code=ESCAPE)
        op = settle(answer["operationId"])
        self.assertEqual(op["state"], "applied", op)
        # The deployment ended the sessions; the schema in use is still known, so the page size stays
        # editable before anyone types again.
        page = ask({"t": "ime.settings.get"})["settings"]["pageSize"]
        self.assertEqual((page["editable"], page["saved"]), (True, 3), page)
        run.type(cid, "ni")  # this starts a session with the new page size
        self.assertEqual([i["label"] for i in run.cmd("ui.state")["line"]["items"]], ["1", "2", "3"])
        page = ask({"t": "ime.settings.get"})["settings"]["pageSize"]
        self.assertEqual((page["saved"], page["effective"], page["source"]), (3, 3, "schema_patch"))
        run.key(cid, code=ESCAPE)

        answer = ask({"t": "ime.maintenance.start", "requestId": str(uuid.uuid4()), "action": "deploy"})
        self.assertTrue(answer["accepted"], answer)
        self.assertEqual(settle(answer["operationId"])["state"], "succeeded")

    def test_open_settings_without_host_bundle(self):
        run = ImeRun()
        self.addCleanup(run.cleanup)
        run.wait_log("server_ready")
        run.cmd("client.open", id="c1", bundle=WECHAT, layout=IN_BAND)
        run.cmd("menu", id="c1", item="打开设置…")
        run.wait_log("host_settings result=not_found")


if __name__ == "__main__":
    unittest.main()
