"""The reply-assistant page's fields in headless Chromium against the real settings app and the real assistant
under the host, typed into key by key: what each field says of a value it cannot take (a bad "/…/" keyword, a
plan's interval, a source's address), and what it shows once the assistant stored it (the group defaults,
a number another window changed after it was typed over). The assistant refuses to store a source address
whose port no connection can use."""

import os
import sys
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

from test_settings_reply import GROUP, GROUP_NAME, ReplyPages, source  # noqa: E402

HERE = os.path.dirname(os.path.abspath(__file__))


def script(name):
    return os.path.join(HERE, "settings_fields", name)


class SettingsFieldsTest(unittest.TestCase):
    def test_group_fields_say_what_they_cannot_take_and_show_what_was_stored(self):
        pages = ReplyPages(self, [])
        sc = pages.run.scenario

        def rule():
            return [g for g in sc.config().get("groups", []) if g["conversationId"] == GROUP]

        got = pages.run.browser(script("group_fields.mjs"), GROUP_NAME=GROUP_NAME,
                                steps={"rule": rule, "defaults": lambda: sc.config().get("groupDefaults", {})})
        self.assertEqual(got["errors"], [])
        # The keyword that is no pattern is named beside the field, and holds the save until it is one.
        self.assertEqual(len(got["keywordErrors"]), 1, got["keywordErrors"])
        self.assertIn("「/[abc/」不是有效的正则表达式", got["keywordErrors"][0])
        self.assertTrue(got["keywordSaveDisabled"])
        self.assertEqual(got["keywordErrorsFixed"], [])
        # The interval says its range as the group's limits say theirs, and is never changed without a word.
        for typed in ("1", "100000"):
            self.assertEqual(got["interval"][typed]["shown"], typed)
            self.assertIn("请输入 15–1440 之间的整数。", got["interval"][typed]["said"])
            self.assertTrue(got["interval"][typed]["saveDisabled"])
        self.assertEqual(got["interval"][""]["shown"], "120")
        self.assertIn("留空或 0 按 120 分钟保存。", got["interval"][""]["said"])
        self.assertFalse(got["interval"][""]["saveDisabled"])
        self.assertEqual(got["limitSaid"], ["请输入 0–120 之间的整数。留空则沿用全局默认。"])
        [saved] = got["rule"]
        self.assertEqual(saved["keywords"], ["上线", "/[abc]/"])
        self.assertEqual(saved["schedules"][0]["intervalMinutes"], 45)
        self.assertNotIn("aggregateWaitSeconds", saved)
        # 0 stores the defaults, and the fields then show what was stored, the save with nothing to save.
        self.assertEqual((got["defaults"]["maxDrafts"], got["defaults"]["keywordMaxPerHour"]), (6, 10))
        self.assertEqual(got["defaultsShown"], ["6", "10"])
        self.assertTrue(got["defaultsSaveDisabled"])

    def test_source_address_says_what_is_wrong_once_it_cannot_become_valid(self):
        pages = ReplyPages(self, [])
        sc = pages.run.scenario
        got = pages.run.browser(script("source_address.mjs"), SOURCE_NAME="团队日历",
                                SOURCE_URL="https://cal.example.com/mcp", GROUP_NAME=GROUP_NAME,
                                steps={"sources": lambda: sc.config().get("externalMcps", [])})
        self.assertEqual(got["errors"], [])
        self.assertEqual(got["valid"], [])
        self.assertEqual(got["start"], [])
        self.assertIn("地址里缺少主机名", got["startLeft"])
        # Nothing until the key after the space, then the space named at each key.
        self.assertEqual(got["space"][0]["typed"], "https://cal e")
        self.assertIn("主机名里不能有空格（“cal e”）", got["space"][0]["said"])
        self.assertTrue(all("主机名里不能有空格" in s["said"] for s in got["space"]), got["space"])
        [port] = got["port"]
        self.assertEqual(port["typed"], "https://cal.example.com:99999")
        self.assertIn("端口号 99999 超出范围：端口须在 1–65535 之间。", port["said"])
        self.assertTrue(got["portSaveDisabled"])
        # Saved without tools: its row and a rule's sources say why no rule offers it.
        [stored] = got["stored"]
        self.assertEqual((stored["name"], stored.get("allowedTools", [])), ("团队日历", []))
        self.assertIn("还没有允许调用的工具，规则的「关联外部资料源」里不会列出它", got["row"])
        self.assertIn("未列出：「团队日历」（没有允许调用的工具）。", got["picker"])
        # The assistant itself refuses to store a port no connection can use, whoever asks.
        bad = dict(source("crm", "订单系统"), url="https://crm.example:99999/mcp")
        refused = pages.run.app.call("ReplyAssistantService", "SaveConfig", {"externalMcps": got["stored"] + [bad]})
        self.assertFalse(refused.get("ok"), refused)
        self.assertIn("rejected", str(refused))
        self.assertEqual(sc.config()["externalMcps"], got["stored"])
        pages.save_config({"externalMcps": got["stored"] + [dict(bad, url="https://crm.example:8443/mcp")]})
        self.assertEqual([s["url"] for s in sc.config()["externalMcps"]],
                         ["https://cal.example.com/mcp", "https://crm.example:8443/mcp"])

    def test_a_number_typed_over_a_value_another_window_changed_says_so_once(self):
        pages = ReplyPages(self, [])
        sc = pages.run.scenario

        def recent():
            return sc.config()["context"]["recentMessages"]

        got = pages.run.browser(script("typed_over.mjs"), steps={"recent": recent})
        self.assertEqual(got["errors"], [])
        self.assertEqual(got["shown"], "30")
        self.assertEqual(got["told"], "另一个窗口已改为 25。仍要保存为 30，请再点「保存」。")
        self.assertEqual(got["afterTold"], 25)
        self.assertTrue(got["noteGone"])
        self.assertEqual(got["afterSave"], 30)


if __name__ == "__main__":
    unittest.main()
