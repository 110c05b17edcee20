"""The reply-assistant and generation history pages in headless Chromium against the real settings app and
the real assistant under the host, with fake-model as the user's own model service and fake-sync as the data
service: a group schedule saved from the page and run at once publishes its draft, and the history page
follows the assistant's records live and through the reset of an assistant restart. The rule pages' saves keep
what another window or the admin socket saved meanwhile, typed edits survive a switch of tabs, and removing a
linked source asks first."""

import json
import os
import sys
import time
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.dirname(os.path.abspath(__file__))), "lib"))

from quornell_testing import read_records  # noqa: E402
from quornell_testing.harness import Program, wait_for  # noqa: E402
from quornell_testing.hostscenario import DEADLINE, STORE, rfc3339, wait_up, write_json  # noqa: E402
from quornell_testing.settings_pages import pages_for  # noqa: E402

HERE = os.path.dirname(os.path.abspath(__file__))
FAKE_MODEL = os.path.join(os.path.dirname(HERE), "fake_model.py")
GROUP = "g7@chatroom"
GROUP_NAME = "周报群"
ZHANG, LI = "wxid_zhangsan", "wxid_lisi"
CONTACTS = {ZHANG: "张三", LI: "李四"}
PLAN_NAME = "周五周报"
PLAN_PROMPT = "整理本周项目进度，语气简洁。"


def script(name):
    return os.path.join(HERE, "settings_reply", name)


def verdict(text):
    return {"openai": {"content": json.dumps({"verdict": "reply", "text": text}, ensure_ascii=False)}}


class ReplyPages:
    """A logged-in host scenario with the settings app, one synced group, the synced direct chats `contacts`
    (id -> name), and fake-model as the generation provider answering `answers` in turn."""

    def __init__(self, testcase, answers, contacts=CONTACTS):
        self.t = testcase
        self.run = pages_for(testcase)
        sc = self.run.scenario
        now = time.time()
        coverage = {"version": 1, "instanceId": "i1", "revision": 1, "state": "ready",
                    "verifiedThrough": rfc3339(now + 60), "messageCommit": 1, "indexedThrough": 1,
                    "blockedConversationIds": [], "reason": ""}
        chats = {"storeId": STORE, "ready": True, "matches": [
            {"conversationId": GROUP, "conversationKind": "group", "name": GROUP_NAME, "lastMessageAt": rfc3339(now - 60)}] + [
            {"conversationId": cid, "conversationKind": "direct", "name": name, "lastMessageAt": rfc3339(now - 120)}
            for cid, name in contacts.items()]}
        write_json(sc.sync_scenario, {
            "control": {"status": {"reply": {"ok": True, "sources": {"wechat": {
                            "storeId": STORE, "status": {"generationCoverage": coverage}}}}},
                        "list_conversations": {"matchKind": True,
                                               "reply": {"ok": True, "conversationMatches": chats}}},
            "feed": {"storeId": STORE, "events": []}})
        self.model_dir = self.run.home.make_private_dir("model")
        with open(os.path.join(self.model_dir, "script.json"), "w") as f:
            json.dump({"routes": {"/chat/completions": [verdict(a) for a in answers]}}, f, ensure_ascii=False)
        self.model = Program([sys.executable, FAKE_MODEL, "--script", os.path.join(self.model_dir, "script.json"),
                              "--record", os.path.join(self.model_dir, "requests.jsonl")],
                             env=self.run.home.env(), owner_stdin=True, output_dir=self.run.home.path, name="fake-model")
        sc.programs.append(self.model)
        wait_for(lambda: self.model.stdout().startswith("ready "), DEADLINE, "fake-model ready", program=self.model)
        port = self.model.stdout().split()[1]
        self.run.start(log_in=True)
        wait_up(sc)
        app = self.run.app
        own = {"id": "own", "kind": "openai-compatible", "baseURL": "http://127.0.0.1:" + port, "model": "m-own",
               "apiKey": "sk-own-0123456789"}
        providers = [p for p in sc.config().get("providers", []) if p.get("id") != "own"]
        for p in providers:
            p["apiKey"] = ""  # an empty key keeps the stored one
        saved = app.call("ReplyAssistantService", "SaveConfig",
                         {"providers": providers + [own], "generation": {"providerId": "own"}})
        testcase.assertTrue(saved.get("ok"), saved)
        on = app.call("ReplyAssistantService", "SetOutbound", True)
        testcase.assertTrue(on.get("ok"), on)
        wait_for(lambda: sc.config().get("outboundEnabled") and sc.config()["generation"].get("providerId") == "own",
                 DEADLINE, "the own provider and the outbound switch stored", program=sc.host)

    def save_config(self, patch):
        saved = self.run.app.call("ReplyAssistantService", "SaveConfig", patch)
        self.t.assertTrue(saved.get("ok"), saved)

    def admin_set(self, patch):
        with self.run.scenario.admin() as c:
            got = c.request({"t": "admin.config.set", "id": 2, "config": patch})
        self.t.assertTrue(got.get("ok"), got)
        return True

    def model_requests(self):
        return read_records(os.path.join(self.model_dir, "requests.jsonl"))

    def group_drafts(self):
        try:
            with open(os.path.join(self.run.home.app_support, "state", "group-drafts.json")) as f:
                return json.load(f)["drafts"]
        except (OSError, ValueError, KeyError):
            return []

    def history(self):
        got = self.run.app.call("ReplyAssistantService", "HistoryList",
                                {"before": 0, "limit": 50, "conversation": "", "state": "all"})
        self.t.assertTrue(got.get("ok"), got)
        return got["result"]["records"]


