"""The managed settings pages in headless Chromium against the real settings app, assistant, host and input
method (sim host) with the fakes, each scenario in its own HOME."""

import json
import os
import sys
import time
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.dirname(os.path.abspath(__file__))), "lib"))

from quornell_testing import log_events, read_requests  # noqa: E402
from quornell_testing.feed import rfc3339  # noqa: E402
from quornell_testing.harness import wait_for  # noqa: E402
from quornell_testing.hostscenario import CHILDREN, DEADLINE, PASSWORD, wait_up, write_json  # noqa: E402
from quornell_testing.settings_pages import pages_for  # noqa: E402

HERE = os.path.dirname(os.path.abspath(__file__))
FIRST_SYNC = ("discovering", "select_account", "select_scope", "syncing", "failed", "succeeded")
# The data service's refusals of a sync requested at the stage "syncing": its code first, then what it saw.
REFUSALS = [{"reply": {"ok": False, "error": "state_revision_conflict: expected revision 3, have 4"}},
            {"reply": {"ok": False, "error": "sync_in_progress"}}]


def script(name):
    return os.path.join(HERE, "settings_pages", name)


def screen_online(scenario):
    try:
        return scenario.admin_status()["screenOnline"]
    except (OSError, AssertionError, ValueError, KeyError):
        return False


