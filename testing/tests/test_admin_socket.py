"""admin.sock of the real quornell-assistant, seen from the settings application: the handshake and its
capabilities, the gates, the request envelope, framing limits, the peer check, the outbound log list, the
configuration patch as config.json shows it, and the readiness report."""

import ctypes
import json
import os
import re
import socket
import stat
import sys
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(os.path.dirname(HERE), "lib"))

from quornell_testing import (AssistantRun, install_fake_agent, LineClient, active_account, encode_line,  # noqa: E402
                              log_events, require_program, wait_for, wait_for_socket)

BASE_CAPS = ["admin.status", "admin.config", "admin.outbound", "admin.agent", "admin.anthropic", "admin.defaults",
             "admin.crossStyle", "admin.readiness", "admin.media", "admin.media.imageInput", "admin.extmcp"]
MAX_BUFFER = 262144


class AdminCase(unittest.TestCase):
    ACCOUNT = True
    CONFIG = {}

    @classmethod
    def setUpClass(cls):
        cls.run_ = AssistantRun(require_program(cls, "quornell-assistant"), prefix="admin-")
        try:
            config = dict(cls.CONFIG)
            if cls.ACCOUNT:
                config["account"] = active_account()
            cls.run_.write_config(config)
            cls.run_.start()
        except BaseException:
            cls.run_.stop()
            raise

    @classmethod
    def tearDownClass(cls):
        cls.run_.stop()

    @property
    def path(self):
        return self.run_.link_path("admin.sock")

    def client(self, caps=("admin.readiness",)):
        wait_for_socket(self.path, self.run_.deadline, program=self.run_.assistant)
        c = LineClient(self.path, timeout=self.run_.deadline, max_line=4 * MAX_BUFFER)
        self.addCleanup(c.close)
        if caps is not None:
            ack = c.request({"t": "hello", "id": 1, "caps": list(caps)})
            self.assertEqual(ack["t"], "hello_ack")
        return c

    def ask(self, c, t, **fields):
        return c.request(dict({"t": t, "id": 9}, **fields))

    def assert_unanswered(self, c, raw):
        """`raw` gets no answer: the next answer on the connection is the status request's."""
        c.send_raw(raw)
        got = c.request({"t": "admin.status", "id": 77})
        self.assertEqual((got["t"], got["re"]), ("admin.status.result", 77))

    def drops(self):
        return sum(1 for e in log_events(self.run_.home) if e["event"] == "admin_drop")

    def config_on_disk(self):
        with open(self.run_.config) as f:
            return json.load(f)


