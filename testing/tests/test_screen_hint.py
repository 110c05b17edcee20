"""The real quornell-screen-helper's hint panel and status item, driven through a scripted screen.sock, a
scene file and the helper's control socket screen-sim.sock (on the stand-in's fake clock)."""

import datetime
import json
import os
import stat
import sys
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
TESTING = os.path.dirname(HERE)
sys.path.insert(0, os.path.join(TESTING, "lib"))
sys.path.insert(0, os.path.join(TESTING, "peers"))

from fake_screen_link import ScreenLink  # noqa: E402
from quornell_testing.harness import Program, TempHome, program_path, require_program, wait_for, wait_for_socket  # noqa: E402
from quornell_testing.linejson import LineClient  # noqa: E402
from quornell_testing.pictures import png_size  # noqa: E402

WECHAT = "com.tencent.xinWeChat"


class PanelRun:
    def __init__(self, case, hosted=True, permission=True):
        self.home = TempHome(prefix="screen-hint-")
        self.scene_path = os.path.join(self.home.path, "scene.json")
        self.write_scene(permission=permission)
        self.link = ScreenLink(os.path.join(self.home.run, "screen.sock")).__enter__()
        args = [program_path("quornell-screen-helper")] + (["--hosted"] if hosted else [])
        self.helper = Program(args, env=self.home.env(QUORNELL_SCENE=self.scene_path, QUORNELL_SIM_FAKE_CLOCK="1",
                                                      TZ="UTC"), owner_stdin=hosted, name="screen-helper")
        case.addCleanup(self.stop)
        self.control = os.path.join(self.home.run, "screen-sim.sock")
        wait_for_socket(self.control, program=self.helper)  # the file exists from bind, before listen
        self.ctl = LineClient(self.control)
        self.link.wait_for(lambda m: m.get("t") == "hello")

    def write_scene(self, permission=True, frontmost=WECHAT, number=42):
        scene = {
            "frontmost": frontmost,
            "apps": [{"bundle": WECHAT, "pid": 4242}],
            "screens": [{"frame": {"x": 0, "y": 0, "w": 1440, "h": 900},
                         "visible": {"x": 0, "y": 0, "w": 1440, "h": 875}}],
            "windows": [{"pid": 4242, "number": number, "layer": 0, "alpha": 1, "name": "Weixin",
                         "bounds": {"x": 100, "y": 50, "w": 877, "h": 737}}],
            "permission": permission,
        }
        tmp = self.scene_path + ".tmp"
        with open(tmp, "w") as f:
            json.dump(scene, f)
        os.replace(tmp, self.scene_path)

    def cmd(self, cmd, **fields):
        answer = self.ctl.request(dict(fields, cmd=cmd))
        assert answer is not None and answer.get("ok"), (cmd, fields, answer)
        return answer

    def state(self):
        return self.cmd("panel.state")

    def advance(self, ms):
        self.cmd("clock.advance", ms=ms)

    def log(self):
        try:
            with open(os.path.join(self.home.logs, "screen-helper.log"), encoding="utf-8") as f:
                return [line.rstrip("\n").split(" ", 1)[1] for line in f]
        except FileNotFoundError:
            return []

    def show(self, epoch, **fields):
        """Sends a "hint.show" and waits until the helper has taken it in (its panel state has moved or,
        for drafts, its log line is written)."""
        before = len(self.log())
        self.link.send({"t": "hint.show", "epoch": epoch, **fields})
        if fields.get("kind") == "drafts" and fields.get("items"):
            wait_for(lambda: any(l.startswith(f"hint_drafts epoch={epoch} ") for l in self.log()[before:]),
                     what="the hint_drafts line", program=self.helper)
        else:
            wait_for(lambda: self.state()["epoch"] == epoch, what="the show's epoch", program=self.helper)
        return self.state()

    def stop(self):
        try:
            self.ctl.close()
        finally:
            self.helper.stop()
            self.link.__exit__(None, None, None)
            self.home.cleanup()


def today_ms(hour, minute):
    now = datetime.datetime.now(datetime.timezone.utc)
    at = now.replace(hour=hour, minute=minute, second=0, microsecond=0)
    return int(at.timestamp() * 1000)


