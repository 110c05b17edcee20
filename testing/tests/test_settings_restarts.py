"""状态与维护 in headless Chromium against the real settings app, assistant, host and input method (sim host)
while the host restarts the assistant: after a kill -9, across a SIGSTOP and SIGCONT, and given up, restarted
from the page and, where that restart fails, by the host's own retry."""

import json
import os
import signal
import sys
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.dirname(os.path.abspath(__file__))), "lib"))

from quornell_testing.hostscenario import wait_up, write_json  # noqa: E402
from quornell_testing.settings_pages import pages_for  # noqa: E402

HERE = os.path.dirname(os.path.abspath(__file__))
RETRY_DEADLINE = 480


class SettingsRestartsTest(unittest.TestCase):
    def test_status_page_says_only_what_is_known_while_the_host_restarts_the_assistant(self):
        with open(os.path.join(os.path.dirname(HERE), "sync_stages.json"), encoding="utf-8") as f:
            synced = json.load(f)["stages"]["succeeded"]
        run = pages_for(self)
        sc = run.scenario
        write_json(sc.sync_scenario, {"control": {"status": {"reply": synced}},
                                      "feed": {"storeId": synced["sources"]["wechat"]["storeId"], "events": []}})
        run.install_input_method()
        run.start(log_in=True)
        run.start_input_method()
        wait_up(sc)
        stopped = []

        def running():
            return sc.wait_state(lambda s: s["assistant"] > 0 and s["assistantReachable"], "a reachable assistant")["assistant"]

        def kill():
            pid = running()
            os.kill(pid, signal.SIGKILL)
            return sc.wait_state(lambda s: s["assistant"] not in (0, pid) and s["assistantReachable"],
                                 "the host's next assistant")["assistant"]

        def stop():
            stopped.append(running())
            os.kill(stopped[-1], signal.SIGSTOP)
            return stopped[-1]

        def cont():
            os.kill(stopped.pop(), signal.SIGCONT)

        def host_retry():
            # The host tries a given-up assistant again by itself within its retry wait (at most 5 minutes).
            return sc.wait_state(lambda s: not s["givenUp"] and s["assistant"] > 0 and s["assistantReachable"],
                                 "the host's own retry of the given-up assistant", deadline=RETRY_DEADLINE)["assistant"]

        self.addCleanup(lambda: [os.kill(pid, signal.SIGCONT) for pid in stopped])
        self.assertTrue(sc.admin_status()["outboundEnabled"])
        steps = {"kill-assistant": kill, "stop-assistant": stop, "cont-assistant": cont,
                 "give-up-assistant": sc.give_up_assistant, "host-retry": host_retry}
        got = run.browser(os.path.join(HERE, "settings_pages", "assistant_restarts.mjs"), steps=steps, timeout=1000)
        self.assertIn("已开启", got["settled"]["outbound"])
        untrue = ("微信内助手尚未就绪", "暂时无法确认助手状态", "暂时无法确认消息同步覆盖", "暂时无法确认回复助手状态",
                  "旧版组件")
        self.assertFalse(any(u in got["settled"]["health"] for u in untrue), got["settled"])
        # While the assistant comes back, the banners and the sidebar say it is connecting, never a state of
        # a report that is not there yet.
        for phase in ("afterKill", "afterStop"):
            with self.subTest(phase=phase):
                shown = [t for s in got[phase] for t in [s["health"]] + s["banners"]]
                self.assertTrue(shown, got[phase])
                self.assertEqual([t for t in shown if any(u in t for u in untrue)], [], got[phase])
                # The outbound switch stays on, the input method installed: no row says otherwise meanwhile.
                rows = [r for s in got[phase] for r in s["rows"]]
                self.assertEqual([r for r in rows if "已关闭" in r or "键盘 › 输入法" in r], [], rows)
        # Given up: the rows that need the assistant's answers say so; one notice tells the retry, with one
        # restart button; the guide says nothing it does not know.
        down = got["down"]
        self.assertEqual(got["givenUp"], {"givenUp": ["assistant"]})
        for name in ("outbound", "ime"):
            with self.subTest(row=name):
                self.assertIn("回复助手恢复后再检查", down[name])
        self.assertNotIn("已关闭", down["outbound"])
        self.assertNotIn("键盘 › 输入法", down["ime"])
        self.assertNotIn("旧版组件", down["card"])
        self.assertEqual(down["text"].count("自动重新尝试"), 1, down["text"])
        self.assertEqual(down["restartButtons"], 1)
        self.assertFalse(got["guide"]["account"].strip().endswith("·"), got["guide"])
        for shown in got["guide"]["rows"]:
            with self.subTest(guide=shown):
                self.assertNotIn("键盘 › 输入法", shown)
                # Whether the data service has message events is the assistant's to say.
                self.assertNotIn("没有可用的微信消息事件", shown)
        # Back (restarted from the page, or by the host's own retry after the page's restart failed): the rows
        # read the assistant's answers again, and a failure of the restart is gone with them.
        self.assertIn("已开启", got["back"]["outbound"])
        self.assertIn("正常", got["back"]["ime"])
        self.assertTrue(got["failureGone"], got["restartCard"])
        self.assertEqual(got["errors"], [])


if __name__ == "__main__":
    unittest.main()