class SettingsReplyTest(unittest.TestCase):
    def test_run_now_publishes_a_draft_of_the_saved_schedule(self):
        pages = ReplyPages(self, ["本周进展：接口已联调完毕。"])
        got = pages.run.browser(script("run_now.mjs"), GROUP_NAME=GROUP_NAME, PLAN_NAME=PLAN_NAME, PLAN_PROMPT=PLAN_PROMPT)
        self.assertEqual(got["errors"], [])
        [rule] = [g for g in got["saves"][-1]["groups"] if g["conversationId"] == GROUP]
        [plan] = rule["schedules"]
        self.assertEqual((rule["enabled"], plan["name"], plan["useWeChatHistory"]), (True, PLAN_NAME, False))
        # The run names only the group, the mode and the schedule.
        self.assertEqual(got["runs"], [[GROUP, "summary", plan["id"]]])
        stored = [g for g in pages.run.scenario.config()["groups"] if g["conversationId"] == GROUP]
        self.assertEqual([s["name"] for s in stored[0]["schedules"]], [PLAN_NAME])

        wait_for(lambda: [d for d in pages.group_drafts() if d["conversationId"] == GROUP], DEADLINE,
                 "the group draft in group-drafts.json", program=pages.run.scenario.host)
        [draft] = pages.group_drafts()
        # Labelled with the saved name, not the unsaved edit, and written from the saved instruction.
        self.assertEqual((draft["text"], draft["sourceKind"], draft["sourceLabel"]),
                         ("本周进展：接口已联调完毕。", "manual", PLAN_NAME))
        # One request, or more when a slow answer was tried again: each written from the saved instruction.
        requests = [r for r in pages.model_requests() if r.get("path", "").endswith("/chat/completions")]
        self.assertTrue(requests, pages.model_requests())
        for request in requests:
            self.assertIn(PLAN_PROMPT, json.dumps(request["json"], ensure_ascii=False))
        records = [r for r in pages.history() if r["conversationId"] == GROUP]
        self.assertEqual([(r["trigger"], r["state"]) for r in records], [("manual", "reply")], records)
        self.assertEqual([c["text"] for c in records[0]["candidates"]], ["本周进展：接口已联调完毕。"])

    def test_history_follows_the_assistant_live_and_through_its_restart(self):
        # A reset answer proper (the restarted store's, to a held revision) is not reached here: the managed
        # window mounts the page again while the assistant is away. The page's handling of a reset is run
        # against the scripted bridge of the frontend's browser tests.
        first, second = "早报一：接口联调完成。", "早报二：评审定在周四。"
        pages = ReplyPages(self, [first, second])
        sc = pages.run.scenario
        plan = {"id": "s1", "name": "早报", "enabled": False, "mode": "daily", "times": ["09:00"],
                "useWeChatHistory": False, "template": "news_brief", "customPrompt": "写一段早报"}
        rule = {"conversationId": GROUP, "enabled": True, "mentionMe": False, "schedules": [plan], "schedule": plan}
        saved = pages.run.app.call("ReplyAssistantService", "SaveConfig", {"groups": [rule]})
        self.assertTrue(saved.get("ok"), saved)
        got = pages.run.browser(script("history_live.mjs"), GROUP=GROUP, SCHEDULE="s1", FIRST=first, SECOND=second,
                                HOST_STATE=sc.state_path)
        self.assertEqual(got["errors"], [])
        # Both rows came through change reads while the page followed the newest records.
        self.assertEqual(got["listsWhileFollowing"], 0, got)
        # While the assistant was gone the page said so (or was not shown); once the host had started it again
        # the page read its window afresh and follows again, each record once.
        # After the kill the page listed its window afresh: a failed change read first, or a page the window
        # took away and mounted again (a change read already answered before the kill may come first).
        after = got["afterKill"]
        self.assertIn("HistoryList", after)
        # The live line said it was paused, or the window took the page away first: its own read of the
        # assistant's state fails at the same moment, and React may draw both answers in one render.
        self.assertTrue({"实时更新已暂停", ""} & set(got["liveTexts"][1:]), got["liveTexts"])
        self.assertEqual(got["liveTexts"][-1], "实时更新")
        self.assertEqual(sorted(got["rows"]), sorted([first, second]))
        self.assertNotEqual(sc.state()["assistant"], got["killed"])

    def test_the_type_filter_tells_a_groups_record_from_a_contacts(self):
        # A group's summary and a contact's plan both start by hand, so only the record's own kind tells them
        # apart: neither trigger is a group's, and the group's record carries no name, let alone its id.
        # The two runs may reach the model in either order: both get one answer, which names no one.
        pages = ReplyPages(self, ["本周进展顺利。", "本周进展顺利。"])
        app = pages.run.app
        summary = {"id": "s1", "name": "早报", "enabled": False, "mode": "daily", "times": ["09:00"],
                   "useWeChatHistory": False, "template": "news_brief", "customPrompt": "写一段早报"}
        rule = {"conversationId": GROUP, "displayName": GROUP_NAME, "enabled": True, "schedules": [summary],
                "schedule": summary}
        weekly = {"id": "p1", "name": "周报", "enabled": False, "mode": "daily", "times": ["09:00"],
                  "customPrompt": "写本周周报"}
        plan = {"id": "lisi", "kind": "direct", "displayName": "李四", "enabled": True, "schedules": [weekly]}
        saved = app.call("ReplyAssistantService", "SaveConfig", {"groups": [rule], "plans": [plan]})
        self.assertTrue(saved.get("ok"), saved)
        for method, args in (("RunGroupNow", (GROUP, "summary", "s1")), ("RunPlanNow", ("lisi", "p1"))):
            run = app.call("ReplyAssistantService", method, *args)
            self.assertTrue(run.get("ok"), run)
        wait_for(lambda: len([r for r in pages.history() if r.get("finishedAt", "").startswith("2")]) == 2,
                 DEADLINE, "both runs finished in the history", program=pages.run.scenario.host)
        kinds = sorted((r["conversationKind"], r.get("name", "")) for r in pages.history())
        self.assertEqual(kinds, [("direct", "李四"), ("group", "")])
        nameless = "名称暂不可用"
        got = pages.run.browser(script("history_kinds.mjs"), GROUP_TEXT=nameless, DIRECT_TEXT="李四")
        self.assertEqual(got["errors"], [])
        self.assertEqual(got["all"], 2)
        self.assertEqual(len(got["group"]), 1, got)
        self.assertIn(nameless, got["group"][0])
        self.assertEqual(len(got["direct"]), 1, got)
        self.assertIn("李四", got["direct"][0])

    def test_failures_are_shown_where_the_user_acts_and_say_what_happened(self):
        pages = ReplyPages(self, ["今日总结：接口联调已完成，测试环境部署顺利，下周一开始灰度发布，请各位留意告警群里的消息并及时回复。"])
        gone = "wxid_left_long_ago"
        plan = {"id": "s1", "name": PLAN_NAME, "enabled": False, "mode": "daily", "times": ["09:00"],
                "useWeChatHistory": False, "template": "news_brief", "customPrompt": PLAN_PROMPT}
        rule = {"conversationId": GROUP, "enabled": True, "mentionMe": True, "schedules": [plan], "schedule": plan}
        pages.save_config({"conversations": [{"sourceId": "wechat", "conversationId": gone, "tier": "cloud"}],
                           "groups": [rule], "defaults": {"directTier": "off"}})
        steps = {"admin-tier": lambda: pages.admin_set({"defaults": {"directTier": "agent"}}),
                 "admin-remove-group": lambda: pages.admin_set({"groups": []})}
        got = pages.run.browser(script("failures_shown.mjs"), steps=steps, GONE=gone, ZHANG=CONTACTS[ZHANG],
                                GROUP_NAME=GROUP_NAME, CREDENTIAL_URL="https://lin:pa55word@crm.example/mcp")
        self.assertEqual(got["errors"], [])
        # A configured contact missing from the whole synced list is marked, as a group is.
        self.assertIn("未在已同步私聊中", got["goneRow"])
        self.assertNotIn("未在已同步私聊中", got["syncedRow"])
        # A choice saves at once: the refusal asks to choose again, not to save; 关闭 keeps to one line.
        self.assertIn("「私聊默认策略」已在别处更改", got["policyRefusal"])
        self.assertIn("请重新选择", got["policyRefusal"])
        self.assertNotIn("再次保存", got["policyRefusal"])
        self.assertEqual(got["closeLines"], 1, got["policyRefusal"])
        # The data service does not answer the members' command: the picker says so and why.
        self.assertIn("读不到该群的成员", got["members"])
        self.assertIn("不支持读取群成员", got["members"])
        self.assertNotIn("该群暂无已识别的发言人", got["members"])
        # Its technical detail is the data service's own words, not the bridge's bracketed form.
        self.assertIn("unknown Quornell sync control command", got["membersDetail"])
        self.assertFalse(got["membersDetail"].startswith("["), got["membersDetail"])
        self.assertEqual(got["runAnswer"], {"text": "已提交该条总结任务，完成后可在进群按 Tab / Shift+Tab 查看草稿。",
                                            "inView": True})
        self.assertIn("已在别处删除", got["deletedRefusal"])
        self.assertNotIn("已在别处更改", got["deletedRefusal"])
        # The assistant's check refuses an address with credentials; the field says so as it is typed.
        self.assertIn("不能带用户名或密码", got["addressError"])
        self.assertTrue(got["saveDisabled"])
        self.assertNotIn("crm.example", json.dumps(pages.run.scenario.config().get("externalMcps", [])))
        # At 800×600 the history table's headers and short values (time, duration, trigger, state) stay whole.
        for cell in got["headers"] + got["cells"]:
            self.assertEqual(cell["lines"], 1, (cell, got["headers"], got["cells"]))

    def test_a_group_whose_agent_cannot_be_used_says_which_step_stopped_it_and_reads_its_members_again(self):
        pages = ReplyPages(self, ["不会用到的回答"])
        sc = pages.run.scenario
        summary = {"id": "s1", "name": PLAN_NAME, "enabled": False, "mode": "daily", "times": ["09:00"],
                   "useWeChatHistory": True, "template": "news_brief", "customPrompt": PLAN_PROMPT}
        pages.save_config({"groups": [{"conversationId": GROUP, "enabled": True, "mentionMe": True,
                                       "schedules": [summary], "schedule": summary}]})
        wait_for(lambda: (sc.admin_status() or {}).get("agent", {}).get("available"), DEADLINE, "the agent checked",
                 program=sc.host)
        # Something left in the agent's private home: its isolation check fails from the next run on.
        home = os.path.join(pages.run.home.app_support, "agent", "dsh-home")
        with open(os.path.join(home, ".env"), "w") as f:
            f.write("KEY=1\n")

        def members_readable():
            with open(sc.sync_scenario) as f:
                scenario = json.load(f)
            scenario["control"]["list_group_senders"] = {"reply": {"ok": True, "groupSenders": {
                "sourceId": "wechat", "storeId": STORE, "conversationId": GROUP, "ready": True,
                "senders": [{"senderId": "wxid_wangwu", "senderName": "王五"}]}}}
            write_json(sc.sync_scenario, scenario)
            return True

        def run_summary():
            run = pages.run.app.call("ReplyAssistantService", "RunGroupNow", GROUP, "summary", "s1")
            self.assertTrue(run.get("ok"), run)
            wait_for(lambda: [r for r in pages.history() if r["conversationId"] == GROUP
                              and r.get("finishedAt", "").startswith("2")], DEADLINE, "the run's record finished",
                     program=sc.host)
            return True

        got = pages.run.browser(script("agent_unusable.mjs"), GROUP_NAME=GROUP_NAME,
                                steps={"members-readable": members_readable, "run-summary": run_summary})
        self.assertEqual(got["errors"], [])
        self.assertRegex(got["preview"], r"^预览生成失败：智能检索.*这次没有生成内容。$")
        self.assertIn("agentrun: ", got["previewDetail"])
        self.assertIn("读不到该群的成员", got["members"])
        self.assertNotIn("重启", got["members"])
        self.assertIn("王五", got["membersAgain"])
        [record] = [r for r in pages.history() if r["conversationId"] == GROUP]
        self.assertEqual((record["state"], record.get("failureReason")), ("failed", "agent_unavailable"))
        self.assertIn("智能检索不可用", got["record"])
        self.assertNotIn("模型调用失败", got["record"])
        self.assertEqual(pages.model_requests(), [])  # nothing reached the model

    def test_source_links_and_a_schedules_own_style_are_stored(self):
        pages = ReplyPages(self, [])
        crm = {"id": "crm", "name": "订单系统", "enabled": True, "transport": "streamable-http",
               "url": "https://crm.example/mcp", "authType": "none", "allowedTools": ["orders.get"],
               "timeoutSeconds": 10, "maxRetries": 0, "maxCallsPerRun": 3, "maxResponseBytes": 16384}
        off = dict(crm, id="old", name="旧资料源", enabled=False)
        saved = pages.run.app.call("ReplyAssistantService", "SaveConfig", {"externalMcps": [crm, off]})
        self.assertTrue(saved.get("ok"), saved)
        got = pages.run.browser(script("sources.mjs"), GROUP_NAME=GROUP_NAME, SOURCE_NAME="订单系统")
        self.assertEqual(got["errors"], [])
        self.assertEqual(got["offered"], ["订单系统"])  # a source switched off is not offered
        [rule] = [g for g in pages.run.scenario.config()["groups"] if g["conversationId"] == GROUP]
        [plan] = rule["schedules"]
        self.assertEqual(rule["externalMcpIds"], ["crm"])
        self.assertEqual((plan["externalMcpIds"], plan["stylePreset"], plan["crossScope"]),
                         (["crm"], "professional", "only_current"))