def drafts_message(n, seq=1):
    items = [f"草稿{i}" for i in range(1, n + 1)]
    meta = [{"id": 500 + i, "text": f"草稿{i}", "source_label": "模型", "conversation_name": "张三",
             "created_at": today_ms(9, 5)} for i in range(1, n + 1)]
    return {"kind": "drafts", "seq": seq, "visible": True, "anchor": {"dx": 200, "dy": 300, "h": 18},
            "items": items, "draft_items": meta, "page": 1, "has_next": True}


class HintPanel(unittest.TestCase):
    def setUp(self):
        require_program(self, "quornell-screen-helper")

    def test_draft_list_renders_and_dismisses_with_the_epoch(self):
        run = PanelRun(self)
        self.assertEqual(stat.S_IMODE(os.stat(run.control).st_mode), 0o600)
        state = run.show(12, **drafts_message(10))
        self.assertTrue(state["presented"])
        self.assertTrue(state["on_screen"])
        self.assertTrue(state["follows_caret"])
        self.assertFalse(state["ignores_mouse"])
        lines = state["text"].split("\n")
        self.assertEqual(lines[0], "1. [张三 · 模型 · 09:05] 草稿1  ×")
        self.assertEqual(len(lines), 10)  # nine drafts and the paging line
        self.assertEqual(lines[8], "9. [张三 · 模型 · 09:05] 草稿9  ×")
        self.assertEqual(lines[9], "‹ 上一页   第 1 页   下一页 ›")
        links = [r for r in state["runs"] if "dismiss_id" in r or "page_delta" in r]
        self.assertEqual([r.get("dismiss_id", r.get("page_delta")) for r in links], [*range(501, 510), 1])
        # The panel sits 4 points under the caret line: window bottom 900 − 787 = 113, caret at 113 + 300.
        x, y, w, h = state["frame"]
        self.assertEqual(y + h, 113 + 300 - 4)

        box = links[1]["boxes"][0]
        run.cmd("hint.click", x=box[0] + box[2] / 2, y=box[1] + box[3] / 2)
        dismissed = run.link.wait_for(lambda m: m.get("t") == "hint.dismiss_draft")
        self.assertEqual(dismissed, {"t": "hint.dismiss_draft", "epoch": 12, "draft_id_num": 502})
        # The paging line is below the six visible lines: scroll to it first.
        run.cmd("hint.scroll", y=10000)
        runs = run.state()["runs"]
        page = [r for r in runs if "page_delta" in r][0]["boxes"][0]
        run.cmd("hint.click", x=page[0] + page[2] / 2, y=page[1] + page[3] / 2)
        self.assertEqual(run.link.wait_for(lambda m: m.get("t") == "hint.page"),
                         {"t": "hint.page", "epoch": 12, "delta": 1})
        wait_for(lambda: "hint_dismiss_draft epoch=12 id=502" in run.log(), what="the dismiss log line")
        # The list itself is unchanged until the assistant answers.
        self.assertEqual(run.state()["text"], state["text"])

    def test_picture_of_the_panel_on_request(self):
        run = PanelRun(self)
        path = os.path.join(run.home.path, "hint.png")
        self.assertEqual(run.ctl.request({"cmd": "panel.picture", "path": path}),
                         {"ok": False, "error": "no_panel"})
        state = run.show(3, **drafts_message(2))
        for bad in ({}, {"path": "hint.png"}, {"path": 7}):
            with self.subTest(bad=bad):
                self.assertEqual(run.ctl.request(dict(bad, cmd="panel.picture")),
                                 {"ok": False, "error": "bad_request"})
        got = run.cmd("panel.picture", path=path)
        self.assertEqual((got["width"], got["height"]), tuple(round(v) for v in state["frame"][2:]))
        self.assertEqual(png_size(path), (got["width"], got["height"]))
        self.assertEqual(run.ctl.request({"cmd": "panel.picture", "path": os.path.join(path, "no", "x.png")}),
                         {"ok": False, "error": "write_failed"})

    def test_notice_expires_after_three_seconds(self):
        run = PanelRun(self)
        state = run.show(3, kind="notice", text="已复制到输入框")
        self.assertTrue(state["presented"])
        self.assertEqual(state["text"], "已复制到输入框")
        run.advance(2900)
        self.assertTrue(run.state()["presented"])
        run.advance(100)
        state = run.state()
        self.assertFalse(state["presented"])
        self.assertFalse(state["has_content"])
        self.assertEqual(state["text"], "")

    def test_malformed_visible_drops_the_show(self):
        run = PanelRun(self)
        bad = drafts_message(2)
        bad["visible"] = 1
        state = run.show(4, **bad)
        self.assertFalse(state["has_content"])
        self.assertFalse(state["presented"])
        legacy = {"kind": "drafts", "items": ["只有一条"], "text": ""}
        state = run.show(4, **legacy)
        self.assertTrue(state["presented"])
        self.assertFalse(state["follows_caret"])
        self.assertEqual(state["text"], "只有一条")

    def test_leaving_wechat_or_another_window_forgets_the_content(self):
        run = PanelRun(self)
        self.assertTrue(run.show(5, **drafts_message(2))["presented"])
        self.assertEqual(run.state()["window_id"], 42)
        run.write_scene(number=43)
        run.advance(250)
        state = run.state()
        self.assertFalse(state["has_content"])
        self.assertFalse(state["on_screen"])
        run.write_scene(number=43)
        self.assertTrue(run.show(6, **drafts_message(2))["presented"])
        run.write_scene(frontmost="com.example.other", number=43)
        run.advance(250)
        self.assertFalse(run.state()["has_content"])
        # A later position cannot bring it back.
        run.write_scene(number=43)
        run.link.send({"t": "hint.position", "epoch": 6, "seq": 9, "visible": True,
                       "anchor": {"dx": 200, "dy": 300, "h": 18}})
        run.advance(250)
        self.assertFalse(run.state()["presented"])

    def test_scroll_offset_survives_a_suspension(self):
        run = PanelRun(self)
        many = drafts_message(9)
        for m in many["draft_items"]:
            m["text"] = "很长的草稿内容" * 12
        run.show(7, **many)
        self.assertEqual(run.cmd("hint.scroll", y=40)["scroll_y"], 40)
        anchor = {"dx": 200, "dy": 300, "h": 18}
        run.link.send({"t": "hint.position", "epoch": 7, "seq": 2, "visible": False, "anchor": anchor})
        wait_for(lambda: not run.state()["presented"], what="the suspension")
        run.link.send({"t": "hint.position", "epoch": 7, "seq": 3, "visible": True, "anchor": anchor})
        wait_for(lambda: run.state()["presented"], what="the resumption")
        self.assertEqual(run.state()["scroll_y"], 40)