class HandshakeTest(AdminCase):
    CONFIG = {"logging": {"level": "debug"}}  # "admin_drop" is a debug line

    def test_socket_hello_and_instance(self):
        mode = os.stat(self.path).st_mode
        self.assertTrue(stat.S_ISSOCK(mode))
        self.assertEqual(stat.S_IMODE(mode), 0o600)
        a = self.client(caps=None)
        ack = a.request({"t": "hello", "id": 3})
        self.assertEqual(list(ack), ["t", "re", "ok", "caps", "instanceId"])
        self.assertEqual(ack["caps"][:len(BASE_CAPS)], BASE_CAPS)
        self.assertIn("admin.history", ack["caps"])  # the history store opened
        self.assertIn("admin.account", ack["caps"])
        self.assertNotIn("admin.agent.managed", ack["caps"])
        self.assertRegex(ack["instanceId"], r"^[A-Z2-7]{26}$")
        b = self.client()
        again = b.request({"t": "hello", "id": 4, "caps": ["admin.readiness"]})
        self.assertEqual(again["instanceId"], ack["instanceId"])
        report = self.ask(b, "admin.readiness.get", instanceId=ack["instanceId"])
        self.assertTrue(report["ok"], report)
        self.assertEqual(report["readiness"]["instanceId"], ack["instanceId"])

    def test_before_hello_is_ignored_and_id_zero_has_no_re(self):
        c = self.client(caps=None)
        c.send({"t": "admin.status", "id": 5})
        ack = c.request({"t": "hello"})
        self.assertEqual(ack["t"], "hello_ack")
        self.assertNotIn("re", ack)
        got = c.request({"t": "admin.status"})
        self.assertEqual(list(got), ["t", "ok", "status"])
        self.assertEqual(got["status"]["screenPermission"], "unknown")
        self.assertEqual(self.ask(c, "admin.nope")["error"], "unknown_message")

    def test_undecodable_lines(self):
        c = self.client()
        before = self.drops()
        self.assert_unanswered(c, b"\n")
        self.assert_unanswered(c, b"not json\r\n")
        self.assert_unanswered(c, encode_line({"t": "admin.history.list", "id": 2, "before": "9"}))
        dup = '{"t":"admin.config.set","id":6,"config":{"logging":{},"logging":{}}}\n'
        c.send_raw(dup)
        self.assertEqual(c.recv(), {"t": "admin.config.set.result", "re": 6, "ok": False, "error": "invalid_request"})
        c.send_raw('{"t":"admin.media.get","id":"x"}\n')  # not even {t, id} decodes: dropped
        self.assert_unanswered(c, '{"t":"admin.status","id":1.5}\n')
        wait_for(lambda: self.drops() >= before + 5, self.run_.deadline, "admin_drop lines")

    def test_line_limit(self):
        c = self.client()
        head = '{"t":"admin.status","id":11,"pad":"'
        fit = head + "x" * (MAX_BUFFER - 1 - len(head) - 2) + '"}'
        self.assertEqual(len(fit) + 1, MAX_BUFFER)
        c.send_raw(fit + "\n")
        self.assertEqual(c.recv()["re"], 11)
        over = head + "x" * (MAX_BUFFER - len(head) - 2) + '"}'
        try:
            c.send_raw(over + "\n")
            self.assertIsNone(c.recv_line())  # closed without an answer
        except (ConnectionResetError, BrokenPipeError):
            pass

    def test_readiness_gate(self):
        c = self.client(caps=[])
        self.assertEqual(self.ask(c, "admin.readiness.get")["error"], "unsupported_capability")
        c.request({"t": "hello", "id": 1, "caps": ["admin.readiness"]})
        cases = [({"id": 0}, "invalid_request"), ({"caps": []}, "invalid_request"),
                 ({"instanceId": "A" * 26}, "invalid_request"), ({"instanceId": ""}, None)]
        for extra, error in cases:
            with self.subTest(extra=extra):
                got = c.request(dict({"t": "admin.readiness.get", "id": 2}, **extra))
                self.assertEqual(got.get("error"), error, got)
        # While the service is still starting a reading may span a change and answer ["state_changed"]
        # alone; the next one is whole.
        def whole():
            got = self.ask(c, "admin.readiness.get")["readiness"]
            return got if got["reasonCodes"] != ["state_changed"] else None
        report = wait_for(whole, self.run_.deadline, "a readiness report read without a change",
                          program=self.run_.assistant)
        self.assertEqual(list(report)[:3], ["generationCoverage", "instanceId", "configState"])
        self.assertEqual(report["configState"], "usable")
        self.assertIn("screen_offline", report["reasonCodes"])
        self.assertIn("screen_unknown", report["reasonCodes"])
        # No agent paths: the manager's first rebuild finds nothing to check (it may still be on its way).
        self.assertIn(report["agent"], [{"available": False, "reason": r, "version": ""}
                                        for r in ("checking", "not_configured")])
        self.assertEqual(report["ages"].get("connections"), 0)
        c.request({"t": "hello", "id": 1})  # a second hello clears the flag
        self.assertEqual(self.ask(c, "admin.readiness.get")["error"], "unsupported_capability")

    def test_outbound_list_and_plain_requests(self):
        c = self.client()
        for extra in ({"limit": 0}, {"limit": 500}, {}):
            got = self.ask(c, "admin.outbound.list", **extra)
            self.assertEqual(got, {"t": "admin.outbound.list.result", "re": 9, "ok": True, "total": 0})
        self.assertEqual(self.ask(c, "admin.outbound.list", offset=-1)["error"], "invalid_request")
        self.assertEqual(self.ask(c, "admin.wechat.currentTitle")["error"], "no_wechat_title")
        # The group engine answers; with the master switch off it sends nothing.
        self.assertEqual(self.ask(c, "admin.group.run", conversation="g")["error"], "outbound_disabled")
        self.assertEqual(self.ask(c, "admin.plan.test")["error"], "invalid_request")  # no target given
        self.assertTrue(self.ask(c, "admin.account.status")["account"]["loggedIn"])
        self.assertEqual(self.ask(c, "admin.outbound.switch")["error"], "invalid_request")

    def test_other_user_is_closed_without_a_byte(self):
        if os.getuid() != 0:
            self.skipTest("needs root to take another user id")
        wait_for_socket(self.path, self.run_.deadline, program=self.run_.assistant)
        pid = os.fork()
        if pid == 0:
            code = 1
            try:
                libc = ctypes.CDLL(None, use_errno=True)
                os.seteuid(65534)
                libc.setfsuid(0)  # the socket file stays reachable; the peer credentials carry 65534
                s = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
                s.settimeout(20)
                s.connect(self.path)
                code = 0 if s.recv(1) == b"" else 2
            except BaseException:
                code = 3
            os._exit(code)
        _, status = os.waitpid(pid, 0)
        self.assertEqual(os.waitstatus_to_exitcode(status), 0)
        wait_for(lambda: any(e["event"] == "admin_reject_peer" for e in log_events(self.run_.home)),
                 self.run_.deadline, "admin_reject_peer")


