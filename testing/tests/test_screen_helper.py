"""The real quornell-screen-helper against a scripted screen.sock, a scene file and window images made by
the synthetic renderer: the hello, permission reports, epochs, observations and the screenshot tool."""

import json
import os
import stat
import subprocess
import sys
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
TESTING = os.path.dirname(HERE)
sys.path.insert(0, os.path.join(TESTING, "lib"))
sys.path.insert(0, os.path.join(TESTING, "peers"))

from fake_screen_link import ScreenLink  # noqa: E402
from quornell_testing import AssistantRun, active_account, log_events  # noqa: E402
from quornell_testing.harness import Program, TempHome, program_path, require_program, wait_for  # noqa: E402

WECHAT = "com.tencent.xinWeChat"
FAKE_TOOL = os.path.join(TESTING, "peers", "fake_screencapture.py")
LONG_TOOL_WAIT_MS = 120000  # a slow start of the fake tool on a loaded machine is not a stuck tool
CAPS = ["screen.observe", "screen.hint", "screen.hint.advice", "screen.hint.drafts", "screen.hint.progress",
        "screen.hint.result", "screen.hint.position"]


class HelperRun:
    def __init__(self, case, title="WeChat", args=(), env=None, delay_ms=0):
        self.home = TempHome(prefix="screen-helper-")
        self.scene_path = os.path.join(self.home.path, "scene.json")
        self.png = os.path.join(self.home.path, "window.png")
        subprocess.run([program_path("quornell-title-fixture"), f"--out={self.png}", "--width=877", "--height=737",
                        "--scale=2", f"--title={title}"], check=True)
        self.delay_ms = delay_ms
        self.write_scene()
        self.link = ScreenLink(os.path.join(self.home.run, "screen.sock")).__enter__()
        self.helper = Program([program_path("quornell-screen-helper"), "--hosted", *args],
                              env=self.home.env(QUORNELL_SCENE=self.scene_path, **(env or {})), owner_stdin=True)
        case.addCleanup(self.stop)
        self.hello = self.link.wait_for(lambda m: m.get("t") == "hello")

    def write_scene(self, permission=True, bounds=None, frontmost=WECHAT):
        scene = {
            "frontmost": frontmost,
            "apps": [{"bundle": WECHAT, "pid": 4242}],
            "screens": [{"frame": {"x": 0, "y": 0, "w": 1440, "h": 900}}],
            "windows": [{"pid": 4242, "number": 77, "layer": 0, "alpha": 1, "name": "Weixin",
                         "bounds": bounds or {"x": 100, "y": 50, "w": 877, "h": 737}}],
            "permission": permission,
            "captures": {"77": {"png": self.png, "delay_ms": self.delay_ms, "scale": 2}},
        }
        tmp = self.scene_path + ".tmp"
        with open(tmp, "w") as f:
            json.dump(scene, f)
        os.replace(tmp, self.scene_path)

    def log(self):
        try:
            with open(os.path.join(self.home.logs, "screen-helper.log"), encoding="utf-8") as f:
                return [line.rstrip("\n").split(" ", 1)[1] for line in f]
        except FileNotFoundError:
            return []

    def answer(self, re):
        return self.link.wait_for(lambda m: m.get("re") == re and m.get("t", "").startswith("screen.title"))

    def observe(self, epoch, re, **fields):
        self.link.send({"t": "screen.observe", "epoch": epoch, "id": re, **fields})

    def stop(self):
        self.helper.stop()
        self.link.__exit__(None, None, None)
        self.home.cleanup()