class StatusItem(unittest.TestCase):
    def setUp(self):
        require_program(self, "quornell-screen-helper")

    def test_by_hand_the_item_follows_the_permission_and_quits(self):
        run = PanelRun(self, hosted=False)
        item = run.cmd("status.state")["item"]
        self.assertEqual(item["title"], "")
        self.assertEqual(item["image"]["width"], 18)
        self.assertTrue(item["image"]["template"])
        self.assertTrue(item["image_leading"])
        self.assertEqual([(m["title"], m["enabled"], m["key"]) for m in item["menu"]],
                         [("屏幕录制：已授权", False, ""), ("", False, ""), ("退出", True, "q")])
        run.write_scene(permission=False)
        run.advance(2000)
        run.link.wait_for(lambda m: m == {"t": "screen.status", "permission": "denied"})
        item = run.cmd("status.state")["item"]
        self.assertEqual(item["title"], "\u26a0\ufe0e")
        self.assertEqual(item["menu"][0]["title"], "需要屏幕录制权限（系统设置 → 隐私与安全性）")
        run.cmd("status.quit")
        self.assertEqual(run.helper.wait(), 0)

    def test_hosted_there_is_none(self):
        run = PanelRun(self)
        self.assertIsNone(run.cmd("status.state")["item"])
        self.assertEqual(run.ctl.request({"cmd": "status.quit"}), {"ok": False, "error": "no_status_item"})


if __name__ == "__main__":
    unittest.main()