def schedule(sid, name, sources):
    return {"id": sid, "name": name, "enabled": False, "mode": "daily", "times": ["09:00"], "useWeChatHistory": False,
            "template": "news_brief", "customPrompt": "写一段早报", "externalMcpIds": sources}


def source(sid, name):
    return {"id": sid, "name": name, "enabled": True, "transport": "streamable-http",
            "url": "https://%s.example/mcp" % sid, "authType": "none", "allowedTools": ["orders.get"],
            "timeoutSeconds": 10, "maxRetries": 0, "maxCallsPerRun": 3, "maxResponseBytes": 16384}


class SettingsReplyEditsTest(unittest.TestCase):
    """Saves change only what was edited, and typed edits are not dropped without a word."""

    def test_saves_keep_rules_saved_elsewhere_and_refuse_to_overwrite_a_changed_one(self):
        pages = ReplyPages(self, [])
        sc = pages.run.scenario
        others = [{"sourceId": "wechat", "conversationId": "wxid_admin_%d" % i, "tier": "cloud"} for i in range(3)]

        def admin_set():
            current = sc.config().get("conversations", [])
            return pages.admin_set({"conversations": current + others, "draftDisplay": {"maxAgeDays": 9}})

        def stored():
            config = sc.config()
            return {"conversations": {c["conversationId"]: c for c in config.get("conversations", [])},
                    "draftDisplay": config.get("draftDisplay")}

        got = pages.run.browser(script("two_windows.mjs"), steps={"admin-set": admin_set, "stored": stored},
                                ZHANG=CONTACTS[ZHANG], LI=CONTACTS[LI])
        self.assertEqual(got["errors"], [])
        after = got["afterSaves"]["conversations"]
        # 张三 as B saved it, the three set over admin.sock, and 李四 as A saved it.
        self.assertEqual(sorted(after), sorted([ZHANG, LI] + [o["conversationId"] for o in others]))
        self.assertEqual((after[ZHANG]["tier"], after[ZHANG]["profile"]["relation"]), ("off", "客户"))
        self.assertEqual(after[LI]["profile"]["purpose"], "订单售后")
        self.assertEqual(got["afterSaves"]["draftDisplay"], {"pageSize": 3, "maxAgeDays": 9})
        # A's save of 张三 met B's newer one: said so, stored nothing, kept what was typed.
        self.assertIn("「张三的私聊规则」已在别处更改", got["refusal"])
        self.assertEqual(got["typed"], "合同")
        zhang = got["afterRefusal"]["conversations"][ZHANG]
        self.assertEqual((zhang["tier"], zhang["profile"].get("purpose")), ("off", "报价"))
        self.assertEqual(len(got["afterRefusal"]["conversations"]), 5)

    def test_a_save_after_a_refusal_keeps_what_the_other_window_stored(self):
        pages = ReplyPages(self, [])
        sc = pages.run.scenario
        pages.save_config({"conversations": [{"sourceId": "wechat", "conversationId": ZHANG, "tier": "cloud"}]})

        def stored():
            return {c["conversationId"]: c for c in sc.config().get("conversations", [])}

        got = pages.run.browser(script("stale_base.mjs"), steps={"stored": stored}, ZHANG=CONTACTS[ZHANG],
                                LI=CONTACTS[LI])
        self.assertEqual(got["errors"], [])
        # B typed only what 李四's chats are about: refused, then A's relation beside it, and both saved.
        self.assertIn("「李四的私聊规则」已在别处更改", got["liRefusal"])
        self.assertEqual((got["liShown"]["relation"], got["liShown"]["purpose"]), ("客户", "项目"), got["liShown"])
        self.assertIn("「李四」的私聊规则已保存。", got["liNote"])
        profile = got["stored"][LI]["profile"]
        self.assertEqual((profile["relation"], profile["purpose"]), ("客户", "项目"))
        # B's reset of 张三 met A's change: refused; the form shows the reset, and saving it resets the entry
        # as stored, not B's first copy (标准回复 without a relation).
        self.assertTrue(got["zhangOpened"]["tier"].startswith("标准回复"), got["zhangOpened"])
        self.assertIn("「张三的独立设置」已在别处更改", got["zhangRefusal"])
        self.assertTrue(got["zhangShown"]["tier"].startswith("沿用默认"), got["zhangShown"])
        self.assertEqual(got["zhangShown"]["relation"], "")
        self.assertIn("已恢复按私聊默认策略处理。", got["zhangNote"])
        self.assertNotIn(ZHANG, got["stored"])

    def test_coming_back_to_a_tab_shows_what_is_stored_and_keeps_what_was_typed(self):
        pages = ReplyPages(self, [])
        sc = pages.run.scenario
        pages.save_config({"externalMcps": [source("crm", "订单系统"), source("kb", "知识库")]})
        pages.save_config({"conversations": [{"sourceId": "wechat", "conversationId": ZHANG, "tier": "cloud",
                                              "profile": {"relation": "客户"}, "externalMcpIds": ["crm"]}]})

        def zhang():
            return [c for c in sc.config().get("conversations", []) if c["conversationId"] == ZHANG]

        def remove_source():
            # As the page removes a linked source: the source and its links in one save.
            config = sc.config()
            contacts = [dict(c, externalMcpIds=[]) for c in config["conversations"]]
            return pages.admin_set({"externalMcps": [s for s in config["externalMcps"] if s["id"] != "crm"],
                                    "conversations": contacts})

        def admin_add():
            return pages.admin_set({"externalMcps": sc.config()["externalMcps"] + [source("cal", "团队日历")]})

        got = pages.run.browser(script("tab_return.mjs"),
                                steps={"stored": zhang, "remove-source": remove_source, "admin-add": admin_add},
                                ZHANG=CONTACTS[ZHANG], REMOVED="订单系统", ADDED="团队日历")
        self.assertEqual(got["errors"], [])
        # The source added over admin.sock is listed on coming back, the editor's typed name kept below it.
        self.assertTrue(got["listed"], "the source added over admin.sock is not listed on 模型与资料源")
        self.assertEqual(got["editorName"], "团队日历")
        # Back on the page the detail kept what was typed and lost the link with the removed source; its save
        # went through and wrote no link back.
        self.assertTrue(got["unlinked"], "the detail still shows the link with the removed source")
        self.assertEqual(got["typed"], "合同")
        self.assertIn("「张三」的私聊规则已保存。", got["outcome"])
        [saved] = got["saved"]
        self.assertEqual((saved["profile"]["relation"], saved["profile"]["purpose"], saved.get("externalMcpIds", [])),
                         ("客户", "合同", []))

    def test_tabs_keep_what_was_typed(self):
        pages = ReplyPages(self, [])
        got = pages.run.browser(script("tabs_keep.mjs"), SOURCE_NAME="团队日历", SOURCE_URL="https://cal.example/mcp")
        self.assertEqual(got["errors"], [])
        self.assertEqual(got["source"], ["团队日历", "https://cal.example/mcp"])
        self.assertEqual(got["recent"], "30")
        self.assertTrue(got["asked"])

    def test_an_assistant_given_up_and_restarted_keeps_the_account_and_what_was_typed(self):
        pages = ReplyPages(self, [])
        sc = pages.run.scenario
        got = pages.run.browser(script("assistant_down.mjs"), steps={"give-up-assistant": sc.give_up_assistant},
                                ZHANG=CONTACTS[ZHANG], RELATION="同事")
        self.assertEqual(got["givenUp"], {"givenUp": ["assistant"]})
        # Down: the same pages and edits, no guide, and the notice with the restart.
        self.assertEqual(got["down"], {"entries": got["entries"], "guide": 0, "relation": "同事", "recent": "30"})
        self.assertTrue(got["downShown"], got)
        self.assertEqual(got["health"], "回复助手已停止")
        self.assertTrue(got["goneShown"], got)
        # Back after the restart the notice offered: still logged in, the edits kept and saved on it; the
        # save's failure went with the assistant's first answer.
        self.assertEqual(got["back"], got["down"])
        self.assertFalse(got["goneAfterBack"], got)
        self.assertTrue(got.get("saved"), got)
        [zhang] = [c for c in sc.config()["conversations"] if c["conversationId"] == ZHANG]
        self.assertEqual(zhang["profile"]["relation"], "同事")
        self.assertEqual(got["errors"], [])

    def test_the_pages_name_where_edits_are_and_say_what_holds_at_800x600(self):
        long_id, long_name = "wxid_long_name", "上海浦东张江高科技园区产品研发中心王经理"
        pages = ReplyPages(self, [], contacts=dict(CONTACTS, **{long_id: long_name}))
        pages.save_config({"externalMcps": [source("crm", "订单系统")]})
        # Entries whose summaries say four things: tier, profile, an enabled plan and a source.
        plan = dict(schedule("p1", "周报", []), enabled=True)
        pages.save_config({"conversations": [
            {"sourceId": "wechat", "conversationId": cid, "tier": "cloud", "profile": {"relation": "客户"},
             "externalMcpIds": ["crm"], "schedules": [plan]} for cid in (ZHANG, long_id)]})
        got = pages.run.browser(script("say_what_holds.mjs"),
                                steps={"admin-tier": lambda: pages.admin_set({"defaults": {"directTier": "cloud"}})},
                                ZHANG=CONTACTS[ZHANG], NOBODY="王五")
        self.assertEqual(got["errors"], [])
        # The question names the tab holding the edit; 继续编辑 shows it with what was typed.
        self.assertTrue(got["question"].startswith("「回复助手 › 全局与模板」还有尚未保存的修改。"), got["question"])
        self.assertEqual(got["stayed"], {"shown": True, "value": "30"})
        self.assertEqual(got["discardQuestion"], got["question"])
        self.assertEqual(got["searchEmpty"], {"text": "没有名称含「王五」的联系人。", "rows": 0})
        self.assertEqual(got["filterEmpty"], {"text": "没有单独关闭的联系人。", "rows": 0})
        # A choice refused on a card without 返回 does not send the user back.
        self.assertIn("「私聊默认策略」已在别处更改", got["policyRefusal"])
        self.assertNotIn("返回", got["policyRefusal"])
        self.assertEqual(got["policyHasBack"], 0)
        # The long name is cut and its tooltip gives it whole; each fact of a summary stays on one line.
        [long_row] = [r for r in got["rows"] if r["text"] == long_name]
        self.assertEqual((long_row["cut"], long_row["title"]), (True, long_name), long_row)
        self.assertTrue(all(r["title"] == r["text"] for r in got["rows"]), got["rows"])
        self.assertIn(" · 1 个资料源", [p["text"] for p in got["parts"]])
        for part in got["parts"] + got["buttons"]:
            self.assertEqual(part["lines"], 1, (part, got["parts"], got["buttons"]))
        # The sidebar's health label is laid out to be cut with an ellipsis where it is too long.
        self.assertTrue(got["health"]["ellipsis"], got["health"])
        # 关于 says the background service runs (this package is a development build, so no versions compared).
        self.assertEqual(got["service"], "正在运行（开发版，不比较版本）")
        self.assertEqual("请在「系统设置 › 隐私与安全性 › 屏幕录制」" in got["screen"]["text"], got["screen"]["badge"] != "正常",
                         got["screen"])
        # The guide's lead asks to finish the sync only while its step 3 is still to do.
        self.assertEqual("完成微信聊天记录同步后" in got["guide"]["lead"], got["guide"]["step3"] == "待完成", got["guide"])

    def test_removing_a_linked_source_asks_first_then_unlinks_it(self):
        pages = ReplyPages(self, [])
        sc = pages.run.scenario
        contact = {"sourceId": "wechat", "conversationId": ZHANG, "tier": "cloud", "externalMcpIds": ["crm"],
                   "schedules": [schedule("d1", "周报", ["crm"])]}
        plan = schedule("s1", "每日群聊总结", ["crm"])
        rule = {"conversationId": GROUP, "enabled": True, "mentionMe": False, "externalMcpIds": ["kb"],
                "schedules": [plan], "schedule": plan}
        pages.save_config({"externalMcps": [source("crm", "订单系统"), source("kb", "知识库")]})
        pages.save_config({"conversations": [contact], "groups": [rule]})
        before = sc.config()

        def stored():
            config = sc.config()
            return {k: config.get(k) for k in ("externalMcps", "conversations", "groups")}

        got = pages.run.browser(script("source_remove.mjs"), steps={"stored": stored}, SOURCE_NAME="订单系统")
        self.assertEqual(got["errors"], [])
        self.assertIn("将移除「订单系统」。2 条规则关联了它，移除后这些规则不再查询它。", got["dialog"])
        self.assertIn("改为沿用所在规则的资料源：「周报」、「每日群聊总结」。", got["dialog"])
        self.assertEqual(got["afterCancel"], {k: before.get(k) for k in ("externalMcps", "conversations", "groups")})
        after = sc.config()
        self.assertEqual([s["id"] for s in after["externalMcps"]], ["kb"])
        [zhang] = after["conversations"]
        [group] = [g for g in after["groups"] if g["conversationId"] == GROUP]
        self.assertEqual((zhang.get("externalMcpIds", []), zhang["schedules"][0].get("externalMcpIds", [])), ([], []))
        self.assertEqual((group["externalMcpIds"], group["schedules"][0].get("externalMcpIds", [])), (["kb"], []))


if __name__ == "__main__":
    unittest.main()