class PatchTest(AdminCase):
    CONFIG = {"providers": [{"id": "p1", "kind": "openai-compatible", "baseURL": "http://127.0.0.1:1/v1",
                             "model": "m", "apiKey": "sk-abcdefghijklmnop"},
                            {"id": "quornell-official", "kind": "openai-compatible",
                             "baseURL": "http://127.0.0.1:1/v1", "model": "o", "apiKey": "short"}],
              "generation": {"providerId": "p1", "backfillHours": 24}}

    def set(self, c, patch):
        return c.request({"t": "admin.config.set", "id": 21, "config": patch})

    def test_patch_table(self):
        c = self.client()
        p1 = {"id": "p1", "kind": "openai-compatible", "baseURL": "http://127.0.0.1:1/v1", "model": "m2"}
        official = {"id": "quornell-official", "kind": "openai-compatible", "baseURL": "http://x", "model": "zz",
                    "apiKey": ""}
        cases = [
            ({"providers": [dict(p1, apiKey="")]}, True),
            ({"providers": [dict(p1, apiKey="sk-…mnop")]}, False),
            ({"providers": [official, dict(p1, apiKey="")]}, True),
            ({"generation": {"providerId": "p1", "backfillHours": 0}}, True),
            ({"context": {}}, True),
            ({}, True),
        ]
        for patch, ok in cases:
            with self.subTest(patch=patch):
                got = self.set(c, patch)
                self.assertEqual(got["ok"], ok, got)
                if not ok:
                    self.assertEqual(got["error"], "rejected")
        disk = self.config_on_disk()
        self.assertEqual([p["id"] for p in disk["providers"]], ["quornell-official", "p1"])
        self.assertEqual(disk["providers"][0]["model"], "o")  # the official provider is kept as stored
        self.assertEqual(disk["providers"][1]["apiKey"], "sk-abcdefghijklmnop")
        self.assertEqual(disk["generation"]["backfillHours"], 24)
        got = self.set(c, {"providers": [dict(p1, apiKey="")]})
        self.assertEqual([p["id"] for p in got["config"]["providers"]], ["p1", "quornell-official"])
        self.assertEqual(got["config"]["providers"][0]["apiKey"], "sk-…mnop")
        for key in ("outboundEnabled", "media", "account"):
            with self.subTest(key=key):
                self.assertEqual(self.set(c, {key: {}})["error"], "invalid_request")
        line = '{"t":"admin.config.set","id":5,"caps":[],"config":{}}\n'
        c.send_raw(line)
        self.assertEqual(c.recv()["error"], "invalid_request")


class ManagedAgentTest(AdminCase):
    """The assistant started with the fake agent as its agent flags checks it and reports it available."""
    CONFIG = {"providers": [{"id": "p1", "kind": "openai-compatible", "baseURL": "http://127.0.0.1:1/v1",
                             "model": "m", "apiKey": "sk-abcdefghijklmnop"}],
              "generation": {"providerId": "p1"}}

    @classmethod
    def setUpClass(cls):
        cls.run_ = AssistantRun(require_program(cls, "quornell-assistant"), prefix="admin-agent-")
        try:
            _, _, agent_args = install_fake_agent(cls.run_.home)
            config = dict(cls.CONFIG, account=active_account())
            cls.run_.write_config(config)
            cls.run_.start(extra_args=agent_args)
        except BaseException:
            cls.run_.stop()
            raise

    def test_status_shows_the_checked_agent(self):
        c = self.client()
        agent = {}

        def available():
            agent.update(self.ask(c, "admin.status")["status"]["agent"])
            return agent.get("available")

        wait_for(available, self.run_.deadline, "agent available", program=self.run_.assistant)
        self.assertEqual(agent, {"available": True, "reason": "", "version": "0.2.2-rc.5", "managed": True})
        report = self.ask(c, "admin.readiness.get")["readiness"]
        self.assertEqual(report["agent"], {"available": True, "reason": "", "version": "0.2.2-rc.5", "managed": True})