class ScreenHelper(unittest.TestCase):
    def setUp(self):
        require_program(self, "quornell-screen-helper")
        require_program(self, "quornell-title-fixture")

    def test_link_epochs_observations_and_owner_pipe(self):
        run = HelperRun(self)
        self.assertEqual(run.hello, {"t": "hello", "caps": CAPS, "build": "v0.2", "permission": "granted"})
        status = run.link.wait_for(lambda m: m.get("t") == "screen.status")
        self.assertEqual(status, {"t": "screen.status", "permission": "granted"})

        # 5 and 6 within the debounce: only 6 answers; a later verify proves 5's work has ended.
        run.observe(5, 51, debounce_ms=300)
        run.observe(6, 61, debounce_ms=300)
        six = run.answer(61)
        self.assertEqual(six, {"t": "screen.title", "re": 61, "epoch": 6, "purpose": "switch", "title": "WeChat",
                               "stable": True, "reads": 2, "window": {"kind": "main"}, "ocr_ms": six["ocr_ms"]})
        run.observe(7, 71, purpose="verify")
        self.assertEqual(run.answer(71)["reads"], 1)
        self.assertFalse([m for m in run.link.received if m.get("re") == 51])

        # Two of one epoch: both answer, in the order of their deadlines.
        run.observe(8, 81, debounce_ms=600, purpose="verify")
        run.observe(8, 82, purpose="verify")
        run.answer(81)
        answers = [m["re"] for m in run.link.received if m.get("re") in (81, 82)]
        self.assertEqual(answers, [82, 81])
        self.assertIn("title epoch=6 purpose=switch len=6 h=2a82e5 reads=2 ms=" + str(six["ocr_ms"]), run.log())

        # Stale commands are dropped with their type.
        run.link.send({"t": "hint.hide", "epoch": 10})
        run.link.send({"t": "hint.show", "epoch": 9, "kind": "advice", "text": "x"})
        wait_for(lambda: "drop_stale t=hint.show" in run.log(), what="the drop_stale line")
        # A show while another application is in front is not shown, but its epoch still counts.
        run.write_scene(frontmost="com.example.other")
        run.link.send({"t": "hint.show", "epoch": 20, "kind": "drafts", "items": ["a"], "text": ""})
        run.link.send({"t": "hint.hide", "epoch": 19})
        wait_for(lambda: "drop_stale t=hint.hide" in run.log(), what="the second drop_stale line")
        self.assertFalse([line for line in run.log() if line.startswith("hint_drafts")])
        run.write_scene()

        # Without permission: refused before any capture.
        captures = sum(1 for line in run.log() if line.startswith("ocr capture="))
        run.write_scene(permission=False)
        run.observe(21, 111)
        self.assertEqual(run.answer(111)["reason"], "no_permission")
        self.assertIn("title_failed epoch=21 purpose=switch reason=no_permission", run.log())
        self.assertEqual(sum(1 for line in run.log() if line.startswith("ocr capture=")), captures)
        run.link.wait_for(lambda m: m == {"t": "screen.status", "permission": "denied"})

        run.helper.close_stdin()
        self.assertEqual(run.helper.wait(), 0)
        self.assertIn("owner_gone", run.log())

    def test_wait_beyond_the_limit_is_ignored_whole(self):
        run = HelperRun(self)
        for huge in (60001, 2 ** 63 - 1, 2 ** 64 - 1):
            run.observe(30, 301, debounce_ms=huge)
        run.observe(20, 201, purpose="verify")  # the ignored ones moved no epoch
        self.assertEqual(run.answer(201)["title"], "WeChat")
        run.observe(21, 211, debounce_ms=60000, purpose="verify")  # the limit itself is taken
        run.observe(22, 221, purpose="verify")
        run.answer(221)
        self.assertFalse([m for m in run.link.received if m.get("re") == 301])
        self.assertTrue(run.helper.running())

    def test_disconnect_resets_epochs(self):
        run = HelperRun(self)
        run.link.send({"t": "hint.hide", "epoch": 40})
        run.link.drop()
        run.link.wait_for(lambda m: m.get("t") == "hello", after=1)
        wait_for(lambda: "disconnected" in run.log(), what="the disconnected line")
        run.observe(3, 31, purpose="verify")  # would be stale without the reset
        self.assertEqual(run.answer(31)["title"], "WeChat")

    def test_screenshot_tool_arguments_and_file(self):
        scratch = TempHome()
        self.addCleanup(scratch.cleanup)
        args_log = os.path.join(scratch.path, "args.jsonl")
        run = HelperRun(self, title="工作群", args=["--capture=cli"],
                        env={"QUORNELL_SCREENSHOT_TOOL": FAKE_TOOL, "FAKE_SCREENCAPTURE_ARGS": args_log,
                             "QUORNELL_SCREENSHOT_TIMEOUT_MS": str(LONG_TOOL_WAIT_MS)})
        # The tool writes no image: with the framework not used, the read fails.
        run.observe(1, 11, purpose="verify")
        self.assertEqual(run.answer(11)["reason"], "capture_failed")
        with open(args_log) as f:
            calls = [json.loads(line) for line in f]
        self.assertEqual(len(calls), 1)
        self.assertEqual(calls[0][:4], ["-x", "-o", "-l", "77"])
        self.assertEqual(len(calls[0]), 5)
        folder = os.path.dirname(calls[0][4])
        self.assertTrue(os.path.basename(calls[0][4]).startswith("qn-"))
        self.assertEqual(stat.S_IMODE(os.stat(folder).st_mode), 0o700)
        self.assertEqual(os.listdir(folder), [])

    def test_hanging_tool_is_killed(self):
        scratch = TempHome()
        self.addCleanup(scratch.cleanup)
        hang = os.path.join(scratch.path, "hang")
        open(hang, "w").close()
        run = HelperRun(self, args=["--capture=cli"],
                        env={"QUORNELL_SCREENSHOT_TOOL": FAKE_TOOL, "FAKE_SCREENCAPTURE_HANG": hang})
        run.observe(2, 21, purpose="verify")
        self.assertEqual(run.answer(21)["reason"], "capture_failed")
        os.unlink(hang)
        run.observe(3, 31, purpose="verify")  # the queue is free again
        self.assertEqual(run.answer(31)["reason"], "capture_failed")

    def test_slow_framework_falls_back_to_the_tool(self):
        home = TempHome()
        self.addCleanup(home.cleanup)
        args_log = os.path.join(home.path, "args.jsonl")
        png = os.path.join(home.path, "tool.png")
        subprocess.run([program_path("quornell-title-fixture"), f"--out={png}", "--width=877", "--height=737",
                        "--scale=2", "--title=工作群"], check=True)
        run = HelperRun(self, title="Other", delay_ms=3500,
                        env={"QUORNELL_SCREENSHOT_TOOL": FAKE_TOOL, "FAKE_SCREENCAPTURE_ARGS": args_log,
                             "FAKE_SCREENCAPTURE_PNG": png, "QUORNELL_SCREENSHOT_TIMEOUT_MS": str(LONG_TOOL_WAIT_MS)})
        run.observe(1, 11, purpose="verify")
        self.assertEqual(run.answer(11)["title"], "工作群")
        self.assertTrue(any(line.startswith("ocr capture=cli win=877x737") for line in run.log()))
        with open(args_log) as f:
            calls = [json.loads(line) for line in f]
        self.assertEqual(len(calls), 1)
        folder = os.path.dirname(calls[0][4])
        self.assertEqual(os.listdir(folder), [])