class SettingsPagesTest(unittest.TestCase):
    def test_logged_out_window_offers_the_input_method_and_the_guide(self):
        # A new user: the WeChat data folder readable, the input method installed, running and its source
        # enabled, screen recording granted; the guide then offers the login.
        run = pages_for(self, new_user=True)
        run.start_new_user()
        run.start_input_method()
        later = "2099-01-01T00:00:00Z"
        login = {"access_token": "at-login-1", "refresh_token": "rt-login-1", "access_expires_at": later,
                 "refresh_expires_at": later, "user": {"id": "u-1", "email": "me@example.com", "status": "active"}}
        run.scenario.cloud.script({
            "/api/v1/auth/login": [{"status": 401, "errorCode": "invalid_credentials"}, {"json": login}],
            "/api/v1/ai/credential": {"json": {"base_url": "https://gw.example/v1", "api_key": "sk-official-0123456789",
                                               "models": ["m-a"], "default_model": "m-a", "expires_at": later,
                                               "refresh_after": later}},
        })
        got = run.browser(script("logged_out.mjs"), PASSWORD=PASSWORD)
        self.assertEqual(got["entries"], ["登录 Quornell", "输入法", "关于"])
        self.assertEqual(got["guideHeading"], "开始使用 Quornell")
        self.assertTrue(got["imeShown"])
        self.assertEqual(got["errors"], [])
        self.assertTrue(got["loginOffered"], got)
        self.assertEqual(got["wrongPassword"], "shown")
        self.assertEqual(got["afterLogin"], ["生成记录", "回复助手", "微信同步", "输入法", "状态与维护", "关于"])
        self.assertTrue(got["overlay"])

    def test_input_method_menu_and_the_guide_without_login(self):
        run = pages_for(self, new_user=True)
        run.start_new_user()
        run.start_input_method(finds_host=True)
        got = run.browser(script("open_from_input_method.mjs"), SIM_SOCKET=os.path.join(run.home.run, "ime-sim.sock"))
        self.assertEqual([a.get("ok") for a in got["menu"]], [True, True], got)
        self.assertFalse(got["imeBefore"])
        self.assertEqual(got["ack"][1], "applied", got)
        self.assertEqual(got["current"], ["输入法"])
        self.assertEqual(got["errors"], [])

        # Still logged out, with the input method ready: the guide completes only the input step, on the
        # host's revision and instance, and closes.
        got = run.browser(script("guide_input_only.mjs"))
        before, after = got["before"], got["after"]
        self.assertFalse(before["progress"].get("inputCompleted", False), before)
        self.assertEqual(before["inputCheck"], "passed")
        self.assertEqual(len(got["updates"]), 1, got["updates"])
        action, revision, request, instance = got["updates"][0]
        self.assertEqual((action, revision, instance), ("complete-input", before["progress"]["revision"],
                                                        before["instanceId"]))
        self.assertTrue(request)
        self.assertTrue(got["answer"]["ok"], got["answer"])
        self.assertTrue(after["progress"]["inputCompleted"])
        self.assertFalse(after["progress"].get("assistantCompleted", False))
        self.assertEqual(after["progress"]["revision"], before["progress"]["revision"] + 1)
        self.assertEqual(got["guideOpen"], 0)
        self.assertEqual(got["errors"], [])

    def test_input_method_page_saves_and_applies(self):
        run = pages_for(self)
        run.start()
        run.start_input_method()
        got = run.browser(script("input_method.mjs"))
        self.assertTrue(got["outOfRange"])
        self.assertTrue(got["saveDisabled"])
        self.assertEqual(got["after"], "18")
        self.assertEqual([(s["field"], s["value"]) for s in got["saves"]], [("fontPoint", 18)])
        self.assertEqual(got["errors"], [])

        # The same input method restarted under an edit held on the page: the edit stays, conflicts with the
        # new instance until it is rebased, and then saves on the new instance.
        restart = {"restart-input-method": lambda: run.restart_input_method().pid}
        got = run.browser(script("input_method_restart.mjs"), steps=restart)
        self.assertTrue(got["notice"] and got["conflict"], got)
        self.assertEqual(got["kept"], got["wanted"])
        self.assertFalse(got["saveInConflict"])
        self.assertEqual(got["conflictAfterRebase"], 0)
        self.assertEqual(got["after"], got["wanted"])
        self.assertEqual([(s[0]["field"], s[0]["value"]) for s in got["saves"]], [("fontPoint", int(got["wanted"]))])
        self.assertEqual(got["errors"], [])

    def test_host_pages_restart_and_system_settings(self):
        run = pages_for(self)
        run.start(log_in=True)
        wait_up(run.scenario)
        got = run.browser(script("host_pages.mjs"))
        self.assertIn("screen", got["rows"])
        desktop = run.app.get("/test/desktop-calls")
        self.assertTrue(got["panes"], got)
        # Every system-settings button reached the desktop as the pane's address, in order.
        fragments = {"screen-recording": "Privacy_ScreenCapture", "full-disk-access": "Privacy_AllFiles",
                     "input-sources": "Keyboard"}
        opened = [c["args"][0] for c in desktop if c["kind"] == "open-address"]
        self.assertEqual(len(opened), len(got["panes"]), desktop)
        for pane, address in zip(got["panes"], opened):
            self.assertIn(fragments[pane], address)
        self.assertTrue(got["restarted"])
        self.assertEqual(got["errors"], [])

    def test_host_states_borrowed_service_running_recheck_and_stale_media(self):
        # The screen helper connects without the permission, so a re-check restarts it; the data service on
        # the root was started before the host, which therefore only borrows it.
        scene = {"frontmost": "com.example.other", "apps": [], "windows": [],
                 "screens": [{"frame": {"x": 0, "y": 0, "w": 1440, "h": 900}}], "permission": False, "captures": {}}
        run = pages_for(self, scene=scene)
        run.start_borrowed_data_service()
        run.start(log_in=True)
        sc = run.scenario
        sc.wait_state(lambda s: s["dataService"] == "borrowed" and s["assistant"] > 0 and s["screen"] > 0
                      and s["assistantReachable"], "the borrowed data service, the assistant and the screen helper")
        wait_for(lambda: screen_online(sc), DEADLINE, "the screen helper online", program=sc.host)
        silent = run.silence_screen_helper()
        got = run.browser(script("host_states.mjs"), HOST_SOCKET=sc.sock("host.sock"))
        self.assertTrue(got["borrowedShown"])
        self.assertTrue(got["restartDisabled"])
        self.assertTrue(got["firstRecheck"], got)
        # The page's own request found the host's check running; the page counted it as accepted.
        self.assertFalse(got["recheckAnswer"].get("ok"), got["recheckAnswer"])
        self.assertIn("screen_recheck_in_progress", got["recheckAnswer"].get("error", ""))
        self.assertTrue(got["checkingShown"])
        self.assertEqual(got["inProgressText"], 0)
        self.assertTrue(got["recheckEnded"])
        self.assertEqual(got["recheckCalls"], 1)
        with open(silent) as f:
            self.assertEqual(f.read(), "started\n")
        self.assertEqual(sc.state()["screenRecovery"], {"state": "failed", "error": "startup_timeout"})
        # Media: the first switch went against the revision saved behind the page, the second on the new one.
        self.assertTrue(got["behindSaved"], got)
        revisions = got["revisions"]
        self.assertNotEqual(revisions["before"], revisions["behind"])
        self.assertEqual([s["expectedRevision"] for s in got["mediaSaves"]], [revisions["before"], revisions["behind"]])
        first, second = got["mediaSaves"]
        self.assertNotEqual(first["audio"], second["audio"])
        self.assertEqual(got["finalMedia"]["audio"]["enabled"], second["audio"])
        self.assertEqual(got["errors"], [])

    def test_status_without_a_wechat_source_and_a_window_opened_while_the_assistant_is_given_up(self):
        # The data service was started before the host, which only borrows it; it names no WeChat source and
        # has no event feed.
        run = pages_for(self)
        write_json(run.scenario.sync_scenario, {"control": {}})
        run.start_borrowed_data_service()
        run.start(log_in=True)
        sc = run.scenario
        sc.wait_state(lambda s: s["dataService"] == "borrowed" and s["assistant"] > 0, "the borrowed data service and the assistant")
        got = run.browser(script("silent_from_start.mjs"), steps={"give-up-assistant": sc.give_up_assistant})
        self.assertEqual(got["errors"], [])
        # The host's advice points below its own page; here the WeChat source's steps are on 微信同步.
        self.assertNotIn("本页下方", got["dataStep"])
        self.assertIn("请在「微信同步」中确认微信来源已登录并完成同步", got["dataStep"])
        # The instruction to grant screen recording stands only beside a step that is not granted.
        self.assertEqual("请在「系统设置 › 隐私与安全性 › 屏幕录制」" in got["screen"]["text"], got["screen"]["badge"] != "正常",
                         got["screen"])
        # A window opened while the assistant is given up: nothing was typed, so the notice promises to keep
        # nothing; 状态与维护, with its restart, is offered.
        self.assertEqual(got["givenUp"], {"givenUp": ["assistant"]})
        self.assertNotIn("尚未保存", got["notice"])
        self.assertEqual(got["entries"], ["输入法", "状态与维护", "关于"])
        self.assertEqual(got["health"], "回复助手已停止")
        self.assertEqual(got["restartCard"], 1)

    def test_model_card_saves_an_own_provider_without_the_official_one(self):
        run = pages_for(self)
        run.start(log_in=True)
        # The page reads the configuration once; it opens on a settled assistant.
        wait_up(run.scenario)
        got = run.browser(script("model_card.mjs"))
        self.assertEqual(got["message"], "模型配置已保存。", got)
        sent = got["patch"]["providers"]
        self.assertNotIn("quornell-official", [p["id"] for p in sent])
        own = [p for p in sent if p["baseURL"] == "https://127.0.0.1:9/v1"]
        self.assertEqual([(p["model"], p["apiKey"]) for p in own], [("m-own", "sk-own-0123456789")])
        self.assertTrue(all(p["apiKey"] == "" for p in sent if p not in own), sent)
        self.assertEqual(got["patch"]["generation"]["providerId"], own[0]["id"])
        stored = run.scenario.config()
        self.assertIn(own[0]["id"], [p["id"] for p in stored["providers"]])
        self.assertEqual(got["errors"], [])

    def test_a_model_address_with_a_password_is_never_shown_saved_nor_tested(self):
        run = pages_for(self)
        stored = "https://u:secretpw@api.example.com/v1"
        typed = "https://me:typedpw@api.example.com/v1"
        # As a version that took such an address left config.json.
        config = os.path.join(run.home.app_support, "config.json")
        os.makedirs(os.path.dirname(config), mode=0o700, exist_ok=True)
        with open(os.open(config, os.O_WRONLY | os.O_CREAT | os.O_TRUNC, 0o600), "w") as f:
            json.dump({"providers": [{"id": "p1", "kind": "openai-compatible", "baseURL": stored, "model": "m",
                                      "apiKey": "sk-stored-0123456789"}], "generation": {"providerId": "p1"}}, f)
        run.start(log_in=True)
        wait_up(run.scenario)
        got = run.browser(script("model_address.mjs"), QUORNELL_TYPED_WITH_PASSWORD=typed)
        refused = "地址里不能带用户名或密码（“用户名:密码@”）。请删去它们，把凭据填到下方的「API 密钥」里。"
        self.assertEqual(got["stored"], {"value": "https://u:…@api.example.com/v1", "error": refused,
                                         "test": False, "save": False})
        self.assertNotIn("secretpw", got["storedPage"])
        self.assertEqual(got["typed"][typed], {"value": typed, "error": refused, "test": False, "save": False})
        self.assertEqual(got["typed"]["https://api.example.com/v1"]["error"], "")
        self.assertTrue(got["typed"]["https://api.example.com/v1"]["test"], got)
        self.assertNotIn("secretpw", "".join(got["values"]))
        self.assertEqual(got["calls"], [])
        # Asked over the bridge as the page would, the assistant neither tests nor saves it.
        provider = {"id": "p1", "kind": "openai-compatible", "baseURL": typed, "model": "m", "apiKey": "sk-typed-0"}
        for method, args in (("TestProvider", [provider]), ("ListProviderModels", [provider]),
                             ("SaveConfig", [{"providers": [provider]}])):
            answer = run.app.call("ReplyAssistantService", method, *args)
            self.assertFalse(answer.get("ok"), (method, answer))
        own = [p for p in run.scenario.config()["providers"] if p["id"] == "p1"]
        self.assertEqual([p["baseURL"] for p in own], [stored])
        self.assertEqual(got["errors"], [])

    def test_global_switches_show_the_configuration_and_save_the_whole_context(self):
        run = pages_for(self)
        summary = {"enabled": False, "quietSeconds": 93, "minNewMessages": 7, "cooldownSeconds": 1234, "dailyLimit": 11}
        run.start(log_in=True)
        wait_up(run.scenario)
        seeded = run.app.call("ReplyAssistantService", "SaveConfig", {"context": {
            "recentMessages": 24, "maxChars": 5000, "asyncPrewarm": False, "asyncSummary": summary}})
        self.assertEqual(run.scenario.config()["context"]["asyncSummary"], summary, seeded)
        got = run.browser(script("global_switches.mjs"))
        self.assertEqual(got["shown"], {"prewarm": False, "summary": False})
        # Each switch sends the whole context, the other switch's saved state included.
        self.assertEqual([p["context"]["asyncPrewarm"] for p in got["patches"]], [True, True], got["patches"])
        stored = run.scenario.config()["context"]
        self.assertTrue(stored["asyncPrewarm"])
        self.assertEqual(stored["asyncSummary"], dict(summary, enabled=True))
        self.assertEqual((stored["recentMessages"], stored["maxChars"]), (24, 5000))
        self.assertEqual(got["errors"], [])

    def test_a_paused_assistant_is_named_in_the_sidebar_and_on_the_reply_page(self):
        run = pages_for(self)
        progress = os.path.join(run.home.app_support, "state", "message-progress.json")
        os.makedirs(os.path.dirname(progress), mode=0o700, exist_ok=True)
        # The user's own private file, with a key the assistant's strict reader refuses.
        with open(os.open(progress, os.O_WRONLY | os.O_CREAT | os.O_TRUNC, 0o600), "w") as f:
            json.dump({"unknownKey": 1}, f)
        run.start(log_in=True)
        wait_up(run.scenario)
        wait_for(lambda: (run.scenario.admin_status() or {}).get("stateUnavailable") is True, DEADLINE,
                 "the assistant's report of its unusable progress", program=run.scenario.host)
        got = run.browser(script("state_paused.mjs"))
        self.assertTrue(got["healthShown"], got)
        line = got["health"]["tooltip"]
        self.assertIn(progress, line)
        self.assertTrue(line.startswith("自动起草私聊回复已暂停"), line)
        self.assertIn("已损坏", line)
        self.assertEqual(got["assistant"], [line])
        self.assertEqual(got["diagnostics"], [line])
        self.assertEqual(got["healthOnDiagnostics"], "自动起草已暂停")
        self.assertEqual(got["errors"], [])

    def test_a_damaged_file_put_in_place_of_the_progress_is_named_by_its_mode_alike_in_log_status_and_pages(self):
        run = pages_for(self)
        progress = os.path.join(run.home.app_support, "state", "message-progress.json")
        run.start(log_in=True)
        wait_up(run.scenario)
        wait_for(lambda: os.path.exists(progress), DEADLINE, "the progress bound", program=run.scenario.host)
        # Garbage the user's editor left with its default mode, put in the file's place while the assistant runs.
        with open(progress + ".edited", "w") as f:
            f.write("not json")
        os.chmod(progress + ".edited", 0o644)
        os.replace(progress + ".edited", progress)
        # The user's own reply in a chat: the next save of the progress finds the file.
        sent = time.time()
        run.scenario.add_event({"eventSeq": 1, "kind": "new", "conversationId": "d-own", "conversationKind": "direct",
                                "messageKind": "text", "sentAt": rfc3339(sent), "sortSeq": 1, "fromSelf": True,
                                "mentionedSelf": False, "mentionedAll": False, "messageIdentityId": "own-1",
                                "messageVersionId": "own-1-v1", "contentHash": "sha256:own-1"})
        issue = {"part": "progress", "path": progress, "cause": "unsafe"}
        wait_for(lambda: (run.scenario.admin_status() or {}).get("stateIssue") == issue, DEADLINE,
                 "the assistant naming the file's mode", program=run.scenario.host)
        got = run.browser(script("state_paused.mjs"))
        line = got["health"]["tooltip"]
        self.assertIn(progress, line)
        self.assertIn("权限为 0600", line)
        self.assertNotIn("磁盘空间", line)
        self.assertEqual(got["assistant"], [line])
        self.assertEqual(got["diagnostics"], [line])
        self.assertEqual(run.scenario.admin_status().get("stateIssue"), issue)
        causes = [e["fields"].get("cause") for e in log_events(run.home) if e["event"] == "state_unavailable"]
        self.assertEqual(causes, ["unsafe"])
        with open(progress) as f:
            self.assertEqual(f.read(), "not json")  # never overwritten
        self.assertEqual(got["errors"], [])

    def test_the_guide_and_the_status_page_follow_a_first_sync_stage_by_stage(self):
        """The data service answers with its own record of each stage of a first sync; the assistant, the host's
        steps, the guide's step 3 and 状态与维护 call the data ready only once the store is synced."""
        with open(os.path.join(os.path.dirname(HERE), "sync_stages.json"), encoding="utf-8") as f:
            stages = json.load(f)["stages"]
        run = pages_for(self)
        sc = run.scenario
        store = stages["discovering"]["sources"]["wechat"]["storeId"]
        sent = os.path.join(sc.data, "requests.jsonl")

        def events_asked():
            return sum(1 for r in read_requests(sent) if r.get("command") == "message_events") \
                if os.path.exists(sent) else 0

        def answer(name):
            write_json(sc.sync_scenario, {"control": {"status": {"reply": stages[name]}, "sync_now": REFUSALS},
                                          "feed": {"storeId": store, "events": []}})

        def stage(name):
            answer(name)
            # Two more reads of the feed: the assistant has taken the first answer under this stage.
            asked = events_asked()
            wait_for(lambda: events_asked() >= asked + 2, DEADLINE, "the assistant's reads of the feed", program=sc.host)
            return sc.admin_status()["dataplaneReady"]

        answer("discovering")
        run.start(log_in=True)
        sc.wait_state(lambda s: all(s[c] > 0 for c in CHILDREN) and s["dataPhase"] == "reachable"
                      and s["assistantReachable"], "the host's children with the data service reachable")
        got = run.browser(script("first_sync.mjs"), steps={"stage-" + n: (lambda n=n: stage(n)) for n in FIRST_SYNC},
                          STAGES=json.dumps(FIRST_SYNC), REFUSE_AT="syncing")
        seen = {s["stage"]: s for s in got["stages"]}
        self.assertEqual(list(seen), list(FIRST_SYNC))
        for name in FIRST_SYNC[:-1]:
            with self.subTest(stage=name):
                self.assertFalse(seen[name]["assistantReady"])
                self.assertNotIn("同步服务已就绪", seen[name]["dataRow"])
                self.assertNotIn("正常", seen[name]["dataRow"])
                self.assertNotIn("已就绪", seen[name]["guideStep"])
                self.assertNotIn("同步服务已就绪", seen[name]["guideStep"])
                self.assertFalse(seen[name]["finishOffered"])
        # The host's general advice points at steps these pages do not have: each stage says what it asks.
        for name in FIRST_SYNC[:-1]:
            with self.subTest(stage=name, where="stage message"):
                for shown in (seen[name]["dataRow"], seen[name]["guideStep"]):
                    self.assertNotIn("本页下方的步骤", shown)
        for name, says in (("discovering", "正在发现账号"), ("select_account", "选择要同步的账号"),
                           ("select_scope", "选择同步范围"), ("syncing", "正在导入消息 13%（1,200 / 9,377）"),
                           ("failed", "来源数据库在复制过程中被修改")):
            with self.subTest(stage=name, where="stage text"):
                self.assertIn(says, seen[name]["dataRow"])
                self.assertIn(says, seen[name]["guideStep"])
        # A failed stage: the failure guide alone, one disclosure, no second message that contradicts it.
        failed = seen["failed"]["wechat"]
        with self.subTest(where="failed stage card"):
            self.assertIn("属于临时冲突，无需处理；服务会自动重试", failed["card"])
            self.assertNotIn("该来源报告了错误", failed["card"])
            self.assertEqual(failed["details"], 1, failed["card"])
        # A refused sync is read by the code at the start of the error; a code the guide does not know gets the
        # generic text; neither tells the user to reload, which would end the session.
        conflict, unknown = seen["syncing"]["wechat"]["refused"]
        with self.subTest(where="refused sync"):
            self.assertIn("state_revision_conflict：状态已被其他操作更新。", conflict)
            self.assertNotIn("刷新页面", conflict)
            self.assertIn("sync_in_progress：操作没有完成，后台服务报告了错误。", unknown)
        synced = seen["succeeded"]
        self.assertTrue(synced["assistantReady"])
        self.assertIn("正常", synced["dataRow"])
        self.assertIn("已通过", synced["guideStep"])
        self.assertIn("同步服务已就绪", synced["guideStep"])
        self.assertEqual(got["errors"], [])


if __name__ == "__main__":
    unittest.main()