class LoggedOutTest(AdminCase):
    ACCOUNT = False

    def test_gate(self):
        c = self.client()
        cases = [("admin.config.get", "not_logged_in"), ("admin.outbound.list", "not_logged_in"),
                 ("admin.status", None), ("admin.readiness.get", None), ("admin.account.status", None),
                 ("admin.history.list", "not_logged_in")]
        for t, error in cases:
            with self.subTest(t=t):
                self.assertEqual(self.ask(c, t).get("error"), error)
        self.assertFalse(self.ask(c, "admin.status")["status"]["accountLoggedIn"])
        c.send_raw('{"t":"admin.config.set","id":3,"config":{"bogus":1}}\n')
        self.assertEqual(c.recv()["error"], "invalid_request")


class HistoryMediaTest(AdminCase):
    CONFIG = {"media": {"version": 1, "audio": {"enabled": False}, "imageOCR": {"enabled": True}}}

    def setUp(self):
        self.c = self.client(caps=["admin.history", "admin.history.health"])
        self.instance = self.c.request({"t": "hello", "id": 1, "caps": ["admin.history", "admin.history.health"]})[
            "instanceId"]

    def hist(self, t, **fields):
        return self.c.request(dict({"t": t, "id": 9, "instanceId": self.instance}, **fields))

    def test_history_table(self):
        big = 2 ** 53
        cases = [
            ("admin.history.list", {}, None),
            ("admin.history.list", {"limit": 50, "before": 0, "conversation": "张", "state": "all"}, None),
            ("admin.history.list", {"limit": 51}, "invalid_request"),
            ("admin.history.list", {"limit": 0}, "invalid_request"),
            ("admin.history.list", {"limit": -1}, "invalid_request"),
            ("admin.history.list", {"state": None}, "invalid_request"),
            ("admin.history.list", {"since": 0}, "invalid_request"),
            ("admin.history.list", {"conversation": "x" * 2049}, "invalid_request"),
            ("admin.history.list", {"state": "bogus"}, "invalid_request"),
            ("admin.history.changes", {"since": 0}, None),
            ("admin.history.changes", {}, "invalid_request"),
            ("admin.history.changes", {"since": 99}, "history_conflict"),
            ("admin.history.delete", {"recordId": "r" * 128}, None),
            ("admin.history.delete", {"recordId": "r" * 129}, "invalid_request"),
            ("admin.history.delete", {"recordId": ""}, "invalid_request"),
            ("admin.history.clear", {}, "invalid_request"),
            ("admin.history.clear", {"through": 0}, None),
            ("admin.history.bogus", {}, "invalid_request"),
            ("admin.history.health.get", {}, None),
            ("admin.history.health.check", {}, None),
            ("admin.history.health.get", {"limit": 1}, "invalid_request"),
            ("admin.history.health.acknowledge", {}, "invalid_request"),
            ("admin.history.health.acknowledge", {"gapGeneration": 0}, "invalid_request"),
            ("admin.history.health.acknowledge", {"gapGeneration": big}, "invalid_request"),
            ("admin.history.health.bogus", {}, "invalid_request"),
        ]
        for t, fields, error in cases:
            with self.subTest(t=t, fields=fields):
                got = self.hist(t, **fields)
                self.assertEqual(got.get("error"), error, got)
                if error is None and t in ("admin.history.list", "admin.history.changes"):
                    self.assertEqual(list(got), ["t", "re", "ok", "history"])
                    self.assertEqual(got["history"]["records"], [])
                if error is None and ".health." in t:
                    self.assertIn(got["health"]["state"], ("unknown", "healthy"))
        self.assertEqual(self.ask(self.c, "admin.history.list")["error"], "invalid_request")  # no instanceId
        self.assertEqual(self.hist("admin.history.list", instanceId="A" * 26)["error"], "invalid_request")
        self.assertEqual(self.hist("admin.history.list", id=0)["error"], "invalid_request")
        for size, error in ((65536, None), (65537, "invalid_request")):  # white space counts towards the bound
            head = '{"t":"admin.history.list","id":31,"instanceId":"%s"' % self.instance
            self.c.send_raw(head + " " * (size - len(head) - 1) + "}\n")
            self.assertEqual(self.c.recv().get("error"), error, size)

    def test_history_capabilities(self):
        c = self.client(caps=["admin.history"])
        self.assertEqual(c.request({"t": "admin.history.health.get", "id": 2, "instanceId": self.instance})["error"],
                         "unsupported_capability")
        self.assertTrue(c.request({"t": "admin.history.list", "id": 3, "instanceId": self.instance})["ok"])
        c.request({"t": "hello", "id": 4, "caps": ["admin.history.health"]})
        self.assertEqual(c.request({"t": "admin.history.list", "id": 5, "instanceId": self.instance})["error"],
                         "unsupported_capability")

    def media_get(self):
        got = self.hist("admin.media.get")
        self.assertTrue(got["ok"], got)
        return got

    def media_set(self, request_id, revision, media):
        return self.hist("admin.media.set", requestId=request_id, expectedRevision=revision, media=media)

    def test_media_set_replay_and_keep_rules(self):
        first = self.media_get()
        self.assertEqual(list(first), ["t", "re", "ok", "media", "configRevision"])
        self.assertEqual(first["media"], {"version": 1, "audio": {"enabled": False}, "imageOCR": {"enabled": True}})
        rev = first["configRevision"]
        on = {"version": 1, "audio": {"enabled": True}}
        saved = self.media_set("r1", rev, on)
        self.assertEqual(list(saved), ["t", "re", "ok", "configRevision", "saved"])
        self.assertEqual(saved["configRevision"], str(int(rev) + 1))
        now = self.media_get()
        self.assertEqual(now["media"], {"version": 1, "audio": {"enabled": True}, "imageOCR": {"enabled": True}})
        # The same content in another spelling is a replay: the first answer again, no second update.
        self.c.send_raw('{ "media" : {"audio":{"enabled":true},"version":1}, "expectedRevision":"%s", '
                        '"requestId":"r1", "instanceId":"%s", "id":12, "t":"admin.media.set" }\n' % (rev, self.instance))
        self.assertEqual(self.c.recv(), dict(saved, re=12))
        self.assertEqual(self.media_get()["configRevision"], now["configRevision"])
        self.assertEqual(self.media_set("r1", rev, {"version": 1, "audio": {"enabled": False}})["error"],
                         "request_id_conflict")
        stale = self.media_set("r2", rev, on)
        self.assertEqual(stale["error"], "config_conflict")
        self.assertEqual(self.media_set("r2", rev, on), stale)
        off = self.media_set("r3", now["configRevision"], {"version": 1, "audio": {"enabled": True},
                                                            "imageOCR": {"enabled": False}})
        self.assertTrue(off["saved"], off)
        self.assertEqual(self.media_get()["media"], {"version": 1, "audio": {"enabled": True}})
        with open(self.run_.config) as f:
            self.assertEqual(json.load(f)["media"], {"version": 1, "audio": {"enabled": True}})

    def test_media_invalid_requests(self):
        rev = self.media_get()["configRevision"]
        on = {"version": 1, "audio": {"enabled": True}}
        cases = [
            {"expectedRevision": "0"}, {"expectedRevision": "0" + rev}, {"expectedRevision": "+" + rev},
            {"expectedRevision": int(rev)}, {"expectedRevision": " " + rev}, {"requestId": ""}, {"requestId": 7},
            {"media": {"version": 2, "audio": {"enabled": True}}}, {"media": {"version": 1}},
            {"media": {"version": 1, "audio": {"enabled": True}, "imageOCR": None}},
            {"media": {"version": 1, "audio": {"enabled": True}, "extra": {}}}, {"media": None},
        ]
        for i, change in enumerate(cases):
            with self.subTest(change=change):
                fields = dict({"requestId": "bad%d" % i, "expectedRevision": rev, "media": on}, **change)
                self.assertEqual(self.hist("admin.media.set", **fields)["error"], "invalid_request")
        self.assertEqual(self.hist("admin.media.get", extra=1)["error"], "invalid_request")
        self.assertEqual(self.hist("admin.media.list")["error"], "invalid_request")
        self.assertEqual(self.hist("admin.media.get", instanceId="")["error"], "invalid_request")
        dup = ('{"t":"admin.media.set","id":8,"instanceId":"%s","requestId":"d","expectedRevision":"%s",'
               '"media":{"version":1,"audio":{"enabled":true,"enabled":false}}}\n' % (self.instance, rev))
        self.c.send_raw(dup)
        self.assertEqual(self.c.recv(), {"t": "admin.media.set.result", "re": 8, "ok": False, "error": "invalid_request"})
        self.assertEqual(self.media_get()["configRevision"], rev)  # nothing was saved


if __name__ == "__main__":
    unittest.main()