class WithTheAssistant(unittest.TestCase):
    def test_hello_is_accepted(self):
        assistant = require_program(self, "quornell-assistant")
        require_program(self, "quornell-screen-helper")
        run = AssistantRun(assistant, prefix="screen-helper-assistant-")
        self.addCleanup(run.stop)
        run.write_config({"logging": {"level": "debug"}, "account": active_account()})
        run.start()
        helper = Program([program_path("quornell-screen-helper"), "--hosted"], env=run.home.env(), owner_stdin=True)
        self.addCleanup(helper.stop)
        log_path = os.path.join(run.home.logs, "screen-helper.log")

        def helper_log():
            try:
                with open(log_path, encoding="utf-8") as f:
                    return [line.rstrip("\n").split(" ", 1)[1] for line in f]
            except FileNotFoundError:
                return []

        # No scene: nothing on screen and no access, which the hello reports.
        wait_for(lambda: "connected permission=denied" in helper_log(), what="the helper's hello")
        helper.close_stdin()
        self.assertEqual(helper.wait(), 0)
        lines = helper_log()
        self.assertLess(lines.index("connected permission=denied"), lines.index("owner_gone"))
        self.assertNotIn("disconnected", lines[:lines.index("owner_gone")])
        refused = [e for e in log_events(run.home)
                   if e["event"] in ("drop_message", "missing_caps") and e["fields"].get("kind") == "screen"]
        self.assertEqual(refused, [])


if __name__ == "__main__":
    unittest.main()
